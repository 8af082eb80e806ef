#!/usr/bin/env python3
"""Simulated players for demos and load.

    python3 server/bots.py --count 8 --rate 10            # until Ctrl+C
    python3 server/bots.py --count 32 --rate 20 --duration 30
    python3 server/bots.py --count 64 --rate 20 --batch   # updates come in per-tick batches

Each bot joins with a label (bot-1, bot-2, ...), answering the relay's challenge, sends transform
updates at --rate per second (every fifth one a world-state update instead) with its session
token, pings to stay connected, joins again when the relay no longer knows its session (after a
restart of the relay), and leaves when it is kicked, banned or told that the server shuts down.
A bot that the relay refuses (full, banned), kicks, bans or drops says so at once, one line each;
at the end every bot reports what it got. Relayed updates are counted, not decoded: the relay
spells them in one fixed form, and decoding every copy would cost a bot more than sending.
"""
from __future__ import annotations

import argparse
import asyncio
import functools
import json
import math
import signal
import sys
import time
from typing import Any, Callable, Dict, List, Optional

# As for consumer_server_cli.py: no byte-code beside the scripts, nor in the relay's package (an
# uninstaller removes only the files it put there).
sys.dont_write_bytecode = True

from kestrava_relay import protocol  # noqa: E402  (after dont_write_bytecode)
from kestrava_relay.intake.budgets import MAX_PLAYERS_PER_ADDRESS  # noqa: E402  (after dont_write_bytecode)

PING_INTERVAL_SECONDS = 2.0
JOIN_RETRY_SECONDS = 1.0
RECEIVE_BYTES = 4096

# How the relay spells a relayed update, alone or as an item of a batch.
TRANSFORM_COPY = b'{"t":"transform","from":'
WORLD_STATE_COPY = b'{"t":"world_state","from":'
BATCH = protocol.BATCH_HEAD
# Notices that end a bot and are said as they come; the server's own shutdown is in the summary.
MAX_SAID = 200
ANNOUNCED = (protocol.FULL, protocol.BANNED, protocol.KICKED, protocol.TIMED_OUT)


def _say(line: str) -> None:
    print(line, flush=True)


def _say_on_stderr(line: str) -> None:
    print(line, file=sys.stderr, flush=True)


class Bot(asyncio.DatagramProtocol):
    def __init__(self, label: str, rate: float, batch: bool = False, say: Callable[[str], None] = _say) -> None:
        self.label = label
        self.say = say  # say(line): a line about the bot, as it happens
        self.rate = rate
        self.batch = batch
        self.player_id: Optional[int] = None
        self.token: Optional[str] = None
        self.transport: Any = None
        self.received = {protocol.TRANSFORM: 0, protocol.WORLD_STATE: 0}
        self.sent = {protocol.TRANSFORM: 0, protocol.WORLD_STATE: 0}
        self.ended: Optional[str] = None  # the notice kind that ended the bot, or None
        self.rejoins = 0
        self.done = asyncio.Event()
        self.welcomed = asyncio.Event()

    def connection_made(self, transport: Any) -> None:
        self.transport = transport
        # asyncio reads every datagram into a fresh buffer of 256 KiB, which costs more than all
        # the rest; nothing the relay sends is larger than this.
        transport.max_size = RECEIVE_BYTES

    def datagram_received(self, data: bytes, _address: Any) -> None:
        if data.startswith(TRANSFORM_COPY):
            self.received[protocol.TRANSFORM] += 1
        elif data.startswith(WORLD_STATE_COPY):
            self.received[protocol.WORLD_STATE] += 1
        elif data.startswith(BATCH):
            self.received[protocol.TRANSFORM] += data.count(TRANSFORM_COPY)
            self.received[protocol.WORLD_STATE] += data.count(WORLD_STATE_COPY)
        else:
            self._on_message(data)

    def _on_message(self, data: bytes) -> None:
        try:
            message = protocol.decode(data)
        except protocol.MalformedDatagram:
            return
        kind = message["t"]
        if kind == protocol.CHALLENGE and not self.welcomed.is_set():
            self.send_bytes(protocol.padded_join(self.label, self.batch, message.get("cookie")))
        elif kind == protocol.WELCOME:
            self.player_id = message.get("player_id")
            self.token = message.get("token")
            self.welcomed.set()
        elif kind == protocol.NOTICE and message.get("kind") == protocol.REJOIN:
            if self.welcomed.is_set():  # the session is gone: the run loop joins again
                self.welcomed.clear()
                self.token = None
                self.rejoins += 1
        elif kind == protocol.NOTICE:
            self.ended = message.get("kind")
            self.done.set()
            if self.ended in ANNOUNCED:
                self.say(self._describe_ending(message))

    def _describe_ending(self, notice: Dict[str, Any]) -> str:
        text = notice.get("message")
        # The server's words, kept to one short line of printable characters.
        text = "".join(c if c.isprintable() else "?" for c in text[:MAX_SAID]) if isinstance(text, str) else ""
        reason = f": {text}" if text else ""
        if not self.welcomed.is_set():
            return f"{self.label}: refused ({self.ended}){reason}"
        return f"{self.label} (player {self.player_id}): {self.ended}{reason}"

    def error_received(self, _exc: Exception) -> None:
        pass

    def send_bytes(self, data: bytes) -> None:
        if self.transport is not None and not self.transport.is_closing():
            self.transport.sendto(data)

    def send(self, message: Dict[str, Any]) -> None:
        self.send_bytes(protocol.encode(dict(message, token=self.token)))

    async def run(self, deadline: float) -> None:
        sequence = 0
        while not self.done.is_set() and time.monotonic() < deadline:
            await self._join(deadline)
            sequence = await self._play(deadline, sequence)
        if self.welcomed.is_set() and not self.done.is_set():
            self.send({"t": protocol.LEAVE})

    async def _join(self, deadline: float) -> None:
        while not self.welcomed.is_set() and not self.done.is_set() and time.monotonic() < deadline:
            self.send_bytes(protocol.padded_join(self.label, self.batch))
            try:
                await asyncio.wait_for(self.welcomed.wait(), JOIN_RETRY_SECONDS)
            except asyncio.TimeoutError:
                pass

    async def _play(self, deadline: float, sequence: int) -> int:
        """Sends updates and pings until the end, or until the session is lost; the last sequence."""
        interval = 1.0 / self.rate if self.rate > 0 else math.inf
        now = time.monotonic()
        next_send, next_ping = now, now + PING_INTERVAL_SECONDS
        while self.welcomed.is_set() and not self.done.is_set() and now < deadline:
            if now >= next_send:
                sequence += 1
                kind = protocol.WORLD_STATE if sequence % 5 == 0 else protocol.TRANSFORM
                self.send({"t": kind, "data": self._payload(kind, sequence)})
                self.sent[kind] += 1
                # On a fixed schedule, so that the time a send takes does not lower the rate; a bot
                # that fell far behind starts afresh instead of sending a burst.
                next_send = max(next_send + interval, now)
            if now >= next_ping:
                self.send({"t": protocol.PING})
                next_ping += PING_INTERVAL_SECONDS
            await asyncio.sleep(max(min(next_send, next_ping, deadline) - time.monotonic(), 0))
            now = time.monotonic()
        return sequence

    def _payload(self, kind: str, sequence: int) -> Dict[str, Any]:
        angle = sequence / 20.0
        if kind == protocol.TRANSFORM:
            return {"seq": sequence, "pos": [round(math.cos(angle) * 10, 3), 0.0, round(math.sin(angle) * 10, 3)]}
        return {"seq": sequence, "objects": [{"id": 1, "state": "open" if sequence % 2 else "closed"}]}


def _itself(bot: Bot) -> Bot:
    return bot


def sources(host: str, count: int, source: Optional[str] = None) -> List[Optional[str]]:
    """The local address of each bot: source for all when it is given; on loopback, 127.0.0.1 for
    the first 16, 127.0.0.2 for the next, and so on, since the relay takes only so many players
    from one address; elsewhere the system's choice (None)."""
    if source or not host.startswith("127."):
        return [source] * count
    return [f"127.0.0.{1 + number // MAX_PLAYERS_PER_ADDRESS}" for number in range(count)]


async def run_bots(host: str, port: int, count: int, rate: float, duration: float, prefix: str = "bot",
                   source: Optional[str] = None, batch: bool = False, say: Callable[[str], None] = _say) -> List[Bot]:
    loop = asyncio.get_running_loop()
    deadline = time.monotonic() + duration if duration > 0 else math.inf
    bots = []
    for number, local_address in enumerate(sources(host, count, source), start=1):
        bot = Bot(f"{prefix}-{number}", rate, batch, say)
        local = (local_address, 0) if local_address else None
        await loop.create_datagram_endpoint(functools.partial(_itself, bot), remote_addr=(host, port),
                                            local_addr=local)
        bots.append(bot)
    tasks = [loop.create_task(bot.run(deadline)) for bot in bots]
    stop = asyncio.Event()
    try:
        loop.add_signal_handler(signal.SIGINT, stop.set)
        loop.add_signal_handler(signal.SIGTERM, stop.set)
    except (NotImplementedError, RuntimeError):
        pass  # Windows: Ctrl+C raises KeyboardInterrupt instead
    waiter: asyncio.Future[Any] = loop.create_task(stop.wait())
    everyone: asyncio.Future[Any] = asyncio.gather(*tasks, return_exceptions=True)
    await asyncio.wait([waiter, everyone], return_when=asyncio.FIRST_COMPLETED)
    if stop.is_set():
        for bot, task in zip(bots, tasks):
            if bot.welcomed.is_set() and not bot.done.is_set():
                bot.send({"t": protocol.LEAVE})
            bot.done.set()
            task.cancel()  # a bot sleeps until its next update: do not wait for it
    await everyone
    waiter.cancel()
    for bot in bots:
        bot.transport.close()
    return bots


def report(bots: List[Bot], as_json: bool = False) -> None:
    if as_json:
        summary = {
            "sent": sum(sum(bot.sent.values()) for bot in bots),
            "received": sum(sum(bot.received.values()) for bot in bots),
            "joined": sum(1 for bot in bots if bot.player_id is not None),
        }
        print(json.dumps(summary), flush=True)
        return
    for bot in bots:
        ending = f", ended by '{bot.ended}'" if bot.ended else ""
        print(
            f"{bot.label} (player {bot.player_id}): sent {bot.sent[protocol.TRANSFORM]} transforms and "
            f"{bot.sent[protocol.WORLD_STATE]} world states, received {bot.received[protocol.TRANSFORM]} and "
            f"{bot.received[protocol.WORLD_STATE]}{ending}",
            flush=True,
        )


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Simulated players for the Kestrava relay server.")
    parser.add_argument("--host", default="127.0.0.1", help="server address (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=7777, help="server UDP port (default 7777)")
    parser.add_argument("--count", type=int, default=4, help="number of bots (default 4)")
    parser.add_argument("--rate", type=float, default=10.0, help="updates per second per bot (default 10)")
    parser.add_argument("--duration", type=float, default=0, help="seconds to run; 0 runs until Ctrl+C")
    parser.add_argument("--prefix", default="bot", help="label prefix (default bot)")
    parser.add_argument("--source", default=None, help="local address to send from, e.g. 127.0.0.2 (default: on "
                        f"loopback, {MAX_PLAYERS_PER_ADDRESS} bots from each of 127.0.0.1, 127.0.0.2, ...)")
    parser.add_argument("--batch", action="store_true", help="ask the relay for per-tick batches of updates")
    parser.add_argument("--json", action="store_true", help="print one JSON summary line instead")
    arguments = parser.parse_args(argv)
    if arguments.count < 1 or arguments.rate < 0:
        parser.error("--count must be at least 1 and --rate not negative")
    try:
        bots = asyncio.run(
            run_bots(arguments.host, arguments.port, arguments.count, arguments.rate, arguments.duration,
                     arguments.prefix, arguments.source, arguments.batch,
                     # the one JSON line stays alone on standard output
                     _say_on_stderr if arguments.json else _say)
        )
    except KeyboardInterrupt:
        return 0
    report(bots, arguments.json)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
