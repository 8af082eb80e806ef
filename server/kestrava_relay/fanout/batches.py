"""Per-tick batches: the updates of a tick, packed into datagrams for the players who asked for them.

One datagram per copy costs the relay one system call per copy, and a core sends only so many
datagrams a second (about 137 000 on the machine measured, far from the 325 000 that 128 players
at 20 Hz need). A batch carries many copies in one datagram. Every item is encoded once, and every
batch once for all recipients: only a recipient whose own update is in a batch gets a copy of it
rebuilt without that update.
"""
from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import Any, Callable, List, Optional, Protocol

from .. import protocol

# The batch datagram's largest size. 1200 bytes pass every IPv6 path (whose smallest MTU is 1280)
# and practically every IPv4 path unfragmented, as QUIC assumes too: a fragmented datagram is lost
# when any fragment is, and many routers and NATs drop fragments outright. Larger batches would
# save datagrams on loopback only. An item too large for a batch travels alone, as a plain copy.
MAX_BATCH_BYTES = 1200
MAX_ITEM_BYTES = MAX_BATCH_BYTES - len(protocol.BATCH_HEAD) - len(protocol.BATCH_TAIL)


@dataclass
class Chunk:
    """The items that will share one batch datagram, with who sent each and of which kind."""
    items: List[bytes] = field(default_factory=list)
    senders: List[Any] = field(default_factory=list)  # the players, by identity
    kinds: List[str] = field(default_factory=list)
    size: int = len(protocol.BATCH_HEAD) + len(protocol.BATCH_TAIL) - 1  # less the first item's comma
    due: float = 0.0  # when the chunk goes out at the latest, full or not


class Timer(Protocol):
    def cancel(self) -> None: ...


# schedule(delay, callback): a timer that calls callback after delay seconds, or None where nothing
# runs by itself.
Schedule = Callable[[float, Callable[[], None]], Optional[Timer]]


class Batches:
    """Collects items and hands each full batch, and at the latest one tick after its first item
    every partial one, to deliver(chunk).

    Where chunks fill faster than a tick, the timer of a chunk that went out full is kept for the
    next one and set again to that one's own time when it rings: a timer set and cancelled per chunk
    cost the event loop more than the chunk's own handling."""

    def __init__(self, deliver: Callable[[Chunk], None], schedule: Schedule, tick_seconds: float,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self._deliver = deliver
        self._schedule = schedule  # schedule(delay, callback) -> handle with cancel(), or None
        self._tick = tick_seconds
        self._clock = clock
        self._chunk = Chunk()
        self._timer: Optional[Timer] = None
        self._timed: Optional[Chunk] = None  # the chunk the timer was set for

    @staticmethod
    def fits_alone(item: bytes) -> bool:
        return len(item) <= MAX_ITEM_BYTES

    def add(self, sender: object, kind: str, item: bytes) -> None:
        # Chunk.fits and Chunk.add spelt out: this runs for every update of every batching game.
        chunk = self._chunk
        size = chunk.size + 1 + len(item)
        if size > MAX_BATCH_BYTES:
            self._send_chunk()
            chunk = self._chunk
            size = chunk.size + 1 + len(item)
        if not chunk.items:
            chunk.due = self._clock() + self._tick
        chunk.items.append(item)
        chunk.senders.append(sender)
        chunk.kinds.append(kind)
        chunk.size = size
        if self._timer is None:
            self._set_timer(self._tick)

    def flush(self) -> None:
        """Sends the partial chunk now."""
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        self._send_chunk()

    def _send_chunk(self) -> None:
        chunk, self._chunk = self._chunk, Chunk()
        if chunk.items:
            self._deliver(chunk)

    def _set_timer(self, delay: float) -> None:
        self._timer = self._schedule(delay, self._on_timer)
        self._timed = self._chunk

    def _on_timer(self) -> None:
        self._timer = None
        chunk = self._chunk
        if chunk is self._timed:
            self._send_chunk()
        elif chunk.items:  # younger than the timer: it waits out its own tick
            self._set_timer(max(0.0, chunk.due - self._clock()))
