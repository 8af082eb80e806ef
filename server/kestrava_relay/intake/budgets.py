"""Shares: how many slots one address may hold, how much one player may send, and how many answers
the relay gives to addresses that have not joined. Each is a fixed amount of state per player or
per answered address, so no sender can make the relay remember more by sending more."""
from __future__ import annotations

from collections import OrderedDict
from random import random
from typing import Dict, Hashable, Optional

# address_key and site_key are what the shares count by; the relay asks for them here.
from ..limits import IPV6_SITE_PREFIX_BYTES, TokenBucket, address_key, ip_address, site_key  # noqa: F401

# At most this many players per IPv4 address or IPv6 /64. A household or an office behind one
# address still fills the default server (16 slots), while on the largest server (128 slots) one
# address holds an eighth and the operator bans a flood of slots with one ban. An IPv6 /64 is what
# one line, one household, gets: its 2^64 addresses count as one.
MAX_PLAYERS_PER_ADDRESS = 16

# A player's share, refilled continuously. Measured with bench/bench_player_share.py: a 60 Hz client
# on a 16 ms timer that sends a transform (141 bytes) and a world state of 1 KiB of data every tick
# and a ping a second sends 126 datagrams and 77 KB a second; when its loop stalls for 2 seconds and
# then sends every tick it missed at once, as a fixed-step game does, 253 datagrams and 155 KB go
# within 10 ms, and its busiest second holds 379 datagrams and 231 KB. The share carries that with
# room to spare: twice the datagrams and 3.4 times the bytes a second, and bursts of twice the
# datagrams and 3.4 times the bytes of the catch-up...
PLAYER_DATAGRAMS_PER_SECOND = 256
PLAYER_BYTES_PER_SECOND = 256 * 1024
PLAYER_BURST_SECONDS = 2.0
# ... bytes in bursts of 512 KiB. Every byte is sent again to every other player, so a burst holds
# up the others' updates while it goes out (bench/bench_floods.py, kind heavy: 256 KiB from one
# player of 64 cost about 100 ms); a player that catches up after a stall costs that once, and the
# rate keeps a flood to half of that per second.
PLAYER_BYTES_BURST = 512 * 1024
# A player is kicked only for sustained abuse: sending at least three times its share (what is
# dropped is twice the share) in every second for this long. A client that sends too much by
# mistake, or catches up after a long stall, keeps playing with its excess dropped.
OVER_BUDGET_KICK_SECONDS = 5.0
KICK_DROPPED_DATAGRAMS = 2 * PLAYER_DATAGRAMS_PER_SECOND
KICK_DROPPED_BYTES = 2 * PLAYER_BYTES_PER_SECOND

# Answers to datagrams that prove nothing about their source (joins without a valid cookie,
# session datagrams of a lost session): their sources may be forged, so what one network (an IPv4
# /24, an IPv6 /48) is sent is bounded, and never larger than what it sent. Each network is
# answered at most this many times a second, in each of the budgets below: a challenge and a
# welcome for every slot of the largest server, so a LAN party or an office fills one at once...
ANSWERS_PER_NETWORK = 256
# ... and all of them together at most this many times a second, a bound on the relay's own work
# (a challenge costs about 8 µs: a hash, its text and its send). The networks that ask share it
# fairly: each is refilled at an even share of half of it, so those that ask in a flood spend half
# and a network that asks a few times (a newcomer, a player after a restart) finds the rest.
ANSWERS_PER_SECOND = 20000
FAIR_SHARE_OF_ANSWERS = 0.5
# Joins with a cookie, whose checks cost a hash each: checked and answered within a budget of their
# own, shared in the same way by addresses (what a valid cookie proves; an IPv6 /64 is one), at
# most answers_per_address a second each, so that no flood of joins without a cookie holds back a
# newcomer's join with one, and a flood of stale cookies holds back only its own addresses. The
# "rejoin" notices to datagrams of lost sessions have a budget of their own too, of
# ANSWERS_PER_SECOND.
COOKIE_CHECKS_PER_SECOND = 20000
# An address's answers: a challenge and a welcome for each slot it may hold, so a household joins in
# a second, never fewer than at the default share; a network's are twice that.
ANSWERS_PER_ADDRESS_SLOT = 2
# A "rejoin" notice goes to one address (and port) at most once a second.
REJOIN_NOTICE_SECONDS = 1.0
# Networks (or addresses) remembered for the shares above, of those heard in a second (and as many
# of the second before): tens of thousands of networks flooding at once fit. A network silent for
# a second or two is forgotten; beyond this many in a second, new ones are held by the overall
# limit alone.
MAX_NETWORKS_REMEMBERED = 65536
# The share is worked out again every this many + 1 new keys (and every second).
RATE_EVERY = 63
# Addresses (and ports) remembered for the "rejoin" notices, likewise.
MAX_REJOINS_REMEMBERED = 65536


# One IPv6 /48 (what a site gets, and what one party can hold thousands of /64s in) holds at most
# this share of a server's slots.
SITE_SHARE_OF_SLOTS = 0.5


def slots_per_site(max_players: int) -> int:
    return max(1, int(max_players * SITE_SHARE_OF_SLOTS))


def answers_per_address(max_per_address: int) -> int:
    return ANSWERS_PER_ADDRESS_SLOT * max(max_per_address, MAX_PLAYERS_PER_ADDRESS)


class PlayerBudget:
    """A player's datagrams and bytes a second, and for how many seconds on end it has sent several
    times as much."""

    __slots__ = ("_datagrams", "_bytes", "_window_start", "_dropped", "_dropped_bytes", "_abusive_seconds")

    def __init__(self, now: float) -> None:
        self._datagrams = TokenBucket(PLAYER_DATAGRAMS_PER_SECOND, PLAYER_DATAGRAMS_PER_SECOND * PLAYER_BURST_SECONDS,
                                      now)
        self._bytes = TokenBucket(PLAYER_BYTES_PER_SECOND, PLAYER_BYTES_BURST, now)
        # Drops are counted in windows of a second, from the first drop after the last window.
        self._window_start: Optional[float] = None
        self._dropped = 0
        self._dropped_bytes = 0
        self._abusive_seconds = 0  # windows on end, each right after the one before, with abusive drops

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
        self._count_drop(size, now)
        return False

    def _count_drop(self, size: int, now: float) -> None:
        start = self._window_start
        if start is None or now - start >= 1.0:
            # The window before ends: it extends the run when it was abusive and this drop comes
            # within the second after it; otherwise the run is over.
            if start is not None and self._abusive() and now - start < 2.0:
                self._abusive_seconds += 1
            else:
                self._abusive_seconds = 0
            self._window_start, self._dropped, self._dropped_bytes = now, 0, 0
        self._dropped += 1
        self._dropped_bytes += size

    def _abusive(self) -> bool:
        return self._dropped >= KICK_DROPPED_DATAGRAMS or self._dropped_bytes >= KICK_DROPPED_BYTES

    def over_too_long(self, now: float) -> bool:
        """True when the player sent three times its share or more in every second for
        OVER_BUDGET_KICK_SECONDS up to now."""
        start = self._window_start
        return (start is not None and now - start < 1.0 and self._abusive()
                and self._abusive_seconds + 1 >= OVER_BUDGET_KICK_SECONDS)


def network_key(ip: str) -> str:
    """The network an address is answered as part of: an IPv4 /24, an IPv6 /48 (the IPv4 /24 of
    an IPv4 address mapped into IPv6)."""
    if ":" not in ip:
        return ip.rpartition(".")[0]
    try:
        address = ip_address(ip)
    except ValueError:
        return ip
    if address.version == 4:
        return str(address).rpartition(".")[0]
    return address.packed[:IPV6_SITE_PREFIX_BYTES].hex()


class FairShares:
    """At most overall events a second in all, shared fairly by the keys (networks) that ask:
    each key is allowed an even share of FAIR_SHARE_OF_ANSWERS of the overall rate among the keys
    heard in the last second (at most per_key a second), in bursts of at most a second of it and
    never less than one. A key that asks seldom finds its share unspent whatever the others send,
    and an even pace has no phase in which a retry always loses.

    A key's share is one number, the time by which it has spent what it took (a virtual
    scheduling time). Keys are remembered by the second they were heard in, this one and the one
    before, so that the keys heard are counted as they are looked up, a key silent for a second or
    two is forgotten (its share is unspent by then, or nearly), and no flood empties the table of
    those that keep asking. At most capacity keys are remembered a second: beyond that a new key
    is held by the overall limit alone."""

    def __init__(self, per_key: float, overall: float, now: float, capacity: int = MAX_NETWORKS_REMEMBERED) -> None:
        self.per_key = per_key
        self._overall = TokenBucket(overall, overall, now)
        self._fair = overall * FAIR_SHARE_OF_ANSWERS
        self._capacity = capacity
        self._second = int(now)
        self._rate = self.per_key
        self._heard: Dict[Hashable, float] = {}  # key heard in this second -> when its share is spent
        self._before: Dict[Hashable, float] = {}  # in the second before, and not since
        self._heard_before = 0  # keys heard in the second before

    def share(self) -> float:
        """What each key may have a second now."""
        return self._rate

    def _rate_now(self) -> float:
        heard = max(len(self._heard), self._heard_before, 1)
        return min(self.per_key, self._fair / heard)

    def take(self, key: Hashable, now: float) -> bool:
        """True when key may have one more now (and it is counted)."""
        heard = self._heard
        if now >= self._second + 1.0 or now < self._second:
            second = int(now)
            self._before = heard if second == self._second + 1 else {}
            self._heard_before = len(self._before)  # the keys left there go as they are heard again
            heard = self._heard = {}
            self._second = second
            self._rate = self._rate_now()
        spent = heard.get(key)
        if spent is None:
            spent = self._before.pop(key, now)
            if len(heard) < self._capacity:
                heard[key] = spent
                if not len(heard) & RATE_EVERY:  # the share as the keys heard grow, now and then
                    self._rate = self._rate_now()
        rate = self._rate
        # Spent up to now plus what a burst allows: a second's share, at least one.
        if spent < now:
            spent = now
        if spent > now and (rate <= 1.0 or (spent - now) * rate > rate - 1.0):
            return False
        if not self._overall.take(1, now):
            return False
        if key in heard:
            # Below one a second, half to one and a half shares' time: keys that came at once (the
            # start of a flood from many networks) come due apart, not all at once again, and on
            # average each gets its share.
            heard[key] = spent + ((0.5 + random()) / rate if rate < 1.0 else 1.0 / rate)
        return True

    def __len__(self) -> int:
        return len(self._heard) + len(self._before)


class AnswerLimit:
    """The answers to joins that prove nothing about their source and the "rejoin" notices to
    datagrams of lost sessions, each a budget of its own shared fairly by networks, and the checks
    of joins' cookies, shared by addresses (see FairShares): a flood of one kind holds back none
    of the others, and a player after a restart of the relay needs one of each. "rejoin" notices
    also go at most once a second to an address and port."""

    def __init__(self, per_address: int, now: float) -> None:
        per_network = max(ANSWERS_PER_NETWORK, 2 * per_address)
        self.answers = FairShares(per_network, ANSWERS_PER_SECOND, now)
        self.cookie_checks = FairShares(per_address, COOKIE_CHECKS_PER_SECOND, now)
        self.rejoin_notices = FairShares(per_network, ANSWERS_PER_SECOND, now)
        self._rejoins: OrderedDict[Hashable, float] = OrderedDict()  # (ip, port) -> when told last

    def answer(self, network: str, now: float) -> bool:
        """True when an answer to a datagram from network may go now (and counts it)."""
        return self.answers.take(network, now)

    def check_cookie(self, address: str, now: float) -> bool:
        """True when a join with a cookie from address (an address_key) may be checked, and
        answered, now."""
        return self.cookie_checks.take(address, now)

    def rejoin(self, network: str, address: Hashable, now: float) -> bool:
        """True when a "rejoin" notice may go to address (ip, port) of network now (and counts it)."""
        told = self._rejoins.get(address)
        if told is not None and now - told < REJOIN_NOTICE_SECONDS:
            return False
        if not self.rejoin_notices.take(network, now):
            return False
        if told is not None:
            self._rejoins.move_to_end(address)
        elif len(self._rejoins) >= MAX_REJOINS_REMEMBERED:
            self._rejoins.popitem(last=False)
        self._rejoins[address] = now
        return True
