"""One datagram per system call: the sender of every platform without a faster way (Windows among
them), and the way out wherever the faster one fails. See sendmany for what a sender promises."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, List, Sequence

if TYPE_CHECKING:
    from .sendmany import ErrorHandler, Item, SendResult


class SendtoSender:
    def __init__(self, sendto: Callable[[bytes, Any], object], on_error: ErrorHandler) -> None:
        self._sendto = sendto  # sendto(data, address), raising OSError as socket.sendto does
        self._on_error = on_error

    def send(self, items: Sequence[Item], start: int = 0) -> SendResult:
        failed: List[int] = []
        for index in range(start, len(items)):
            if self.send_one(items, index, failed):
                return index, failed
        return len(items), failed

    def send_one(self, items: Sequence[Item], index: int, failed: List[int]) -> bool:
        """Sends items[index]; True when the socket's buffer is full and nothing went, else False,
        with index added to failed when the system refused the datagram. Python retries a call
        interrupted by a signal (EINTR) itself."""
        item = items[index]
        try:
            self._sendto(item[0], item[1])
        except BlockingIOError:  # EAGAIN, EWOULDBLOCK (WSAEWOULDBLOCK on Windows)
            return True
        except OSError as error:  # refused for this datagram: too large, unreachable, filtered, ...
            failed.append(index)
            self._on_error(error)
        return False
