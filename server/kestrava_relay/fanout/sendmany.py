"""Handing many datagrams to the system at once.

A relay sends far more datagrams than it receives (every update goes to every other player), and
one system call per datagram is most of its work. Where the platform can take many datagrams in
one call, that is used; elsewhere, and wherever it fails, one call per datagram:

- Linux: sendmmsg, called through ctypes (sendmany_linux);
- everywhere else, Windows included: socket.sendto, one datagram per call (sendmany_sendto).

What a relay sends is a fan-out: one datagram to every player of a roster, but for a few players
who get a datagram of their own (a batch without their own updates) or none (the sender of a plain
copy). A sender has one method, send(fanout, start=0, stop=None) -> (end, failed): it hands the
datagrams of the roster's slots start..stop-1 to the system in slot order, skipping the slots that
get none. It stops early only when the socket's buffer is full; slots from end on have then not
been tried and are the caller's to send again once the socket is writable. failed lists the slots
below end whose datagram the system refused (each error also goes to the sender's on_error); every
other slot below end that has a datagram was handed to the network. A copy counts as sent only then.
"""
from __future__ import annotations

import logging
import socket
import sys
from typing import Any, Callable, Dict, Iterable, List, Optional, Protocol, Tuple

from . import sendmany_sendto

# (end, failed): see above.
SendResult = Tuple[int, List[int]]
ErrorHandler = Callable[[OSError], object]


def _same(player: Any) -> Any:
    return player


def _nothing(_player: Any) -> Any:
    return None


class Roster:
    """The players a fan-out goes to, in slots. Rosters change only when players come and go, so a
    sender may keep on the roster (prepared) what it worked out for these addresses once."""

    __slots__ = ("players", "addresses", "sources", "slots", "size", "prepared")

    def __init__(self, players: Iterable[Any] = (), address: Callable[[Any], Any] = _same,
                 source: Callable[[Any], Any] = _nothing) -> None:
        self.players = tuple(players)
        self.addresses = tuple(address(player) for player in self.players)
        # Per slot the source to send from (an intake.pktinfo.ReplyFrom), or None for the system's choice.
        self.sources = tuple(source(player) for player in self.players)
        self.slots: Dict[Any, int] = {player: slot for slot, player in enumerate(self.players)}
        self.size = len(self.players)
        self.prepared: Any = None

    def __len__(self) -> int:
        return self.size


class Datagrams:
    """One datagram (shared) for every slot of a roster but those in own, which get a datagram of
    their own, or none where own holds None."""

    __slots__ = ("roster", "shared", "own", "prepared")

    def __init__(self, roster: Roster, shared: bytes, own: Optional[Dict[int, Optional[bytes]]] = None) -> None:
        self.roster = roster
        self.shared = shared
        self.own: Dict[int, Optional[bytes]] = own if own is not None else {}
        self.prepared: Any = None  # the sender's own notes on this fan-out, while it sends it

    def datagram(self, slot: int) -> Optional[bytes]:
        """The datagram of a slot, None for a slot that gets none."""
        return self.own.get(slot, self.shared) if self.own else self.shared

    def datagrams_between(self, start: int, stop: int) -> int:
        """How many of the slots start..stop-1 get a datagram."""
        return stop - start - sum(1 for slot, data in self.own.items() if data is None and start <= slot < stop)


class Sender(Protocol):
    def send(self, fanout: Datagrams, start: int = 0, stop: Optional[int] = None) -> SendResult: ...


def open_sender(sock: socket.socket, on_error: ErrorHandler, platform: str = sys.platform,
                log: Optional[logging.Logger] = None) -> Sender:
    """The fastest sender this platform and this socket allow; on_error(OSError) hears of every
    datagram the system refused. log (a logger) hears once why a faster way is not used."""
    fallback = sendmany_sendto.SendtoSender(sock.sendto, on_error, getattr(sock, "sendmsg", None))
    if platform.startswith("linux"):
        from . import sendmany_linux
        return sendmany_linux.open_sender(sock, fallback, log)
    return fallback
