"""Loopback ports and the relay server's admin channel: one JSON request line, one reply line."""
import json
import socket

from . import waiting


def free_port(kind=socket.SOCK_STREAM):
    """A port on 127.0.0.1 that is free right now, for a socket of kind (SOCK_DGRAM or SOCK_STREAM)."""
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def admin_request(port, payload, timeout=5.0):
    """Sends one raw request (bytes, or an object as one JSON line) and returns the reply object."""
    line = payload if isinstance(payload, bytes) else json.dumps(payload).encode("utf-8") + b"\n"
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        connection.sendall(line)
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = connection.recv(65536)
            if not chunk:
                break
            reply += chunk
    return json.loads(reply.decode("utf-8"))


def read_to_end(connection):
    """Everything received until the peer closed the connection; a connection it reset ends there
    too (the admin channel resets one it refuses)."""
    received = b""
    while True:
        try:
            chunk = connection.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            return received
        received += chunk


class ServerEnded(AssertionError):
    """The relay server under test ended while it was awaited."""


def answers(port):
    """Whether a relay server's admin channel on port answers "stats" now."""
    try:
        return admin_request(port, {"cmd": "stats"}, timeout=1.0).get("ok") is True
    except (OSError, ValueError):  # not listening yet, or a reply cut short
        return False


def wait_until_answering(port, timeout=10.0, process=None):
    """Waits until a relay server's admin channel on port answers (the relay is bound before the
    channel opens). AssertionError when the time runs out; ServerEnded when process, the server
    where it is given, ends first."""
    def answered():
        if process is not None and process.poll() is not None:
            raise ServerEnded(f"the relay server ended with {process.returncode}")
        return answers(port)

    waiting.wait_until(answered, timeout, f"the relay server's admin port {port}", interval=0.05)
