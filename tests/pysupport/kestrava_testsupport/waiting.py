"""Waiting for a condition, never for a fixed time."""
import time


def wait_until(condition, timeout, what, interval=0.1, tolerated=()):
    """condition()'s first true value, polled every interval seconds until the deadline;
    AssertionError naming what after it. A condition that raises one of the tolerated exceptions
    (an object that vanished, a port not open yet) is asked again."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = condition()
        except tolerated:
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)
