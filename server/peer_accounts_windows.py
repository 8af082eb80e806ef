"""The account of a loopback TCP peer on Windows: GetExtendedTcpTable gives the process that owns
each connection; that process's token names its user. Written from the Win32 documentation
(GetExtendedTcpTable with TCP_TABLE_OWNER_PID_CONNECTIONS, MIB_TCPROW_OWNER_PID,
MIB_TCP6ROW_OWNER_PID, OpenProcess, OpenProcessToken, GetTokenInformation with TokenUser,
ConvertSidToStringSidW); not yet tried on Windows. The system calls come as one object, so that
the logic can be tested anywhere with stand-ins."""
import ctypes
import ipaddress
import socket

AF_INET, AF_INET6 = 2, 23
TCP_TABLE_OWNER_PID_CONNECTIONS = 4
ERROR_INSUFFICIENT_BUFFER = 122
NO_ERROR = 0
MIB_TCP_STATE_TIME_WAIT = 11
PROCESS_QUERY_LIMITED_INFORMATION = 0x1000
TOKEN_QUERY = 0x0008
TOKEN_USER_CLASS = 1
LOCAL_SYSTEM = "S-1-5-18"  # the account Windows' own services run as: the counterpart of root
TABLE_ATTEMPTS = 5


class MibTcpRowOwnerPid(ctypes.Structure):
    _fields_ = [("state", ctypes.c_uint32), ("local_address", ctypes.c_uint32), ("local_port", ctypes.c_uint32),
                ("remote_address", ctypes.c_uint32), ("remote_port", ctypes.c_uint32),
                ("owning_pid", ctypes.c_uint32)]


class MibTcp6RowOwnerPid(ctypes.Structure):
    _fields_ = [("local_address", ctypes.c_ubyte * 16), ("local_scope_id", ctypes.c_uint32),
                ("local_port", ctypes.c_uint32), ("remote_address", ctypes.c_ubyte * 16),
                ("remote_scope_id", ctypes.c_uint32), ("remote_port", ctypes.c_uint32),
                ("state", ctypes.c_uint32), ("owning_pid", ctypes.c_uint32)]


def _port(value):
    """The port of a row: in network byte order in the low 16 bits of the DWORD."""
    return socket.ntohs(value & 0xFFFF)


def _normal(address):
    address = ipaddress.ip_address(address)
    if address.version == 6 and address.ipv4_mapped is not None:
        address = address.ipv4_mapped
    return address


def rows(table, family):
    """(local, remote, state, pid) for each row of a table that GetExtendedTcpTable filled: a DWORD
    count followed by the rows."""
    count = ctypes.c_uint32.from_buffer_copy(table, 0).value
    row_type = MibTcpRowOwnerPid if family == AF_INET else MibTcp6RowOwnerPid
    # The rows start after the count, at the rows' own alignment (4 bytes for both kinds).
    offset = ctypes.sizeof(ctypes.c_uint32)
    for index in range(count):
        row = row_type.from_buffer_copy(table, offset + index * ctypes.sizeof(row_type))
        if family == AF_INET:
            local = ipaddress.ip_address(row.local_address.to_bytes(4, "little"))
            remote = ipaddress.ip_address(row.remote_address.to_bytes(4, "little"))
        else:
            local = ipaddress.ip_address(bytes(row.local_address))
            remote = ipaddress.ip_address(bytes(row.remote_address))
        yield ((_normal(local), _port(row.local_port)), (_normal(remote), _port(row.remote_port)),
               row.state, row.owning_pid)


class SystemCalls:
    """The Win32 calls, loaded on first use."""

    def __init__(self):
        self._iphlpapi = self._kernel32 = self._advapi32 = None

    def _load(self):
        if self._iphlpapi is None:
            self._iphlpapi = ctypes.WinDLL("iphlpapi")
            self._kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
            self._advapi32 = ctypes.WinDLL("advapi32", use_last_error=True)
            self._kernel32.OpenProcess.restype = ctypes.c_void_p
            self._kernel32.GetCurrentProcess.restype = ctypes.c_void_p
            self._kernel32.CloseHandle.argtypes = [ctypes.c_void_p]
            self._kernel32.LocalFree.argtypes = [ctypes.c_void_p]
            self._advapi32.OpenProcessToken.argtypes = [ctypes.c_void_p, ctypes.c_uint32,
                                                        ctypes.POINTER(ctypes.c_void_p)]
            self._advapi32.GetTokenInformation.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p,
                                                           ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint32)]
            self._advapi32.ConvertSidToStringSidW.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_wchar_p)]

    def tcp_table(self, family):
        """The bytes of the connection table with owning processes, or None."""
        self._load()
        size = ctypes.c_uint32(0)
        for _ in range(TABLE_ATTEMPTS):
            buffer = ctypes.create_string_buffer(max(size.value, 1))
            result = self._iphlpapi.GetExtendedTcpTable(buffer, ctypes.byref(size), False, family,
                                                        TCP_TABLE_OWNER_PID_CONNECTIONS, 0)
            if result == NO_ERROR:
                return buffer.raw
            if result != ERROR_INSUFFICIENT_BUFFER:
                return None
        return None  # the table kept growing

    def process_user(self, pid):
        """The string SID of the user of process pid, or None."""
        self._load()
        if pid is None:
            process = self._kernel32.GetCurrentProcess()
        else:
            process = self._kernel32.OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, False, pid)
            if not process:
                return None
        try:
            return self._token_user(process)
        finally:
            if pid is not None:
                self._kernel32.CloseHandle(process)

    def _token_user(self, process):
        token = ctypes.c_void_p()
        if not self._advapi32.OpenProcessToken(process, TOKEN_QUERY, ctypes.byref(token)):
            return None
        try:
            needed = ctypes.c_uint32(0)
            self._advapi32.GetTokenInformation(token, TOKEN_USER_CLASS, None, 0, ctypes.byref(needed))
            if not needed.value:
                return None
            buffer = ctypes.create_string_buffer(needed.value)
            if not self._advapi32.GetTokenInformation(token, TOKEN_USER_CLASS, buffer, needed, ctypes.byref(needed)):
                return None
            # TOKEN_USER begins with SID_AND_ATTRIBUTES, whose first member is the SID's address.
            sid = ctypes.c_void_p.from_buffer(buffer).value
            text = ctypes.c_wchar_p()
            if not self._advapi32.ConvertSidToStringSidW(sid, ctypes.byref(text)):
                return None
            try:
                return text.value
            finally:
                self._kernel32.LocalFree(ctypes.cast(text, ctypes.c_void_p))
        finally:
            self._kernel32.CloseHandle(token)


class PeerAccounts:
    def __init__(self, calls=None):
        self.calls = calls if calls is not None else SystemCalls()
        self._own = None

    def owner(self, server_address, peer_address):
        wanted_local = (_normal(peer_address[0].split("%")[0]), int(peer_address[1]))
        wanted_remote = (_normal(server_address[0].split("%")[0]), int(server_address[1]))
        for family in (AF_INET, AF_INET6):
            table = self.calls.tcp_table(family)
            if table is None:
                continue
            for local, remote, state, pid in rows(table, family):
                if local == wanted_local and remote == wanted_remote and state != MIB_TCP_STATE_TIME_WAIT:
                    return self.calls.process_user(pid)
        return None

    def trusted(self, account):
        if self._own is None:
            self._own = self.calls.process_user(None)
        return account is not None and account in (self._own, LOCAL_SYSTEM)
