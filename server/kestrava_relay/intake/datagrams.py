"""The players' socket and the first look at what arrives on it.

A home uplink delivers 100 000 datagrams a second, and the relay's core goes to whatever each one
costs before it is dropped. So the socket is read until it is empty at every wake-up (not one
datagram per turn of the event loop), and what no player should send is recognised by its size
and first bytes, before any JSON decoding.
"""
from __future__ import annotations

import asyncio
import collections
import itertools
import logging
import re
import socket
from typing import TYPE_CHECKING, Any, Deque, Optional, Tuple

from .. import protocol
from . import pktinfo, recvmany

if TYPE_CHECKING:
    from ..relay import Relay

log = logging.getLogger("kestrava")

# Datagrams read in one wake-up at most, so that timers (the batches' tick) and the admin channel
# still get their turn in a flood; the rest wait for the next turn.
READS_PER_WAKEUP = 256
# A network delivers a flood one datagram at a time: a relay woken for each read it alone, and the
# wake-up (the loop's turn, the wait for the socket, a read call that finds one datagram) cost more
# than the datagram itself. A wake-up that finds few datagrams this soon after the one before
# leaves the socket unwatched for a pause, so the next one reads what came meanwhile in a few calls;
# a player's datagram waits that much longer, at most, in a flood only.
BUSY_WAKEUP_SECONDS = 0.0005
FEW_DATAGRAMS = 16
READ_PAUSE_SECONDS = 0.001
# Datagrams the system could not take at once, queued until it can; beyond this they are dropped.
MAX_QUEUED_SENDS = 4096
# Objects and arrays nest at most this deep (the message object itself is the first level).
MAX_NESTING = 32

_BLANK = rb"[ \t\n\r]*"
# A datagram that can be a join: "t" comes first. Nothing else is decoded from an address that has
# not joined.
JOIN_START = re.compile(rb"\{" + _BLANK + rb'"t"' + _BLANK + rb":" + _BLANK + rb'"join"')
# A datagram of a player's session, which carries its token.
SESSION_START = re.compile(rb"\{" + _BLANK + rb'"t"' + _BLANK + rb":" + _BLANK + rb'"(?:ping|transform|world_state)"')
TOKEN_KEY = b'"token"'
# The cookie as the relay spells it, found without decoding the join.
COOKIE = re.compile(rb'"cookie"' + _BLANK + rb":" + _BLANK + rb'"([0-9a-f]{1,64})"')
# A join's nonce and a session datagram's token, as clients spell them, found without decoding.
NONCE = re.compile(rb'"nonce"' + _BLANK + rb":" + _BLANK + rb'"(' + protocol.NONCE_PATTERN + rb')"')
TOKEN = re.compile(rb'"token"' + _BLANK + rb":" + _BLANK + rb'"(' + protocol.TOKEN_PATTERN + rb')"')
_STRINGS = re.compile(rb'"[^"\\]*(?:\\[\s\S][^"\\]*)*"')
_NOT_BRACKETS = bytes(sorted(set(range(256)) - set(b"[]{}")))
_STEP = {ord("["): 1, ord("{"): 1, ord("]"): -1, ord("}"): -1}


def too_deep(data: bytes) -> bool:
    """True when objects and arrays in the JSON text data nest deeper than MAX_NESTING. Costs
    two counts for ordinary updates; only text with many brackets is scanned, outside its strings."""
    if data.count(b"[") + data.count(b"{") <= MAX_NESTING:
        return False
    brackets = _STRINGS.sub(b"", data).translate(None, _NOT_BRACKETS)
    return max(itertools.accumulate(map(_STEP.__getitem__, brackets)), default=0) > MAX_NESTING


def cookie_of(data: bytes) -> Optional[str]:
    """The cookie of a join as text, or None when it carries none the relay could have sent."""
    found = COOKIE.search(data)
    return found.group(1).decode("ascii") if found else None


def nonce_of(data: bytes) -> Optional[str]:
    """The nonce of a join as text, or None when it carries none a client could have sent."""
    found = NONCE.search(data)
    return found.group(1).decode("ascii") if found else None


def token_of(data: bytes) -> Optional[str]:
    """The token a session datagram carries as the relay spells tokens, or None."""
    found = TOKEN.search(data)
    return found.group(1).decode("ascii") if found else None


def can_be_join(data: bytes) -> bool:
    # The word first: a search for four bytes costs a fraction of the pattern, and updates lack it.
    return protocol.MIN_CHALLENGED_JOIN_BYTES <= len(data) <= protocol.MAX_DATAGRAM_BYTES and \
        b"join" in data and JOIN_START.match(data) is not None


def is_session_datagram(data: bytes) -> bool:
    """True for what a player of a session sends: a ping or an update with a token."""
    return TOKEN_KEY in data and SESSION_START.match(data) is not None


def open_udp_socket(host: str, port: int) -> socket.socket:
    """A non-blocking UDP socket bound to host:port, the first address of host that can be bound."""
    error = None
    addresses = socket.getaddrinfo(host, port, type=socket.SOCK_DGRAM, flags=socket.AI_PASSIVE)
    for family, kind, proto, _name, address in addresses:
        sock = socket.socket(family, kind, proto)
        try:
            sock.setblocking(False)
            sock.bind(address)
            return sock
        except OSError as failed:
            sock.close()
            error = failed
    raise error or OSError(f"no address to bind for {host}")


class SocketTransport:
    """The players' socket on an event loop that can watch it (a selector loop): reads every
    datagram waiting at each wake-up, as many per system call as the platform allows (recvmany),
    hands it to the protocol's datagram_received, and queues what the system cannot take at once.
    For the relay it stands where asyncio's datagram transport stands."""

    def __init__(self, loop: asyncio.AbstractEventLoop, sock: socket.socket, protocol_: asyncio.DatagramProtocol,
                 reads_per_wakeup: int = READS_PER_WAKEUP) -> None:
        self._loop = loop
        self._sock = sock
        self._protocol = protocol_
        self._reads = reads_per_wakeup
        self._queued: Deque[Tuple[bytes, Any, Any]] = collections.deque()
        self._closing = False
        # On a wildcard address, each datagram's destination is read, so answers leave from it.
        destinations = pktinfo.Destinations() if pktinfo.enable(sock, log) else None
        self._receiver = recvmany.open_receiver(sock, protocol_, log=log, destinations=destinations)
        self._last_wakeup = -1.0
        self._paused = False
        loop.add_reader(sock.fileno(), self._wake_up)  # NotImplementedError on a proactor loop

    def read_waiting(self, limit: Optional[int] = None) -> int:
        """Handles the datagrams waiting in the socket, up to limit (the wake-up's share); how many
        there were, errors included."""
        return self._receiver.drain(self._reads if limit is None else limit)

    def _wake_up(self) -> None:
        """Reads what waits; pauses the watch when datagrams come one by one, fast (see
        READ_PAUSE_SECONDS)."""
        read = self.read_waiting()
        now = self._loop.time()
        busy = now - self._last_wakeup < BUSY_WAKEUP_SECONDS
        self._last_wakeup = now
        if busy and read < FEW_DATAGRAMS and not self._closing:
            self._paused = True
            self._loop.remove_reader(self._sock.fileno())
            self._loop.call_later(READ_PAUSE_SECONDS, self._resume)

    def _resume(self) -> None:
        if self._paused and not self._closing:
            self._paused = False
            self._loop.add_reader(self._sock.fileno(), self._wake_up)
            self._last_wakeup = -1.0  # the pause was no wake-up
            self.read_waiting()

    def sendto(self, data: bytes, address: Any, reply_from: Optional[pktinfo.ReplyFrom] = None) -> bool:
        """Sends now (from the source reply_from names, or the system's choice), or queues when the
        system's buffer is full; False when dropped instead."""
        if not self._queued:
            try:
                self._send(data, address, reply_from)
                return True
            except (BlockingIOError, InterruptedError):
                self._loop.add_writer(self._sock.fileno(), self._send_queued)
            except OSError as error:
                self._protocol.error_received(error)
                return False
        if len(self._queued) >= MAX_QUEUED_SENDS:
            return False
        self._queued.append((data, address, reply_from))
        return True

    def _send(self, data: bytes, address: Any, reply_from: Optional[pktinfo.ReplyFrom]) -> None:
        if reply_from is None:
            self._sock.sendto(data, address)
        else:
            self._sock.sendmsg([data], reply_from.ancillary, 0, address)

    def _send_queued(self) -> None:
        while self._queued:
            data, address, reply_from = self._queued[0]
            try:
                self._send(data, address, reply_from)
            except (BlockingIOError, InterruptedError):
                return
            except OSError as error:
                self._protocol.error_received(error)
            self._queued.popleft()
        self._loop.remove_writer(self._sock.fileno())

    def get_extra_info(self, name: str, default: Any = None) -> Any:
        return self._sock if name == "socket" else default

    def is_closing(self) -> bool:
        return self._closing

    def close(self) -> None:
        if self._closing:
            return
        self._closing = True
        self._receiver.close()
        self._loop.remove_reader(self._sock.fileno())
        self._loop.remove_writer(self._sock.fileno())
        self._sock.close()


async def listen(loop: asyncio.AbstractEventLoop, relay: Relay, host: str, port: int) -> None:
    """Opens the players' socket for relay: drained at every wake-up where the loop can watch a
    socket, through asyncio's datagram transport (one datagram per turn) where it cannot."""
    sock = open_udp_socket(host, port)
    try:
        transport = SocketTransport(loop, sock, relay)
    except NotImplementedError:  # Windows' proactor loop watches no sockets
        await loop.create_datagram_endpoint(lambda: relay, sock=sock)
        return
    relay.connection_made(transport)
