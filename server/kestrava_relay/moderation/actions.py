"""Kicking, banning and unbanning players: what the operator does through the admin channel."""
from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any, Dict, Mapping, Optional, Protocol

from .. import protocol
from .bans import BanList

if TYPE_CHECKING:
    from ..fanout.players import Address, Player

log = logging.getLogger("kestrava")


class Players(Protocol):
    """What moderation needs of the relay: its players, taking one out, and telling one why."""

    @property
    def players(self) -> Mapping[Address, Player]: ...

    def remove(self, player: Player) -> None: ...

    def send(self, address: Address, message: Dict[str, Any]) -> None: ...


class Moderation:
    """Acts on the players, and keeps the ban list that the relay's joins consult."""

    def __init__(self, players: Players, bans: BanList) -> None:
        self._players = players
        self.bans = bans

    def player_by_id(self, player_id: int) -> Optional[Player]:
        return next((p for p in self._players.players.values() if p.player_id == player_id), None)

    def kick(self, player: Player, reason: str) -> None:
        self._players.remove(player)
        self._players.send(player.address, protocol.notice(protocol.KICKED, reason or "You were kicked."))
        log.info("%s kicked%s", player.describe(), f": {reason}" if reason else "")

    async def ban(self, player: Player, reason: str) -> None:
        """Bans the player's IP (saved first) and then drops every player from that IP. The
        reason that the players are told is the one the list keeps."""
        kept = await self.bans.ban(player.ip, reason)
        for victim in [p for p in self._players.players.values() if p.ip == player.ip]:
            self._players.remove(victim)
            self._players.send(victim.address, protocol.notice(protocol.BANNED, kept or "You were banned."))
            log.info("%s banned (IP %s)%s", victim.describe(), victim.ip, f": {kept}" if kept else "")

    async def unban(self, ip: str) -> bool:
        """Lifts the ban on ip (saved first); False when it was not banned."""
        lifted = await self.bans.unban(ip)
        if lifted:
            log.info("IP %s unbanned", ip)
        return lifted
