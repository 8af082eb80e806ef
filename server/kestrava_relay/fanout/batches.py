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
class Batch:
    """The items that will share one batch datagram, with who sent each and of which kind."""
    items: List[bytes] = field(default_factory=list)
    senders: List[Any] = field(default_factory=list)  # the players, by identity
    kinds: List[str] = field(default_factory=list)
    size: int = len(protocol.BATCH_HEAD) + len(protocol.BATCH_TAIL) - 1  # less the first item's comma
    due: float = 0.0  # when the batch goes out at the latest, full or not


class Timer(Protocol):
    def cancel(self) -> None: ...


# schedule(delay, callback): a timer that calls callback after delay seconds, or None where nothing
# runs by itself.
Schedule = Callable[[float, Callable[[], None]], Optional[Timer]]


class Batches:
    """Collects items and hands each full batch, and at the latest one tick after its first item
    every partial one, to deliver(batch).

    Where batches fill faster than a tick, the timer of a batch that went out full is kept for the
    next one and set again to that one's own time when it rings: a timer set and cancelled per batch
    cost the event loop more than the batch's own handling."""

    def __init__(self, deliver: Callable[[Batch], None], schedule: Schedule, tick_seconds: float,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self._deliver = deliver
        self._schedule = schedule
        self._tick = tick_seconds
        self._clock = clock
        self._batch = Batch()
        self._timer: Optional[Timer] = None
        self._timed: Optional[Batch] = None  # the batch the timer was set for

    def add(self, sender: object, kind: str, item: bytes) -> None:
        # Written out here rather than as methods of Batch: this runs for every update of every
        # batching game, and each call would cost more than the work it does.
        batch = self._batch
        size = batch.size + 1 + len(item)
        if size > MAX_BATCH_BYTES:
            self._send_batch()
            batch = self._batch
            size = batch.size + 1 + len(item)
        if not batch.items:
            batch.due = self._clock() + self._tick
        batch.items.append(item)
        batch.senders.append(sender)
        batch.kinds.append(kind)
        batch.size = size
        if self._timer is None:
            self._set_timer(self._tick)

    def flush(self) -> None:
        """Sends the partial batch now."""
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        self._send_batch()

    def _send_batch(self) -> None:
        batch, self._batch = self._batch, Batch()
        if batch.items:
            self._deliver(batch)

    def _set_timer(self, delay: float) -> None:
        self._timer = self._schedule(delay, self._on_timer)
        self._timed = self._batch

    def _on_timer(self) -> None:
        self._timer = None
        batch = self._batch
        if batch is self._timed:
            self._send_batch()
        elif batch.items:  # younger than the timer: it waits out its own tick
            self._set_timer(max(0.0, batch.due - self._clock()))
