"""The one virtual X server of the desktop tests, the Windows smoke test and the screenshot tool.

    with VirtualScreen() as screen:
        subprocess.Popen([...], env=screen.env())

Xvfb picks a free display number itself (-displayfd). The context is entered only once the server
has answered an X connection: a program started earlier can find the display number written but
the server not yet taking clients, and Qt's xcb plugin then fails to load.
"""
import os
import socket
import struct
import subprocess
import tempfile
import time

READY_TIMEOUT = 30.0


class XServerError(RuntimeError):
    pass


def x_server_answers(display_number):
    """True when the X server of this display accepts a connection: the setup request of the X
    protocol (version 11.0, no authorisation) gets the answer "success"."""
    path = f"/tmp/.X11-unix/X{display_number}"
    setup = struct.pack("<cxHHHHxx", b"l", 11, 0, 0, 0)
    # Linux servers also listen on the abstract name, which works where /tmp is private.
    for address in (path, "\0" + path):
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
                connection.settimeout(5)
                connection.connect(address)
                connection.sendall(setup)
                reply = connection.recv(1)
        except OSError:
            continue
        if reply == b"\x01":
            return True
    return False


class VirtualScreen:
    """Xvfb with one screen of width x height x depth, stopped again when the context ends."""

    def __init__(self, width=1280, height=800, depth=24):
        self.geometry = f"{width}x{height}x{depth}"
        self.display = None
        self._process = None
        self._log = None

    def __enter__(self):
        self._log = tempfile.TemporaryFile()
        read_end, write_end = os.pipe()
        self._process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.geometry, "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=self._log)
        os.close(write_end)
        try:
            with os.fdopen(read_end) as display_number:
                number = display_number.readline().strip()
            if not number.isdigit():
                raise XServerError(f"Xvfb gave no display number: {self.server_log()}")
            self.display = ":" + number
            self._wait_until_ready(int(number))
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exception):
        self.stop()
        return False

    def _wait_until_ready(self, number):
        deadline = time.monotonic() + READY_TIMEOUT
        while not x_server_answers(number):
            if self._process.poll() is not None:
                raise XServerError(f"Xvfb ended with {self._process.returncode}: {self.server_log()}")
            if time.monotonic() > deadline:
                raise XServerError(f"Xvfb on {self.display} did not answer within {READY_TIMEOUT:.0f} s")
            time.sleep(0.05)

    def env(self, base=None):
        """A copy of base (default: this process's environment) with DISPLAY set to this screen."""
        return dict(os.environ if base is None else base, DISPLAY=self.display)

    def server_log(self):
        """What Xvfb wrote to its standard error so far."""
        if self._log is None:
            return ""
        self._log.seek(0)
        return self._log.read().decode(errors="replace").strip()

    def stop(self):
        if self._process and self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        if self._log:
            self._log.close()
            self._log = None
