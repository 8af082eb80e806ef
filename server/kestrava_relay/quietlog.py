"""Console lines for events that a peer can cause at any rate (refused joins, challenges, malformed
datagrams): a few lines per kind and window, then one summary line with the count. A flood from
forged addresses must not fill the operator's log pane, nor cost the host memory line by line.

Events that the operator follows one by one (a player joined, left, timed out) have lines of their
own, but a stranger can make them too, from ever new addresses: they share a budget of lines, a
burst that a full server's comings and goings fit in, refilled at a few lines a second. Past it,
their lines are summed up per kind and window too, with the distinct addresses."""
from __future__ import annotations

import functools
import logging
import time
from typing import Any, Callable, Dict, Hashable, Optional, Sequence, Set, Tuple

from . import limits

WINDOW_SECONDS = 10.0
LINES_PER_WINDOW = 3
# The distinct addresses of a window are counted up to here; a spoofed flood has no end of them.
MAX_ADDRESSES_COUNTED = 4096
# What counts as one address (an IPv6 /64 is one), remembered for the addresses seen last: events of
# a kind come from the same few addresses at any rate, and an IPv6 address takes microseconds to read.
address_key = functools.lru_cache(maxsize=MAX_ADDRESSES_COUNTED)(limits.address_key)
# The budget of lines for events the operator follows: the largest server (128 players) joining and
# leaving at once keeps every line, and a game night's waves keep theirs; a stranger who keeps on
# joining from new addresses gets 2 lines a second and a summary per kind every 10 seconds.
BUDGET_BURST_LINES = 256
BUDGET_LINES_PER_SECOND = 2.0


class _Window:
    __slots__ = ("started", "count", "addresses")

    def __init__(self, started: float) -> None:
        self.started = started
        self.count = 0
        self.addresses: Set[Hashable] = set()


class QuietLog:
    def __init__(self, logger: logging.Logger, window: float = WINDOW_SECONDS, lines: int = LINES_PER_WINDOW,
                 clock: Callable[[], float] = time.monotonic, burst: int = BUDGET_BURST_LINES,
                 per_second: float = BUDGET_LINES_PER_SECOND) -> None:
        self._log = logger
        self._window = window
        self._lines = lines
        self._clock = clock
        self._open: Dict[Tuple[int, str], _Window] = {}  # (level, noun) -> _Window
        self._burst, self._per_second = burst, per_second
        self._budget = float(burst)
        self._refilled = clock()
        self._over: Dict[Tuple[int, str], _Window] = {}  # (level, noun) -> _Window past the budget

    def event(self, level: int, noun: str, address: Optional[Sequence[Any]], text: str, *args: object,
              exc_info: bool = False) -> None:
        """One event of the kind called noun (plural, as in the summary: "refused joins") from
        address (ip, port), or None when it is not known; text and args make its own line while
        the window has room, with the traceback of the exception being handled if exc_info."""
        if not self._log.isEnabledFor(level):
            return
        now = self._clock()
        key = (level, noun)
        window = self._open.get(key)
        if window is not None and now - window.started >= self._window:
            self._summarise(key, window)
            window = None
        if window is None:
            window = self._open[key] = _Window(now)
        window.count += 1
        if address is not None and len(window.addresses) < MAX_ADDRESSES_COUNTED:
            window.addresses.add(address_key(address[0]))  # an IPv6 /64 is one address
        if window.count <= self._lines:
            self._log.log(level, text, *args, exc_info=exc_info)

    def budgeted(self, level: int, noun: str, address: Optional[Hashable], text: str, *args: object) -> None:
        """One event that the operator follows, of the kind called noun (plural: "joins"), from
        address (what counts as one: an IPv4 address, an IPv6 /64), or None when it is not known;
        text and args make its own line while the budget lasts, and past it the event is counted
        in its kind's window."""
        if not self._log.isEnabledFor(level):
            return
        now = self._clock()
        key = (level, noun)
        window = self._over.get(key)
        if window is not None and now - window.started >= self._window:
            self._summarise_over(key, window)
            window = None
        self._budget = min(float(self._burst), self._budget + (now - self._refilled) * self._per_second)
        self._refilled = now
        if self._budget >= 1.0:
            self._budget -= 1.0
            self._log.log(level, text, *args)
            return
        if window is None:
            window = self._over[key] = _Window(now)
        window.count += 1
        if address is not None and len(window.addresses) < MAX_ADDRESSES_COUNTED:
            window.addresses.add(address)

    def flush(self, everything: bool = False) -> None:
        """Writes the summary of every window that has ended, or of every window at all (at exit);
        call it now and then (once a second)."""
        now = self._clock()
        for key, window in list(self._open.items()):
            if everything or now - window.started >= self._window:
                self._summarise(key, window)
        for key, window in list(self._over.items()):
            if everything or now - window.started >= self._window:
                self._summarise_over(key, window)

    def _summarise_over(self, key: Tuple[int, str], window: _Window) -> None:
        del self._over[key]
        level, noun = key
        self._log.log(level, "%s %s without a line of their own (over the log's budget) from %s in the last %g s",
                      window.count, noun, self._addresses(window), self._window)

    @staticmethod
    def _addresses(window: _Window) -> str:
        addresses = len(window.addresses)
        counted = f"at least {MAX_ADDRESSES_COUNTED}" if addresses >= MAX_ADDRESSES_COUNTED else str(addresses)
        return f"{counted} address{'' if addresses == 1 else 'es'}"

    def _summarise(self, key: Tuple[int, str], window: _Window) -> None:
        del self._open[key]
        if window.count <= self._lines:
            return  # every event had its own line
        level, noun = key
        addresses = len(window.addresses)
        if not addresses:
            self._log.log(level, "%s %s in the last %g s", window.count, noun, self._window)
            return
        self._log.log(level, "%s %s from %s in the last %g s", window.count, noun, self._addresses(window),
                      self._window)
