"""Retakes the README's screenshot: the installed host in a virtual X server, its relay server on
the default settings (name, game port 7777, admin port 7779), eight simulated players, and the
counters moving.

    PYTHONPATH=tests/pysupport python3 tools/screenshot.py PREFIX OUTPUT.png

PREFIX is a tree from `cmake --install`.

scripts/screenshot.sh builds the host, installs it into a scratch folder and runs this.
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

from kestrava_testsupport.desktop import click
from kestrava_testsupport.network import admin_request as admin
from kestrava_testsupport.processes import stop
from kestrava_testsupport.screen import Screenshot
from kestrava_testsupport.waiting import wait_until
from kestrava_testsupport.xserver import VirtualScreen

GAME_PORT, ADMIN_PORT = 7777, 7779
BOTS = 8
# Without a window manager the window opens where the host puts it: (100, 100), 960 x 640.
WINDOW = (100, 100, 1060, 740)
START = (144, 123)
STOP = (222, 123)
DOT_AREA = (920, 106, 1060, 140)


def fail(message):
    print(f"screenshot: {message}", file=sys.stderr)
    sys.exit(1)


def ports_are_free():
    for kind, port in ((socket.SOCK_DGRAM, GAME_PORT), (socket.SOCK_STREAM, ADMIN_PORT)):
        with socket.socket(socket.AF_INET, kind) as probe:
            if kind == socket.SOCK_STREAM:
                # As the relay server does: connections still closing do not hold the port.
                probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind(("0.0.0.0", port))
            except OSError:
                return False
    return True


def wait_for(condition, what, timeout=30.0):
    try:
        wait_until(condition, timeout, what, interval=0.2, tolerated=OSError)
    except AssertionError as timed_out:
        fail(str(timed_out))


def main(prefix, output):
    server_folder = os.path.join(prefix, "server")
    if os.path.exists(os.path.join(server_folder, "kestrava-server.json")):
        fail(f"{server_folder} holds a settings file; the screenshot shows the defaults")
    if not ports_are_free():
        fail(f"UDP {GAME_PORT} or TCP {ADMIN_PORT} is in use: stop the server that holds it and run again")

    screen = VirtualScreen().__enter__()
    display = screen.display
    runtime = tempfile.TemporaryDirectory()  # Qt wants a private runtime folder
    env = screen.env(dict(os.environ, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=runtime.name))
    host = bots = None
    try:
        host = subprocess.Popen([os.path.join(prefix, "bin", "kestrava-host")], env=env)
        wait_for(lambda: Screenshot.grab(display).count("#cc4444", *DOT_AREA) > 30, "the host's window")
        click(env, *START)
        wait_for(lambda: admin(ADMIN_PORT, {"cmd": "stats"}).get("ok"), "the relay server's admin port")
        bots = subprocess.Popen([sys.executable, os.path.join(server_folder, "bots.py"), "--count", str(BOTS),
                                 "--rate", "10", "--duration", "60"], stdout=subprocess.DEVNULL)
        wait_for(lambda: len(admin(ADMIN_PORT, {"cmd": "clients"})["data"]["clients"]) == BOTS, f"{BOTS} players")
        # Several of the host's once-a-second polls, so that uptime and packet counts have moved on.
        time.sleep(8)
        shot = Screenshot.grab(display)
        if shot.count("#2e8b4e", *DOT_AREA) < 30:
            fail("the window does not show a running server")
        shot.save_png(output, WINDOW)
        print(f"screenshot: wrote {output}")
        stop(bots)
        click(env, *STOP)
        wait_for(lambda: Screenshot.grab(display).count("#cc4444", *DOT_AREA) > 30, "the server to stop")
    finally:
        stop(bots)
        stop(host)
        screen.stop()
        runtime.cleanup()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        fail("usage: python3 tools/screenshot.py PREFIX OUTPUT.png")
    main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
