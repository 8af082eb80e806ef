#!/usr/bin/env python3
"""Admin channel benchmark: what the account check of an admin connection costs, and what a flood
of refused connections from another account costs the relay and its players.

    sudo env PYTHONPATH=tests/pysupport:server python3 bench/bench_admin_accounts.py \
        --loadgen build-bench/bench/relay_loadgen
    PYTHONPATH=tests/pysupport:server python3 bench/bench_admin_accounts.py --lookups-only

1. The owner lookup (peer_accounts_linux, sock_diag over netlink) of one live loopback connection,
   timed --lookups times with --sockets TCP sockets open on the machine (held by child processes
   of this script, 5,000 each); the /proc/net/tcp reader, kept as the fallback, is timed beside it.
2. The real relay pinned to one core (--relay-cpu) with 64 batching players from relay_loadgen
   on other cores, once without a flood and once for each --floods rate: connections per second
   from another account (uid 65534, "nobody"; needs root), each sending a request and reading the
   refusal. During each window this driver polls "stats" every 20 ms as the relay's own account.
   Prints the players' updates lost at the relay, the relay's CPU, the operator's admin round
   trip, and what shows the generators are not the limit: the flood rate reached and the load
   generator's own drops and CPU. Linux only.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

import bench_relay  # the relay benchmark's server, sampler and helpers
from kestrava_relay.admin import peer_accounts_linux
from kestrava_testsupport.network import read_to_end

SOCKETS_PER_HOLDER = 5000
NOBODY = 65534
PLAYERS = 64
# Targets, checked here and never in timed unit tests.
LOOKUP_P99_MS = 1.0
FLOOD_RATE = 100
FLOOD_CPU_PERCENT = 25.0
FLOOD_LOST_PERCENT = 1.0


def hold_sockets(count):
    """count TCP sockets (count / 2 loopback connections) held open by child processes until the
    returned function is called."""
    holders = []
    for start in range(0, count, SOCKETS_PER_HOLDER):
        pairs = min(SOCKETS_PER_HOLDER, count - start) // 2
        ready_read, ready_write = os.pipe()
        release_read, release_write = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(ready_read)
                os.close(release_write)
                for _, earlier in holders:  # else an earlier holder never sees its release
                    os.close(earlier)
                with socket.create_server(("127.0.0.1", 0), backlog=4096) as listener:
                    kept = []
                    for _ in range(pairs):
                        kept.append(socket.create_connection(listener.getsockname()))
                        kept.append(listener.accept()[0])
                    os.write(ready_write, b"1")
                    os.read(release_read, 1)
            finally:
                os._exit(0)
        os.close(ready_write)
        os.close(release_read)
        if os.read(ready_read, 1) != b"1":
            raise SystemExit("a socket holder failed (too few file descriptors? see ulimit -n)")
        os.close(ready_read)
        holders.append((pid, release_write))

    def release():
        for pid, release_write in holders:
            os.close(release_write)
            os.waitpid(pid, 0)

    return release


def tcp_sockets_on_the_machine():
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as handle:
                count += sum(1 for _ in handle) - 1
        except FileNotFoundError:
            pass
    return count


def time_lookups(reader, count):
    """Milliseconds per owner lookup of one live connection, count times."""
    with socket.create_server(("127.0.0.1", 0)) as listener, \
            socket.create_connection(listener.getsockname()) as client:
        accepted, peer = listener.accept()
        with accepted:
            server = accepted.getsockname()
            if reader.owner(server, peer) != os.geteuid():
                raise SystemExit("the lookup did not find this account")
            samples = []
            for _ in range(count):
                started = time.perf_counter()
                reader.owner(server, peer)
                samples.append((time.perf_counter() - started) * 1000)
    del client
    return samples


def lookup_table(arguments):
    print(f"\nOwner lookup of one live connection, {tcp_sockets_on_the_machine()} TCP sockets on the machine, "
          f"this process on core {arguments.relay_cpu}\n")
    print("| reader | lookups | p50 | p99 | max |")
    print("|---|---|---|---|---|")
    results = {}
    for name, reader, count in (("sock_diag (netlink)", peer_accounts_linux.PeerAccounts(), arguments.lookups),
                                ("/proc/net/tcp (fallback)", peer_accounts_linux.PeerAccounts(diag=False),
                                 max(20, arguments.lookups // 100))):
        samples = time_lookups(reader, count)
        reader.close()
        results[name] = bench_relay.percentile(samples, 0.99)
        print(f"| {name} | {count} | {bench_relay.percentile(samples, 0.5):.3f} ms "
              f"| {results[name]:.3f} ms | {max(samples):.3f} ms |")
    return results["sock_diag (netlink)"]


def flood(port, rate, seconds, report):
    """In a child with another account's identity: rate connections a second for seconds, each
    sending a request and reading until the relay closed. Writes its counts to report (a pipe)."""
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)
    line = b'{"cmd":"unban","ip":"192.0.2.1"}\n'
    counts = {"made": 0, "refused": 0, "failed": 0}
    started = time.monotonic()
    while True:
        due = started + counts["made"] / rate
        now = time.monotonic()
        if now - started >= seconds:
            break
        if due > now:
            time.sleep(due - now)
        counts["made"] += 1
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
                connection.sendall(line)
                answer = read_to_end(connection)
                counts["refused" if b'"ok": false' in answer or not answer else "failed"] += 1
        except ConnectionResetError:
            counts["refused"] += 1  # closed without a reply, past the account's budget
        except OSError:
            counts["failed"] += 1
    counts["seconds"] = time.monotonic() - started
    os.write(report, json.dumps(counts).encode())


def flood_row(arguments, rate):
    with tempfile.TemporaryDirectory() as folder:
        server, config = bench_relay.start_server(folder, arguments.relay_cpu, arguments.server_dir)
        try:
            command = ["taskset", "-c", arguments.load_cpus, arguments.loadgen, "--port", str(config["port"]),
                       "--players", str(PLAYERS), "--rate", "20", "--seconds", str(arguments.seconds),
                       "--processes", "4", "--sources", str(bench_relay.sources(PLAYERS)), "--batch"]
            loadgen = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
            sampler = bench_relay.AdminSampler(config["admin_port"])
            window, flooder, report_read = {}, None, None
            for line in loadgen.stdout:
                line = line.strip()
                if line == "sending":
                    window["ticks"], window["started"] = bench_relay.cpu_ticks(server.pid), time.monotonic()
                    sampler.start()
                    if rate:
                        report_read, report_write = os.pipe()
                        flooder = os.fork()
                        if flooder == 0:
                            try:
                                os.sched_setaffinity(0, {int(arguments.flood_cpu)})
                                flood(config["admin_port"], rate, arguments.seconds, report_write)
                            finally:
                                os._exit(0)
                        os.close(report_write)
                elif line == "draining":
                    window["cpu"] = 100.0 * (bench_relay.cpu_ticks(server.pid) - window["ticks"]) / \
                        bench_relay.CLOCK_TICKS / (time.monotonic() - window["started"])
                    sampler.stopping.set()
                elif line.startswith("{"):
                    result = json.loads(line)
            loadgen.wait()
            sampler.join()
            flooded = {"made": 0, "refused": 0, "failed": 0, "seconds": 1.0}
            if flooder:
                os.waitpid(flooder, 0)
                with os.fdopen(report_read, "rb") as pipe:
                    flooded = json.loads(pipe.read() or b"{}")
            stats = bench_relay.settled_stats(config["admin_port"])
        finally:
            bench_relay.stop_server(server)
    counted = stats["transform_packets_received"] + stats["world_state_packets_received"]
    return {
        "rate": rate, "reached": flooded["made"] / flooded["seconds"], "refused": flooded["refused"],
        "failed": flooded["failed"], "sent": result["sent"],
        "lost": 100.0 * max(result["sent"] - counted, 0) / max(result["sent"], 1),
        "delivered": 100.0 * result["received"] / max(result["expected"], 1), "cpu": window["cpu"],
        "admin_p50_ms": bench_relay.percentile(sampler.samples, 0.5),
        "admin_p99_ms": bench_relay.percentile(sampler.samples, 0.99), "admin_failures": sampler.failures,
        "own_drops": result["own_socket_drops"], "own_cpu": result["own_cpu_busiest_process_percent"],
    }


def flood_table(arguments):
    rows = [flood_row(arguments, rate) for rate in [0] + [int(r) for r in arguments.floods.split(",")]]
    print(f"\n{PLAYERS} batching players at 20 Hz for {arguments.seconds:g} s; relay on core {arguments.relay_cpu}, "
          f"load generator on {arguments.load_cpus}, flood (uid {NOBODY}) on core {arguments.flood_cpu}\n")
    print("| refused connections / s (reached) | refused, failed | players' updates lost | delivered | relay CPU "
          "| operator's `stats` p50 / p99 (failures) | generator: own drops, busiest process CPU |")
    print("|---|---|---|---|---|---|---|")
    for row in rows:
        print(f"| {row['rate']} ({row['reached']:.0f}) | {row['refused']}, {row['failed']} | {row['lost']:.2f} % "
              f"| {row['delivered']:.2f} % | {row['cpu']:.0f} % | {row['admin_p50_ms']:.1f} / "
              f"{row['admin_p99_ms']:.1f} ms ({row['admin_failures']}) | {row['own_drops']}, {row['own_cpu']:.0f} % |")
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--loadgen", default=bench_relay.DEFAULT_LOADGEN, help="the relay_loadgen program")
    parser.add_argument("--sockets", type=int, default=20000, help="TCP sockets held open during the run")
    parser.add_argument("--lookups", type=int, default=5000)
    parser.add_argument("--floods", default="100,1000", help="refused connections per second, comma-separated")
    parser.add_argument("--seconds", type=float, default=15.0)
    parser.add_argument("--relay-cpu", type=int, default=7)
    parser.add_argument("--load-cpus", default="5,6")
    parser.add_argument("--flood-cpu", default="4")
    parser.add_argument("--server-dir", default=bench_relay.SERVER_DIR, help="the server folder to run")
    parser.add_argument("--lookups-only", action="store_true", help="only time the lookup")
    arguments = parser.parse_args()
    if not arguments.lookups_only:
        if os.geteuid() != 0:
            raise SystemExit("the flood comes from another account: run as root, or with --lookups-only")
        if not os.access(arguments.loadgen, os.X_OK):
            raise SystemExit(f"no load generator at {arguments.loadgen}: build the target relay_loadgen")
    release = hold_sockets(arguments.sockets)
    try:
        os.sched_setaffinity(0, {arguments.relay_cpu})
        lookup_p99 = lookup_table(arguments)
        os.sched_setaffinity(0, {int(cpu) for cpu in arguments.load_cpus.split(",")})
        verdicts = [(f"owner lookup p99 < {LOOKUP_P99_MS} ms", lookup_p99 < LOOKUP_P99_MS)]
        if not arguments.lookups_only:
            rows = flood_table(arguments)
            for row in rows:
                if row["rate"] == FLOOD_RATE:
                    cost = row["cpu"] - rows[0]["cpu"]
                    print(f"\n{FLOOD_RATE} refused connections a second cost the relay {cost:.1f} % of its core "
                          f"over the players' own load")
                    verdicts += [(f"{FLOOD_RATE} refused/s: relay CPU for them < {FLOOD_CPU_PERCENT} % of its core",
                                  cost < FLOOD_CPU_PERCENT),
                                 (f"{FLOOD_RATE} refused/s: players' updates lost < {FLOOD_LOST_PERCENT} %",
                                  row["lost"] < FLOOD_LOST_PERCENT)]
    finally:
        release()
    print()
    for name, met in verdicts:
        print(f"{'met   ' if met else 'MISSED'} {name}")
    return 0 if all(met for _, met in verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
