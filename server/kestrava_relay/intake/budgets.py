"""Shares: how many slots one address may hold, how much one player may send, and how many answers
the relay gives to addresses that have not joined. Each is a fixed amount of state per player or
per answered address, so no sender can make the relay remember more by sending more."""
from __future__ import annotations

import ipaddress
from typing import Dict, Hashable, List, Optional

# At most this many players per IPv4 address or IPv6 /64. A household or an office behind one
# address still fills the default server (16 slots), while on the largest server (128 slots) one
# address holds an eighth and the operator bans a flood of slots with one ban. An IPv6 /64 is what
# one line, one household, gets: its 2^64 addresses count as one.
MAX_PLAYERS_PER_ADDRESS = 16
IPV6_PREFIX_BYTES = 8

# A player's share, refilled continuously. A 60 Hz game sends 60 transforms and at most as many
# world-state updates a second, of at most about 1 KiB each: 120 datagrams and 128 KiB a second
# carry that with room to spare. Datagrams may come in bursts of twice the share...
PLAYER_DATAGRAMS_PER_SECOND = 120
PLAYER_BYTES_PER_SECOND = 128 * 1024
PLAYER_BURST_SECONDS = 2.0
# ... bytes in bursts of half a second's share only: every byte is sent again to every other
# player, and a burst of 256 KiB from one player of 64 (16 MB to send) held up everyone's updates
# by about 100 ms (bench/bench_floods.py, kind heavy: p99 63 ms; with this burst, 8 to 14 ms).
# 64 KiB is still 32 ticks of 2 KiB.
PLAYER_BYTES_BURST = 64 * 1024
# A player whose datagrams are dropped for its share in every second for this long is kicked: a
# client that sends too much by mistake keeps playing through a short burst, a flood does not.
OVER_BUDGET_KICK_SECONDS = 5.0

# Answers to addresses that have not joined (challenges, refusals, "rejoin" notices): at most this
# many a second in all, so a flood of joins costs the relay little more than reading them...
ANSWERS_PER_SECOND = 2000
# ... and per address (IPv4, IPv6 /64) at most this many per slot an address may hold (a challenge
# and a welcome for each of its players, so a household joins in a second), never fewer than at the
# default share: one sender cannot take the answers that the others need.
ANSWERS_PER_ADDRESS_SLOT = 2
# A "rejoin" notice goes to one address (and port) at most once a second.
REJOIN_NOTICE_SECONDS = 1.0
# Addresses remembered per second for the limits above; the overall limit keeps them far fewer.
MAX_KEYS_REMEMBERED = 8192


def answers_per_address(max_per_address: int) -> int:
    return ANSWERS_PER_ADDRESS_SLOT * max(max_per_address, MAX_PLAYERS_PER_ADDRESS)


def address_key(ip: str) -> str:
    """What one address is for the shares: an IPv4 address, or the /64 of an IPv6 address (the
    IPv4 address when it is one mapped into IPv6)."""
    if ":" not in ip:
        return ip
    try:
        address = ipaddress.IPv6Address(ip.split("%", 1)[0])
    except ValueError:
        return ip
    if address.ipv4_mapped is not None:
        return str(address.ipv4_mapped)
    return address.packed[:IPV6_PREFIX_BYTES].hex() + "::/64"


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


class PlayerBudget:
    """A player's datagrams and bytes a second, and how long it has been over them."""

    __slots__ = ("_datagrams", "_bytes", "_over_since", "_over_last")

    def __init__(self, now: float) -> None:
        self._datagrams = TokenBucket(PLAYER_DATAGRAMS_PER_SECOND, PLAYER_DATAGRAMS_PER_SECOND * PLAYER_BURST_SECONDS,
                                      now)
        self._bytes = TokenBucket(PLAYER_BYTES_PER_SECOND, PLAYER_BYTES_BURST, now)
        self._over_since: Optional[float] = None
        self._over_last: Optional[float] = None

    def spend(self, size: int, now: float) -> bool:
        """True when a datagram of size bytes fits the share (and it is spent), else False."""
        # Both buckets are topped up and drawn from here at once, as TokenBucket.take would: this
        # runs for every datagram of every player.
        octets, datagrams = self._bytes, self._datagrams
        octets_level = octets.level + (now - octets.updated) * octets.rate
        datagrams_level = datagrams.level + (now - datagrams.updated) * datagrams.rate
        if octets_level > octets.burst:
            octets_level = octets.burst
        if datagrams_level > datagrams.burst:
            datagrams_level = datagrams.burst
        octets.updated = datagrams.updated = now
        if octets_level >= size and datagrams_level >= 1:
            octets.level = octets_level - size
            datagrams.level = datagrams_level - 1
            return True
        octets.level = octets_level
        datagrams.level = datagrams_level
        if self._over_last is None or now - self._over_last > 1.0:
            self._over_since = now
        self._over_last = now
        return False

    def over_too_long(self, now: float) -> bool:
        """True when datagrams were dropped in every second for OVER_BUDGET_KICK_SECONDS up to now."""
        return (self._over_since is not None and self._over_last is not None and now - self._over_last <= 1.0
                and now - self._over_since >= OVER_BUDGET_KICK_SECONDS)


class RateByKey:
    """At most limit events per key in any second from its first one; remembers at most
    MAX_KEYS_REMEMBERED keys, and refuses new keys while that many are fresh."""

    def __init__(self, limit: int, seconds: float = 1.0) -> None:
        self.limit = limit
        self.seconds = seconds
        self._seen: Dict[Hashable, List[float]] = {}  # key -> [first event of its second, events since]

    def allows(self, key: Hashable, now: float) -> bool:
        entry = self._seen.get(key)
        if entry is None or now - entry[0] >= self.seconds:
            return entry is not None or len(self._seen) < MAX_KEYS_REMEMBERED or self._forget_old(now)
        return entry[1] < self.limit

    def count(self, key: Hashable, now: float) -> None:
        entry = self._seen.get(key)
        if entry is None or now - entry[0] >= self.seconds:
            self._seen[key] = [now, 1]
        else:
            entry[1] += 1

    def _forget_old(self, now: float) -> bool:
        self._seen = {key: entry for key, entry in self._seen.items() if now - entry[0] < self.seconds}
        return len(self._seen) < MAX_KEYS_REMEMBERED


class AnswerLimit:
    """The answers to addresses that have not joined: within the overall rate, and within each
    address's own share."""

    def __init__(self, per_address: int, now: float, rate: float = ANSWERS_PER_SECOND) -> None:
        self._overall = TokenBucket(rate, rate, now)
        self._by_address = RateByKey(per_address)
        self._rejoins = RateByKey(1, REJOIN_NOTICE_SECONDS)

    def answer(self, key: str, now: float) -> bool:
        """True when an answer to the address called key may go now (and counts it)."""
        if not self._by_address.allows(key, now) or not self._overall.take(1, now):
            return False
        self._by_address.count(key, now)
        return True

    def rejoin(self, key: str, address: Hashable, now: float) -> bool:
        """True when a "rejoin" notice may go to address (ip, port), whose address is called key,
        now (and counts it)."""
        if not (self._rejoins.allows(address, now) and self._by_address.allows(key, now)
                and self._overall.take(1, now)):
            return False
        self._rejoins.count(address, now)
        self._by_address.count(key, now)
        return True
