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
        self._relay.send(player.address, protocol.notice(protocol.KICKED, reason or "You were kicked."))
        log.info("%s kicked%s", player.describe(), f": {reason}" if reason else "")

    async def ban(self, player: Player, reason: str) -> None:
        """Bans the player's IP (saved first) and then drops every player from that IP. The
        reason that the players are told is the one the list keeps."""
        kept = await self.bans.ban(player.ip, reason)
        for victim in [p for p in self._relay.players.values() if p.ip == player.ip]:
            self._relay.remove(victim)
            self._relay.send(victim.address, protocol.notice(protocol.BANNED, kept or "You were banned."))
            log.info("%s banned (IP %s)%s", victim.describe(), victim.ip, f": {kept}" if kept else "")
