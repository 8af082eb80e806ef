"""Many datagrams in one system call on Linux: sendmmsg(2), called through ctypes (standard library,
nothing compiled). Measured on loopback, one call for 64 datagrams costs 3.9-4.7 µs per datagram
against 4.8-5.9 µs for one sendto each; most of what remains is the kernel's own work.

Where sendmmsg cannot be had (no ctypes, a C library without it, a kernel or sandbox that refuses
it), the sender falls back to one sendto per datagram. See sendmany for what a sender promises."""
from __future__ import annotations

import errno
import logging
import socket
import struct
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Tuple

if TYPE_CHECKING:
    from .sendmany import Item, Sender, SendResult
    from .sendmany_sendto import SendtoSender

# sendmmsg as ctypes calls it: (fd, headers, count, flags) -> count sent, or -1 and errno.
SendmmsgCall = Callable[[int, Any, int, int], int]
# An encoded address: its buffer (kept alive with it), the buffer's address, and its length.
EncodedName = Tuple[Any, int, int]
# A field of every structure of a ctypes array, as _overlay sees it: (view, first, step).
Overlay = Tuple[Any, int, int]

CHUNK = 64  # datagrams per call; the kernel takes at most UIO_MAXIOV (1024)
MAX_NAMES = 4096  # encoded addresses kept; a relay sends to few addresses, again and again
# Errors that say the call itself is unusable here rather than that one datagram was refused; when
# sendto then does the same work, sendmmsg is not tried again.
CALL_ERRORS = frozenset({errno.ENOSYS, errno.EBADF, errno.ENOTSOCK, errno.EFAULT, errno.EINVAL, errno.EOPNOTSUPP})


def open_sender(sock: socket.socket, fallback: SendtoSender, log: Optional[logging.Logger] = None,
                libc: Any = None) -> Sender:
    """A sendmmsg sender for sock, or fallback (one sendto per datagram) where there is none."""
    try:
        call = load_sendmmsg(libc)
    except (ImportError, OSError, AttributeError) as error:
        if log is not None:
            log.warning("Sending one datagram per system call: sendmmsg cannot be used (%s)", error)
        return fallback
    return MmsgSender(sock.fileno(), sock.family, call, fallback, log)


def load_sendmmsg(libc: Any = None) -> SendmmsgCall:
    """sendmmsg from the C library (libc: a ctypes library, for tests), with its C types declared."""
    import ctypes

    library = libc if libc is not None else ctypes.CDLL(None, use_errno=True)
    call = library.sendmmsg  # AttributeError where the C library has none
    call.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int]
    call.restype = ctypes.c_int
    return call


def _structures() -> Tuple[Any, Any, Any, Any]:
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


def _overlay(ctype: Any, array: Any, offset: int) -> Overlay:
    """One field of every structure in a ctypes array, seen as an array of ctype over the same
    memory: (view, first, step), the field of slot n being view[first + n * step]. offset: the
    field's place in its structure."""
    import ctypes

    size = ctypes.sizeof(ctype)
    structure = ctypes.sizeof(array) // len(array)
    if offset % size or structure % size:
        raise ValueError("a field that is not aligned to its size")
    view = (ctype * (ctypes.sizeof(array) // size)).from_buffer(array)
    return view, offset // size, structure // size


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


class MmsgSender:
    def __init__(self, fd: int, family: int, call: SendmmsgCall, fallback: SendtoSender,
                 log: Optional[logging.Logger] = None) -> None:
        ctypes, IoVec, MsgHdr, MMsgHdr = _structures()
        self._ctypes = ctypes
        self._fd = fd
        self._family = family
        self._call = call  # call(fd, headers, count, flags) -> count sent, or -1 and errno
        self._fallback = fallback
        self._log = log
        self._iovecs = (IoVec * CHUNK)()
        self._headers = (MMsgHdr * CHUNK)()
        for header, iovec in zip(self._headers, self._iovecs):
            header.msg_hdr.msg_iov = ctypes.pointer(iovec)
            header.msg_hdr.msg_iovlen = 1
        # The fields that change per datagram, seen as plain arrays over the same memory: setting an
        # array element costs a fraction of setting a field through a structure's Python object.
        header = MMsgHdr.msg_hdr.offset
        self._bases = _overlay(ctypes.c_char_p, self._iovecs, IoVec.iov_base.offset)
        self._lengths = _overlay(ctypes.c_size_t, self._iovecs, IoVec.iov_len.offset)
        self._names = _overlay(ctypes.c_void_p, self._headers, header + MsgHdr.msg_name.offset)
        self._name_lengths = _overlay(ctypes.c_uint32, self._headers, header + MsgHdr.msg_namelen.offset)
        # address -> (sockaddr buffer, its address, its length), or None if unusable
        self._encoded: Dict[Any, Optional[EncodedName]] = {}
        self.given_up: Optional[str] = None  # why sendmmsg is no longer tried, once that is so

    def send(self, items: Sequence[Item], start: int = 0) -> SendResult:
        if self.given_up is not None:
            return self._fallback.send(items, start)
        failed: List[int] = []
        done, total = start, len(items)
        while done < total:
            count = self._fill(items, done)
            if count:
                sent = self._call(self._fd, self._headers, count, 0)
                if sent > 0:
                    done += sent  # the rest of the chunk, if any, is tried again at once
                    continue
                error = self._ctypes.get_errno() if sent < 0 else 0
            else:
                error = None  # an address sendmmsg cannot be given
            # sendto says what becomes of the first datagram: sent, refused (EMSGSIZE, EPERM,
            # ENOBUFS, ...), or the buffer is full. A pending error from an earlier datagram
            # (ECONNREFUSED) was taken by the failed call, so this one gets its own chance.
            refused = len(failed)
            if self._fallback.send_one(items, done, failed):
                return done, failed
            done += 1
            if error in CALL_ERRORS and len(failed) == refused:
                self._give_up(error)  # sendto did what sendmmsg would not
                end, more = self._fallback.send(items, done)
                return end, failed + more
        return done, failed

    def _give_up(self, error: int) -> None:
        self.given_up = errno.errorcode.get(error, str(error))
        if self._log is not None:
            self._log.warning("Sending one datagram per system call from now on: sendmmsg failed with %s "
                              "where sendto works", self.given_up)

    def _fill(self, items: Sequence[Item], start: int) -> int:
        """Points the headers at items[start:], up to CHUNK of them and up to the first one whose
        address cannot be encoded; the count filled."""
        bases, base_at, base_step = self._bases
        lengths, length_at, length_step = self._lengths
        names, name_at, name_step = self._names
        name_lengths, name_length_at, name_length_step = self._name_lengths
        encoded = self._encoded
        count = min(CHUNK, len(items) - start)
        for slot in range(count):
            item = items[start + slot]
            data = item[0]
            name = encoded.get(item[1])
            if name is None:
                name = self._name(item[1])
                if name is None:
                    return slot
            bases[base_at + slot * base_step] = data  # no copy: points into the bytes, kept alive here
            lengths[length_at + slot * length_step] = len(data)
            names[name_at + slot * name_step] = name[1]
            name_lengths[name_length_at + slot * name_length_step] = name[2]
        return count

    def _name(self, address: Any) -> Optional[EncodedName]:
        if address in self._encoded:
            return None  # known to be unusable
        try:
            encoded = encode_address(self._family, address)
        except (ValueError, OSError, TypeError, IndexError, struct.error):
            name = None
        else:
            buffer = self._ctypes.create_string_buffer(encoded, len(encoded))
            name = (buffer, self._ctypes.addressof(buffer), len(encoded))
        if len(self._encoded) >= MAX_NAMES:
            self._encoded.clear()
        self._encoded[address] = name
        return name
