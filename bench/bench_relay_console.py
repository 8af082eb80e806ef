#!/usr/bin/env python3
"""Relay benchmark: a console that nobody reads.

    PYTHONPATH=tests/pysupport:server python3 bench/bench_relay_console.py --joins 20 --pause 10

Starts the relay server with its standard output and standard error on pipes that this process
does not read for --pause seconds, as a host whose thread is busy does not. Meanwhile players
join and leave at --joins per second (two console lines each) and the admin "stats" round trip is
sampled every 20 ms. On Linux the output pipe is shrunk to --pipe-bytes (4096 by default, the
smallest pipe there is) so that it fills within the pause; 0 keeps the system's size.

Afterwards the console is read again and the lines are accounted for: every "joined" and "left"
line must have been shown or counted in the one "lines dropped" line. Reports the round trip's
median, 99th percentile and maximum during the pause, the joins that went unanswered, and the
line accounting. --server-dir runs another copy of the server folder (to compare versions).

The players come from four loopback addresses in turn (127.0.0.1 to 127.0.0.4), as bots.py's do:
the relay answers one address only so often, and a join takes two answers. A player that joins
from an address whose player left shortly before is a returning one, and the relay logs those in a
few lines and then one summary line with the count ("... joins of returning addresses ..."): the
accounting takes the summary's count for the lines it stands for.
"""
import argparse
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from kestrava_relay import protocol
from kestrava_relay.quietlog import LINES_PER_WINDOW
from kestrava_testsupport.network import admin_request, free_port, wait_until_answering

DEFAULT_SERVER_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "server")
ADMIN_SAMPLE_SECONDS = 0.02
JOIN_TIMEOUT_SECONDS = 2.0
P99_TARGET_MS = 5.0
DROPPED = re.compile(r"WARNING (\d+) console lines? dropped")
EVENT_LINE = re.compile(r"\(bench-\d+\) (joined from|left)")
# A summary of returning players' joins or leaves: its count includes the lines shown in its window.
RETURNING_SUMMARY = re.compile(r"INFO (\d+) (?:joins|leaves) of returning addresses")
SOURCES = 4  # 127.0.0.1 to 127.0.0.4


def start_server(server_dir, folder, pipe_bytes):
    config = {"host": "127.0.0.1", "port": free_port(socket.SOCK_DGRAM), "admin_port": free_port(socket.SOCK_STREAM),
              "max_players": 128}
    path = os.path.join(folder, "kestrava-server.json")
    with open(path, "w") as handle:
        json.dump(config, handle)
    process = subprocess.Popen([sys.executable, os.path.join(server_dir, "consumer_server_cli.py"), "serve",
                                "--config", path], cwd=server_dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    shrunk = None
    if pipe_bytes:
        try:
            from fcntl import F_SETPIPE_SZ, fcntl
            shrunk = fcntl(process.stdout.fileno(), F_SETPIPE_SZ, pipe_bytes)
        except (ImportError, OSError):
            shrunk = None
    try:
        wait_until_answering(config["admin_port"], 10)
    except AssertionError:
        process.kill()
        raise SystemExit("the server did not start") from None
    return process, config, shrunk


def drive_joins(port, rate, duration):
    """Players that join, wait for their welcome and leave, at a fixed rate, for duration seconds.
    Runs in a process of its own, so that it does not share an interpreter lock with the admin
    sampling. Prints {"welcomed": N, "unanswered": M}."""
    welcomed = unanswered = number = 0
    interval = 1.0 / rate
    next_join = time.monotonic()
    deadline = next_join + duration
    while time.monotonic() < deadline:
        number += 1
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as player:
            player.settimeout(JOIN_TIMEOUT_SECONDS)
            player.bind((f"127.0.0.{1 + number % SOURCES}", 0))
            player.connect(("127.0.0.1", port))
            try:
                player.send(protocol.padded_join(f"bench-{number}"))
                cookie = json.loads(player.recv(4096)).get("cookie")
                player.send(protocol.padded_join(f"bench-{number}", cookie=cookie))
                welcome = json.loads(player.recv(4096))
                if welcome.get("t") == "welcome":
                    welcomed += 1
                    player.send(protocol.encode({"t": "leave", "token": welcome["token"]}))
            except socket.timeout:
                unanswered += 1
        next_join += interval
        time.sleep(max(next_join - time.monotonic(), 0))
    print(json.dumps({"welcomed": welcomed, "unanswered": unanswered}), flush=True)


def read_lines(stream, into):
    for raw in stream:
        into.append(raw.decode("utf-8", "replace").rstrip("\n"))


def percentile(ordered, fraction):
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--joins", type=float, default=20.0, help="joins per second (default 20)")
    parser.add_argument("--pause", type=float, default=10.0, help="seconds nobody reads the console (default 10)")
    parser.add_argument("--pipe-bytes", type=int, default=4096, help="output pipe size on Linux; 0: unchanged")
    parser.add_argument("--server-dir", default=DEFAULT_SERVER_DIR, help="the server folder to run")
    parser.add_argument("--drive", nargs=3, type=float, metavar=("PORT", "RATE", "SECONDS"), help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.drive:
        port, rate, seconds = arguments.drive
        drive_joins(int(port), rate, seconds)
        return 0

    samples = []
    out_lines, err_lines = [], []
    with tempfile.TemporaryDirectory() as folder:
        server, config, shrunk = start_server(os.path.abspath(arguments.server_dir), folder, arguments.pipe_bytes)
        try:
            driver = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--drive", str(config["port"]),
                                       str(arguments.joins), str(arguments.pause)], stdout=subprocess.PIPE, text=True)
            deadline = time.monotonic() + arguments.pause
            while time.monotonic() < deadline:
                started = time.perf_counter()
                try:
                    admin_request(config["admin_port"], {"cmd": "stats"}, timeout=10.0)
                    samples.append((time.perf_counter() - started) * 1000)
                except (OSError, ValueError):
                    samples.append(float("inf"))
                time.sleep(ADMIN_SAMPLE_SECONDS)
            joins = json.loads(driver.communicate(timeout=30)[0])
            readers = [threading.Thread(target=read_lines, args=(server.stdout, out_lines), daemon=True),
                       threading.Thread(target=read_lines, args=(server.stderr, err_lines), daemon=True)]
            for reader in readers:
                reader.start()
            time.sleep(1.0)  # let the console catch up, and the last leaves arrive
            server.send_signal(signal.SIGTERM)
            code = server.wait(10)
            for reader in readers:
                reader.join(10)
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()

    samples.sort()
    shown = sum(1 for line in out_lines if EVENT_LINE.search(line))
    shown += sum(int(match.group(1)) - LINES_PER_WINDOW for match in map(RETURNING_SUMMARY.search, out_lines) if match)
    dropped = sum(int(match.group(1)) for match in map(DROPPED.search, err_lines) if match)
    expected = 2 * joins["welcomed"]
    p99 = percentile(samples, 0.99)
    print(f"console unread for {arguments.pause:g} s, {arguments.joins:g} joins/s, output pipe "
          f"{shrunk if shrunk else 'system size'} bytes, server {arguments.server_dir}")
    print(f"admin stats round trip   median {statistics.median(samples):.2f} ms, p99 {p99:.2f} ms, "
          f"max {samples[-1]:.2f} ms ({len(samples)} samples; target p99 < {P99_TARGET_MS:g} ms)")
    print(f"joins welcomed           {joins['welcomed']}, unanswered within {JOIN_TIMEOUT_SECONDS:g} s: "
          f"{joins['unanswered']}")
    print(f"join/leave lines         expected {expected}, shown or summarised {shown}, counted as dropped {dropped}, "
          f"unaccounted {expected - shown - dropped}")
    print(f"exit code                {code}")
    ok = p99 < P99_TARGET_MS and joins["unanswered"] == 0 and shown + dropped == expected and code == 0
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
