"""Console lines for events that a peer can cause at any rate (refused joins, challenges, malformed
datagrams): a few lines per kind and window, then one summary line with the count. A flood from
forged addresses must not fill the operator's log pane, nor cost the host memory line by line."""
from __future__ import annotations

import logging
import time
from typing import Any, Callable, Dict, Hashable, Optional, Sequence, Set, Tuple

WINDOW_SECONDS = 10.0
LINES_PER_WINDOW = 3
# The distinct addresses of a window are counted up to here; a spoofed flood has no end of them.
MAX_ADDRESSES_COUNTED = 4096


class _Window:
    __slots__ = ("started", "count", "addresses")

    def __init__(self, started: float) -> None:
        self.started = started
        self.count = 0
        self.addresses: Set[Hashable] = set()


class QuietLog:
    def __init__(self, logger: logging.Logger, window: float = WINDOW_SECONDS, lines: int = LINES_PER_WINDOW,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self._log = logger
        self._window = window
        self._lines = lines
        self._clock = clock
        self._open: Dict[Tuple[int, str], _Window] = {}  # (level, noun) -> _Window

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
            window.addresses.add(address[0])
        if window.count <= self._lines:
            self._log.log(level, text, *args, exc_info=exc_info)

    def flush(self, everything: bool = False) -> None:
        """Writes the summary of every window that has ended, or of every window at all (at exit);
        call it now and then (once a second)."""
        now = self._clock()
        for key, window in list(self._open.items()):
            if everything or now - window.started >= self._window:
                self._summarise(key, window)

    def _summarise(self, key: Tuple[int, str], window: _Window) -> None:
        del self._open[key]
        if window.count <= self._lines:
            return  # every event had its own line
        level, noun = key
        addresses = len(window.addresses)
        if not addresses:
            self._log.log(level, "%s %s in the last %g s", window.count, noun, self._window)
            return
        counted = f"at least {MAX_ADDRESSES_COUNTED}" if addresses >= MAX_ADDRESSES_COUNTED else str(addresses)
        self._log.log(level, "%s %s from %s address%s in the last %g s", window.count, noun, counted,
                      "" if addresses == 1 else "es", self._window)
