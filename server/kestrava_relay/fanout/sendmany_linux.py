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
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Tuple

from ..bounded import remember
from ..mmsg_linux import CALL_ERRORS, HEADER_FORMAT, encode_address, libc_call, structures

if TYPE_CHECKING:
    from .sendmany import Datagrams, Roster, Sender, SendResult
    from .sendmany_sendto import SendtoSender

# sendmmsg as ctypes calls it: (fd, headers, count, flags) -> count sent, or -1 and errno.
SendmmsgCall = Callable[[int, Any, int, int], int]
# An encoded address: its buffer (kept alive with it), the buffer's address, and its length.
EncodedName = Tuple[Any, int, int]
# A field of every structure of a ctypes array, as _overlay sees it: (view, first, step).
Overlay = Tuple[Any, int, int]

DATAGRAMS_PER_CALL = 128  # the kernel takes at most UIO_MAXIOV (1024)
MAX_NAMES = 4096  # encoded addresses kept; a relay sends to few addresses, again and again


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

    call = libc_call("sendmmsg", libc)
    call.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int]
    call.restype = ctypes.c_int
    return call


def _overlay(ctype: Any, array: Any, offset: int) -> Overlay:
    """One field of every structure in a ctypes array, seen as an array of ctype over the same
    memory: (view, first, step), the field of slot n being view[first + n * step]. offset: the
    field's place in its structure."""
    import ctypes

    size = ctypes.sizeof(ctype)
    structure = ctypes.sizeof(array._type_)  # an array of no structures has a size all the same
    if offset % size or structure % size:
        raise ValueError("a field that is not aligned to its size")
    view = (ctype * (ctypes.sizeof(array) // size)).from_buffer(array)
    return view, offset // size, structure // size


class _Prepared:
    """A roster's headers for sendmmsg: per slot one header naming the slot's address and pointing
    at the slot's own iovec. The addresses are encoded once per roster; a fan-out only writes the
    iovecs, all at once for the shared datagram and one by one for the few slots of their own."""

    def __init__(self, ctypes: Any, IoVec: Any, MMsgHdr: Any, roster: Roster,
                 name_of: Callable[[Any], Optional[EncodedName]]) -> None:
        count = len(roster)
        self.headers = (MMsgHdr * count)()
        self.iovecs = (IoVec * count)()
        self.headers_at: int = ctypes.addressof(self.headers)
        self.iovecs_at: int = ctypes.addressof(self.iovecs)
        self.names: List[Any] = []  # the sockaddr and control buffers the headers point into, kept alive here
        self.unusable: List[int] = []  # slots whose address sendmmsg cannot be given: sendto alone
        iovec_size = ctypes.sizeof(IoVec)
        packed = []
        for slot, (address, source) in enumerate(zip(roster.addresses, roster.sources)):
            name = name_of(address)
            if name is None:
                self.unusable.append(slot)
                name = (None, 0, 0)
            else:
                self.names.append(name[0])
            control_at = control_size = 0
            if source is not None:  # the control message naming the source to send from
                if source.buffer is None:
                    source.buffer = ctypes.create_string_buffer(source.control, len(source.control))
                self.names.append(source.buffer)
                control_at, control_size = ctypes.addressof(source.buffer), len(source.control)
            iovec_at = self.iovecs_at + slot * iovec_size
            packed.append(struct.pack(HEADER_FORMAT, name[1], name[2], iovec_at, 1, control_at, control_size, 0, 0))
        if packed:
            ctypes.memmove(self.headers_at, b"".join(packed), ctypes.sizeof(self.headers))
        # The fields a slot of its own changes, seen as plain arrays over the same memory: setting an
        # array element costs a fraction of setting a field through a structure's Python object.
        self.bases = _overlay(ctypes.c_char_p, self.iovecs, IoVec.iov_base.offset)
        self.lengths = _overlay(ctypes.c_size_t, self.iovecs, IoVec.iov_len.offset)


class MmsgSender:
    def __init__(self, fd: int, family: int, call: SendmmsgCall, fallback: SendtoSender,
                 log: Optional[logging.Logger] = None) -> None:
        ctypes, IoVec, _, MMsgHdr = structures()
        self._ctypes = ctypes
        self._IoVec = IoVec
        self._MMsgHdr = MMsgHdr
        self._header_size: int = ctypes.sizeof(MMsgHdr)
        self._iovec_size: int = ctypes.sizeof(IoVec)
        self._fd = fd
        self._family = family
        self._call = call  # call(fd, headers, count, flags) -> count sent, or -1 and errno
        self._fallback = fallback
        self._log = log
        # address -> (sockaddr buffer, its address, its length), or None if unusable
        self._encoded: Dict[Any, Optional[EncodedName]] = {}
        self.given_up: Optional[str] = None  # why sendmmsg is no longer tried, once that is so

    def send(self, fanout: Datagrams, start: int = 0, stop: Optional[int] = None) -> SendResult:
        stop = fanout.roster.size if stop is None else stop
        if start >= stop:
            return start, []  # nothing to send: an empty roster, or a slice of none
        if self.given_up is not None:
            return self._fallback.send(fanout, start, stop)
        prepared = self._prepared(fanout.roster)
        pattern, breaks = self._plan(fanout, prepared)
        failed: List[int] = []
        done = start
        while done < stop:
            count = self._fill(prepared, fanout, pattern, breaks, done, stop)
            error: Optional[int]
            if count:
                sent = self._call(self._fd, prepared.headers_at + done * self._header_size, count, 0)
                if sent > 0:
                    done += sent  # the rest of the chunk, if any, is tried again at once
                    continue
                error = self._ctypes.get_errno() if sent < 0 else 0
            else:
                error = None  # a slot without a datagram, or an address sendmmsg cannot be given
            # sendto says what becomes of the first datagram: sent, refused (EMSGSIZE, EPERM,
            # ENOBUFS, ...), or the buffer is full. A pending error from an earlier datagram
            # (ECONNREFUSED) was taken by the failed call, so this one gets its own chance.
            refused = len(failed)
            if self._fallback.send_one(fanout, done, failed):
                return done, failed
            done += 1
            if error in CALL_ERRORS and len(failed) == refused:
                assert error is not None
                self._give_up(error)  # sendto did what sendmmsg would not
                end, more = self._fallback.send(fanout, done, stop)
                return end, failed + more
        return done, failed

    def _give_up(self, error: int) -> None:
        self.given_up = errno.errorcode.get(error, str(error))
        if self._log is not None:
            self._log.warning("Sending one datagram per system call from now on: sendmmsg failed with %s "
                              "where sendto works", self.given_up)

    def _prepared(self, roster: Roster) -> _Prepared:
        if roster.prepared is None or roster.prepared[0] is not self:
            roster.prepared = (self, _Prepared(self._ctypes, self._IoVec, self._MMsgHdr, roster, self._name))
        prepared: _Prepared = roster.prepared[1]
        return prepared

    def _plan(self, fanout: Datagrams, prepared: _Prepared) -> Tuple[bytes, List[int]]:
        """The shared datagram's iovec, as bytes, and the slots that a call must stop before (no
        datagram, or an address for sendto alone), in order; worked out once per fan-out."""
        if fanout.prepared is None:
            shared = fanout.shared
            pattern = struct.pack("PN", self._ctypes.cast(shared, self._ctypes.c_void_p).value, len(shared))
            breaks = sorted([slot for slot, data in fanout.own.items() if data is None] + prepared.unusable)
            fanout.prepared = (pattern, breaks)
        plan: Tuple[bytes, List[int]] = fanout.prepared
        return plan

    def _fill(self, prepared: _Prepared, fanout: Datagrams, pattern: bytes, breaks: List[int], start: int,
              stop: int) -> int:
        """Points the iovecs of slots start.. at their datagrams (no copy: the fan-out keeps the bytes
        alive), up to DATAGRAMS_PER_CALL, up to stop and up to the first break; the count filled."""
        end = min(start + DATAGRAMS_PER_CALL, stop)
        for slot in breaks:
            if slot >= start:
                end = min(end, slot)
                break
        count = end - start
        if count <= 0:
            return 0
        size = self._iovec_size
        self._ctypes.memmove(prepared.iovecs_at + start * size, pattern * count, count * size)
        bases, base_at, base_step = prepared.bases
        lengths, length_at, length_step = prepared.lengths
        for slot, data in fanout.own.items():
            if data is not None and start <= slot < end:
                bases[base_at + slot * base_step] = data
                lengths[length_at + slot * length_step] = len(data)
        return count

    def _name(self, address: Any) -> Optional[EncodedName]:
        """The sockaddr of an address, or None if it has none."""
        if address in self._encoded:
            return self._encoded[address]
        try:
            encoded = encode_address(self._family, address)
        except (ValueError, OSError, TypeError, IndexError, struct.error):
            name = None
        else:
            buffer = self._ctypes.create_string_buffer(encoded, len(encoded))
            name = (buffer, self._ctypes.addressof(buffer), len(encoded))
        return remember(self._encoded, MAX_NAMES, address, name)
