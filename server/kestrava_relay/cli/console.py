"""Console output that never holds up the event loop.

The host reads our standard output and standard error through pipes, and it does not read them
while its own thread is busy (its admin exchanges block it by design). A full pipe blocks the
writer: were that the event loop, players and the admin channel would stall with it. So log lines
go into a bounded queue that a thread of its own writes out. When the queue is full, lines are
dropped and counted, and once the console has caught up one line says how many were lost.
"""
from __future__ import annotations

import collections
import io
import logging
import signal
import threading
import time
from typing import Callable, Deque, Optional, Set, TextIO, Tuple

# Writes bytes to a stream, whole.
Writer = Callable[[bytes], object]

CAPACITY_LINES = 1000
# What is still queued at exit gets this long to go out: well inside the host's 3 s grace before
# it kills a server that does not end.
DRAIN_SECONDS_AT_EXIT = 2.0
WRITE_CHUNK_BYTES = 64 * 1024


def dropped_notice(count: int) -> str:
    return f"WARNING {count} console line{'s' if count != 1 else ''} dropped: the console was not read in time\n"


def raw_writer(stream: Optional[TextIO]) -> Writer:
    """A function that writes bytes to stream below Python's buffers, whole, blocking while the
    pipe is full. Below the buffers, because a thread stuck in a buffered write holds the buffer's
    lock, and the interpreter's own flush at exit would then wait for it."""
    if stream is None:  # no console at all (pythonw)
        return lambda data: None
    text: TextIO = stream
    text.flush()
    buffer = getattr(text, "buffer", None)
    found = getattr(buffer, "raw", buffer)  # unbuffered (python -u): the buffer is the raw file
    if not isinstance(found, io.RawIOBase):  # not a real file: a stand-in for one
        return lambda data: (text.write(data.decode("utf-8", "replace")), text.flush())
    raw: io.RawIOBase = found

    def write(data: bytes) -> None:
        view = memoryview(data)
        while view:
            written = raw.write(view)
            if written is None:  # a non-blocking pipe that is full: wait for room
                time.sleep(0.01)
                continue
            view = view[written:]

    return write


class Console:
    """The queue and its writer thread. put never blocks; lines leave in the order they came."""

    def __init__(self, notice_write: Writer, capacity: int = CAPACITY_LINES) -> None:
        self._notice_write = notice_write
        self._capacity = capacity
        self._pending: Deque[Tuple[Writer, bytes]] = collections.deque()
        self._condition = threading.Condition()
        self._dropped_unreported = 0
        self._closing = False
        self._keep_until: Optional[float] = None  # from shutdown on: wait for room until then instead of dropping
        self._broken: Set[Writer] = set()  # writers whose pipe has gone
        self.dropped = 0
        self._thread = threading.Thread(target=self._run, name="console-writer", daemon=True)
        self._thread.start()

    def put(self, write: Writer, data: bytes) -> bool:
        """Queues data (bytes) for write; False when the queue was full and it was dropped."""
        with self._condition:
            if len(self._pending) >= self._capacity and self._keep_until is not None:
                self._condition.wait_for(lambda: len(self._pending) < self._capacity,
                                         max(0.0, self._keep_until - time.monotonic()))
            if len(self._pending) >= self._capacity:
                self._dropped_unreported += 1
                self.dropped += 1
                return False
            self._pending.append((write, data))
            self._condition.notify()
            return True

    def keep_every_line(self, seconds: float = DRAIN_SECONDS_AT_EXIT) -> None:
        """From now on put waits for room instead of dropping, and close drains, all within seconds.
        For the shutdown, when the event loop no longer serves anyone: the last lines (the server
        has stopped) matter most and must not fall to a queue that a stalled console filled."""
        with self._condition:
            self._keep_until = time.monotonic() + seconds

    def close(self, timeout: float = DRAIN_SECONDS_AT_EXIT) -> bool:
        """Writes what is queued, for at most timeout seconds (or until the shutdown's deadline);
        True when everything went out."""
        with self._condition:
            self._closing = True
            self._condition.notify_all()
            if self._keep_until is not None:
                timeout = max(0.0, self._keep_until - time.monotonic())
        self._thread.join(timeout)
        return not self._thread.is_alive()

    def _run(self) -> None:
        if hasattr(signal, "pthread_sigmask"):
            # Stop signals belong to the main thread, where the event loop is woken by them.
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT, signal.SIGHUP})
        while True:
            with self._condition:
                while not self._pending and not self._closing:
                    self._condition.wait()
                if not self._pending:
                    return
                write, data = self._take_run()
            self._write(write, data)
            with self._condition:
                count = self._dropped_unreported if not self._pending else 0
                self._dropped_unreported -= count
            if count:
                self._write(self._notice_write, dropped_notice(count).encode("utf-8"))

    def _take_run(self) -> Tuple[Writer, bytes]:
        """The oldest line with the lines right behind it that go to the same stream, as one write:
        a console that has fallen behind catches up in a few large writes, not one per line."""
        write, data = self._pending.popleft()
        self._condition.notify_all()  # room for a put that waits (see keep_every_line)
        chunks, size = [data], len(data)
        while self._pending and self._pending[0][0] == write and size < WRITE_CHUNK_BYTES:
            data = self._pending.popleft()[1]
            chunks.append(data)
            size += len(data)
        return write, b"".join(chunks)

    def _write(self, write: Writer, data: bytes) -> None:
        if write in self._broken:
            return
        try:
            write(data)
        except OSError:  # the reader has gone (a closed pipe): nobody is left to tell
            self._broken.add(write)


class ConsoleHandler(logging.Handler):
    """A logging handler that queues each formatted record, as UTF-8, on a Console."""

    def __init__(self, console: Console, write: Writer, level: int = logging.NOTSET) -> None:
        super().__init__(level)
        self._console = console
        self._write = write

    def emit(self, record: logging.LogRecord) -> None:
        try:
            line = self.format(record) + "\n"
        except Exception:  # logging's own convention: a handler never raises
            self.handleError(record)
            return
        self._console.put(self._write, line.encode("utf-8", "replace"))
