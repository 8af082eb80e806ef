#!/usr/bin/env python3
"""Relay benchmark: bans on a long ban list while players play and the operator polls.

    PYTHONPATH=tests/pysupport:server python3 bench/bench_bans.py --bans 100000

Starts the relay server with a ban list of --bans addresses (none of them a player's), and plays:
--players plain players on loopback, each sending --rate transforms a second stamped with the time,
in a process of their own; the operator's "stats" sampled every 20 ms. First --seconds without
bans (idle), then --seconds with a ban every --ban-every seconds: a victim joins from an address of
its own, is banned through the admin channel and its ban lifted again, each answer timed. Reports per phase
the players' send → receipt latency (p50, p99, max), the "stats" round trip (p50, p99, max) and the
ban's answer time; and the relay's start with that list. Targets: a ban answers within 50 ms (p99
and slowest), and the players' p99 and the "stats" p99 while banning stay within 5 ms of idle.
--longest fills the list with the longest records a ban can have (34.8 MB); --server-dir runs another
copy of the server folder (to compare versions).
"""
import argparse
import json
import multiprocessing
import os
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from kestrava_relay import protocol
from kestrava_testsupport.network import admin_request, free_port, wait_until_answering
from kestrava_testsupport.relayserver import Player

DEFAULT_SERVER_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "server")
STATS_SAMPLE_SECONDS = 0.02
BAN_TARGET_MS = 50.0
UNMOVED_MS = 5.0


def ban_file(path, count, longest):
    """count bans as the relay writes them, never a player's loopback address: IPv4 addresses from
    10.0.0.0 on with a short reason, or with longest the longest records that can be written (an
    IPv6 address of 45 characters with a zone, a reason of 128 quotes)."""
    def record(n):
        if longest:
            return {"ip": f"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255%z{n:017d}", "reason": '"' * 128}
        return {"ip": f"10.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}", "reason": "benchmark"}
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("[\n  ")
        handle.write(",\n  ".join(json.dumps(record(n), ensure_ascii=False) for n in range(count)))
        handle.write("\n]\n")


def start_server(server_dir, folder, max_players):
    config = {"host": "127.0.0.1", "port": free_port(socket.SOCK_DGRAM), "admin_port": free_port(socket.SOCK_STREAM),
              "max_players": max_players}
    path = os.path.join(folder, "kestrava-server.json")
    with open(path, "w") as handle:
        json.dump(config, handle)
    started = time.monotonic()
    process = subprocess.Popen([sys.executable, os.path.join(server_dir, "consumer_server_cli.py"), "serve",
                                "--config", path], cwd=server_dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = []
    threading.Thread(target=lambda: lines.extend(line.decode("utf-8", "replace").rstrip() for line in process.stdout),
                     daemon=True).start()
    try:
        wait_until_answering(config["admin_port"], 60, process)
    except AssertionError:
        process.kill()
        process.wait()
        raise SystemExit("the server did not start: " + "\n".join(lines[-5:])) from None
    return process, config, time.monotonic() - started, lines


def play(port, players, rate, seconds, results):
    """Players that join and send stamped transforms; sends back (receipt time, latency) pairs."""
    crowd = [Player(port, f"bench-{n}") for n in range(players)]
    for player in crowd:
        assert player.join()["t"] == "welcome"
        player.socket.setblocking(False)
    by_socket = {player.socket: player for player in crowd}
    samples = []
    interval = 1.0 / rate
    next_send = time.monotonic()
    deadline = next_send + seconds
    while True:
        now = time.monotonic()
        if now >= deadline:
            break
        if now >= next_send:
            for player in crowd:
                player.send({"t": "transform", "data": f"{time.monotonic():.6f}"})
            next_send += interval
        ready, _, _ = select.select(list(by_socket), [], [], max(0.0, min(next_send, deadline) - time.monotonic()))
        for sock in ready:
            while True:
                try:
                    data = sock.recv(65536)
                except BlockingIOError:
                    break
                received = time.monotonic()
                message = protocol.decode(data)
                if message.get("t") == "transform":
                    samples.append((received, received - float(message["data"])))
    for player in crowd:
        player.send({"t": "leave"})
        player.close()
    results.send(samples)


def poll_stats(admin_port, stop, samples):
    while not stop.is_set():
        started = time.monotonic()
        reply = admin_request(admin_port, {"cmd": "stats"})
        samples.append((started, time.monotonic() - started, reply.get("ok") is True))
        stop.wait(STATS_SAMPLE_SECONDS)


def ban_victims(config, seconds, every, answers, unbans):
    """A victim a time from 127.1.x.y, banned through the admin channel, and its ban lifted again
    (so that the list stays at its length): (time, answer time, ok) of each."""
    deadline = time.monotonic() + seconds
    number = 0
    while time.monotonic() < deadline:
        number += 1
        ip = f"127.1.{number // 250}.{number % 250 + 1}"
        with Player(config["port"], f"victim-{number}", source=ip) as victim:
            assert victim.join()["t"] == "welcome"
            started = time.monotonic()
            reply = admin_request(config["admin_port"], {"cmd": "ban", "playerId": victim.player_id, "reason": ""})
            answers.append((started, time.monotonic() - started, reply.get("ok") is True))
        lifting = time.monotonic()
        reply = admin_request(config["admin_port"], {"cmd": "unban", "ip": ip})
        unbans.append((lifting, time.monotonic() - lifting, reply.get("ok") is True))
        time.sleep(max(0.0, started + every - time.monotonic()))


def figures(values):
    values = sorted(v * 1000 for v in values)
    if not values:
        return None
    p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
    return {"n": len(values), "p50": statistics.median(values), "p99": p99, "max": values[-1]}


def show(name, found):
    if found is None:
        return f"{name}: none"
    return f"{name}: p50 {found['p50']:.1f} / p99 {found['p99']:.1f} / max {found['max']:.1f} ms ({found['n']})"


def within(samples, start, end):
    return [value for when, value, *_ in samples if start <= when < end]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bans", type=int, default=100000)
    parser.add_argument("--players", type=int, default=16)
    parser.add_argument("--rate", type=float, default=20.0)
    parser.add_argument("--seconds", type=float, default=20.0, help="of each phase")
    parser.add_argument("--ban-every", type=float, default=0.5)
    parser.add_argument("--longest", action="store_true", help="the list's records as long as they can be")
    parser.add_argument("--server-dir", default=DEFAULT_SERVER_DIR)
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        ban_file(os.path.join(folder, "kestrava-bans.json"), arguments.bans - 1, arguments.longest)  # a ban fills it
        size = os.path.getsize(os.path.join(folder, "kestrava-bans.json"))
        process, config, start_seconds, lines = start_server(arguments.server_dir, folder, arguments.players + 8)
        try:
            receiving, sending = multiprocessing.Pipe(duplex=False)
            settle = 2.0
            playing = (config["port"], arguments.players, arguments.rate, 2 * arguments.seconds + 2 * settle, sending)
            players = multiprocessing.Process(target=play, args=playing)
            players.start()
            stop = threading.Event()
            stats = []
            poller = threading.Thread(target=poll_stats, args=(config["admin_port"], stop, stats))
            poller.start()
            time.sleep(settle)
            idle = (time.monotonic(), time.monotonic() + arguments.seconds)
            time.sleep(arguments.seconds)
            answers, unbans = [], []
            banning_start = time.monotonic()
            ban_victims(config, arguments.seconds, arguments.ban_every, answers, unbans)
            banning = (banning_start, time.monotonic())
            played = receiving.recv()
            players.join()
            stop.set()
            poller.join()
            listed = admin_request(config["admin_port"], {"cmd": "bans"}, timeout=60)
        except BaseException:
            print("\n".join(lines[-20:]), file=sys.stderr)
            raise
        finally:
            process.terminate()
            process.wait(30)

    print(f"Bans on a list of {arguments.bans} ({size} bytes{', the longest records' if arguments.longest else ''}); "
          f"{arguments.players} players × {arguments.rate:g} Hz on "
          f"loopback; {sys.executable} {sys.version.split()[0]}; {os.cpu_count()} cores, load "
          f"{os.getloadavg()[0]:.1f}")
    print(f"relay started with the list in {start_seconds:.2f} s; listed {len(listed['data']['bans'])} bans after")
    results = {}
    for name, (start, end) in (("idle", idle), ("banning", banning)):
        results[name] = {"players": figures(within(played, start, end)), "stats": figures(within(stats, start, end))}
        print(f"{name:8} {show('players', results[name]['players'])}; {show('stats', results[name]['stats'])}")
    ban_times = figures([took for _, took, _ in answers])
    failed = sum(1 for *_, ok in answers + unbans + stats if not ok)
    print(show("ban answered", ban_times) + "; " + show("unban answered", figures([t for _, t, _ in unbans]))
          + f"; failed requests: {failed}")
    missed = []
    if ban_times is None or ban_times["max"] > BAN_TARGET_MS:
        missed.append(f"a ban answers within {BAN_TARGET_MS:g} ms")
    if not played:
        missed.append("the players played")
    for what in ("players", "stats"):
        if results["banning"][what]["p99"] > results["idle"][what]["p99"] + UNMOVED_MS:
            missed.append(f"the {what}' p99 stays within {UNMOVED_MS:g} ms of idle")
    if failed:
        missed.append("every request answered ok")
    print("targets: " + ("all met" if not missed else "missed: " + "; ".join(missed)))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
