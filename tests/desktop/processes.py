"""Small helpers that the real-window, package and Windows smoke tests and the screenshot tool
share: free loopback ports, the middle of a screen rectangle and ending a child process. One request
to a relay server's admin port is the relay tests' own helper, server/tests/support.py."""
import signal
import socket
import subprocess


def free_port(kind):
    """A port on 127.0.0.1 that is free right now, for a socket of kind (SOCK_DGRAM or SOCK_STREAM)."""
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def centre(box):
    """The middle of a (left, top, right, bottom) rectangle."""
    return (box[0] + box[2]) // 2, (box[1] + box[3]) // 2


def stop(process, grace=10):
    """SIGTERM, and a kill when the process has not ended within grace seconds."""
    if process and process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

