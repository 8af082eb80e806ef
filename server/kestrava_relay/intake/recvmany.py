"""Taking many waiting datagrams from the players' socket at once.

The relay drains its socket at every wake-up, and one system call per datagram (plus the one that
finds the socket empty) was most of what reading cost. Where the platform can hand over a whole
chunk of datagrams in one call, that is used; elsewhere, and wherever it fails, one call per
datagram:

- Linux: recvmmsg, called through ctypes (recvmany_linux);
- everywhere else, Windows included: socket.recvfrom, one datagram per call (RecvfromReceiver).

A receiver has one method, drain(limit): it hands each datagram waiting in the socket, up to limit,
to the protocol's datagram_received(data, address) as bytes, with the address as recvfrom gives
it, and each error the socket reports (an ICMP error about an earlier send) to its
error_received; an error counts against limit as a datagram does, and drain returns how many of
both it handed (about: a reading that fails may count one more). A datagram larger than
MAX_DATAGRAM_BYTES arrives cut to one byte more, so that it still shows as too large. Once the
receiver is closed (close()) it hands nothing more, not even the rest of what it has read.

A receiver given Destinations (a socket on a wildcard address, see pktinfo) reads each datagram's
destination too, and hands it on as a third argument: datagram_received(data, address, reply_from).
"""
from __future__ import annotations

import logging
import socket
import sys
from typing import Any, Optional, Protocol

from .. import protocol
from .pktinfo import CONTROL_BYTES, Destinations

# One byte more than a datagram may have shows a datagram too large.
READ_BYTES = protocol.MAX_DATAGRAM_BYTES + 1


class Receiver(Protocol):
    def drain(self, limit: int) -> int: ...

    def close(self) -> None: ...


class RecvfromReceiver:
    """One datagram per system call."""

    def __init__(self, sock: socket.socket, protocol_: Any, destinations: Optional[Destinations] = None) -> None:
        self._sock = sock
        self.protocol = protocol_
        self.destinations = destinations
        self.closed = False

    def drain(self, limit: int) -> int:
        if self.destinations is not None:
            return self._drain_with_destinations(limit, self.destinations)
        receive, handle = self._sock.recvfrom, self.protocol.datagram_received
        for read in range(limit):
            try:
                data, address = receive(READ_BYTES)
            except (BlockingIOError, InterruptedError):
                return read
            except OSError as error:  # an ICMP error about an earlier send, reported here
                if self.closed:
                    return read
                self.protocol.error_received(error)
                continue
            handle(data, address)
        return limit

    def _drain_with_destinations(self, limit: int, destinations: Destinations) -> int:
        receive, handle = self._sock.recvmsg, self.protocol.datagram_received
        for read in range(limit):
            try:
                data, ancillary, _flags, address = receive(READ_BYTES, CONTROL_BYTES)
            except (BlockingIOError, InterruptedError):
                return read
            except OSError as error:
                if self.closed:
                    return read
                self.protocol.error_received(error)
                continue
            handle(data, address, destinations.of_ancillary(ancillary))
        return limit

    def close(self) -> None:
        self.closed = True


def open_receiver(sock: socket.socket, protocol_: Any, platform: str = sys.platform,
                  log: Optional[logging.Logger] = None, destinations: Optional[Destinations] = None) -> Receiver:
    """The fastest receiver this platform and this socket allow, handing what it reads to protocol_
    (an asyncio.DatagramProtocol), with each datagram's destination where destinations is given.
    log hears once why a faster way is not used."""
    fallback = RecvfromReceiver(sock, protocol_, destinations)
    if platform.startswith("linux"):
        from . import recvmany_linux
        return recvmany_linux.open_receiver(sock, fallback, log)
    return fallback
