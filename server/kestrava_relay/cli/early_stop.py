"""Stopping cleanly from the first moments of the process on: a Stop right after Start must be a
clean stop, not a kill by the signal's default action. Imported before anything slow, so it imports
only what the interpreter has built in."""
from __future__ import annotations

import signal
import sys
from typing import Any, Callable, List, Optional


class StopRequest:
    """Records a stop asked for by a signal, Ctrl+Break or WM_CLOSE from the first moments of the
    process on, and passes it to the event loop once one runs. Callable from any thread."""

    def __init__(self) -> None:
        self.requested = False
        self._notify: Optional[Callable[[], Any]] = None

    def __call__(self, *_: object) -> None:
        self.requested = True
        notify = self._notify
        if notify is not None:
            notify()

    def notify_with(self, notify: Callable[[], Any]) -> None:
        """From now on a stop request calls notify; at once when one has come already."""
        self._notify = notify
        if self.requested:
            notify()

    def detach(self) -> None:
        self._notify = None


def stop_signals(platform: str = sys.platform) -> List[signal.Signals]:
    # Windows delivers Ctrl+C and Ctrl+Break as SIGINT and SIGBREAK; the host's Stop is WM_CLOSE.
    # Elsewhere a closed terminal sends SIGHUP to the host and to us alike: that is a stop too, not
    # a crash for the host to report.
    names = ("SIGINT", "SIGBREAK") if platform == "win32" else ("SIGTERM", "SIGINT", "SIGHUP")
    return [getattr(signal, name) for name in names if hasattr(signal, name)]


def install_signal_handlers(request: StopRequest, platform: str = sys.platform) -> None:
    for number in stop_signals(platform):
        signal.signal(number, request)


def install_early_stop(request: StopRequest, platform: str = sys.platform,
                       start_window: Optional[Callable[[StopRequest], Any]] = None) -> None:
    """The first thing the server does, before its slow imports."""
    install_signal_handlers(request, platform)
    if platform == "win32":
        if start_window is None:
            from . import winstop
            start_window = winstop.start
        start_window(request)
