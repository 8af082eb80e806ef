#!/usr/bin/env python3
"""Relay benchmark: 16 to 128 players at 20 Hz, with and without batches, against the real server.

    PYTHONPATH=tests/pysupport:server /usr/bin/python3 bench/bench_relay.py --loadgen build-bench/bench/relay_loadgen
    PYTHONPATH=tests/pysupport:server /usr/bin/python3 bench/bench_relay.py --players 128 --modes batch --rate 60 \
        --runs 5 --realtime
    PYTHONPATH=tests/pysupport:server /usr/bin/python3 bench/bench_relay.py --players 128 --modes batch --rate 60 \
        --profile /tmp/profiles

For each row a fresh relay server runs pinned to one core (--relay-cpu), and the C++ load generator
(relay_loadgen, four processes) with this driver on other cores (--load-cpus). During the measured
window this driver samples the admin "stats" round trip every 20 ms and the relay's CPU time and
memory from /proc. Prints a Markdown table: updates lost at the relay (sent by the generator but
never counted as received, once the relay has handled what still waited in its socket), share of
copies delivered, send-to-receipt latency, relay CPU and memory, admin round trip, and the
generator's own socket drops and CPU (so that it can be seen not to be the limit); then the
targets, met or missed. Linux only.

The figures hold only under the conditions printed with them, which the relay is sensitive to: the
load average; how much of the relay's core other processes (and the hypervisor: steal) took during
the window, which a build on the same core turns into losses; whether the relay ran at real-time
priority (--realtime: chrt -f, which keeps other processes off its core and needs the right to
use it); the number of lines in /proc/net/tcp and tcp6, which the admin channel reads where the
kernel's socket diagnostics cannot be had; and the interpreter, which runs the relay too: Debian's
python3 is built with profile-guided optimisation, a Python built from source by default is not,
and takes half as long again for the relay's own code. And the machine's own speed, which on a
virtual machine drifts with what else its host runs: a fixed piece of work timed on the relay's core
before each row shows it.
"""
import argparse
import json
import itertools
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from kestrava_testsupport.network import admin_request, free_port, wait_until_answering

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER_DIR = os.path.join(REPO, "server")
DEFAULT_LOADGEN = os.path.join(REPO, "build-bench", "bench", "relay_loadgen")
ADMIN_SAMPLE_SECONDS = 0.02
STATS = {"cmd": "stats"}
SETTLE_SECONDS = 0.5
DRAIN_SECONDS = 10.0  # at most this long for the relay to handle what waits in its socket after a row
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
LATENCY_CAP_MS = 2000.0

# The generator looks at its sockets this often rather than sleeping until a copy wakes it: over
# loopback a receiver's wake-up runs on the sender's core, and at 96 players without batches the
# generator's wake-ups took 18 % of the relay's core (perf), work that a player's own machine does
# on a network. Receipt times are late by up to this much (half of it on average).
GENERATOR_POLL_US = 1000

# The relay's default share of one address.
PLAYERS_PER_ADDRESS = 16
SHARED_CORE_PERCENT = 5.0  # others' use of the relay's core above which the core counts as shared
REALTIME_PRIORITY = 50
PROFILER = os.path.join(REPO, "bench", "sampling_profiler.py")

# Targets, checked here and never in timed unit tests; a row is held to those of its players, mode
# and rate. The same 128 batching players cost three times the work at 60 Hz that they cost at 20.
TARGETS = [
    {"players": 128, "batch": True, "rate": 20, "lost": 0.5, "delivered": 99.0, "p99_ms": 30.0, "cpu": 70.0,
     "admin_p99_ms": 15.0},
    {"players": 128, "batch": True, "rate": 60, "lost": 0.5, "delivered": 99.0, "p99_ms": 30.0, "cpu": 85.0,
     "admin_p99_ms": 15.0},
    {"players": 96, "batch": False, "rate": 20, "lost": 1.0, "p99_ms": 50.0},
]


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as handle:
        fields = handle.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def memory_kib(pid, key):
    with open(f"/proc/{pid}/status") as handle:
        for line in handle:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def load_average():
    with open("/proc/loadavg") as handle:
        return float(handle.read().split()[0])


def tcp_table_lines():
    """Connections in /proc/net/tcp and tcp6 (header lines not counted): what the admin channel reads."""
    count = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as handle:
                count += max(sum(1 for _ in handle) - 1, 0)
        except OSError:
            pass
    return count


def core_ticks(cpu):
    """(busy, steal) clock ticks of one core since boot, from /proc/stat."""
    with open("/proc/stat") as handle:
        for line in handle:
            if line.startswith(f"cpu{cpu} "):
                user, nice, system, _idle, _iowait, irq, softirq, steal = (int(v) for v in line.split()[1:9])
                return user + nice + system + irq + softirq, steal
    return 0, 0


class CoreWatch:
    """What the relay's core did during the window besides running the relay: the share of the core
    that other processes (and interrupts) took, and the share the hypervisor stole."""

    def __init__(self, cpu, pid):
        self.cpu, self.pid = cpu, pid
        self.busy, self.steal = core_ticks(cpu)
        self.relay = cpu_ticks(pid)
        self.started = time.monotonic()

    def finish(self):
        busy, steal = core_ticks(self.cpu)
        ticks = CLOCK_TICKS * (time.monotonic() - self.started)
        others = (busy - self.busy) - (cpu_ticks(self.pid) - self.relay)
        return max(others, 0) / ticks, (steal - self.steal) / ticks


# A fixed piece of work timed on the relay's core before and after each row, to show how fast the
# machine was then: the speed of a virtual machine's core drifts with what else its host runs (the
# same relay needed 71-77 % of its core in one half hour and 89-95 % in the next), and can change
# within a row, which two readings around it may show. Interpreter work (decoding and
# encoding an update) and kernel work (sending 1200-byte datagrams over loopback into a socket that is
# drained between rounds, untimed), in µs each.
CORE_SPEED_PROBE = r"""
import json, socket, time
update = (b'{"t":"transform","token":"0123456789abcdef",'
          b'"data":{"seq":1,"pos":[12.345,0.0,-3.21],"rot":[0.0,0.7071,0.0,0.7071]}}')
began = time.perf_counter()
for _ in range(20000):
    json.dumps(json.loads(update), separators=(",", ":"))
interpreter = (time.perf_counter() - began) / 20000
receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
receiver.bind(("127.0.0.1", 0))
receiver.setblocking(False)
sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
batch, address, sending = b"x" * 1200, receiver.getsockname(), 0.0
for _ in range(40):
    began = time.perf_counter()
    for _ in range(250):
        sender.sendto(batch, address)
    sending += time.perf_counter() - began
    try:
        while receiver.recv(2048):
            pass
    except BlockingIOError:
        pass
print(f"{interpreter * 1e6:.2f} {sending / 10000 * 1e6:.2f}")
"""


def core_speed(cpu):
    """(µs to decode and encode an update, µs to send a 1200-byte datagram) on cpu, just now."""
    probe = subprocess.run(["taskset", "-c", str(cpu), sys.executable, "-c", CORE_SPEED_PROBE], capture_output=True,
                           text=True, check=True)
    interpreter, sending = probe.stdout.split()
    return float(interpreter), float(sending)


def start_server(folder, cpu, server_dir, verbosity="warning", options=(), stdout=None, niceness=0, realtime=False,
                 profile=None, launcher=()):
    """The relay pinned to cpu, 128 slots, and its settings; its console to stdout (and standard
    error with it when stdout is a pipe); started through launcher (e.g. chrt), at real-time
    priority, or under the sampling profiler writing its report to profile, on request."""
    config = {"host": "127.0.0.1", "port": free_port(socket.SOCK_DGRAM), "admin_port": free_port(socket.SOCK_STREAM),
              "max_players": 128, "log_verbosity": verbosity}
    path = os.path.join(folder, "kestrava-server.json")
    with open(path, "w") as handle:
        json.dump(config, handle)
    relay = [os.path.join(server_dir, "consumer_server_cli.py"), "serve", "--config", path, *options]
    if profile:
        relay = [PROFILER, "--output", profile] + relay
    command = [*launcher, "nice", "-n", str(niceness), "taskset", "-c", str(cpu)] + (
        ["chrt", "-f", str(REALTIME_PRIORITY)] if realtime else []) + [sys.executable] + relay
    process = subprocess.Popen(command, cwd=server_dir, stdout=stdout,
                               stderr=subprocess.STDOUT if stdout is not None else None)
    try:
        wait_until_answering(config["admin_port"], 10)
    except AssertionError:
        process.kill()
        raise SystemExit("the relay server did not start") from None
    return process, config


def stop_server(server):
    server.send_signal(signal.SIGTERM)
    try:
        server.wait(10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


class AdminSampler(threading.Thread):
    """The admin "stats" round trip, every 20 ms, while the window lasts."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.samples = []
        self.failures = 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            started = time.perf_counter()
            try:
                admin_request(self.port, STATS)
                self.samples.append((time.perf_counter() - started) * 1000)
            except (OSError, ValueError):
                self.failures += 1
            self.stopping.wait(ADMIN_SAMPLE_SECONDS)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))] if ordered else float("nan")


def sources(players):
    """Loopback addresses for the players, no more on one than the relay takes from one address."""
    return -(-players // PLAYERS_PER_ADDRESS)


def settled_stats(admin_port):
    """The relay's stats once it has handled what waited in its socket: a relay that fell behind
    still holds updates there when the generator stops, and those are late, not lost."""
    stats, deadline = None, time.monotonic() + DRAIN_SECONDS
    while True:
        time.sleep(SETTLE_SECONDS)
        before, stats = stats, admin_request(admin_port, STATS)["data"]
        received = stats["transform_packets_received"] + stats["world_state_packets_received"]
        if before is not None and received == before["transform_packets_received"] + before[
                "world_state_packets_received"] or time.monotonic() > deadline:
            return stats


def run_row(arguments, players, batch, run=1):
    profile = None
    if arguments.profile:
        os.makedirs(arguments.profile, exist_ok=True)
        profile = os.path.join(arguments.profile, f"relay-{players}-{'batch' if batch else 'plain'}-"
                                                  f"{arguments.rate:g}hz-run{run}.txt")
    load_before = load_average()
    speed = core_speed(arguments.relay_cpu)
    with tempfile.TemporaryDirectory() as folder:
        server, config = start_server(folder, arguments.relay_cpu, arguments.server_dir, realtime=arguments.realtime,
                                      profile=profile)
        try:
            command = ["taskset", "-c", arguments.load_cpus, arguments.loadgen, "--port", str(config["port"]),
                       "--players", str(players), "--rate", str(arguments.rate), "--seconds", str(arguments.seconds),
                       "--processes", str(arguments.processes), "--sources", str(sources(players)),
                       "--poll-us", str(arguments.poll_us)] + (["--batch"] if batch else [])
            loadgen = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
            sampler = AdminSampler(config["admin_port"])
            window = {}
            for line in loadgen.stdout:
                line = line.strip()
                if line == "sending":
                    window["ticks"], window["started"] = cpu_ticks(server.pid), time.monotonic()
                    window["core"] = CoreWatch(arguments.relay_cpu, server.pid)
                    sampler.start()
                elif line == "draining":
                    window["cpu"] = 100.0 * (cpu_ticks(server.pid) - window["ticks"]) / CLOCK_TICKS / (
                        time.monotonic() - window["started"])
                    window["rss"] = memory_kib(server.pid, "VmRSS") / 1024
                    window["peak"] = memory_kib(server.pid, "VmHWM") / 1024
                    window["others"], window["steal"] = window["core"].finish()
                    sampler.stopping.set()
                elif line.startswith("{"):
                    result = json.loads(line)
            loadgen.wait()
            sampler.join()
            stats = settled_stats(config["admin_port"])
        finally:
            stop_server(server)
    speed = (speed, core_speed(arguments.relay_cpu))
    counted = stats["transform_packets_received"] + stats["world_state_packets_received"]
    relayed = stats["transform_packets_broadcast"] + stats["world_state_packets_broadcast"]
    return {
        "players": players, "batch": batch, "rate": arguments.rate, "run": run,
        "joined": result["joined"], "sent": result["sent"],
        "lost": 100.0 * max(result["sent"] - counted, 0) / max(result["sent"], 1),
        "delivered": 100.0 * result["received"] / max(result["expected"], 1),
        "relayed_by_relay": relayed, "received": result["received"],
        "p50_ms": result["p50_ms"], "p99_ms": result["p99_ms"],
        "cpu": window["cpu"], "rss": window["rss"], "peak": window["peak"],
        "admin_p99_ms": percentile(sampler.samples, 0.99), "admin_samples": len(sampler.samples),
        "admin_failures": sampler.failures,
        "own_drops": result["own_socket_drops"], "own_cpu": result["own_cpu_busiest_process_percent"],
        "load": max(load_before, load_average()), "others_on_core": 100.0 * window["others"],
        "steal": 100.0 * window["steal"], "tcp_lines": tcp_table_lines(), "realtime": arguments.realtime,
        "core_speed": speed,
        "profile": profile,
    }


def latency(ms):
    """The generator's histogram ends at 2 s: a value there means 2 s or more."""
    return f"≥ {ms:.0f}" if ms >= LATENCY_CAP_MS else f"{ms:.1f}"


def run_bots(arguments, count=64, seconds=10.0):
    """bots.py --count 64 --rate 20 --batch on one core of its own: does it keep its full rate?"""
    cpu = arguments.load_cpus.split(",")[0]
    with tempfile.TemporaryDirectory() as folder:
        server, config = start_server(folder, arguments.relay_cpu, arguments.server_dir)
        try:
            command = ["taskset", "-c", cpu, sys.executable, os.path.join(arguments.server_dir, "bots.py"),
                       "--port", str(config["port"]), "--count", str(count), "--rate", str(arguments.rate),
                       "--duration", str(seconds), "--batch", "--json"]
            started, before = time.monotonic(), resource.getrusage(resource.RUSAGE_CHILDREN)
            bots = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
            summary = json.loads(bots.communicate()[0].strip().splitlines()[-1])
            after, elapsed = resource.getrusage(resource.RUSAGE_CHILDREN), time.monotonic() - started
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait(10)
    wanted = count * arguments.rate * seconds
    cpu_seconds = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    print(f"\nbots.py --count {count} --rate {arguments.rate:g} --batch on core {cpu}: sent {summary['sent']} of "
          f"{wanted:.0f} updates ({100 * summary['sent'] / wanted:.1f} %), received {summary['received']} copies, "
          f"{summary['joined']} joined; bots' CPU {100 * cpu_seconds / elapsed:.0f} % of one core")
    return summary["sent"] >= 0.99 * wanted


def print_conditions(arguments):
    print(f"\n{arguments.rate:g} Hz per player, {arguments.seconds:g} s window; relay on core {arguments.relay_cpu} "
          f"({'real-time priority, chrt -f ' + str(REALTIME_PRIORITY) if arguments.realtime else 'normal priority'}),"
          f" generator ({arguments.processes} processes, {generator_waits(arguments)}) and driver on cores "
          f"{arguments.load_cpus}; "
          f"{os.cpu_count()} cores; Python {sys.version.split()[0]} ({sys.executable})")
    print("Conditions per row: the higher 1-minute load average of the row's start and end; the share of the "
          f"relay's core that others took (shared: more than {SHARED_CORE_PERCENT:g} %) and that the hypervisor "
          "stole; lines in /proc/net/tcp and tcp6; the core's speed before → after the row, by a fixed piece of "
          "work: µs to decode and encode an update / to send a 1200-byte datagram over loopback\n")


def generator_waits(arguments):
    if arguments.poll_us:
        return f"looking at its sockets every {arguments.poll_us} µs"
    return "woken by each copy, on the relay's core"


def speed_text(speed):
    return f"{speed[0]:.1f} / {speed[1]:.1f}"


def shared(row):
    return "shared" if row["others_on_core"] > SHARED_CORE_PERCENT else "own"


def print_table(rows, arguments):
    print_conditions(arguments)
    print("| players | batches | run | lost at the relay | delivered | p50 / p99 send → receipt "
          "| relay CPU (one core) "
          "| relay memory (RSS, peak) | admin `stats` p99 | generator: own socket drops, busiest process CPU "
          "| load | relay's core: others, steal | TCP lines | core speed: decode / send, before → after |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        print(f"| {row['players']} | {'yes' if row['batch'] else 'no'} | {row['run']} | {row['lost']:.2f} % "
              f"| {row['delivered']:.2f} % | {latency(row['p50_ms'])} / {latency(row['p99_ms'])} ms "
              f"| {row['cpu']:.0f} % | {row['rss']:.0f} / {row['peak']:.0f} MiB "
              f"| {row['admin_p99_ms']:.1f} ms | {row['own_drops']}, {row['own_cpu']:.0f} % "
              f"| {row['load']:.1f} | {shared(row)}: {row['others_on_core']:.0f} %, {row['steal']:.0f} % "
              f"| {row['tcp_lines']} | {speed_text(row['core_speed'][0])} → {speed_text(row['core_speed'][1])} µs |")
    if arguments.runs > 1:
        print_spread(rows)


def spread(values, unit="", digits=1):
    return f"{min(values):.{digits}f}–{max(values):.{digits}f}{unit}"


def print_spread(rows):
    """Lowest and highest of each figure over the repeated runs of a row."""
    print("\n| players | batches | runs | lost | p99 send → receipt | relay CPU | admin `stats` p99 "
          "| load | runs on a shared core | core speed: decode / send |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for (players, batch), group in itertools.groupby(rows, key=lambda row: (row["players"], row["batch"])):
        group = list(group)

        def span(key, unit, digits=1):
            return spread([row[key] for row in group], unit, digits)

        print(f"| {players} | {'yes' if batch else 'no'} | {len(group)} | {span('lost', ' %', 2)} "
              f"| {span('p99_ms', ' ms')} | {span('cpu', ' %', 0)} | {span('admin_p99_ms', ' ms')} "
              f"| {span('load', '')} | {sum(1 for row in group if shared(row) == 'shared')} "
              f"| {spread([s[0] for row in group for s in row['core_speed']])} / "
              f"{spread([s[1] for row in group for s in row['core_speed']])} µs |")


def targets_for(row):
    wanted = (row["players"], row["batch"], row["rate"])
    return next((t for t in TARGETS if (t["players"], t["batch"], t["rate"]) == wanted), None)


def check_targets(rows):
    verdicts = []
    for row in rows:
        t = targets_for(row)
        if t is not None:
            mode = "batching" if t["batch"] else "without batches"
            name = f"{t['players']} {mode} × {t['rate']:g} Hz, run {row['run']}"
            checks = [("lost", f"lost < {t.get('lost')} %", lambda: row["lost"] < t["lost"]),
                      ("delivered", f"delivered >= {t.get('delivered')} %", lambda: row["delivered"] >= t["delivered"]),
                      ("p99_ms", f"p99 < {t.get('p99_ms')} ms", lambda: row["p99_ms"] < t["p99_ms"]),
                      ("cpu", f"relay CPU < {t.get('cpu')} % of one core", lambda: row["cpu"] < t["cpu"]),
                      ("admin_p99_ms", f"admin stats p99 < {t.get('admin_p99_ms')} ms",
                       lambda: row["admin_p99_ms"] < t["admin_p99_ms"])]
            verdicts += [(f"{name}: {text}", met()) for key, text, met in checks if key in t]
        if row["joined"] < row["players"]:
            verdicts.append((f"{row['players']} players, run {row['run']}: all joined ({row['joined']} did)", False))
        if row["own_drops"]:
            verdicts.append((f"{row['players']} players: the generator dropped nothing itself", False))
    return print_verdicts(verdicts)


def print_verdicts(verdicts):
    """Prints each (target, met); True when every one is met."""
    print()
    for name, met in verdicts:
        print(f"{'met   ' if met else 'MISSED'} {name}")
    return all(met for _, met in verdicts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--loadgen", default=DEFAULT_LOADGEN, help="the relay_loadgen program")
    parser.add_argument("--players", default="16,32,64,96,128", help="player counts, comma-separated")
    parser.add_argument("--modes", default="plain,batch", help="plain, batch or both, comma-separated")
    parser.add_argument("--rate", type=float, default=20.0)
    parser.add_argument("--seconds", type=float, default=15.0, help="length of each measured window")
    parser.add_argument("--processes", type=int, default=4, help="load generator processes")
    parser.add_argument("--relay-cpu", type=int, default=7)
    parser.add_argument("--load-cpus", default="5,6")
    parser.add_argument("--server-dir", default=SERVER_DIR, help="the server folder to run (to compare versions)")
    parser.add_argument("--bots", action="store_true", help="also check that 64 batching bots keep their rate")
    parser.add_argument("--json", action="store_true", help="also print every row as JSON")
    parser.add_argument("--runs", type=int, default=1, help="runs of each row, to show the spread")
    parser.add_argument("--poll-us", type=int, default=GENERATOR_POLL_US,
                        help="the generator looks at its sockets every this many µs instead of being woken by "
                             "the copies, whose wake-ups loopback runs on the relay's core (0: woken)")
    parser.add_argument("--realtime", action="store_true",
                        help=f"run the relay at real-time priority (chrt -f {REALTIME_PRIORITY}), which keeps other "
                             "processes off its core; needs the right to (root, or CAP_SYS_NICE)")
    parser.add_argument("--profile", metavar="FOLDER",
                        help="run the relay under bench/sampling_profiler.py and write one report per row here")
    arguments = parser.parse_args()
    if not os.access(arguments.loadgen, os.X_OK):
        raise SystemExit(f"no load generator at {arguments.loadgen}: build the target relay_loadgen")
    os.sched_setaffinity(0, {int(cpu) for cpu in arguments.load_cpus.split(",")})

    rows = []
    for mode in arguments.modes.split(","):
        for players in (int(p) for p in arguments.players.split(",")):
            for run in range(1, arguments.runs + 1):
                row = run_row(arguments, players, mode == "batch", run)
                rows.append(row)
                if arguments.json:
                    print(json.dumps(row), flush=True)
                if row["profile"]:
                    print(f"relay profile: {row['profile']}", flush=True)
    print_table(rows, arguments)
    met = check_targets(rows)
    if arguments.bots:
        met = run_bots(arguments) and met
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
