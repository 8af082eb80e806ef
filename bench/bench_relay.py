#!/usr/bin/env python3
"""Relay benchmark: N simulated players at R updates per second against a real server process.

    python3 bench/bench_relay.py --players 32 --rate 20 --duration 20

The server runs pinned to one core; the bots run in separate processes on the other cores, and the
admin "stats" round trip is sampled from this process (idle otherwise) every 20 ms while the load
runs. Reports relayed datagrams per second, loss in and out of the relay, and the round trip's
median and 99th percentile.
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SERVER_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "server")


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def admin(port, command):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
        connection.sendall(json.dumps({"cmd": command}).encode() + b"\n")
        return json.loads(connection.makefile("rb").readline())


def pinned(command, cpu):
    return ["taskset", "-c", str(cpu)] + command if cpu is not None else command


def start_server(folder, players, cpu):
    config = {"host": "127.0.0.1", "port": free_port(socket.SOCK_DGRAM), "admin_port": free_port(socket.SOCK_STREAM),
              "max_players": max(players, 1), "log_verbosity": "warning"}
    path = os.path.join(folder, "kestrava-server.json")
    with open(path, "w") as handle:
        json.dump(config, handle)
    command = [sys.executable, os.path.join(SERVER_DIR, "consumer_server_cli.py"), "serve", "--config", path]
    process = subprocess.Popen(pinned(command, cpu), cwd=SERVER_DIR)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            admin(config["admin_port"], "stats")
            return process, config
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise SystemExit("the server did not start")


def start_bots(config, players, rate, duration, processes):
    cpus = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    bot_cpus = cpus[1:] or cpus
    groups = [players // processes + (1 if i < players % processes else 0) for i in range(processes)]
    bots = []
    for index, count in enumerate(g for g in groups if g):
        command = [sys.executable, os.path.join(SERVER_DIR, "bots.py"), "--port", str(config["port"]),
                   "--count", str(count), "--rate", str(rate), "--duration", str(duration),
                   "--prefix", f"bench{index}", "--json"]
        cpu = bot_cpus[index % len(bot_cpus)] if bot_cpus else None
        bots.append(subprocess.Popen(pinned(command, cpu), stdout=subprocess.PIPE, text=True))
    return bots


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--players", type=int, default=32)
    parser.add_argument("--rate", type=float, default=20.0)
    parser.add_argument("--duration", type=float, default=20.0)
    parser.add_argument("--bot-processes", type=int, default=4)
    parser.add_argument("--cpu", type=int, default=0, help="the core the server is pinned to (-1: none)")
    arguments = parser.parse_args()
    cpu = None if arguments.cpu < 0 else arguments.cpu

    samples = []
    with tempfile.TemporaryDirectory() as folder:
        server, config = start_server(folder, arguments.players, cpu)
        try:
            bots = start_bots(config, arguments.players, arguments.rate, arguments.duration, arguments.bot_processes)
            time.sleep(1.5)  # let every bot join before sampling
            while any(bot.poll() is None for bot in bots):
                started = time.perf_counter()
                admin(config["admin_port"], "stats")
                samples.append((time.perf_counter() - started) * 1000)
                time.sleep(0.02)
            summaries = [json.loads(bot.stdout.read().strip().splitlines()[-1]) for bot in bots]
            time.sleep(0.3)
            stats = admin(config["admin_port"], "stats")["data"]
        finally:
            server.terminate()
            server.wait(5)

    sent = sum(s["sent"] for s in summaries)
    received = sum(s["received"] for s in summaries)
    counted = stats["transform_packets_received"] + stats["world_state_packets_received"]
    relayed = stats["transform_packets_broadcast"] + stats["world_state_packets_broadcast"]
    samples.sort()
    p99 = samples[min(len(samples) - 1, int(len(samples) * 0.99))]
    print(f"players {arguments.players} ({sum(s['joined'] for s in summaries)} joined), "
          f"rate {arguments.rate:g} Hz, {arguments.duration:g} s, server on core {cpu}")
    print(f"updates sent by bots     {sent}")
    print(f"updates counted by relay {counted}  (inbound loss {100 * (1 - counted / max(sent, 1)):.2f} %)")
    print(f"copies relayed           {relayed}  ({relayed / arguments.duration:.0f} per second)")
    print(f"copies received by bots  {received}  (outbound loss {100 * (1 - received / max(relayed, 1)):.2f} %)")
    print(f"admin stats round trip   median {statistics.median(samples):.2f} ms, p99 {p99:.2f} ms "
          f"({len(samples)} samples)")


if __name__ == "__main__":
    main()
