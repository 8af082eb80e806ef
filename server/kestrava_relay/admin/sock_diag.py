"""One TCP socket's state and owner, asked of the Linux kernel over netlink (NETLINK_SOCK_DIAG,
SOCK_DIAG_BY_FAMILY with an inet_diag_req_v2 naming the socket's exact four-tuple). The kernel
finds that socket in its connection hash: the answer costs the same whatever the number of sockets
on the machine, unlike a walk through /proc/net/tcp.

The layouts follow linux/netlink.h, linux/sock_diag.h and linux/inet_diag.h. Building the request
and reading the answer are plain functions of bytes, so that every answer the kernel can give is
tested without one."""
from __future__ import annotations

import errno
import socket
import struct
from typing import Callable, List, NamedTuple, Optional, Tuple

Address = Tuple[str, int]

NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLMSG_ERROR, NLMSG_DONE = 2, 3
NLM_F_REQUEST, NLM_F_MULTI = 0x01, 0x02
INET_DIAG_NOCOOKIE = 0xFFFFFFFF
ALL_STATES = 0xFFFFFFFF

# struct nlmsghdr: length, type, flags, sequence, port id.
HEADER = struct.Struct("=IHHII")
# struct inet_diag_req_v2 without its inet_diag_sockid: family, protocol, extensions, pad, states.
REQUEST = struct.Struct("=BBBBI")
# struct inet_diag_sockid: ports and addresses in network byte order, then interface and cookie.
SOCKET_ID = struct.Struct(">HH16s16s")
SOCKET_ID_TAIL = struct.Struct("=III")
# struct inet_diag_msg: family, state, timer, retransmits, the sockid (48 bytes), expires,
# receive and send queue, uid, inode.
MESSAGE_HEAD = struct.Struct("=BBBB")
MESSAGE_TAIL = struct.Struct("=IIIII")
MESSAGE_BYTES = MESSAGE_HEAD.size + SOCKET_ID.size + SOCKET_ID_TAIL.size + MESSAGE_TAIL.size
ERROR_CODE = struct.Struct("=i")

# include/net/tcp_states.h
STATE_NAMES = {1: "ESTABLISHED", 2: "SYN_SENT", 3: "SYN_RECV", 4: "FIN_WAIT1", 5: "FIN_WAIT2", 6: "TIME_WAIT",
               7: "CLOSE", 8: "CLOSE_WAIT", 9: "LAST_ACK", 10: "LISTEN", 11: "CLOSING", 12: "NEW_SYN_RECV"}
ESTABLISHED = 1


class DiagSocket(NamedTuple):
    """One socket as the kernel describes it; addresses are 16 bytes as in the sockid (an IPv4
    address in the first four)."""

    family: int
    state: int
    local_address: bytes
    local_port: int
    remote_address: bytes
    remote_port: int
    uid: int
    inode: int


class Answer(NamedTuple):
    """What one read from the netlink socket held: the sockets described, the error the kernel
    reported (a positive errno, or None), and whether the answer is complete."""

    sockets: List[DiagSocket]
    error: Optional[int]
    finished: bool


class MalformedAnswer(ValueError):
    pass


def _padded(family: int, host: str) -> bytes:
    return socket.inet_pton(family, host).ljust(16, b"\0")


def request(sequence: int, family: int, local: Address, remote: Address) -> bytes:
    """The netlink message asking for the TCP socket whose own end is local (host, port) and whose
    other end is remote, in family (AF_INET or AF_INET6)."""
    body = (REQUEST.pack(family, socket.IPPROTO_TCP, 0, 0, ALL_STATES)
            + SOCKET_ID.pack(local[1], remote[1], _padded(family, local[0]), _padded(family, remote[0]))
            + SOCKET_ID_TAIL.pack(0, INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE))
    return HEADER.pack(HEADER.size + len(body), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, sequence, 0) + body


def _socket(payload: bytes) -> DiagSocket:
    if len(payload) < MESSAGE_BYTES:
        raise MalformedAnswer(f"a socket description of {len(payload)} bytes, shorter than {MESSAGE_BYTES}")
    family, state, _timer, _retransmits = MESSAGE_HEAD.unpack_from(payload, 0)
    local_port, remote_port, local, remote = SOCKET_ID.unpack_from(payload, MESSAGE_HEAD.size)
    _expires, _receive_queue, _send_queue, uid, inode = MESSAGE_TAIL.unpack_from(
        payload, MESSAGE_HEAD.size + SOCKET_ID.size + SOCKET_ID_TAIL.size)
    return DiagSocket(family, state, local, local_port, remote, remote_port, uid, inode)


def parse(data: bytes, sequence: int) -> Answer:
    """The Answer in the bytes of one read. Messages of other sequence numbers (the answer to an
    earlier request that was given up) are skipped. An answer is finished by an error message, by
    NLMSG_DONE, or by a socket description that is not part of a multi-part answer."""
    sockets: List[DiagSocket] = []
    error: Optional[int] = None
    finished = False
    offset = 0
    while offset + HEADER.size <= len(data):
        length, kind, flags, number, _port = HEADER.unpack_from(data, offset)
        if length < HEADER.size or offset + length > len(data):
            raise MalformedAnswer(f"a netlink message of {length} bytes at offset {offset} of {len(data)}")
        payload = data[offset + HEADER.size:offset + length]
        offset += (length + 3) & ~3  # NLMSG_ALIGN
        if number != sequence:
            continue
        if kind == NLMSG_ERROR:
            if len(payload) < ERROR_CODE.size:
                raise MalformedAnswer("an error message without its code")
            code = -ERROR_CODE.unpack_from(payload)[0]
            error, finished = (code or None), True  # code 0 is an acknowledgement
        elif kind == NLMSG_DONE:
            finished = True
        elif kind == SOCK_DIAG_BY_FAMILY:
            sockets.append(_socket(payload))
            finished = finished or not flags & NLM_F_MULTI
    return Answer(sockets, error, finished)


class SockDiag:
    """A netlink socket kept open for the process's lookups; opened again after a failure."""

    def __init__(self, open_socket: Optional[Callable[[], socket.socket]] = None, timeout: float = 1.0) -> None:
        self._open_socket = open_socket or (
            lambda: socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG))
        self._timeout = timeout
        self._socket: Optional[socket.socket] = None
        self._sequence = 0

    def close(self) -> None:
        if self._socket is not None:
            self._socket.close()
            self._socket = None

    def lookup(self, family: int, local: Address, remote: Address) -> List[DiagSocket]:
        """The DiagSocket descriptions the kernel gives for that four-tuple (an empty list when it
        knows no such socket). Raises OSError when the kernel cannot be asked, MalformedAnswer
        when its answer cannot be read."""
        if self._socket is None:
            self._socket = self._open_socket()
            # The kernel answers an exact lookup before sendto returns; the timeout only guards
            # against an answer that never comes, which must not hold the event loop.
            self._socket.settimeout(self._timeout)
        self._sequence = (self._sequence + 1) & 0xFFFFFFFF
        try:
            self._socket.sendto(request(self._sequence, family, local, remote), (0, 0))
            sockets: List[DiagSocket] = []
            while True:
                answer = parse(self._socket.recv(65536), self._sequence)
                sockets += answer.sockets
                if answer.finished:
                    break
        except (OSError, MalformedAnswer):
            self.close()
            raise
        if answer.error is None or answer.error == errno.ENOENT:
            return sockets
        raise OSError(answer.error, f"sock_diag: {errno.errorcode.get(answer.error, answer.error)}")
