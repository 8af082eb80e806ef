#!/usr/bin/env python3
"""Flood benchmark: 64 batching players at 20 Hz while one hostile sender floods the relay.

    PYTHONPATH=tests/pysupport:server python3 bench/bench_floods.py --loadgen build-bench/bench/relay_loadgen \\
        --flooder build-bench/bench/relay_flooder
    PYTHONPATH=tests/pysupport:server python3 bench/bench_floods.py --kinds join,stale --rates 100000 --repeat 5
    PYTHONPATH=tests/pysupport:server python3 bench/bench_floods.py --kinds join,stale,stale-ping --rates 100000 \\
        --sources 64,1000,60000 --paces paced,bunched --seconds 20 --realtime 50

For each row a fresh relay server runs pinned to one core (--relay-cpu) with its default settings
and console level (info); the C++ load generator (relay_loadgen: 64 players behind 4 loopback
addresses, 16 each, the relay's default share of one address) and this driver run on
--load-cpus, the flooder (relay_flooder) on --flood-cpu. The flooder sends from one address of its
own (127.0.0.100), or with --sources from that many addresses forged through a raw socket (as
root; else bound loopback addresses, and the row says so), each in a /24 of its own unless
--networks says otherwise, 0 for an address of its own for every datagram; --paces sends each
datagram by itself when it is due (paced, as a network delivers a flood), or 32 at a time
(bunched). The flood covers the load generator's measured window. Meanwhile --newcomers new
players, each from a network of its own (127.251.N.7), come at even intervals through the window
and join as PROTOCOL.md tells clients to: a join, the join with the challenge's cookie at once, and
the join again every second until the welcome; the time from the first join to the welcome is
taken.

Prints a Markdown table, each figure the median of --repeat runs with the range beside it: the
players' updates lost (copies expected but not received), the 99th percentile of send to
receipt, the relay's CPU, the lines on its console in the window, the datagrams the relay's
socket dropped unread (kernel), the newcomers welcomed and their join times (median and
longest), and the flooder's own rate and CPU (to see that it, not the relay, set the pace). Then
the targets, met or missed. For forged sources the flooder also takes the relay's answers to
them (on one port of all loopback addresses) and the table gives how many came a second, and
their bytes against the flood's. --profile DIR runs the relay under bench/sampling_profiler.py and
writes a report per run there. Linux only.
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
NEWCOMER_SOURCE = "127.251.{}.7"  # a quiet network of its own for each newcomer
NEWCOMER_RETRY_SECONDS = 1.0  # as PROTOCOL.md tells clients
NEWCOMER_GIVE_UP_SECONDS = 10.0
KINDS = ("random", "join", "stale", "stale-ping", "nested", "nested-join", "tokenless", "heavy", "churn")
FORGEABLE = ("random", "join", "stale", "stale-ping")
# Each kind at these rates (0: the flooder's ceiling), and at the rate its target names.
RATES = (10000, 50000, 100000, 0)
TARGET_RATES = {"random": 100000, "join": 100000, "stale": 100000, "stale-ping": 100000, "nested": 20000,
                "nested-join": 20000, "tokenless": 50000, "heavy": 2000, "churn": 1000}
# Newcomers during floods of the kinds that ask for answers: every one welcomed within this, the
# median within NEWCOMER_MEDIAN_SECONDS.
ANSWERED_KINDS = ("join", "stale", "stale-ping")
NEWCOMER_TARGET_SECONDS = 2.0
NEWCOMER_MEDIAN_SECONDS = 1.0
# A paced flood of garbage from ever-new sources costs the relay under this share of its core.
PACED_GARBAGE_CPU_TARGET = 60.0
LOST_TARGET = 1.0
P99_TARGET_MS = 60.0
CHURN_LINES_TARGET = 150  # in 10 s


def start_relay(folder, cpu, launcher, profile=None):
    """The relay with its default settings and console level; its console lines counted."""
    process, config = start_server(folder, cpu, SERVER_DIR, verbosity="info", stdout=subprocess.PIPE,
                                   launcher=launcher, profile=profile)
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


def newcomer_join(port, number):
    """Joins as PROTOCOL.md tells a client to, from a network of its own: a join, the join with the
    challenge's cookie at once, and the join again every second until the welcome. Seconds from
    the first join to the welcome, or None."""
    nonce = f"n3wc0mer{number:08d}"
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((NEWCOMER_SOURCE.format(number), 0))
        sock.connect(("127.0.0.1", port))
        started = time.monotonic()
        cookie = None
        while time.monotonic() - started < NEWCOMER_GIVE_UP_SECONDS:
            sock.send(protocol.padded_join("newcomer", cookie=cookie, nonce=nonce))
            retry = time.monotonic() + NEWCOMER_RETRY_SECONDS
            while time.monotonic() < retry:
                sock.settimeout(max(0.001, retry - time.monotonic()))
                try:
                    message = json.loads(sock.recv(4096))
                except (socket.timeout, ValueError, ConnectionRefusedError):
                    continue
                if message.get("nonce") != nonce:
                    continue
                if message.get("t") == "challenge":
                    cookie = message["cookie"]
                    sock.send(protocol.padded_join("newcomer", cookie=cookie, nonce=nonce))
                elif message.get("t") == "welcome":
                    elapsed = time.monotonic() - started
                    sock.send(protocol.encode({"t": "leave", "token": message["token"]}))
                    return elapsed
    return None


def newcomers_through(port, count, seconds, results):
    """count newcomers at even intervals through a window of seconds, each joining in a thread of
    its own; their join times (None: never) appended to results."""
    threads = []
    for number in range(count):
        time.sleep(seconds / (count + 1))
        thread = threading.Thread(target=lambda n=number: results.append(newcomer_join(port, n)), daemon=True)
        thread.start()
        threads.append(thread)
    for thread in threads:
        thread.join(NEWCOMER_GIVE_UP_SECONDS + 1)


def flood_command(arguments, config, kind, rate, sources, pace):
    command = [arguments.flooder, "--port", str(config["port"]), "--kind", kind, "--rate", str(rate),
               "--seconds", str(arguments.seconds), "--source", FLOOD_SOURCE, "--pace", pace]
    if sources != 1:
        command += ["--sources", str(sources)]
        if arguments.networks:
            command += ["--networks", str(min(arguments.networks, sources) if sources else arguments.networks)]
    return command


def run_row(arguments, kind, rate, sources, pace, run):
    with tempfile.TemporaryDirectory() as folder:
        launcher = (["chrt", "--fifo", str(arguments.realtime)] if arguments.realtime
                    else ["nice", "-n", str(arguments.nice)])
        profile = (os.path.join(arguments.profile, f"{kind}-{rate}-{sources}-{pace}-{run}.txt")
                   if arguments.profile else None)
        relay, config, console = start_relay(folder, arguments.relay_cpu, launcher, profile)
        pinned = ["nice", "-n", str(arguments.nice), "taskset", "-c"]
        flooder = loadgen = None
        newcomers = []
        try:
            loadgen = subprocess.Popen(
                pinned + [arguments.load_cpus, arguments.loadgen, "--port", str(config["port"]), "--players",
                          str(PLAYERS), "--rate", str(RATE_HZ), "--seconds", str(arguments.seconds), "--processes",
                          "4", "--sources", str(SOURCES), "--batch"], stdout=subprocess.PIPE, text=True)
            window = {}
            for line in loadgen.stdout:
                line = line.strip()
                if line == "sending":
                    flooder = subprocess.Popen(
                        pinned + [str(arguments.flood_cpu)] + flood_command(arguments, config, kind, rate, sources,
                                                                            pace), stdout=subprocess.PIPE, text=True)
                    flooder.stdout.readline()  # "flooding"
                    window.update(ticks=cpu_ticks(relay.pid), core=core_busy_ticks(arguments.relay_cpu),
                                  started=time.monotonic(), lines=console.count, drops=udp_drops(config["port"]))
                    arrivals = threading.Thread(target=newcomers_through, daemon=True, args=(
                        config["port"], arguments.newcomers, arguments.seconds, newcomers))
                    arrivals.start()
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
            arrivals.join(NEWCOMER_GIVE_UP_SECONDS + 2)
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
    joined = sorted(seconds for seconds in newcomers if seconds is not None)
    return {
        "kind": kind, "rate": rate, "sources": sources, "pace": pace, "joined": result["joined"],
        "lost": 100.0 * (1 - result["received"] / max(result["expected"], 1)), "p99_ms": result["p99_ms"],
        "cpu": window["cpu"], "others": window["others"], "load": os.getloadavg()[0], "lines": window["lines"],
        "drops": window["drops"], "newcomers": arguments.newcomers, "welcomed": len(joined),
        "join_median": statistics.median(joined) if joined else None, "join_max": joined[-1] if joined else None,
        "flood_rate": flood["rate_sent"], "flood_cpu": flood["own_cpu_percent"], "flood_bytes": flood["bytes"],
        "forged": flood.get("forged", False), "networks": flood.get("networks", 1),
        "answers": flood["answers"] / flood["seconds"] if flood.get("forged") else None,
        "answer_bytes": (100.0 * flood["answer_bytes"] / max(1, flood["sent"] * flood["bytes"])
                         if flood.get("forged") else None),
        "own_drops": result["own_socket_drops"],
    }


def spread(rows, key, form):
    values = [row[key] for row in rows if row[key] is not None]
    if not values:
        return "—"
    if len(values) == 1:
        return form(values[0])
    return f"{form(statistics.median(values))} ({form(min(values))}–{form(max(values))})"


def sources_text(rows):
    row = rows[0]
    if row["sources"] == 1:
        return "1 (bound)"
    sources = "ever-new" if row["sources"] == 0 else str(row["sources"])
    return f"{sources} in {row['networks']} /24s ({'forged' if row['forged'] else 'bound'})"


def print_table(groups, arguments):
    load = os.getloadavg()
    print(f"\n64 batching players × {RATE_HZ} Hz behind {SOURCES} addresses; {arguments.newcomers} newcomers per run; "
          f"{arguments.seconds:g} s window; relay on core {arguments.relay_cpu}, load generator and driver on "
          f"{arguments.load_cpus}, flooder on {arguments.flood_cpu}, at niceness {arguments.nice}"
          f"{f' and the relay at FIFO priority {arguments.realtime}' if arguments.realtime else ''}; "
          f"median (range) of {arguments.repeat} runs; "
          f"load average at the end {load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f} on {os.cpu_count()} cores\n")
    print("| flood | asked /s | sources | pace | sent /s (flooder CPU) | players' updates lost | p99 | relay CPU "
          "| relay's core used by others | load average | console lines per 10 s | dropped unread "
          "| newcomers welcomed | join time, median | join time, longest | answers to the flood /s "
          "(bytes out / in) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for (kind, rate, sources, pace), rows in groups:
        welcomed = sum(row["welcomed"] for row in rows)
        print(f"| {kind} ({rows[0]['flood_bytes']} B) | {'ceiling' if rate == 0 else rate} | {sources_text(rows)} "
              f"| {pace} | {spread(rows, 'flood_rate', lambda v: f'{v:.0f}')} "
              f"({spread(rows, 'flood_cpu', lambda v: f'{v:.0f} %')}) "
              f"| {spread(rows, 'lost', lambda v: f'{v:.2f} %')} | {spread(rows, 'p99_ms', lambda v: f'{v:.0f} ms')} "
              f"| {spread(rows, 'cpu', lambda v: f'{v:.0f} %')} | {spread(rows, 'others', lambda v: f'{v:.0f} %')} "
              f"| {spread(rows, 'load', lambda v: f'{v:.1f}')} | {spread(rows, 'lines', lambda v: f'{v:.0f}')} "
              f"| {spread(rows, 'drops', lambda v: f'{v:.0f}')} "
              f"| {welcomed}/{sum(row['newcomers'] for row in rows)} "
              f"| {spread(rows, 'join_median', lambda v: f'{v:.1f} s')} "
              f"| {spread(rows, 'join_max', lambda v: f'{v:.1f} s')} "
              f"| {spread(rows, 'answers', lambda v: f'{v:.0f}')} "
              f"({spread(rows, 'answer_bytes', lambda v: f'{v:.1f} %')}) |")


def check_targets(groups):
    verdicts = []
    for (kind, rate, sources, pace), rows in groups:
        name = f"{kind} at {rate or 'ceiling'}/s from {sources_text(rows)}, {pace}"
        worst_lost = max(row["lost"] for row in rows)
        worst_p99 = max(row["p99_ms"] for row in rows)
        if rate and rate == TARGET_RATES.get(kind):
            verdicts.append((f"{name}: lost < {LOST_TARGET} % in every run ({worst_lost:.2f} %)",
                             worst_lost < LOST_TARGET))
            verdicts.append((f"{name}: p99 < {P99_TARGET_MS:g} ms in every run ({worst_p99:.0f} ms)",
                             worst_p99 < P99_TARGET_MS))
        if kind == "churn":
            lines = max(row["lines"] for row in rows)
            verdicts.append((f"{name}: < {CHURN_LINES_TARGET} console lines per 10 s ({lines:.0f})",
                             lines < CHURN_LINES_TARGET))
        if kind in ANSWERED_KINDS and rate == TARGET_RATES[kind]:
            welcomed = [row["welcomed"] == row["newcomers"] and row["join_max"] <= NEWCOMER_TARGET_SECONDS
                        for row in rows]
            longest = max((row["join_max"] for row in rows if row["join_max"] is not None), default=None)
            verdicts.append((f"{name}: every newcomer welcomed within {NEWCOMER_TARGET_SECONDS:g} s in every run "
                             f"({sum(row['welcomed'] for row in rows)}/{sum(row['newcomers'] for row in rows)}, "
                             f"longest {'—' if longest is None else f'{longest:.1f} s'})", all(welcomed)))
            medians = [row["join_median"] for row in rows]
            verdicts.append((f"{name}: median join within {NEWCOMER_MEDIAN_SECONDS:g} s in every run "
                             f"({', '.join('—' if m is None else f'{m:.1f} s' for m in medians)})",
                             all(m is not None and m <= NEWCOMER_MEDIAN_SECONDS for m in medians)))
        if kind == "random" and sources == 0 and pace == "paced" and rate == TARGET_RATES[kind]:
            worst_cpu = max(row["cpu"] for row in rows)
            verdicts.append((f"{name}: relay CPU < {PACED_GARBAGE_CPU_TARGET:g} % in every run ({worst_cpu:.0f} %)",
                             worst_cpu < PACED_GARBAGE_CPU_TARGET))
        if any(row["own_drops"] for row in rows):
            verdicts.append((f"{name}: the load generator dropped nothing itself", False))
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
    parser.add_argument("--sources", default="1",
                        help="flood sources, comma-separated: 1 (the flooder's own address), N forged addresses, "
                             "0 for an address of its own for every datagram (kinds random, join, stale, stale-ping)")
    parser.add_argument("--networks", type=int, default=0,
                        help="/24s the forged sources are spread over (default: each source a /24 of its own)")
    parser.add_argument("--paces", default="bunched", help="paced, bunched or both, comma-separated")
    parser.add_argument("--newcomers", type=int, default=8, help="new players joining during each run")
    parser.add_argument("--profile", default=None, help="run the relay under the sampling profiler, reports in here")
    parser.add_argument("--json", action="store_true", help="also print every run as JSON")
    arguments = parser.parse_args()
    for program in (arguments.loadgen, arguments.flooder):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"no program at {program}: build the targets relay_loadgen and relay_flooder")
    if arguments.profile:
        os.makedirs(arguments.profile, exist_ok=True)
    os.sched_setaffinity(0, {int(cpu) for cpu in arguments.load_cpus.split(",")})
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # the relay, flooder and players end with us

    groups = []
    for kind in arguments.kinds.split(","):
        if arguments.rates is not None:
            rates = [int(rate) for rate in arguments.rates.split(",")]
        else:
            rates = sorted(set(RATES) | {TARGET_RATES[kind]}, key=lambda r: r or float("inf"))
        all_sources = [int(n) for n in arguments.sources.split(",")]
        for rate in rates:
            for sources in all_sources if kind in FORGEABLE else [1]:
                for pace in arguments.paces.split(","):
                    rows = []
                    for run in range(arguments.repeat):
                        row = run_row(arguments, kind, rate, sources, pace, run)
                        rows.append(row)
                        if arguments.json:
                            print(json.dumps(row), flush=True)
                    groups.append(((kind, rate, sources, pace), rows))
    print_table(groups, arguments)
    return 0 if check_targets(groups) else 1


if __name__ == "__main__":
    sys.exit(main())
