"""What the relay's limits count by, for the players' intake, the admin channel and the console
alike: what one address is (an IPv4 address, or an IPv6 /64; an IPv4 address mapped into IPv6 is the
IPv4 address), and a token bucket."""
from __future__ import annotations

import ipaddress
from typing import Optional, Union

IpAddress = Union[ipaddress.IPv4Address, ipaddress.IPv6Address]

# An IPv6 /64 is what one line, one household, gets: its 2^64 addresses count as one.
IPV6_PREFIX_BYTES = 8
# One IPv6 /48 is what a site gets, and what one party can hold thousands of /64s in.
IPV6_SITE_PREFIX_BYTES = 6


def unmapped(address: IpAddress) -> IpAddress:
    """The IPv4 address an IPv4-mapped IPv6 address maps (a socket listening on "::" sees IPv4
    peers so, and the kernels key their connections by the IPv4 address); any other as it is."""
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped is not None:
        return address.ipv4_mapped
    return address


def ip_address(text: str) -> IpAddress:
    """The address of a host as a socket gives it, without its zone ("%eth0"), unmapped; ValueError
    when it is none."""
    return unmapped(ipaddress.ip_address(text.split("%", 1)[0]))


def address_key(ip: str) -> str:
    """What one address is for the shares: an IPv4 address, or the /64 of an IPv6 address (the
    IPv4 address when it is one mapped into IPv6)."""
    if ":" not in ip:
        return ip
    try:
        address = ip_address(ip)
    except ValueError:
        return ip
    if address.version == 4:
        return str(address)
    return address.packed[:IPV6_PREFIX_BYTES].hex() + "::/64"


def site_key(ip: str) -> Optional[str]:
    """The /48 of an IPv6 address (not one mapped from IPv4), or None."""
    if ":" not in ip:
        return None
    try:
        address = ip_address(ip)
    except ValueError:
        return None
    if address.version == 4:
        return None
    return address.packed[:IPV6_SITE_PREFIX_BYTES].hex() + "::/48"


class TokenBucket:
    """rate units a second, at most burst saved up."""

    __slots__ = ("rate", "burst", "level", "updated")

    def __init__(self, rate: float, burst: float, now: float) -> None:
        self.rate = rate
        self.burst = burst
        self.level = burst
        self.updated = now

    def take(self, amount: float, now: float) -> bool:
        """True, and the amount taken, when there is that much; else False and nothing taken."""
        level = min(self.burst, self.level + (now - self.updated) * self.rate)
        self.updated = now
        if level < amount:
            self.level = level
            return False
        self.level = level - amount
        return True
