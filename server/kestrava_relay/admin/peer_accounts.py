"""Which local account holds the other end of an admin connection.

The admin channel listens on 127.0.0.1, which every local account can reach; it answers only the
account that runs the relay and the system's own (root). Each platform finds the account of a
loopback TCP connection its own way, in a module of its own:

- Linux: the kernel's description of the peer's socket, asked for by its four-tuple over netlink
  (sock_diag), or /proc/net/tcp and tcp6 where netlink cannot be used (peer_accounts_linux);
- Windows: the user of the process that owns the peer's end (peer_accounts_windows).

Only a socket that a process still holds names an account: a client that closed its end before
the connection was accepted has left an orphan that the kernel lists as root's, and a request
found waiting in such a connection has no sender anyone can vouch for.

Elsewhere there is no reader, and the admin channel answers every local account, as it always has.
"""
from __future__ import annotations

import sys
from typing import Any, Optional, Protocol, Tuple, Union

from .. import limits

# An end of a connection: its address, and its port.
Endpoint = Tuple[limits.IpAddress, int]
# An account as a platform names it (a uid, a SID); None where no reader tells accounts apart.
Account = Any


class Reader(Protocol):
    """See for_platform."""

    def owner(self, server_address: Tuple[Any, ...], peer_address: Tuple[Any, ...]) -> Account: ...

    def trusted(self, account: Account) -> bool: ...

    def describe(self, account: Account) -> str: ...


class Unowned(Exception):
    """No process holds the peer's end of the connection (any more): it is closed, closing or
    unknown. The text says which, for the log."""


class LookupFailed(Exception):
    """The system call that finds the owner failed: the lookup itself is broken, which the
    operator has to hear about."""

    def __init__(self, call: str, code: Union[int, str], detail: str = "") -> None:
        super().__init__(f"{call} failed with error {code}" + (f" ({detail})" if detail else ""))
        self.call, self.code = call, code


def endpoint(pair: Tuple[Any, ...]) -> Endpoint:
    """(ipaddress, port) of a socket address as asyncio gives it; an IPv4-mapped IPv6 address is
    taken as the IPv4 address it maps, the form the kernels key such connections by."""
    return limits.ip_address(pair[0]), int(pair[1])


def for_platform(platform: str = sys.platform) -> Optional[Reader]:
    """The reader for this platform, or None where there is none. A reader has three methods:
    owner(server_address, peer_address) gives the account holding the peer's end of the connection
    between these two (host, port) pairs, raising Unowned when no live process holds it and
    LookupFailed when the lookup itself fails; trusted(account) says whether that account may use
    the admin channel; describe(account) names it for the log."""
    if platform.startswith("linux"):
        from . import peer_accounts_linux
        return peer_accounts_linux.PeerAccounts()
    if platform == "win32":
        from . import peer_accounts_windows
        return peer_accounts_windows.PeerAccounts()
    return None
