"""Handing many datagrams to the system at once.

A relay sends far more datagrams than it receives (every update goes to every other player), and
one system call per datagram is most of its work. Where the platform can take a whole chunk of
datagrams in one call, that is used; elsewhere, and wherever it fails, one call per datagram:

- Linux: sendmmsg, called through ctypes (sendmany_linux);
- everywhere else, Windows included: socket.sendto, one datagram per call (sendmany_sendto).

A sender has one method, send(items, start=0) -> (end, failed): it hands items[start:] to the
system in order, where an item is a sequence whose first two elements are the datagram (bytes) and
the address. It stops early only when the socket's buffer is full; items[end:] have then not been
tried and are the caller's to send again once the socket is writable. failed lists the indexes
below end whose datagram the system refused (each error also goes to the sender's on_error); every
other index below end was handed to the network. A copy counts as sent only then.
"""
from __future__ import annotations

import logging
import socket
import sys
from typing import Any, Callable, List, Optional, Protocol, Sequence, Tuple

from . import sendmany_sendto

# An item: the datagram, the address, and whatever else the caller keeps with them.
Item = Sequence[Any]
# (end, failed): see above.
SendResult = Tuple[int, List[int]]
ErrorHandler = Callable[[OSError], object]


class Sender(Protocol):
    def send(self, items: Sequence[Item], start: int = 0) -> SendResult: ...


def open_sender(sock: socket.socket, on_error: ErrorHandler, platform: str = sys.platform,
                log: Optional[logging.Logger] = None) -> Sender:
    """The fastest sender this platform and this socket allow; on_error(OSError) hears of every
    datagram the system refused. log (a logger) hears once why a faster way is not used."""
    fallback = sendmany_sendto.SendtoSender(sock.sendto, on_error)
    if platform.startswith("linux"):
        from . import sendmany_linux
        return sendmany_linux.open_sender(sock, fallback, log)
    return fallback
