"""A player of the relay, as the roster holds it, and the counters of what the relay relayed."""
from __future__ import annotations

import secrets
import time
from dataclasses import dataclass, field
from typing import Any, Dict, Tuple

from ..intake import budgets

TOKEN_BYTES = 8

# A player's address as the socket reports it: (host, port), with more for IPv6.
Address = Tuple[Any, ...]


@dataclass(eq=False)
class Player:
    player_id: int
    address: Address
    label: str
    token: str = field(default_factory=lambda: secrets.token_hex(TOKEN_BYTES))
    batch: bool = False
    connected_at: float = field(default_factory=time.time)
    last_seen: float = field(default_factory=time.monotonic)
    packets_sent: int = 0
    budget: budgets.PlayerBudget = field(default_factory=lambda: budgets.PlayerBudget(time.monotonic()))
    returning: bool = False  # a player of its address left shortly before: logged quietly

    @property
    def ip(self) -> str:
        return self.address[0]

    @property
    def token_bytes(self) -> bytes:
        return self.token.encode("ascii")

    def record(self) -> Dict[str, Any]:
        return {
            "player_id": self.player_id,
            "address": f"[{self.ip}]:{self.address[1]}" if ":" in self.ip else f"{self.ip}:{self.address[1]}",
            "label": self.label,
            "connected_at": self.connected_at,
            "packets_sent": self.packets_sent,
        }

    def describe(self) -> str:
        return f"Player {self.player_id} ({self.label or 'no label'})"


@dataclass
class Counters:
    transform_received: int = 0
    transform_broadcast: int = 0
    world_state_received: int = 0
    world_state_broadcast: int = 0
    malformed: int = 0
    faults: int = 0  # faults of the relay's own outside datagram handling, each logged
