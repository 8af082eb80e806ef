#!/usr/bin/env python3
"""Flood benchmark: 64 batching players at 20 Hz while one hostile sender floods the relay.

    PYTHONPATH=tests/pysupport:server python3 bench/bench_floods.py --loadgen build-bench/bench/relay_loadgen \\
        --flooder build-bench/bench/relay_flooder
    PYTHONPATH=tests/pysupport:server python3 bench/bench_floods.py --kinds join,stale --rates 100000 --repeat 5

For each row a fresh relay server runs pinned to one core (--relay-cpu) with its default settings
and console level (info); the C++ load generator (relay_loadgen: 64 players behind 4 loopback
addresses, 16 each, the relay's default share of one address) and this driver run on
--load-cpus, the flooder (relay_flooder, from 127.0.0.100) on --flood-cpu. The flood covers the
load generator's measured window. Meanwhile a new player (from 127.0.0.101) tries to join as a
client does, a join every half second, and the time until its welcome is taken.

Prints a Markdown table, each figure the median of --repeat runs with the range beside it: the
players' updates lost (copies expected but not received), the 99th percentile of send to
receipt, the relay's CPU, the lines on its console in the window, the datagrams the relay's
socket dropped unread (kernel), the time a new player needed to join, and the flooder's own
rate and CPU (to see that it, not the relay, set the pace). Then the targets, met or missed.
Linux only.
"""
import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from kestrava_relay import protocol
from bench_relay import CLOCK_TICKS, PLAYERS_PER_ADDRESS, REPO, SERVER_DIR, cpu_ticks, print_verdicts, start_server

DEFAULT_LOADGEN = os.path.join(REPO, "build-bench", "bench", "relay_loadgen")
DEFAULT_FLOODER = os.path.join(REPO, "build-bench", "bench", "relay_flooder")
PLAYERS = 64
SOURCES = PLAYERS // PLAYERS_PER_ADDRESS
RATE_HZ = 20
FLOOD_SOURCE = "127.0.0.100"
PROBE_SOURCE = "127.0.0.101"
PROBE_RETRY_SECONDS = 0.5
PROBE_GIVE_UP_SECONDS = 8.0
KINDS = ("random", "join", "stale", "nested", "nested-join", "tokenless", "heavy", "churn")
# Each kind at these rates (0: the flooder's ceiling), and at the rate its target names.
RATES = (10000, 50000, 100000, 0)
TARGET_RATES = {"random": 100000, "join": 100000, "stale": 100000, "nested": 20000, "nested-join": 20000,
                "tokenless": 50000, "heavy": 2000, "churn": 1000}
LOST_TARGET = 1.0
P99_TARGET_MS = 60.0
CHURN_LINES_TARGET = 150  # in 10 s
PROBE_TARGET_SECONDS = 3.0


def start_relay(folder, cpu, launcher):
    """The relay with its default settings and console level; its console lines counted."""
    process, config = start_server(folder, cpu, SERVER_DIR, verbosity="info", stdout=subprocess.PIPE,
                                   launcher=launcher)
    console = ConsoleCounter(process.stdout)
    console.start()
    return process, config, console


class ConsoleCounter(threading.Thread):
    """Reads the relay's console, counting the lines; keeps the last ones to show a failure."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.count = 0
        self.last = []

    def run(self):
        for line in self.stream:
            self.count += 1
            self.last = (self.last + [line.decode("utf-8", "replace").rstrip()])[-5:]


def core_busy_ticks(cpu):
    """Ticks the core spent on anything but idling, whoever ran there."""
    with open("/proc/stat") as table:
        for line in table:
            if line.startswith(f"cpu{cpu} "):
                fields = [int(value) for value in line.split()[1:]]
                return sum(fields[:8]) - fields[3] - fields[4]  # less idle and I/O wait
    return 0


def udp_drops(port):
    """Datagrams the kernel dropped at the relay's socket (its receive buffer was full)."""
    with open("/proc/net/udp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                return int(fields[-1])
    return 0


def probe_join(port, started):
    """Joins as a client does, a join every half second; seconds until the welcome, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((PROBE_SOURCE, 0))
        sock.connect(("127.0.0.1", port))
        cookie = None
        while time.monotonic() - started < PROBE_GIVE_UP_SECONDS:
            sock.send(protocol.padded_join("probe", cookie=cookie))
            sock.settimeout(PROBE_RETRY_SECONDS)
            try:
                while True:
                    message = json.loads(sock.recv(4096))
                    if message.get("t") == "challenge":
                        cookie = message["cookie"]
                        break
                    if message.get("t") == "welcome":
                        elapsed = time.monotonic() - started
                        sock.send(protocol.encode({"t": "leave", "token": message["token"]}))
                        return elapsed
            except (socket.timeout, ValueError, ConnectionRefusedError):
                continue
    return None


def run_row(arguments, kind, rate):
    with tempfile.TemporaryDirectory() as folder:
        launcher = (["chrt", "--fifo", str(arguments.realtime)] if arguments.realtime
                    else ["nice", "-n", str(arguments.nice)])
        relay, config, console = start_relay(folder, arguments.relay_cpu, launcher)
        pinned = ["nice", "-n", str(arguments.nice), "taskset", "-c"]
        flooder = loadgen = None
        try:
            loadgen = subprocess.Popen(
                pinned + [arguments.load_cpus, arguments.loadgen, "--port", str(config["port"]), "--players",
                          str(PLAYERS), "--rate", str(RATE_HZ), "--seconds", str(arguments.seconds), "--processes",
                          "4", "--sources", str(SOURCES), "--batch"], stdout=subprocess.PIPE, text=True)
            window, probe = {}, {}
            for line in loadgen.stdout:
                line = line.strip()
                if line == "sending":
                    flooder = subprocess.Popen(
                        pinned + [str(arguments.flood_cpu), arguments.flooder, "--port", str(config["port"]),
                                  "--kind", kind, "--rate", str(rate), "--seconds", str(arguments.seconds),
                                  "--source", FLOOD_SOURCE], stdout=subprocess.PIPE, text=True)
                    flooder.stdout.readline()  # "flooding"
                    window.update(ticks=cpu_ticks(relay.pid), core=core_busy_ticks(arguments.relay_cpu),
                                  started=time.monotonic(), lines=console.count, drops=udp_drops(config["port"]))
                    prober = threading.Thread(target=lambda: probe.update(
                        seconds=probe_join(config["port"], time.monotonic())), daemon=True)
                    prober.start()
                elif line == "draining":
                    elapsed = time.monotonic() - window["started"]
                    relay_ticks = cpu_ticks(relay.pid) - window["ticks"]
                    window["cpu"] = 100.0 * relay_ticks / CLOCK_TICKS / elapsed
                    others = core_busy_ticks(arguments.relay_cpu) - window["core"] - relay_ticks
                    window["others"] = max(0.0, 100.0 * others / CLOCK_TICKS / elapsed)
                    window["lines"] = (console.count - window["lines"]) * 10.0 / elapsed
                    window["drops"] = udp_drops(config["port"]) - window["drops"]
                elif line.startswith("{"):
                    result = json.loads(line)
            loadgen.wait()
            flood = json.loads(flooder.communicate()[0].strip().splitlines()[-1])
            prober.join(PROBE_GIVE_UP_SECONDS)
        finally:
            for helper in (flooder, loadgen):
                if helper is not None and helper.poll() is None:
                    helper.kill()
                    helper.wait()
            relay.terminate()
            try:
                relay.wait(10)
            except subprocess.TimeoutExpired:
                relay.kill()
                relay.wait()
    return {
        "kind": kind, "rate": rate, "joined": result["joined"],
        "lost": 100.0 * (1 - result["received"] / max(result["expected"], 1)), "p99_ms": result["p99_ms"],
        "cpu": window["cpu"], "others": window["others"], "load": os.getloadavg()[0], "lines": window["lines"],
        "drops": window["drops"], "probe": probe.get("seconds"),
        "flood_rate": flood["rate_sent"], "flood_cpu": flood["own_cpu_percent"], "flood_bytes": flood["bytes"],
        "own_drops": result["own_socket_drops"],
    }


def spread(rows, key, form):
    values = [row[key] for row in rows if row[key] is not None]
    if not values:
        return "—"
    if len(values) == 1:
        return form(values[0])
    return f"{form(statistics.median(values))} ({form(min(values))}–{form(max(values))})"


def print_table(groups, arguments):
    load = os.getloadavg()
    print(f"\n64 batching players × {RATE_HZ} Hz behind {SOURCES} addresses; one flooder from {FLOOD_SOURCE}; "
          f"{arguments.seconds:g} s window; relay on core {arguments.relay_cpu}, load generator and driver on "
          f"{arguments.load_cpus}, flooder on {arguments.flood_cpu}, at niceness {arguments.nice}"
          f"{f' and the relay at FIFO priority {arguments.realtime}' if arguments.realtime else ''}; "
          f"median (range) of {arguments.repeat} runs; "
          f"load average at the end {load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f} on {os.cpu_count()} cores\n")
    print("| flood | asked /s | sent /s (flooder CPU) | players' updates lost | p99 | relay CPU "
          "| relay's core used by others | load average | console lines per 10 s | dropped unread "
          "| new player joined after |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for (kind, rate), rows in groups:
        print(f"| {kind} ({rows[0]['flood_bytes']} B) | {'ceiling' if rate == 0 else rate} "
              f"| {spread(rows, 'flood_rate', lambda v: f'{v:.0f}')} "
              f"({spread(rows, 'flood_cpu', lambda v: f'{v:.0f} %')}) "
              f"| {spread(rows, 'lost', lambda v: f'{v:.2f} %')} | {spread(rows, 'p99_ms', lambda v: f'{v:.0f} ms')} "
              f"| {spread(rows, 'cpu', lambda v: f'{v:.0f} %')} | {spread(rows, 'others', lambda v: f'{v:.0f} %')} "
              f"| {spread(rows, 'load', lambda v: f'{v:.1f}')} | {spread(rows, 'lines', lambda v: f'{v:.0f}')} "
              f"| {spread(rows, 'drops', lambda v: f'{v:.0f}')} "
              f"| {spread(rows, 'probe', lambda v: f'{v:.1f} s')} |")


def check_targets(groups):
    verdicts = []
    for (kind, rate), rows in groups:
        worst_lost = max(row["lost"] for row in rows)
        worst_p99 = max(row["p99_ms"] for row in rows)
        if rate and rate == TARGET_RATES.get(kind):
            verdicts.append((f"{kind} at {rate}/s: lost < {LOST_TARGET} % in every run ({worst_lost:.2f} %)",
                             worst_lost < LOST_TARGET))
            verdicts.append((f"{kind} at {rate}/s: p99 < {P99_TARGET_MS:g} ms in every run ({worst_p99:.0f} ms)",
                             worst_p99 < P99_TARGET_MS))
        if kind == "churn":
            lines = max(row["lines"] for row in rows)
            verdicts.append((f"churn at {rate or 'ceiling'}/s: < {CHURN_LINES_TARGET} console lines per 10 s "
                             f"({lines:.0f})", lines < CHURN_LINES_TARGET))
        if kind == "join" and rate == 100000:
            probes = [row["probe"] for row in rows]
            verdicts.append((f"a new player joins within {PROBE_TARGET_SECONDS:g} s of a 100k/s join flood "
                             f"({', '.join('never' if p is None else f'{p:.1f} s' for p in probes)})",
                             all(p is not None and p <= PROBE_TARGET_SECONDS for p in probes)))
        if any(row["own_drops"] for row in rows):
            verdicts.append((f"{kind} at {rate}/s: the load generator dropped nothing itself", False))
    return print_verdicts(verdicts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--loadgen", default=DEFAULT_LOADGEN, help="the relay_loadgen program")
    parser.add_argument("--flooder", default=DEFAULT_FLOODER, help="the relay_flooder program")
    parser.add_argument("--kinds", default=",".join(KINDS), help="flood kinds, comma-separated")
    parser.add_argument("--rates", default=None,
                        help="datagrams a second, comma-separated, 0 for the ceiling (default: 10000, 50000, "
                             "100000, the ceiling and the kind's target rate)")
    parser.add_argument("--seconds", type=float, default=10.0, help="length of each measured window")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--relay-cpu", type=int, default=7)
    parser.add_argument("--load-cpus", default="5,6")
    parser.add_argument("--flood-cpu", type=int, default=4)
    parser.add_argument("--nice", type=int, default=0,
                        help="niceness of the relay, the players and the flooder: below 0 (as root) on a shared "
                             "machine, so that other work yields their cores")
    parser.add_argument("--realtime", type=int, default=0,
                        help="run the relay at this real-time (FIFO) priority instead (as root): its core is then "
                             "as good as free on a shared machine")
    parser.add_argument("--json", action="store_true", help="also print every run as JSON")
    arguments = parser.parse_args()
    for program in (arguments.loadgen, arguments.flooder):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"no program at {program}: build the targets relay_loadgen and relay_flooder")
    os.sched_setaffinity(0, {int(cpu) for cpu in arguments.load_cpus.split(",")})
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # the relay, flooder and players end with us

    groups = []
    for kind in arguments.kinds.split(","):
        if arguments.rates is not None:
            rates = [int(rate) for rate in arguments.rates.split(",")]
        else:
            rates = sorted(set(RATES) | {TARGET_RATES[kind]}, key=lambda r: r or float("inf"))
        for rate in rates:
            rows = []
            for _ in range(arguments.repeat):
                row = run_row(arguments, kind, rate)
                rows.append(row)
                if arguments.json:
                    print(json.dumps(row), flush=True)
            groups.append(((kind, rate), rows))
    print_table(groups, arguments)
    return 0 if check_targets(groups) else 1


if __name__ == "__main__":
    sys.exit(main())
