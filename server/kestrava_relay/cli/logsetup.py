"""Where the relay's lines go: the host reads standard output and standard error through pipes."""
from __future__ import annotations

import io
import logging
from typing import Callable, TextIO

from .console import Console, ConsoleHandler

log = logging.getLogger("kestrava")


def utf8_line_stream(stream: TextIO) -> TextIO:
    """The same stream, writing UTF-8 whatever the console's code page, flushed at every line:
    the host reads a pipe, where Python would otherwise buffer and use the locale's encoding."""
    if isinstance(stream, io.TextIOWrapper):
        stream.reconfigure(encoding="utf-8", errors="replace", line_buffering=True)
        return stream
    return io.TextIOWrapper(stream.buffer, encoding="utf-8", errors="replace", line_buffering=True)


class _BelowWarning(logging.Filter):
    def filter(self, record: logging.LogRecord) -> bool:
        return record.levelno < logging.WARNING


def configure_logging(level_name: str, console: Console, out_write: Callable[[bytes], object],
                      err_write: Callable[[bytes], object]) -> None:
    """Info and debug lines to standard output, warnings and errors to standard error, both
    through the console's queue. asyncio's own warnings go the same way."""
    out = ConsoleHandler(console, out_write)
    out.addFilter(_BelowWarning())
    err = ConsoleHandler(console, err_write, logging.WARNING)
    root = logging.getLogger()
    for handler in (out, err):
        handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
        root.addHandler(handler)
    root.setLevel(logging.WARNING)
    log.setLevel(getattr(logging, level_name.upper()))
