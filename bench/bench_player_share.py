#!/usr/bin/env python3
"""What a 60 Hz game client sends, against a player's share of the relay.

    PYTHONPATH=server /usr/bin/python3 bench/bench_player_share.py
    PYTHONPATH=server /usr/bin/python3 bench/bench_player_share.py --seconds 20 --world-state 1024 --stall 2

A client runs here as a game's network loop does: an asyncio timer every 16 ms, and at each tick a
transform and a world state of --world-state bytes of data, with a ping once a second, each with a
session token, sent over UDP to a socket of this process. Halfway through, its loop stalls for
--stall seconds (a hitch, a loading screen, a debugger) and then sends every tick it missed at once,
as a fixed-step game catches up. Every datagram's time and size is recorded as it goes out; the
record is then played through the relay's PlayerBudget (and through the share it had before, for
comparison) and the figures printed: datagrams and bytes in the busiest second, the catch-up's
size and how long it took, what the share dropped, and how close each bucket came to empty.
"""
import argparse
import asyncio
import socket
import sys
import time
from typing import List, Tuple

from kestrava_relay import limits
from kestrava_relay.intake import budgets

TICK_SECONDS = 0.016
TOKEN = "0123456789abcdef"


def transform(sequence: int) -> bytes:
    return (b'{"t":"transform","token":"%s","data":{"seq":%d,"pos":[12.345,0.5,-7.25],'
            b'"rot":[0.0,0.7071,0.0,0.7071],"vel":[1.25,0.0,-0.5]}}' % (TOKEN.encode(), sequence))


def world_state(sequence: int, size: int) -> bytes:
    head = b'{"t":"world_state","token":"%s","data":{"seq":%d,"blob":"' % (TOKEN.encode(), sequence)
    return head + b"x" * max(size - 12, 0) + b'"}}'


PING = b'{"t":"ping","token":"%s","pad":"xxxxxxxxxxxxxxxxxxxx"}' % TOKEN.encode()


async def play(seconds: float, stall: float, world_state_bytes: int) -> List[Tuple[float, int]]:
    """Runs the client; (time, size) of every datagram sent."""
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("127.0.0.1", 0))
    sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 * 1024 * 1024)
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.connect(sink.getsockname())
    client.setblocking(False)
    sent: List[Tuple[float, int]] = []

    def send(data: bytes) -> None:
        try:
            client.send(data)
        except BlockingIOError:
            pass  # what the sink cannot take is still what the client sent
        sent.append((time.monotonic(), len(data)))

    start = time.monotonic()
    next_tick, next_ping, sequence, stalled = start, start, 0, False
    while True:
        now = time.monotonic()
        if now - start >= seconds:
            break
        if not stalled and now - start >= seconds / 2:
            stalled = True
            time.sleep(stall)  # the loop stands still: nothing goes out, ticks are due
            continue
        while next_tick <= now:  # every tick that is due, the missed ones too
            sequence += 1
            send(transform(sequence))
            send(world_state(sequence, world_state_bytes))
            next_tick += TICK_SECONDS
        if next_ping <= now:
            send(PING)
            next_ping += 1.0
        # Drained as it comes, so the sink never refuses.
        while True:
            try:
                sink.recv(4096, socket.MSG_DONTWAIT)
            except BlockingIOError:
                break
        await asyncio.sleep(max(next_tick - time.monotonic(), 0))
    client.close()
    sink.close()
    return [(at - start, size) for at, size in sent]


def busiest_second(sent: List[Tuple[float, int]]) -> Tuple[int, int]:
    """The most datagrams and the most bytes sent within any one second."""
    most = most_bytes = 0
    first, total = 0, 0
    for last, (at, size) in enumerate(sent):
        total += size
        while at - sent[first][0] >= 1.0:
            total -= sent[first][1]
            first += 1
        most = max(most, last - first + 1)
        most_bytes = max(most_bytes, total)
    return most, most_bytes


def catch_up(sent: List[Tuple[float, int]]) -> Tuple[int, int, float]:
    """The datagrams and bytes sent after the longest gap, before the next gap of a tick, and
    over how long."""
    gaps = [(sent[n + 1][0] - sent[n][0], n + 1) for n in range(len(sent) - 1)]
    _, first = max(gaps)
    last = first
    while last + 1 < len(sent) and sent[last + 1][0] - sent[last][0] < TICK_SECONDS / 2:
        last += 1
    burst = sent[first:last + 1]
    return len(burst), sum(size for _, size in burst), burst[-1][0] - burst[0][0]


def replay(sent: List[Tuple[float, int]], datagrams: float, octets: float, burst_seconds: float,
           burst_bytes: float) -> Tuple[int, float, float]:
    """(dropped, lowest datagram level, lowest byte level) of the share given."""
    budget = budgets.PlayerBudget(0.0)
    budget._datagrams = limits.TokenBucket(datagrams, datagrams * burst_seconds, 0.0)
    budget._bytes = limits.TokenBucket(octets, burst_bytes, 0.0)
    dropped, lowest_datagrams, lowest_bytes = 0, float(datagrams * burst_seconds), float(burst_bytes)
    for at, size in sent:
        if not budget.spend(size, at):
            dropped += 1
        lowest_datagrams = min(lowest_datagrams, budget._datagrams.level)
        lowest_bytes = min(lowest_bytes, budget._bytes.level)
    return dropped, lowest_datagrams, lowest_bytes


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--stall", type=float, default=2.0)
    parser.add_argument("--world-state", type=int, default=1024, help="bytes of data in each world state")
    arguments = parser.parse_args()
    sent = asyncio.run(play(arguments.seconds, arguments.stall, arguments.world_state))
    playing = arguments.seconds - arguments.stall
    total = sum(size for _, size in sent)
    print(f"{len(sent)} datagrams, {total} bytes in {playing:.0f} s of play: {len(sent) / playing:.1f} datagrams "
          f"and {total / playing / 1000:.1f} KB a second on average")
    count, size, took = catch_up(sent)
    print(f"without the catch-up: {(len(sent) - count) / playing:.1f} datagrams and "
          f"{(total - size) / playing / 1000:.1f} KB a second")
    most, most_bytes = busiest_second(sent)
    print(f"busiest second: {most} datagrams, {most_bytes / 1000:.1f} KB")
    print(f"catch-up after the {arguments.stall:g} s stall: {count} datagrams, {size / 1000:.1f} KB in "
          f"{took * 1000:.1f} ms")
    shares = {
        "this share": (budgets.PLAYER_DATAGRAMS_PER_SECOND, budgets.PLAYER_BYTES_PER_SECOND,
                       budgets.PLAYER_BURST_SECONDS, budgets.PLAYER_BYTES_BURST),
        "the share before (120/s, 128 KiB/s, bursts 240, 64 KiB)": (120, 128 * 1024, 2.0, 64 * 1024),
    }
    for name, share in shares.items():
        dropped, lowest_datagrams, lowest_bytes = replay(sent, *share)
        print(f"{name}: dropped {dropped} ({100 * dropped / len(sent):.1f} %), lowest level "
              f"{lowest_datagrams:.0f} of {share[0] * share[2]:.0f} datagrams, {lowest_bytes / 1024:.0f} of "
              f"{share[3] / 1024:.0f} KiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
