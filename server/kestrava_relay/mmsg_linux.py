"""What Linux's calls for many datagrams at once, sendmmsg(2) and recvmmsg(2), need as ctypes and
struct see it: struct mmsghdr, and a struct sockaddr written from an address and read back into
one. Shared by the sending side (fanout.sendmany_linux) and the reading side (intake.recvmany_linux)."""
from __future__ import annotations

import errno
import socket
import struct
from typing import Any, Sequence, Tuple

# An address as the socket module gives it: (host, port), with flowinfo and scope_id for IPv6.
Address = Tuple[Any, ...]
# What a UDP socket of each family reports a sender as: its struct sockaddr's size.
SOCKADDR_SIZES = {socket.AF_INET: 16, socket.AF_INET6: 28}

# Errors that say the call itself is unusable here rather than that one datagram was refused; when
# the one-datagram call then does the same work, the call for many is not tried again.
CALL_ERRORS = frozenset({errno.ENOSYS, errno.EBADF, errno.ENOTSOCK, errno.EFAULT, errno.EINVAL, errno.EOPNOTSUPP})


def structures() -> Tuple[Any, Any, Any, Any]:
    import ctypes

    class IoVec(ctypes.Structure):
        _fields_ = [("iov_base", ctypes.c_char_p), ("iov_len", ctypes.c_size_t)]

    class MsgHdr(ctypes.Structure):
        _fields_ = [("msg_name", ctypes.c_void_p), ("msg_namelen", ctypes.c_uint32),
                    ("msg_iov", ctypes.POINTER(IoVec)), ("msg_iovlen", ctypes.c_size_t),
                    ("msg_control", ctypes.c_void_p), ("msg_controllen", ctypes.c_size_t),
                    ("msg_flags", ctypes.c_int)]

    class MMsgHdr(ctypes.Structure):
        _fields_ = [("msg_hdr", MsgHdr), ("msg_len", ctypes.c_uint)]

    return ctypes, IoVec, MsgHdr, MMsgHdr


# One struct mmsghdr as bytes: msg_name, msg_namelen, msg_iov, msg_iovlen, msg_control,
# msg_controllen, msg_flags, msg_len, with the padding of the C structures (64 bytes on 64-bit
# Linux). A roster's headers are packed so and copied in at once: filling them field by field
# through ctypes cost 2 µs a slot, which a player coming or going would pay for every slot.
HEADER_FORMAT = "PI4xPNPNi4xI4x"


def check_header_layout(MsgHdr: Any, MMsgHdr: Any) -> None:
    """OSError where this platform's struct mmsghdr is not what HEADER_FORMAT packs."""
    import ctypes

    expected = {"msg_name": 0, "msg_namelen": 8, "msg_iov": 16, "msg_iovlen": 24, "msg_control": 32,
                "msg_controllen": 40, "msg_flags": 48}
    found = {name: getattr(MsgHdr, name).offset for name in expected}
    if (struct.calcsize(HEADER_FORMAT) != ctypes.sizeof(MMsgHdr) or found != expected
            or MMsgHdr.msg_len.offset != 56):
        raise OSError(f"struct mmsghdr is laid out otherwise here ({ctypes.sizeof(MMsgHdr)} bytes, {found})")


def libc_call(name: str, libc: Any = None) -> Any:
    """The C library's function name (libc: a ctypes library, for tests), where this platform lays
    out struct mmsghdr as HEADER_FORMAT packs it: AttributeError where the library has none,
    OSError where the layout differs."""
    import ctypes

    library = libc if libc is not None else ctypes.CDLL(None, use_errno=True)
    call = getattr(library, name)
    _, _, MsgHdr, MMsgHdr = structures()
    check_header_layout(MsgHdr, MMsgHdr)
    return call


def encode_address(family: int, address: Sequence[Any]) -> bytes:
    """The struct sockaddr of an address as the socket module gives it, or ValueError / OSError."""
    if family == socket.AF_INET:
        return struct.pack("=H", socket.AF_INET) + struct.pack("!H4s8x", address[1], socket.inet_aton(address[0]))
    if family == socket.AF_INET6:
        host = address[0].split("%", 1)[0]  # a link-local scope travels as the number, below
        flowinfo = address[2] if len(address) > 2 else 0
        scope = address[3] if len(address) > 3 else 0
        return (struct.pack("=H", socket.AF_INET6)
                + struct.pack("!HI16s", address[1], flowinfo, socket.inet_pton(socket.AF_INET6, host))
                + struct.pack("=I", scope))
    raise ValueError(f"no sockaddr for address family {family}")


def ipv4_address(name: bytes) -> Address:
    """The address recvfrom gives for a struct sockaddr_in."""
    return socket.inet_ntoa(name[4:8]), int.from_bytes(name[2:4], "big")


def ipv6_address(name: bytes) -> Address:
    """The address recvfrom gives for a struct sockaddr_in6: (host, port, flowinfo, scope_id)."""
    port, flowinfo = struct.unpack_from("!HI", name, 2)
    (scope,) = struct.unpack_from("=I", name, 24)
    return socket.inet_ntop(socket.AF_INET6, name[8:24]), port, flowinfo, scope
