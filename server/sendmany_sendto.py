"""One datagram per system call: the sender of every platform without a faster way (Windows among
them), and the way out wherever the faster one fails. See sendmany for what a sender promises."""


class SendtoSender:
    def __init__(self, sendto, on_error):
        self._sendto = sendto  # sendto(data, address), raising OSError as socket.sendto does
        self._on_error = on_error

    def send(self, items, start=0):
        failed = []
        for index in range(start, len(items)):
            if self.send_one(items, index, failed):
                return index, failed
        return len(items), failed

    def send_one(self, items, index, failed):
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
