"""The account of a loopback TCP peer on Linux, from the kernel's socket tables: each line of
/proc/net/tcp and tcp6 names a socket's local and remote address, its state and its owner's uid.
The peer's socket is the one whose local end is the peer's address and whose remote end is the
admin server's."""
import ipaddress
import os
import struct

TABLES = ("/proc/net/tcp", "/proc/net/tcp6")
# A socket in TIME_WAIT no longer belongs to anyone (the kernel shows uid 0 for it).
TIME_WAIT = "06"


def _address(field):
    """'0100007F:1F5B' (IPv4) or 32 hex digits and a port (IPv6), each 32-bit word in the host's
    byte order, as the kernel writes them; an IPv4-mapped IPv6 address is given as IPv4."""
    host, port = field.split(":")
    words = bytes.fromhex(host)
    raw = b"".join(struct.pack("=I", struct.unpack(">I", words[i:i + 4])[0]) for i in range(0, len(words), 4))
    address = ipaddress.ip_address(raw)
    if address.version == 6 and address.ipv4_mapped is not None:
        address = address.ipv4_mapped
    return address, int(port, 16)


def _endpoint(pair):
    host, port = pair[0], pair[1]
    address = ipaddress.ip_address(host.split("%")[0])
    if address.version == 6 and address.ipv4_mapped is not None:
        address = address.ipv4_mapped
    return address, int(port)


def owner_in(lines, server_address, peer_address):
    """The uid owning the peer's end among the table lines (header included), or None."""
    wanted_local, wanted_remote = _endpoint(peer_address), _endpoint(server_address)
    for line in lines:
        fields = line.split()
        if len(fields) < 8 or not fields[0].endswith(":"):
            continue  # the header, or a line this reader does not understand
        try:
            local, remote = _address(fields[1]), _address(fields[2])
        except ValueError:
            continue
        if local == wanted_local and remote == wanted_remote and fields[3] != TIME_WAIT:
            return int(fields[7])
    return None


class PeerAccounts:
    def __init__(self, tables=TABLES, own=None):
        self.tables = tables
        self.own = os.geteuid() if own is None else own

    def owner(self, server_address, peer_address):
        for table in self.tables:
            try:
                with open(table, encoding="ascii", errors="replace") as handle:
                    uid = owner_in(handle, server_address, peer_address)
            except FileNotFoundError:  # no IPv6 in this kernel
                continue
            if uid is not None:
                return uid
        return None

    def trusted(self, account):
        return account in (0, self.own)
