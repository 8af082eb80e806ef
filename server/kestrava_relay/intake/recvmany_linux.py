"""Many datagrams in one system call on Linux: recvmmsg(2), called through ctypes (standard library,
nothing compiled), into buffers set up once. See recvmany for what a receiver promises. Measured on
loopback (bench/bench_reads.py), a 150-byte datagram handed over as (bytes, address) costs 1.2-1.3 µs
when 64 wait, against 2.2-2.4 µs by recvfrom, and 4.1-4.3 against 5.0-5.2 µs when it waits alone: the
call that finds the socket empty is saved too, since a short count already says so.

Where recvmmsg cannot be had (no ctypes, a C library without it, a struct mmsghdr laid out
otherwise, a socket of another family), the receiver is the one that calls recvfrom once per
datagram; where the call fails in a way recvfrom does not (a kernel or sandbox that refuses it),
it gives way to that receiver for good."""
from __future__ import annotations

import errno
import logging
import os
import socket
import struct
from typing import TYPE_CHECKING, Any, Callable, Dict, Optional

from ..bounded import remember
from ..mmsg_linux import (CALL_ERRORS, HEADER_FORMAT, SOCKADDR_SIZES, Address, ipv4_address, ipv6_address, libc_call,
                          structures)
from .pktinfo import CONTROL_BYTES, Destinations
from .recvmany import READ_BYTES

if TYPE_CHECKING:
    from .recvmany import Receiver, RecvfromReceiver

# recvmmsg as ctypes calls it: (fd, headers (a c_void_p), count, flags, timeout) -> count read, or -1 and
# errno.
RecvmmsgCall = Callable[[int, Any, int, int, Any], int]

# Where msg_controllen lies in a struct mmsghdr, as libc_call has checked the layout to be.
CONTROL_LENGTH_AT = 40
DATAGRAMS_PER_CALL = 64  # at most; their buffers are set up once, READ_BYTES each
# Addresses kept as tuples, by their struct sockaddr: players send from few addresses, again and
# again, and strangers from any number, so the table is emptied when full.
MAX_ADDRESSES = 1024
_NOTHING_WAITS = frozenset({errno.EAGAIN, errno.EWOULDBLOCK})
# Errors that can say the call itself is unusable here, as they do for sendmmsg; but an ICMP error
# (source route failed) reaches a socket as EOPNOTSUPP, and a stranger must not turn recvmmsg off.
# A sandbox that forbids the call (a seccomp filter) answers EPERM or EACCES, which no ICMP message
# becomes: without them here such a relay would read nothing at all.
UNUSABLE_CALL_ERRORS = (CALL_ERRORS - {errno.EOPNOTSUPP}) | {errno.EPERM, errno.EACCES}


def open_receiver(sock: socket.socket, fallback: RecvfromReceiver, log: Optional[logging.Logger] = None,
                  libc: Any = None) -> Receiver:
    """A recvmmsg receiver for sock, or fallback (one recvfrom per datagram) where there is none."""
    try:
        call = load_recvmmsg(libc)
        if sock.family not in SOCKADDR_SIZES:
            raise OSError(f"a socket of address family {sock.family}")
    except (ImportError, OSError, AttributeError) as error:
        if log is not None:
            log.warning("Reading one datagram per system call: recvmmsg cannot be used (%s)", error)
        return fallback
    return MmsgReceiver(sock, call, fallback, log)


def load_recvmmsg(libc: Any = None) -> RecvmmsgCall:
    """recvmmsg from the C library (libc: a ctypes library, for tests), where this platform lays out
    struct mmsghdr as HEADER_FORMAT packs it."""
    import ctypes

    call = libc_call("recvmmsg", libc)
    call.restype = ctypes.c_int  # the arguments, all ints but one pointer, go as MmsgReceiver builds them
    return call


class MmsgReceiver:
    """Reads into DATAGRAMS_PER_CALL buffers of READ_BYTES, each with its struct sockaddr beside the others; the
    headers that point at them are written once, since the kernel changes only what it reports in
    them (the length read, the flags, and the address's length, always the family's full size)."""

    def __init__(self, sock: socket.socket, call: RecvmmsgCall, fallback: RecvfromReceiver,
                 log: Optional[logging.Logger] = None) -> None:
        ctypes, IoVec, _, MMsgHdr = structures()
        self._ctypes = ctypes
        self._sock = sock
        self._protocol = fallback.protocol
        self._call = call
        self._fallback = fallback
        self._log = log
        self._name_size = SOCKADDR_SIZES[sock.family]
        self._address_of = ipv4_address if sock.family == socket.AF_INET else ipv6_address
        self._addresses: Dict[bytes, Address] = {}
        self._destinations = fallback.destinations  # each datagram's destination is read too, where given
        self.closed = False
        self.given_up: Optional[str] = None  # why recvmmsg is no longer tried, once that is so

        self._lay_out(ctypes, IoVec, MMsgHdr)

    def _lay_out(self, ctypes: Any, IoVec: Any, MMsgHdr: Any) -> None:
        """The buffers and the headers pointing at them, and the views the reading goes through."""
        name_size = self._name_size
        control_size = CONTROL_BYTES if self._destinations is not None else 0
        self._headers = (MMsgHdr * DATAGRAMS_PER_CALL)()
        self._iovecs = (IoVec * DATAGRAMS_PER_CALL)()
        self._data = (ctypes.c_char * (DATAGRAMS_PER_CALL * READ_BYTES))()
        self._names = (ctypes.c_char * (DATAGRAMS_PER_CALL * name_size))()
        self._controls = (ctypes.c_char * max(DATAGRAMS_PER_CALL * control_size, 1))()
        headers_at, data_at, names_at, iovecs_at, controls_at = map(
            ctypes.addressof, (self._headers, self._data, self._names, self._iovecs, self._controls))
        iovec_size = ctypes.sizeof(IoVec)
        headers = b"".join(struct.pack(HEADER_FORMAT, names_at + n * name_size, name_size,
                                       iovecs_at + n * iovec_size, 1,
                                       controls_at + n * control_size if control_size else 0, control_size, 0, 0)
                           for n in range(DATAGRAMS_PER_CALL))
        # The system shortens each header's control length to what it wrote: the headers are
        # written again before each call that reads destinations.
        self._header_bytes = headers if control_size else b""
        self._headers_at = headers_at
        iovecs = b"".join(struct.pack("PN", data_at + n * READ_BYTES, READ_BYTES) for n in range(DATAGRAMS_PER_CALL))
        ctypes.memmove(headers_at, headers, len(headers))
        ctypes.memmove(iovecs_at, iovecs, len(iovecs))
        # Each datagram's buffer and address seen through a view of its own, and the lengths read
        # through one view of all headers: slicing these costs a fraction of reading fields through
        # ctypes structures. The call is made without declared C types, its pointer made once:
        # converting the arguments cost more than a third of reading one datagram.
        step = ctypes.sizeof(MMsgHdr) // 4
        self._lengths = memoryview(self._headers).cast("B").cast("I")[MMsgHdr.msg_len.offset // 4::step]
        size_step = ctypes.sizeof(MMsgHdr) // ctypes.sizeof(ctypes.c_size_t)
        self._control_lengths = memoryview(self._headers).cast("B").cast("N")[
            CONTROL_LENGTH_AT // ctypes.sizeof(ctypes.c_size_t)::size_step]
        data = memoryview(self._data).cast("B")
        names = memoryview(self._names).cast("B")
        self._slots = [(data[n * READ_BYTES:(n + 1) * READ_BYTES], names[n * name_size:(n + 1) * name_size])
                       for n in range(DATAGRAMS_PER_CALL)]
        controls = memoryview(self._controls).cast("B")
        self._control_slots = [controls[n * control_size:(n + 1) * control_size] for n in range(DATAGRAMS_PER_CALL)]
        self._headers_pointer = ctypes.c_void_p(headers_at)

    def drain(self, limit: int) -> None:
        if self.given_up is not None:
            self._fallback.drain(limit)
            return
        if self._destinations is not None:
            self._drain_with_destinations(limit, self._destinations)
            return
        handle, addresses, call, headers = self._protocol.datagram_received, self._addresses, self._call, \
            self._headers_pointer
        while limit > 0:
            wanted = limit if limit < DATAGRAMS_PER_CALL else DATAGRAMS_PER_CALL
            count = call(self._sock.fileno(), headers, wanted, socket.MSG_DONTWAIT, None)
            if count <= 0:
                limit -= 1
                if count == 0 or not self._failed(self._ctypes.get_errno(), limit):
                    return
                continue
            limit -= count
            for (data, name), length in zip(self._slots, self._lengths[:count]):
                key = name.tobytes()
                address = addresses.get(key)
                if address is None:
                    address = self._remember(key)
                handle(data[:length].tobytes(), address)
                if self.closed:
                    return
            if count < wanted:  # the socket was empty, or holds an error for the next call
                return

    def _drain_with_destinations(self, limit: int, destinations: Destinations) -> None:
        """drain, with each datagram's destination handed on (see pktinfo)."""
        handle, addresses, call, headers = self._protocol.datagram_received, self._addresses, self._call, \
            self._headers_pointer
        destination_of, memmove, header_bytes = destinations.of_control, self._ctypes.memmove, \
            self._header_bytes
        while limit > 0:
            wanted = limit if limit < DATAGRAMS_PER_CALL else DATAGRAMS_PER_CALL
            memmove(self._headers_at, header_bytes, len(header_bytes))
            count = call(self._sock.fileno(), headers, wanted, socket.MSG_DONTWAIT, None)
            if count <= 0:
                limit -= 1
                if count == 0 or not self._failed(self._ctypes.get_errno(), limit):
                    return
                continue
            limit -= count
            for (data, name), control, length, control_length in zip(
                    self._slots, self._control_slots, self._lengths[:count], self._control_lengths[:count]):
                key = name.tobytes()
                address = addresses.get(key)
                if address is None:
                    address = self._remember(key)
                handle(data[:length].tobytes(), address, destination_of(control[:control_length].tobytes()))
                if self.closed:
                    return
            if count < wanted:
                return

    def close(self) -> None:
        self.closed = self._fallback.closed = True

    def _remember(self, name: bytes) -> Address:
        return remember(self._addresses, MAX_ADDRESSES, name, self._address_of(name))

    def _failed(self, number: int, limit: int) -> bool:
        """Deals with a failed call; True when reading goes on."""
        if number in _NOTHING_WAITS:
            return False
        if number == errno.EINTR:
            return True
        if self.closed:
            return False
        if number in UNUSABLE_CALL_ERRORS:
            return self._try_recvfrom(number, limit)
        self._protocol.error_received(OSError(number, os.strerror(number)))
        return True

    def _try_recvfrom(self, number: int, limit: int) -> bool:
        """recvfrom in place of a call that failed with an error that can mean the call is unusable
        here: if recvfrom fails alike, it was the socket's error; else recvfrom reads from now on."""
        try:
            data, address = self._sock.recvfrom(READ_BYTES)
        except (BlockingIOError, InterruptedError):
            self._give_up(number)
            return False
        except OSError as error:
            if error.errno != number:
                self._give_up(number)
            self._protocol.error_received(error)
        else:
            self._give_up(number)
            self._protocol.datagram_received(data, address)
        if self.given_up is not None and not self.closed:
            self._fallback.drain(limit)
            return False
        return not self.closed

    def _give_up(self, number: int) -> None:
        self.given_up = errno.errorcode.get(number, str(number))
        if self._log is not None:
            self._log.warning("Reading one datagram per system call from now on: recvmmsg failed with %s "
                              "where recvfrom works", self.given_up)
