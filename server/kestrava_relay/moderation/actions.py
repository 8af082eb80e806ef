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

    def send(self, address: Address, message: Dict[str, Any], player: Optional[Player] = None) -> None: ...


class Moderation:
    """Acts on the players, and keeps the ban list that the relay's joins consult."""

    def __init__(self, players: Players, bans: BanList) -> None:
        self._players = players
        self.bans = bans

    def player_by_id(self, player_id: int) -> Optional[Player]:
        return next((p for p in self._players.players.values() if p.player_id == player_id), None)

    def kick(self, player: Player, reason: str) -> None:
        self._players.remove(player)
        notice = protocol.notice(protocol.KICKED, reason or "You were kicked.", player.token)
        self._players.send(player.address, notice, player)
        log.info("%s kicked%s", player.describe(), f": {reason}" if reason else "")

    async def ban(self, player: Player, reason: str) -> str:
        """Bans the player's IP, for IPv6 its /64 (saved first), and then drops every player the
        ban covers; the ban as the list shows it. The reason that the players are told is the one
        the list keeps."""
        banned = await self.bans.ban(player.ip, reason)
        kept = banned.reason
        for victim in [p for p in self._players.players.values() if self.bans.is_banned(p.ip)]:
            self._players.remove(victim)
            notice = protocol.notice(protocol.BANNED, kept or "You were banned.", victim.token)
            self._players.send(victim.address, notice, victim)
            log.info("%s banned (IP %s)%s", victim.describe(), banned.key, f": {kept}" if kept else "")
        return banned.key

    async def unban(self, ip: str) -> bool:
        """Lifts the ban on ip (saved first); False when it was not banned."""
        lifted = await self.bans.unban(ip)
        if lifted:
            log.info("IP %s unbanned", ip)
        return lifted
