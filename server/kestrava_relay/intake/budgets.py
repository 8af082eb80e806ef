"""Shares: how many slots one address may hold, how much one player may send, and how many answers
the relay gives to addresses that have not joined. Each is a fixed amount of state per player or
per answered address, so no sender can make the relay remember more by sending more."""
from __future__ import annotations

from typing import Dict, Hashable, List, Optional

# address_key and site_key are what the shares count by; the relay asks for them here.
from ..limits import TokenBucket, address_key, site_key  # noqa: F401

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
