"""How fast the host answers a screen reader while its log pane is flooded.

The host runs under Xvfb with its accessibility bridge on a private session bus; its server is
flood_server.py, which writes console lines as fast as it can for --seconds. Throughout the flood a
client asks, again and again, for the name of the Start button over AT-SPI (a D-Bus round trip to
the host's GUI thread, the cache cleared before each) and times the answer.

    PYTHONPATH=tests/pysupport python3 bench/bench_accessibility.py build-bench [--seconds 10]

Prints the number of requests, their median (p50), 95th percentile and maximum, first for 100
requests before the server starts (for comparison), then during the flood, and whether the flood's
keep to the bar (p50 under 50 ms, max under 300 ms); exits with 1 when they do not.
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from kestrava_testsupport.accessibility import AccessibleTree, Atspi, SessionBus, wait_until
from kestrava_testsupport.network import free_port
from kestrava_testsupport.processes import stop
from kestrava_testsupport.xserver import VirtualScreen

HERE = os.path.dirname(os.path.abspath(__file__))

BAR_P50_MS = 50.0
BAR_MAX_MS = 300.0
REQUEST_GAP_S = 0.01  # a screen reader asks often, but not in a busy loop


def server_tree(root, seconds):
    """root/server with the flood server as the relay's entry script; the host beside it."""
    folder = os.path.join(root, "server")
    os.makedirs(folder)
    shutil.copy(os.path.join(HERE, "flood_server.py"), os.path.join(folder, "consumer_server_cli.py"))
    open(os.path.join(folder, "admin_server.py"), "w").close()
    with open(os.path.join(folder, "kestrava-server.json"), "w") as handle:
        # The flood server reads "seconds"; the host reads the admin port, where nothing listens.
        json.dump({"seconds": seconds, "admin_port": free_port(socket.SOCK_STREAM)}, handle)


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


def timed_name(accessible):
    """Milliseconds for one name request that goes to the host (nothing answered from the cache)."""
    began = time.perf_counter()
    accessible.clear_cache()
    name = accessible.get_name()
    elapsed = (time.perf_counter() - began) * 1000
    assert name == "Start", name
    return elapsed


def measure_idle(start, requests=100):
    durations = []
    for _ in range(requests):
        durations.append(timed_name(start))
        time.sleep(REQUEST_GAP_S)
    return durations


def measure_flood(start, running_label):
    """Times name requests for Start until the flood has ended (the indicator reads stopped)."""
    durations = []
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        durations.append(timed_name(start))
        if len(durations) % 20 == 0:
            running_label.clear_cache()
            if running_label.get_name() != "Server running":
                break
        time.sleep(REQUEST_GAP_S)
    return durations


def summary(durations):
    durations = sorted(durations)
    return statistics.median(durations), percentile(durations, 0.95), durations[-1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--seconds", type=int, default=10, help="how long the server floods")
    arguments = parser.parse_args()
    host_binary = os.path.join(os.path.abspath(arguments.build_dir), "src", "kestrava-host")

    with tempfile.TemporaryDirectory() as root, VirtualScreen() as screen, SessionBus(screen.env()) as bus:
        server_tree(root, arguments.seconds)
        host_path = os.path.join(root, "kestrava-host")
        shutil.copy2(host_binary, host_path)
        env = bus.env(screen.env(dict(os.environ, QT_QPA_PLATFORM="xcb")))
        host = subprocess.Popen([host_path], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            tree = AccessibleTree.of_application("Kestrava Online Host")
            start = tree.wait_for("push button", "Start")
            idle = measure_idle(start.accessible)
            start.accessible.do_action(0)  # press, as a screen reader's user would
            running = tree.wait_for("label", "Server running").accessible
            flood_began = time.monotonic()
            durations = measure_flood(start.accessible, running)
            flood_seconds = time.monotonic() - flood_began
            log = wait_until(lambda: tree.find("text", "Server log"), 30, "the log")
            characters = Atspi.Text.get_character_count(log.accessible)
        finally:
            stop(host)

    print("idle: {} name requests: p50 {:.1f} ms, p95 {:.1f} ms, max {:.1f} ms".format(len(idle), *summary(idle)))
    p50, p95, worst = summary(durations)
    print(f"flood of {flood_seconds:.1f} s ({characters} characters in the log): {len(durations)} name requests")
    print(f"  p50 {p50:.1f} ms, p95 {p95:.1f} ms, max {worst:.1f} ms")
    kept = p50 < BAR_P50_MS and worst < BAR_MAX_MS
    print(f"  bar p50 < {BAR_P50_MS:.0f} ms and max < {BAR_MAX_MS:.0f} ms: {'kept' if kept else 'MISSED'}")
    return 0 if kept else 1


if __name__ == "__main__":
    sys.exit(main())
