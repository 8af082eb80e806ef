"""Answering from the address a datagram was sent to.

A relay that listens on a wildcard address (0.0.0.0, ::) on a machine with several addresses (a
second network, IPv6 privacy addresses, a second loopback address) would answer from whichever
address the system picks for the way back. A connected client, as most game clients are, drops
datagrams from any other address than the one it sent to, and never joins. So on such a socket the
system is asked to report each datagram's destination (IP_PKTINFO, IPV6_RECVPKTINFO), and every
answer and copy to that sender names it as its source again (IP_PKTINFO, IPV6_PKTINFO in the send).
A socket bound to one address needs none of this: the system answers from that address.

Where the options are missing (Windows, where Python's socket has no recvmsg), or the system refuses
them, the relay answers as before, and says so once.
"""
from __future__ import annotations

import ipaddress
import logging
import socket
import struct
import sys
from typing import Any, Dict, List, Optional, Tuple

from ..bounded import remember

# Python's socket module names IP_PKTINFO on few platforms; Linux's value is 8.
IP_PKTINFO: Optional[int] = getattr(socket, "IP_PKTINFO", 8 if sys.platform.startswith("linux") else None)
IPV6_RECVPKTINFO: Optional[int] = getattr(socket, "IPV6_RECVPKTINFO", None)
IPV6_PKTINFO: Optional[int] = getattr(socket, "IPV6_PKTINFO", None)
IN_PKTINFO = "=I4s4s"  # ipi_ifindex, ipi_spec_dst, ipi_addr
IN6_PKTINFO = "=16sI"  # ipi6_addr, ipi6_ifindex
# Room for the one control message each datagram brings: struct cmsghdr and an in6_pktinfo.
CONTROL_BYTES = socket.CMSG_SPACE(struct.calcsize(IN6_PKTINFO)) if hasattr(socket, "CMSG_SPACE") else 0
CMSG_HEADER = "@Nii"  # cmsg_len, cmsg_level, cmsg_type
# Destinations remembered: a machine has few addresses; a full table is emptied.
MAX_DESTINATIONS = 256

Ancillary = Tuple[int, int, bytes]


class ReplyFrom:
    """The source to answer a datagram from: the control message that names it, for sendmsg
    (ancillary) and, packed with its header, for sendmmsg (control); address: as text."""

    __slots__ = ("ancillary", "control", "address", "buffer")

    def __init__(self, level: int, kind: int, data: bytes, address: str) -> None:
        self.ancillary: List[Ancillary] = [(level, kind, data)]
        header = struct.pack(CMSG_HEADER, socket.CMSG_LEN(len(data)), level, kind)
        self.control = (header + data).ljust(socket.CMSG_SPACE(len(data)), b"\0")
        self.address = address
        self.buffer: Any = None  # the control as a C buffer, made once by the sender that needs it

    def __repr__(self) -> str:
        return f"ReplyFrom({self.address})"


def enable(sock: socket.socket, log: Optional[logging.Logger] = None) -> bool:
    """Asks the system to report each datagram's destination, where sock listens on a wildcard
    address; True when it will (and answers must name their source)."""
    try:
        host = sock.getsockname()[0]
        wildcard = ipaddress.ip_address(host.split("%", 1)[0]).is_unspecified
    except (OSError, ValueError, IndexError, TypeError):
        return False
    if not wildcard or not hasattr(sock, "recvmsg") or not hasattr(socket, "CMSG_SPACE"):
        if wildcard and log is not None:
            log.warning("Listening on %s: answers leave from the address the system picks (no IP_PKTINFO here)",
                        host)
        return False
    try:
        if sock.family == socket.AF_INET6 and IPV6_RECVPKTINFO is not None:
            sock.setsockopt(socket.IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)  # IPv4 over "::" too, as mapped
        elif sock.family == socket.AF_INET and IP_PKTINFO is not None:
            sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        else:
            raise OSError("no such option here")
    except OSError as error:
        if log is not None:
            log.warning("Listening on %s: answers leave from the address the system picks (%s)", host, error)
        return False
    return True


class Destinations:
    """What the system reports of each datagram's destination, turned into the ReplyFrom to answer
    it with, remembered by the report's bytes: most datagrams come to the same few addresses."""

    def __init__(self) -> None:
        self._known: Dict[Tuple[int, int, bytes], Optional[ReplyFrom]] = {}
        self._by_control: Dict[bytes, Optional[ReplyFrom]] = {}  # the same, by the whole control buffer

    def of_ancillary(self, ancillary: List[Ancillary]) -> Optional[ReplyFrom]:
        """From recvmsg's list of control messages."""
        for level, kind, data in ancillary:
            found = self.of(level, kind, data)
            if found is not None:
                return found
        return None

    def of_control(self, control: bytes) -> Optional[ReplyFrom]:
        """From a control buffer as recvmsg(2) fills it (struct cmsghdr, then the data)."""
        try:
            return self._by_control[control]  # looked up whole: half the cost of reading a datagram
        except KeyError:
            pass
        return remember(self._by_control, MAX_DESTINATIONS, control, self._parse(control))

    def _parse(self, control: bytes) -> Optional[ReplyFrom]:
        at, header = 0, struct.calcsize(CMSG_HEADER)
        while at + header <= len(control):
            length, level, kind = struct.unpack_from(CMSG_HEADER, control, at)
            if length < header:
                return None
            found = self.of(level, kind, control[at + header:at + length])
            if found is not None:
                return found
            at += socket.CMSG_SPACE(length - header)
        return None

    def of(self, level: int, kind: int, data: bytes) -> Optional[ReplyFrom]:
        key = (level, kind, data)
        try:
            return self._known[key]
        except KeyError:
            pass
        return remember(self._known, MAX_DESTINATIONS, key, _reply_from(level, kind, data))


def _reply_from(level: int, kind: int, data: bytes) -> Optional[ReplyFrom]:
    """The source to answer from for a datagram sent to the destination reported; None where the
    destination cannot be a source (broadcast, multicast): the system picks one then."""
    if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(data) >= struct.calcsize(IN_PKTINFO):
        _, _, destination = struct.unpack_from(IN_PKTINFO, data)
        address = ipaddress.IPv4Address(destination)
        if address.is_multicast or address == ipaddress.IPv4Address("255.255.255.255"):
            return None
        return ReplyFrom(level, kind, struct.pack(IN_PKTINFO, 0, destination, bytes(4)), str(address))
    if level == socket.IPPROTO_IPV6 and kind == IPV6_PKTINFO and len(data) >= struct.calcsize(IN6_PKTINFO):
        destination, interface = struct.unpack_from(IN6_PKTINFO, data)
        address6 = ipaddress.IPv6Address(destination)
        mapped = address6.ipv4_mapped
        if address6.is_multicast or (mapped is not None and (mapped.is_multicast or mapped.packed == b"\xff" * 4)):
            return None
        # The interface matters only for a link-local source; elsewhere the route decides.
        interface = interface if address6.is_link_local else 0
        assert IPV6_PKTINFO is not None
        return ReplyFrom(level, IPV6_PKTINFO, struct.pack(IN6_PKTINFO, destination, interface),
                         str(mapped if mapped is not None else address6))
    return None
