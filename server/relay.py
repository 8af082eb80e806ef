"""The UDP relay: players join with a label, their transform and world-state updates go to every
other player, and silent players are dropped. Moderation (kick, ban) acts on it."""
import asyncio
import logging
import time
from dataclasses import dataclass, field

import protocol

log = logging.getLogger("kestrava")

PLAYER_TIMEOUT_SECONDS = 10.0
SWEEP_INTERVAL_SECONDS = 1.0


@dataclass
class Player:
    player_id: int
    address: tuple
    label: str
    connected_at: float = field(default_factory=time.time)
    last_seen: float = field(default_factory=time.monotonic)
    packets_sent: int = 0

    @property
    def ip(self):
        return self.address[0]

    def record(self):
        return {
            "player_id": self.player_id,
            "address": f"{self.address[0]}:{self.address[1]}",
            "label": self.label,
            "connected_at": self.connected_at,
            "packets_sent": self.packets_sent,
        }

    def describe(self):
        return f"Player {self.player_id} ({self.label or 'no label'})"


@dataclass
class Counters:
    transform_received: int = 0
    transform_broadcast: int = 0
    world_state_received: int = 0
    world_state_broadcast: int = 0
    malformed: int = 0


class Relay(asyncio.DatagramProtocol):
    def __init__(self, settings, bans):
        self.settings = settings
        self.bans = bans
        self.players = {}  # address -> Player
        self.counters = Counters()
        self.started = time.monotonic()
        self.transport = None
        self._next_id = 1
        self._sweeper = None
        self._failures_logged = set()  # exception type names already logged once

    # asyncio.DatagramProtocol

    def connection_made(self, transport):
        self.transport = transport
        self._sweeper = asyncio.get_running_loop().create_task(self._sweep_forever())

    def datagram_received(self, data, address):
        # Anything that escaped from here would be printed by asyncio as a traceback per datagram,
        # uncounted: a player could flood the console and the operator would see no cause.
        try:
            self._dispatch(data, address)
        except Exception as error:  # noqa: BLE001  (a fault of ours must not reach asyncio)
            self.counters.malformed += 1
            kind = type(error).__name__
            if kind not in self._failures_logged:
                self._failures_logged.add(kind)
                log.debug("Dropped a datagram from %s that could not be handled (%s: %s); further "
                          "ones of this kind are counted silently", address, kind, error, exc_info=True)

    def _dispatch(self, data, address):
        try:
            message = protocol.decode(data)
        except protocol.MalformedDatagram as error:
            self.counters.malformed += 1
            log.debug("Dropped a datagram from %s:%s (%s)", address[0], address[1], error)
            return
        handler = self._handlers().get(message["t"])
        if handler is None:
            self.counters.malformed += 1
            return
        handler(message, address)

    def error_received(self, exc):
        # ICMP errors from players that went away; nothing to do but note them.
        log.debug("UDP error: %s", exc)

    # Messages

    def _handlers(self):
        return {
            protocol.JOIN: self._on_join,
            protocol.LEAVE: self._on_leave,
            protocol.PING: self._on_ping,
            protocol.TRANSFORM: self._on_update,
            protocol.WORLD_STATE: self._on_update,
        }

    def _on_join(self, message, address):
        existing = self.players.get(address)
        if existing:
            existing.last_seen = time.monotonic()
            self._send(address, self._welcome(existing))
            return
        if self.bans.is_banned(address[0]):
            self._send(address, protocol.notice(protocol.BANNED, "You are banned from this server."))
            log.info("Refused a banned player from %s:%s", address[0], address[1])
            return
        if len(self.players) >= self.settings.max_players:
            self._send(address, protocol.notice(protocol.FULL, "The server is full."))
            log.info("Refused a player from %s:%s: server full", address[0], address[1])
            return
        player = Player(self._next_id, address, protocol.clean_label(message.get("label")))
        self._next_id += 1
        self.players[address] = player
        self._send(address, self._welcome(player))
        log.info("%s joined from %s:%s", player.describe(), address[0], address[1])

    def _welcome(self, player):
        return {"t": protocol.WELCOME, "player_id": player.player_id, "server_name": self.settings.server_name}

    def _on_leave(self, _message, address):
        player = self.players.pop(address, None)
        if player:
            log.info("%s left", player.describe())

    def _on_ping(self, _message, address):
        player = self.players.get(address)
        if player:
            player.last_seen = time.monotonic()
            self._send(address, {"t": protocol.PONG})

    def _on_update(self, message, address):
        sender = self.players.get(address)
        if sender is None:
            return
        sender.last_seen = time.monotonic()
        sender.packets_sent += 1
        kind = message["t"]
        outgoing = protocol.encode({"t": kind, "from": sender.player_id, "data": message.get("data")})
        if len(outgoing) > protocol.MAX_DATAGRAM_BYTES:
            self.counters.malformed += 1
            return
        recipients = [player.address for player in self.players.values() if player is not sender]
        for recipient in recipients:
            self.transport.sendto(outgoing, recipient)
        if kind == protocol.TRANSFORM:
            self.counters.transform_received += 1
            self.counters.transform_broadcast += len(recipients)
        else:
            self.counters.world_state_received += 1
            self.counters.world_state_broadcast += len(recipients)

    def _send(self, address, message):
        if self.transport is not None:
            self.transport.sendto(protocol.encode(message), address)

    # Time-outs

    async def _sweep_forever(self):
        while True:
            await asyncio.sleep(SWEEP_INTERVAL_SECONDS)
            self.drop_silent_players()

    def drop_silent_players(self, now=None):
        now = time.monotonic() if now is None else now
        for player in [p for p in self.players.values() if now - p.last_seen > PLAYER_TIMEOUT_SECONDS]:
            del self.players[player.address]
            self._send(player.address, protocol.notice(protocol.TIMED_OUT, "No traffic from you; dropped."))
            log.info("%s timed out", player.describe())

    # What the admin channel asks for

    def player_by_id(self, player_id):
        return next((p for p in self.players.values() if p.player_id == player_id), None)

    def kick(self, player, reason):
        self.players.pop(player.address, None)
        self._send(player.address, protocol.notice(protocol.KICKED, reason or "You were kicked."))
        log.info("%s kicked%s", player.describe(), f": {reason}" if reason else "")

    def ban(self, player, reason):
        """Bans the player's IP (saved first) and drops every player from that IP."""
        self.bans.ban(player.ip, reason)
        for victim in [p for p in self.players.values() if p.ip == player.ip]:
            del self.players[victim.address]
            self._send(victim.address, protocol.notice(protocol.BANNED, reason or "You were banned."))
            log.info("%s banned (IP %s)%s", victim.describe(), victim.ip, f": {reason}" if reason else "")

    def stats(self):
        return {
            "connected_clients": len(self.players),
            "uptime_seconds": round(time.monotonic() - self.started, 3),
            "transform_packets_received": self.counters.transform_received,
            "transform_packets_broadcast": self.counters.transform_broadcast,
            "world_state_packets_received": self.counters.world_state_received,
            "world_state_packets_broadcast": self.counters.world_state_broadcast,
            "host": self.settings.host,
            "port": str(self.settings.port),
            "malformed_packets": self.counters.malformed,
        }

    def shut_down(self):
        """Tells every player the server is going away and stops the relay."""
        if self._sweeper:
            self._sweeper.cancel()
        for player in list(self.players.values()):
            self._send(player.address, protocol.notice(protocol.SHUTDOWN, "The server is shutting down."))
        self.players.clear()
        if self.transport is not None:
            self.transport.close()
