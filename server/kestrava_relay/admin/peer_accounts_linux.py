"""The account of a loopback TCP peer on Linux. The kernel is asked for the peer's socket by its
four-tuple over netlink (sock_diag), which costs the same however many sockets the machine has;
where netlink cannot be used, the socket is looked for in /proc/net/tcp and tcp6 instead. Either
way the peer's socket is the one whose own end is the peer's address and whose other end is the
admin server's, and it names an account only while it is established and held by a process (it
has an inode): the kernel lists an orphaned socket, whose owner closed it, as root's."""
from __future__ import annotations

import errno
import ipaddress
import logging
import os
import pwd
import socket
import struct
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from . import sock_diag
from .. import limits
from ..bounded import remember
from ..limits import IpAddress
from .peer_accounts import Endpoint, LookupFailed, Unowned, endpoint

log = logging.getLogger("kestrava")

TABLES = ("/proc/net/tcp", "/proc/net/tcp6")
PROC_ESTABLISHED = "01"
NAMES_REMEMBERED = 256


def judge(state: int, uid: int, inode: int) -> int:
    """The uid of a socket in this state with this inode, if it may speak for its account."""
    name = sock_diag.STATE_NAMES.get(state, f"state {state}")
    if state != sock_diag.ESTABLISHED:
        held = "" if inode else ", held by no process"
        raise Unowned(f"the client's end is {name}{held}: it was closed before the connection was served")
    if not inode:
        raise Unowned("the client's end is held by no process")
    return uid


def _address(family: int, raw: bytes) -> IpAddress:
    return limits.unmapped(ipaddress.ip_address(raw[:4] if family == socket.AF_INET else raw))


def owner_in_answer(sockets: Iterable[sock_diag.DiagSocket], local: Endpoint, remote: Endpoint) -> int:
    """The uid from the kernel's descriptions of the socket asked for: local and remote are the
    (ipaddress, port) of its two ends. Raises Unowned when it is missing, closed or orphaned."""
    for found in sockets:
        if ((_address(found.family, found.local_address), found.local_port) == local
                and (_address(found.family, found.remote_address), found.remote_port) == remote):
            return judge(found.state, found.uid, found.inode)
    raise Unowned("no such connection is known to the kernel")


def proc_field(address: IpAddress, port: int) -> str:
    """An end as /proc/net/tcp or tcp6 writes it: each 32-bit word of the address in the host's
    byte order, in hexadecimal, then the port."""
    raw = address.packed
    words = struct.unpack(f"={len(raw) // 4}I", raw)
    return "".join(f"{word:08X}" for word in words) + f":{port:04X}"


def proc_fields(local: Endpoint, remote: Endpoint) -> List[Tuple[int, str, str]]:
    """(table index, local field, remote field) for each table the connection can be listed in:
    an IPv4 connection also in tcp6, by the mapped addresses of an IPv6 socket."""
    (local_address, local_port), (remote_address, remote_port) = local, remote
    if local_address.version == 4:
        mapped: List[IpAddress] = [ipaddress.IPv6Address(b"\0" * 10 + b"\xff\xff" + a.packed)
                                   for a in (local_address, remote_address)]
        return [(0, proc_field(local_address, local_port), proc_field(remote_address, remote_port)),
                (1, proc_field(mapped[0], local_port), proc_field(mapped[1], remote_port))]
    return [(1, proc_field(local_address, local_port), proc_field(remote_address, remote_port))]


def owner_in_table(lines: Iterable[str], local_field: str, remote_field: str) -> Optional[int]:
    """The uid of the socket with these two ends among the lines of a /proc table, or None when it
    is not listed; Unowned when it is listed but closed or orphaned. Lines are only split once
    they hold the local end: most of a busy machine's lines are skipped unread."""
    for line in lines:
        if local_field not in line:
            continue
        fields = line.split()
        if len(fields) >= 10 and fields[1] == local_field and fields[2] == remote_field:
            return judge(1 if fields[3] == PROC_ESTABLISHED else int(fields[3], 16), int(fields[7]), int(fields[9]))
    return None


class ProcTables:
    def __init__(self, tables: Sequence[str] = TABLES) -> None:
        self.tables = tables

    def owner(self, local: Endpoint, remote: Endpoint) -> int:
        for index, local_field, remote_field in proc_fields(local, remote):
            try:
                with open(self.tables[index], encoding="ascii", errors="replace") as handle:
                    uid = owner_in_table(handle, local_field, remote_field)
            except FileNotFoundError:  # no IPv6 in this kernel
                continue
            except OSError as error:
                raise LookupFailed(f"reading {self.tables[index]}", error.errno, error.strerror) from error
            if uid is not None:
                return uid
        raise Unowned("no such connection is listed in /proc/net/tcp or tcp6")


# Errors of a kernel, or a sandbox, in which netlink's sock_diag cannot be used at all.
NETLINK_UNAVAILABLE = {errno.EPROTONOSUPPORT, errno.EAFNOSUPPORT, errno.EACCES, errno.EPERM, errno.ENOSYS}


class PeerAccounts:
    def __init__(self, diag: Union[sock_diag.SockDiag, None, bool] = None, tables: Optional[ProcTables] = None,
                 own: Optional[int] = None, names: Optional[Callable[[int], Optional[str]]] = None) -> None:
        """diag: the sock_diag client (by default a netlink socket of this process), or False for
        /proc alone; tables: the /proc reader; names: uid to user name (by default from the
        password database)."""
        self._diag: Any = sock_diag.SockDiag() if diag is None else diag
        self._tables = tables if tables is not None else ProcTables()
        self.own = os.geteuid() if own is None else own
        self._names = names if names is not None else _user_name
        self._described: Dict[int, str] = {}

    def owner(self, server_address: Tuple[Any, ...], peer_address: Tuple[Any, ...]) -> int:
        local, remote = endpoint(peer_address), endpoint(server_address)
        if self._diag:
            try:
                return self._ask_kernel(local, remote)
            except OSError as error:
                if error.errno not in NETLINK_UNAVAILABLE:
                    raise LookupFailed("sock_diag over netlink", error.errno, error.strerror) from error
                self._give_up_netlink(f"{error.strerror} (error {error.errno})")
            except sock_diag.MalformedAnswer as error:
                raise LookupFailed("sock_diag over netlink", "EBADMSG", str(error)) from error
        return self._tables.owner(local, remote)

    def _ask_kernel(self, local: Endpoint, remote: Endpoint) -> int:
        family = socket.AF_INET if local[0].version == 4 else socket.AF_INET6
        query = [(str(address), port) for address, port in (local, remote)]
        sockets = self._diag.lookup(family, *query)
        # The server's own end is there as long as the server holds it: if the kernel does not
        # know it either, this kernel does not answer exact lookups (no inet_diag).
        if not sockets and not self._diag.lookup(family, query[1], query[0]):
            raise OSError(errno.ENOSYS, "the kernel does not know the admin server's own end of the connection")
        return owner_in_answer(sockets, local, remote)

    def _give_up_netlink(self, reason: str) -> None:
        log.warning("The kernel cannot be asked over netlink (sock_diag) for the accounts of admin connections: "
                    "%s; reading /proc/net/tcp instead, which takes longer the more connections the machine has",
                    reason)
        self._diag.close()
        self._diag = False

    def close(self) -> None:
        if self._diag:
            self._diag.close()

    def trusted(self, account: int) -> bool:
        return account in (0, self.own)

    def describe(self, account: int) -> str:
        """"uid 1001 (mallory)", or "uid 1001" where the password database has no name for it;
        remembered, since the database may be slow to ask (a directory server)."""
        text = self._described.get(account)
        if text is None:
            name = self._names(account)
            text = f"uid {account} ({name})" if name else f"uid {account}"
            remember(self._described, NAMES_REMEMBERED, account, text)
        return text


def _user_name(uid: int) -> Optional[str]:
    try:
        return pwd.getpwuid(uid).pw_name
    except (KeyError, OverflowError, TypeError):
        return None
