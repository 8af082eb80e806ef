"""Kicking and banning players: what the operator does through the admin channel."""
from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Optional

from .. import protocol
from .bans import BanList

if TYPE_CHECKING:
    from ..fanout.players import Player
    from ..relay import Relay

log = logging.getLogger("kestrava")


class Moderation:
    """Acts on the players of a relay, and keeps the ban list that the relay's joins consult."""

    def __init__(self, relay: Relay, bans: BanList) -> None:
        self._relay = relay
        self.bans = bans

    def player_by_id(self, player_id: int) -> Optional[Player]:
        return next((p for p in self._relay.players.values() if p.player_id == player_id), None)

    def kick(self, player: Player, reason: str) -> None:
        self._relay.remove(player)
        notice = protocol.notice(protocol.KICKED, reason or "You were kicked.", player.token)
        self._relay.send(player.address, notice, player)
        log.info("%s kicked%s", player.describe(), f": {reason}" if reason else "")

    async def ban(self, player: Player, reason: str) -> str:
        """Bans the player's IP, for IPv6 its /64 (saved first), and then drops every player the
        ban covers; the ban as the list shows it. The reason that the players are told is the one
        the list keeps."""
        banned = await self.bans.ban(player.ip, reason)
        kept = banned.reason
        for victim in [p for p in self._relay.players.values() if self.bans.is_banned(p.ip)]:
            self._relay.remove(victim)
            notice = protocol.notice(protocol.BANNED, kept or "You were banned.", victim.token)
            self._relay.send(victim.address, notice, victim)
            log.info("%s banned (IP %s)%s", victim.describe(), banned.key, f": {kept}" if kept else "")
        return banned.key
