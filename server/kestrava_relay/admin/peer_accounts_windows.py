"""The account of a loopback TCP peer on Windows: GetExtendedTcpTable gives the process that owns
each connection; that process's token names its user. Written from the Win32 documentation
(GetExtendedTcpTable with TCP_TABLE_OWNER_PID_CONNECTIONS, MIB_TCPTABLE_OWNER_PID and
MIB_TCP6TABLE_OWNER_PID with their rows, OpenProcess, OpenProcessToken, GetTokenInformation with
TokenUser, ConvertSidToStringSidW); not yet tried on Windows. The system calls come as one
object, so that the logic can be tested anywhere with stand-ins.

Only an established connection whose owning process can still be named speaks for an account, as
on Linux. A call that fails for a reason other than the peer itself raises LookupFailed naming the
call and its error code: the relay logs it, since every admin request, the host's own included,
is refused until it is mended."""
from __future__ import annotations

import ctypes
import ipaddress
import os
import socket
import struct
from typing import Any, Optional, Tuple, Union

from ..limits import IpAddress
from .peer_accounts import Endpoint, LookupFailed, Unowned, endpoint

AF_INET, AF_INET6 = 2, 23
TCP_TABLE_OWNER_PID_CONNECTIONS = 4
NO_ERROR = 0
ERROR_ACCESS_DENIED = 5
ERROR_INVALID_PARAMETER = 87
ERROR_INSUFFICIENT_BUFFER = 122
# MIB_TCP_STATE (tcpmib.h)
STATE_NAMES = {1: "CLOSED", 2: "LISTEN", 3: "SYN_SENT", 4: "SYN_RCVD", 5: "ESTABLISHED", 6: "FIN_WAIT1",
               7: "FIN_WAIT2", 8: "CLOSE_WAIT", 9: "CLOSING", 10: "LAST_ACK", 11: "TIME_WAIT", 12: "DELETE_TCB"}
MIB_TCP_STATE_ESTAB = 5
PROCESS_QUERY_LIMITED_INFORMATION = 0x1000
TOKEN_QUERY = 0x0008
TOKEN_USER_CLASS = 1  # TokenUser in TOKEN_INFORMATION_CLASS
LOCAL_SYSTEM = "S-1-5-18"  # the account Windows' own services run as: the counterpart of root
# The account of a process that this one may not open: one of another user's (or a protected
# system process). Never trusted.
HIDDEN = "a process this account may not open (another user's)"
TABLE_ATTEMPTS = 5


class MibTcpRowOwnerPid(ctypes.Structure):
    """MIB_TCPROW_OWNER_PID: every member a DWORD; addresses and ports in network byte order."""
    _fields_ = [("state", ctypes.c_uint32), ("local_address", ctypes.c_uint32), ("local_port", ctypes.c_uint32),
                ("remote_address", ctypes.c_uint32), ("remote_port", ctypes.c_uint32),
                ("owning_pid", ctypes.c_uint32)]


class MibTcp6RowOwnerPid(ctypes.Structure):
    """MIB_TCP6ROW_OWNER_PID."""
    _fields_ = [("local_address", ctypes.c_ubyte * 16), ("local_scope_id", ctypes.c_uint32),
                ("local_port", ctypes.c_uint32), ("remote_address", ctypes.c_ubyte * 16),
                ("remote_scope_id", ctypes.c_uint32), ("remote_port", ctypes.c_uint32),
                ("state", ctypes.c_uint32), ("owning_pid", ctypes.c_uint32)]


# The same rows as struct formats (Windows is little-endian), read in one pass over the table:
# state, local address, local port, remote address, remote port, pid; and for IPv6 local
# address, scope, port, remote address, scope, port, state, pid.
ROW4 = struct.Struct("<IIIIII")
ROW6 = struct.Struct("<16sII16sIIII")
COUNT = struct.Struct("<I")  # dwNumEntries; the rows follow at offset 4, their own alignment


def _row_key(family: int, address: IpAddress, port: int) -> Tuple[Union[int, bytes], int]:
    """An end as a row holds it: the address's bytes (as the DWORD they make, for IPv4) and the
    port as the low 16 bits of its DWORD, which hold it in network byte order."""
    if family == AF_INET:
        return int.from_bytes(address.packed, "little"), socket.htons(port)
    if address.version == 4:
        address = ipaddress.IPv6Address(b"\0" * 10 + b"\xff\xff" + address.packed)
    return address.packed, socket.htons(port)


def find_row(table: bytes, family: int, local: Endpoint, remote: Endpoint) -> Optional[Tuple[int, int]]:
    """(state, pid) of the row whose ends are local and remote ((ipaddress, port) each) in the bytes
    GetExtendedTcpTable filled, or None."""
    count = COUNT.unpack_from(table)[0]
    row = ROW4 if family == AF_INET else ROW6
    if COUNT.size + count * row.size > len(table):
        raise LookupFailed("GetExtendedTcpTable", "short table",
                           f"{count} rows announced in {len(table)} bytes")
    wanted_local, wanted_remote = _row_key(family, *local), _row_key(family, *remote)
    rows = row.iter_unpack(table[COUNT.size:COUNT.size + count * row.size])
    if family == AF_INET:
        for state, local_address, local_port, remote_address, remote_port, pid in rows:
            if ((local_address, local_port & 0xFFFF) == wanted_local
                    and (remote_address, remote_port & 0xFFFF) == wanted_remote):
                return state, pid
    else:
        for local_address, _scope, local_port, remote_address, _remote_scope, remote_port, state, pid in rows:
            if ((local_address, local_port & 0xFFFF) == wanted_local
                    and (remote_address, remote_port & 0xFFFF) == wanted_remote):
                return state, pid
    return None


class SystemCalls:
    """The Win32 calls, loaded on first use. Each raises LookupFailed with the call's name and
    error code when it fails, and Unowned when the process it was asked about has gone. libraries,
    (iphlpapi, kernel32, advapi32), stand for Windows' own where given: a test's stand-ins."""

    def __init__(self, libraries: Optional[Tuple[Any, Any, Any]] = None) -> None:
        self._iphlpapi: Any
        self._kernel32: Any
        self._advapi32: Any
        self._iphlpapi, self._kernel32, self._advapi32 = libraries if libraries is not None else (None, None, None)

    def _load(self) -> None:
        if self._iphlpapi is not None:
            return
        iphlpapi = ctypes.WinDLL("iphlpapi")
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        advapi32 = ctypes.WinDLL("advapi32", use_last_error=True)
        dword, handle, boolean = ctypes.c_uint32, ctypes.c_void_p, ctypes.c_int
        iphlpapi.GetExtendedTcpTable.argtypes = [ctypes.c_void_p, ctypes.POINTER(dword), boolean, dword,
                                                 ctypes.c_int, dword]
        iphlpapi.GetExtendedTcpTable.restype = dword
        kernel32.OpenProcess.argtypes = [dword, boolean, dword]
        kernel32.OpenProcess.restype = handle
        kernel32.GetCurrentProcess.argtypes = []
        kernel32.GetCurrentProcess.restype = handle
        kernel32.CloseHandle.argtypes = [handle]
        kernel32.CloseHandle.restype = boolean
        kernel32.LocalFree.argtypes = [ctypes.c_void_p]
        kernel32.LocalFree.restype = ctypes.c_void_p
        advapi32.OpenProcessToken.argtypes = [handle, dword, ctypes.POINTER(handle)]
        advapi32.OpenProcessToken.restype = boolean
        advapi32.GetTokenInformation.argtypes = [handle, ctypes.c_int, ctypes.c_void_p, dword, ctypes.POINTER(dword)]
        advapi32.GetTokenInformation.restype = boolean
        advapi32.ConvertSidToStringSidW.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_wchar_p)]
        advapi32.ConvertSidToStringSidW.restype = boolean
        self._iphlpapi, self._kernel32, self._advapi32 = iphlpapi, kernel32, advapi32

    def tcp_table(self, family: int) -> bytes:
        """The bytes of the connection table with owning processes."""
        self._load()
        size = ctypes.c_uint32(0)
        for _ in range(TABLE_ATTEMPTS):
            buffer = ctypes.create_string_buffer(max(size.value, COUNT.size))
            size.value = len(buffer)
            result = self._iphlpapi.GetExtendedTcpTable(buffer, ctypes.byref(size), False, family,
                                                        TCP_TABLE_OWNER_PID_CONNECTIONS, 0)
            if result == NO_ERROR:
                return buffer.raw
            if result != ERROR_INSUFFICIENT_BUFFER:
                raise LookupFailed("GetExtendedTcpTable", result)
        raise LookupFailed("GetExtendedTcpTable", ERROR_INSUFFICIENT_BUFFER,
                           f"the table kept growing through {TABLE_ATTEMPTS} attempts")

    def process_user(self, pid: Optional[int]) -> str:
        """The string SID of the user of process pid (None: this process)."""
        self._load()
        if pid is None:
            process = self._kernel32.GetCurrentProcess()
        else:
            process = self._kernel32.OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, False, pid)
            if not process:
                code = ctypes.get_last_error()
                if code == ERROR_ACCESS_DENIED:
                    return HIDDEN
                if code == ERROR_INVALID_PARAMETER:  # no such process (any more)
                    raise Unowned(f"the process {pid} that held the client's end has ended")
                raise LookupFailed("OpenProcess", code)
        try:
            return self._token_user(process)
        finally:
            if pid is not None:
                self._kernel32.CloseHandle(process)

    def _token_user(self, process: Any) -> str:
        token = ctypes.c_void_p()
        if not self._advapi32.OpenProcessToken(process, TOKEN_QUERY, ctypes.byref(token)):
            code = ctypes.get_last_error()
            if code == ERROR_ACCESS_DENIED:
                return HIDDEN
            raise LookupFailed("OpenProcessToken", code)
        try:
            needed = ctypes.c_uint32(0)
            if not self._advapi32.GetTokenInformation(token, TOKEN_USER_CLASS, None, 0, ctypes.byref(needed)):
                code = ctypes.get_last_error()
                if code != ERROR_INSUFFICIENT_BUFFER or not needed.value:
                    raise LookupFailed("GetTokenInformation", code)
            buffer = ctypes.create_string_buffer(needed.value)
            if not self._advapi32.GetTokenInformation(token, TOKEN_USER_CLASS, buffer, needed, ctypes.byref(needed)):
                raise LookupFailed("GetTokenInformation", ctypes.get_last_error())
            # TOKEN_USER begins with SID_AND_ATTRIBUTES, whose first member is the SID's address.
            sid = ctypes.c_void_p.from_buffer(buffer).value
            text = ctypes.c_wchar_p()
            if not self._advapi32.ConvertSidToStringSidW(sid, ctypes.byref(text)):
                raise LookupFailed("ConvertSidToStringSidW", ctypes.get_last_error())
            try:
                return text.value or ""
            finally:
                self._kernel32.LocalFree(ctypes.cast(text, ctypes.c_void_p))
        finally:
            self._kernel32.CloseHandle(token)


class PeerAccounts:
    def __init__(self, calls: Optional[SystemCalls] = None, own_pid: Optional[int] = None) -> None:
        self.calls = calls if calls is not None else SystemCalls()
        self._own_pid = os.getpid() if own_pid is None else own_pid
        self._own: Optional[str] = None

    def _own_user(self) -> str:
        if self._own is None:
            self._own = self.calls.process_user(None)
        return self._own

    def owner(self, server_address: Tuple[Any, ...], peer_address: Tuple[Any, ...]) -> str:
        local, remote = endpoint(peer_address), endpoint(server_address)
        families = (AF_INET, AF_INET6) if local[0].version == 4 else (AF_INET6,)
        for family in families:
            found = find_row(self.calls.tcp_table(family), family, local, remote)
            if found is None:
                continue
            state, pid = found
            if state != MIB_TCP_STATE_ESTAB:
                raise Unowned(f"the client's end is {STATE_NAMES.get(state, f'in state {state}')}: "
                              f"it was closed before the connection was served")
            if not pid:
                raise Unowned("the client's end is held by no process")
            # A connection of this very process needs no handle of its own.
            return self._own_user() if pid == self._own_pid else self.calls.process_user(pid)
        raise Unowned("no such connection is in the system's TCP tables")

    def trusted(self, account: Optional[str]) -> bool:
        return account is not None and account != HIDDEN and account in (self._own_user(), LOCAL_SYSTEM)

    def describe(self, account: str) -> str:
        """The SID: Windows' own name of the account (whoami /user shows one's own). Its user name
        is not looked up, which for a domain account may wait for a domain controller."""
        return account
