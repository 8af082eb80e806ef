"""One datagram per system call: the sender of every platform without a faster way (Windows among
them), and the way out wherever the faster one fails. See sendmany for what a sender promises."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, List, Optional

if TYPE_CHECKING:
    from .sendmany import Datagrams, ErrorHandler, SendResult


class SendtoSender:
    def __init__(self, sendto: Callable[[bytes, Any], object], on_error: ErrorHandler,
                 sendmsg: Optional[Callable[..., object]] = None) -> None:
        self._sendto = sendto  # sendto(data, address), raising OSError as socket.sendto does
        self._sendmsg = sendmsg  # socket.sendmsg, for a slot with a source of its own
        self._on_error = on_error

    def send(self, fanout: Datagrams, start: int = 0, stop: Optional[int] = None) -> SendResult:
        stop = fanout.roster.size if stop is None else stop
        failed: List[int] = []
        for slot in range(start, stop):
            if self.send_one(fanout, slot, failed):
                return slot, failed
        return stop, failed

    def send_one(self, fanout: Datagrams, slot: int, failed: List[int]) -> bool:
        """Sends the datagram of one slot, if it has one; True when the socket's buffer is full and
        nothing went, else False, with the slot added to failed when the system refused the
        datagram. Python retries a call interrupted by a signal (EINTR) itself."""
        data = fanout.datagram(slot)
        if data is None:
            return False
        source = fanout.roster.sources[slot]
        try:
            if source is None or self._sendmsg is None:
                self._sendto(data, fanout.roster.addresses[slot])
            else:
                self._sendmsg([data], source.ancillary, 0, fanout.roster.addresses[slot])
        except BlockingIOError:  # EAGAIN, EWOULDBLOCK (WSAEWOULDBLOCK on Windows)
            return True
        except OSError as error:  # refused for this datagram: too large, unreachable, filtered, ...
            failed.append(slot)
            self._on_error(error)
        return False
