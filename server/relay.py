"""The UDP relay: players join with a label, their transform and world-state updates go to every
other player, and silent players are dropped. Moderation (kick, ban) acts on it.

The relay speaks to the open internet, where source addresses can be forged: a join takes a slot
only with a cookie that proves the sender receives at its address, and every later datagram of a
player carries the player's session token."""
import asyncio
import collections
import hashlib
import hmac
import logging
import operator
import secrets
import socket
import time
from dataclasses import dataclass, field

import budgets
import intake
import protocol
import sendmany
from batches import Batches
from quietlog import QuietLog
from sendmany_sendto import SendtoSender

log = logging.getLogger("kestrava")

# Room for bursts while the relay is busy sending a tick's batches; the system may grant less.
SOCKET_BUFFER_BYTES = 1024 * 1024
PLAYER_TIMEOUT_SECONDS = 10.0
SWEEP_INTERVAL_SECONDS = 1.0
# A sweep that comes this much later than planned finds the relay was not running (stopped in a
# debugger, a suspended machine, paging): that time is nobody's silence, and is not held against
# the players.
STALL_SECONDS = 2.0
# A player that joins from an address whose player left less than this time before is a returning
# one: its join and leave, which it can repeat at will, are logged as events of a kind, a few lines
# and then a summary. Players who join from one address (a household) have their own lines.
RETURNING_SECONDS = 60.0
MAX_RETURNING_REMEMBERED = 4096
# Datagrams read before a sweep decides: more than the socket's buffer holds.
STALL_READS = SOCKET_BUFFER_BYTES // 64
# How long a batch waits at most for more items. Measured with bench/bench_relay.py at 20 Hz per
# player: with 128 players batches fill before any tick ends, so the tick hardly matters there; with
# 16 players (p50 / p99 of send to receipt) 10 ms gave 8 / 17 ms, 20 ms 12 / 25 ms, 40 ms 16 / 30 ms,
# and 10 ms sends twice the datagrams of 20 ms to each player of a small game. 20 ms keeps the 99th
# percentile under 30 ms at every size; it is the tick of a game loop at 50 Hz.
TICK_SECONDS = 0.020
TOKEN_BYTES = 8
# Batches go out in slices between the loop's other work, one system call per slice where the
# platform has one for many datagrams; a backlog beyond MAX_OUTBOX is sent at once (the relay is
# behind: it reads nothing new until it has caught up, as without slices).
SENDS_PER_TURN = 32
MAX_OUTBOX = 1024
# While the socket's send buffer is full, copies wait in the outbox, counted only once they go; past
# this many the oldest are dropped, as stale for a game as they are costly to hold.
MAX_HELD = 8 * MAX_OUTBOX
# Where the loop cannot watch the socket for room (Windows' proactor), sending is retried this soon.
RETRY_SECONDS = 0.002
WSAEMSGSIZE = 10040
# An outbox entry is (datagram, address, transforms, world states): what it counts once it went.
_TRANSFORMS, _WORLD_STATES = operator.itemgetter(2), operator.itemgetter(3)


class Cookies:
    """Stateless join cookies: a keyed hash of the source address and a time slot. A cookie is good
    in its own slot and the next one, so for at least one slot's length; nothing is stored per
    challenge, and a restart (a new key) makes every cookie invalid."""

    SLOT_SECONDS = 10.0
    DIGEST_BYTES = 12

    def __init__(self, clock=time.monotonic):
        self._key = secrets.token_bytes(32)
        self._clock = clock

    def _slot(self):
        return int(self._clock() // self.SLOT_SECONDS)

    def _cookie(self, address, slot):
        text = f"{address[0]}|{address[1]}|{slot}".encode("utf-8")
        return hashlib.blake2b(text, key=self._key, digest_size=self.DIGEST_BYTES).hexdigest()

    def issue(self, address):
        return self._cookie(address, self._slot())

    def valid(self, cookie, address):
        if not isinstance(cookie, str) or not cookie.isascii():
            return False
        slot = self._slot()
        return any(hmac.compare_digest(cookie, self._cookie(address, s)) for s in (slot, slot - 1))


@dataclass(eq=False)
class Player:
    player_id: int
    address: tuple
    label: str
    token: str = field(default_factory=lambda: secrets.token_hex(TOKEN_BYTES))
    batch: bool = False
    connected_at: float = field(default_factory=time.time)
    last_seen: float = field(default_factory=time.monotonic)
    packets_sent: int = 0
    budget: budgets.PlayerBudget = field(default_factory=lambda: budgets.PlayerBudget(time.monotonic()))
    returning: bool = False  # a player of its address left shortly before: logged quietly

    @property
    def ip(self):
        return self.address[0]

    @property
    def token_bytes(self):
        return self.token.encode("ascii")

    def record(self):
        return {
            "player_id": self.player_id,
            "address": f"[{self.ip}]:{self.address[1]}" if ":" in self.ip else f"{self.ip}:{self.address[1]}",
            "label": self.label,
            "connected_at": self.connected_at,
            "packets_sent": self.packets_sent,
        }

    def describe(self):
        return f"Player {self.player_id} ({self.label or 'no label'})"


@dataclass
class Counters:
    transform_received: int = 0
    transform_broadcast: int = 0
    world_state_received: int = 0
    world_state_broadcast: int = 0
    malformed: int = 0


# Kinds of events a peer can cause at any rate: logged through QuietLog, never one line each.
REFUSED_JOINS = "refused joins"
CHALLENGED_JOINS = "challenged joins"
UNANSWERED = "joins and session datagrams left unanswered (over the answer limit)"
REJOIN_NOTICES = "datagrams of a lost session answered with a rejoin notice"
MALFORMED = "malformed datagrams"
WRONG_TOKENS = "datagrams with a missing or wrong token"
OVER_BUDGET = "datagrams over a player's share"
RETURNING_JOINS = "joins of returning addresses"
RETURNING_LEAVES = "leaves of returning addresses"
UDP_ERRORS = "UDP errors"  # ICMP messages, which anyone can send us
HELD_DROPPED = "copies dropped while the send buffer was full"
FAULTS = "datagrams the relay failed to handle"


class Relay(asyncio.DatagramProtocol):
    def __init__(self, settings, bans, clock=time.monotonic, max_per_address=budgets.MAX_PLAYERS_PER_ADDRESS):
        self.settings = settings
        self.bans = bans
        self.max_per_address = max_per_address
        self.players = {}  # address -> Player
        self.counters = Counters()
        self._clock = clock
        self.started = clock()
        self.transport = None
        self.cookies = Cookies(clock)
        self.quiet = QuietLog(log, clock=clock)
        # Our own faults get one line with the traceback per kind and window, then a count.
        self.faults = QuietLog(log, lines=1, clock=clock)
        self._answers = budgets.AnswerLimit(budgets.answers_per_address(max_per_address), clock())
        self._slots_by_key = collections.Counter()  # address key -> players
        self._left = {}  # address key -> when a player of it left last
        self._next_id = 1
        self._sweeper = None
        self._last_sweep = None
        self._loop = None
        self._socket = None  # the transport's socket, for sending without asyncio's wrapper
        self._direct = []  # addresses of players who get one datagram per copy
        self._batching = []  # players who get batches
        self._batches = Batches(self._deliver_batch, self._schedule, TICK_SECONDS)
        self._outbox = collections.deque()  # (datagram, address, transforms, world states) to send
        self._pump_scheduled = False
        self._sender = SendtoSender(self._transport_sendto, self.error_received)
        self._held = False  # the send buffer was full: the outbox waits for room
        self._handlers = {
            protocol.LEAVE: self._on_leave,
            protocol.PING: self._on_ping,
            protocol.TRANSFORM: self._on_update,
            protocol.WORLD_STATE: self._on_update,
        }

    # asyncio.DatagramProtocol

    def connection_made(self, transport):
        self.transport = transport
        # asyncio reads every datagram into a fresh buffer of 256 KiB, which costs more than all the
        # rest of the datagram's handling; one byte over the limit still shows a datagram too large.
        transport.max_size = protocol.MAX_DATAGRAM_BYTES + 1
        self._loop = asyncio.get_running_loop()
        self._last_sweep = self._clock()
        self._sweeper = self._loop.create_task(self._sweep_forever())
        self._socket = _sending_socket(transport)
        if self._socket is not None:
            self._sender = sendmany.open_sender(self._socket, self.error_received, log=log)

    def datagram_received(self, data, address):
        # Anything that escaped from here would be printed by asyncio as a traceback per datagram,
        # uncounted: a player could flood the console and the operator would see no cause.
        try:
            self._dispatch(data, address)
        except Exception as error:  # noqa: BLE001  (a fault of ours must not reach asyncio)
            self.counters.malformed += 1
            kind = type(error).__name__
            self.faults.event(logging.ERROR, f"{FAULTS} ({kind})", address,
                              "Dropped a datagram from %s:%s that the relay failed to handle (%s: %s)",
                              address[0], address[1], kind, error, exc_info=True)

    def _dispatch(self, data, address):
        """Drops what no one should send by its size and first bytes, and what a player sends
        beyond its share, before anything is decoded; decodes the rest and acts on it."""
        try:
            if len(data) > protocol.MAX_DATAGRAM_BYTES:
                raise protocol.MalformedDatagram("oversized")
            player = self.players.get(address)
            if player is None:
                self._from_stranger(data, address)
            else:
                self._from_player(data, player)
        except protocol.MalformedDatagram as error:
            self._malformed(address, error)

    def _from_stranger(self, data, address):
        """From an address that has not joined, only a join is decoded; a datagram of a lost
        session (the relay restarted, or dropped the player) is told to join again."""
        if intake.can_be_join(data):
            self._join(data, address, None)
        elif intake.is_session_datagram(data):
            self._rejoin_notice(data, address)
        else:
            self._malformed(address, "not a join, and no player has its address")

    def _from_player(self, data, player):
        now = self._clock()
        if intake.can_be_join(data):
            if self._within_budget(player, data, now):
                self._join(data, player.address, player)
            return
        if player.token_bytes not in data:  # decided again, exactly, once decoded
            self._wrong_token(player.address)
            return
        if not self._within_budget(player, data, now):
            return
        message = self._decode(data)
        handler = self._handlers.get(message["t"])
        if handler is None:
            raise protocol.MalformedDatagram("unknown kind")
        token = message.get("token")
        if not (isinstance(token, str) and token.isascii() and hmac.compare_digest(token, player.token)):
            self._wrong_token(player.address)
            return
        handler(message, player)

    @staticmethod
    def _decode(data):
        if intake.too_deep(data):
            raise protocol.MalformedDatagram(f"nested deeper than {intake.MAX_NESTING}")
        return protocol.parse(data)

    def _within_budget(self, player, data, now):
        if player.budget.spend(len(data), now):
            return True
        self.counters.malformed += 1
        address = player.address
        self.quiet.event(logging.INFO, OVER_BUDGET, address, "Dropped a datagram from %s:%s over its share",
                         address[0], address[1])
        if player.budget.over_too_long(now):
            self._remove(player)
            self._send(address, protocol.notice(protocol.KICKED, "You sent more than this server allows."))
            log.info("%s kicked: it sent more than its share for %g seconds", player.describe(),
                     budgets.OVER_BUDGET_KICK_SECONDS)
        return False

    def _wrong_token(self, address):
        self.counters.malformed += 1
        self.quiet.event(logging.INFO, WRONG_TOKENS, address, "Dropped a datagram from %s:%s with a missing or "
                         "wrong token", address[0], address[1])

    def _malformed(self, address, reason):
        self.counters.malformed += 1
        self.quiet.event(logging.DEBUG, MALFORMED, address, "Dropped a datagram from %s:%s (%s)",
                         address[0], address[1], reason)

    def error_received(self, exc):
        # ICMP errors from players that went away; nothing to do but note them. Windows reports a
        # datagram larger than the read buffer as an error where Linux cuts it short: it is a
        # datagram over the limit all the same, and counted as one.
        if getattr(exc, "winerror", None) == WSAEMSGSIZE:
            self.counters.malformed += 1
            return
        self.quiet.event(logging.DEBUG, UDP_ERRORS, None, "UDP error: %s", exc)

    # Joining

    def _join(self, data, address, player):
        """Every join is answered (a challenge, a welcome, a refusal), so the answer limit comes
        first, before the cookie costs its hashes; then the cookie, found without decoding: a join
        without a valid one is challenged and never decoded. player is who holds the address."""
        if not self._answers.answer(budgets.address_key(address[0]), self._clock()):
            self._unanswered(address)
            return
        cookie = intake.cookie_of(data)
        if cookie is None or not self.cookies.valid(cookie, address):
            self._challenge(address)
            return
        message = self._decode(data)
        if message["t"] != protocol.JOIN or message.get("cookie") != cookie:
            raise protocol.MalformedDatagram("a join whose cookie cannot be told")
        protocol.check_carriable(message)  # the label is logged and shown
        if player is not None:
            player.last_seen = self._clock()
            self._send(address, self._welcome(player))
            return
        self._admit(message, address)

    def _admit(self, message, address):
        key = budgets.address_key(address[0])
        if self.bans.is_banned(address[0]):
            self._refuse(address, protocol.BANNED, "You are banned from this server.", "banned")
            return
        if len(self.players) >= self.settings.max_players:
            self._refuse(address, protocol.FULL, "The server is full.", "server full")
            return
        if self._slots_by_key[key] >= self.max_per_address:
            self._refuse(address, protocol.FULL, f"The server takes at most {self.max_per_address} players from "
                         "one address, and yours has them all.", "address full")
            return
        now = self._clock()
        player = Player(self._next_id, address, protocol.clean_label(message.get("label")),
                        batch=message.get("batch") is True, last_seen=now, budget=budgets.PlayerBudget(now),
                        returning=self._left_shortly_before(key, now))
        self._next_id += 1
        self.players[address] = player
        self._slots_by_key[key] += 1
        self._roster_changed()
        self._send(address, self._welcome(player))
        if player.returning:
            self.quiet.event(logging.INFO, RETURNING_JOINS, address, "%s joined from %s:%s", player.describe(),
                             address[0], address[1])
        else:
            log.info("%s joined from %s:%s", player.describe(), address[0], address[1])

    def _left_shortly_before(self, key, now):
        left = self._left.get(key)
        return left is not None and now - left < RETURNING_SECONDS

    def _remember_leaving(self, key, now):
        self._left.pop(key, None)  # to the end: the oldest come first
        if len(self._left) >= MAX_RETURNING_REMEMBERED:
            del self._left[next(iter(self._left))]
        self._left[key] = now

    def _challenge(self, address):
        self._send(address, {"t": protocol.CHALLENGE, "cookie": self.cookies.issue(address)})
        self.quiet.event(logging.DEBUG, CHALLENGED_JOINS, address, "Challenged a join from %s:%s",
                         address[0], address[1])

    def _rejoin_notice(self, data, address):
        """Tells a client whose session the relay does not know (after a restart of the relay,
        say) to join again: once a second per address at most, and never in more bytes than it
        sent."""
        if len(data) < len(protocol.REJOIN_NOTICE) or not self._answers.rejoin(
                budgets.address_key(address[0]), address, self._clock()):
            self._unanswered(address)
            return
        self.counters.malformed += 1  # dropped all the same: it acts on no player
        self._send_bytes(protocol.REJOIN_NOTICE, address)
        self.quiet.event(logging.DEBUG, REJOIN_NOTICES, address, "Told %s:%s to join again", address[0], address[1])

    def _unanswered(self, address):
        self.counters.malformed += 1
        self.quiet.event(logging.DEBUG, UNANSWERED, address, "Left a datagram from %s:%s unanswered", address[0],
                         address[1])

    def _refuse(self, address, kind, text, why):
        self._send(address, protocol.notice(kind, text))
        self.quiet.event(logging.INFO, REFUSED_JOINS, address, "Refused a player from %s:%s: %s",
                         address[0], address[1], why)

    def _welcome(self, player):
        return {"t": protocol.WELCOME, "player_id": player.player_id, "server_name": self.settings.server_name,
                "token": player.token, "batch": player.batch}

    def _on_leave(self, message, player):
        protocol.check_carriable(message)
        self._remove(player)
        if player.returning:
            address = player.address
            self.quiet.event(logging.INFO, RETURNING_LEAVES, address, "%s left", player.describe())
        else:
            log.info("%s left", player.describe())

    def _on_ping(self, message, player):
        protocol.check_carriable(message)
        player.last_seen = self._clock()
        self._send(player.address, {"t": protocol.PONG})

    def _on_update(self, message, sender):
        kind = message["t"]
        # The copy is encoded once, and that encoding checks what goes out; anything else the
        # message holds is checked apart, and only when there is such a thing.
        copy = protocol.encode_checked({"t": kind, "from": sender.player_id, "data": message.get("data")})
        if len(message) > (3 if "data" in message else 2):
            protocol.check_carriable(message)
        if len(copy) > protocol.MAX_DATAGRAM_BYTES:
            # Refused before it counts as the sender's: what is counted is what goes out.
            raise protocol.MalformedDatagram("its copy would exceed the datagram limit")
        sender.last_seen = self._clock()
        sender.packets_sent += 1
        copies = 0
        if len(self._direct) > 1 or (self._direct and self._direct[0] != sender.address):
            copies = self._send_copies(copy, kind, [a for a in self._direct if a != sender.address])
        if self._batching:
            if Batches.fits_alone(copy):
                self._batches.add(sender, kind, copy)
            else:
                copies += self._send_copies(copy, kind, [p.address for p in self._batching if p is not sender])
        if kind == protocol.TRANSFORM:
            self.counters.transform_received += 1
            self.counters.transform_broadcast += copies
        else:
            self.counters.world_state_received += 1
            self.counters.world_state_broadcast += copies

    def _send_copies(self, copy, kind, addresses):
        """Sends one copy to each address at once; the number handed to the network. Those that the
        full send buffer holds back wait in the outbox and are counted when they go."""
        transform = kind == protocol.TRANSFORM
        if self._held:
            self._hold([(copy, address, transform, not transform) for address in addresses])
            return 0
        items = [(copy, address) for address in addresses]
        end, failed = self._sender.send(items)
        if end < len(items):
            self._hold([(copy, address, transform, not transform) for _, address in items[end:]])
        return end - len(failed)

    def _deliver_batch(self, chunk):
        """Queues a chunk for every batching player: the same datagram for all whose own updates
        are not in it, a copy without them for the others."""
        shared = None
        senders = set(chunk.senders)
        chunk_transforms = chunk.kinds.count(protocol.TRANSFORM)
        for player in self._batching:
            if player in senders:
                kept = [i for i, sender in enumerate(chunk.senders) if sender is not player]
                if not kept:
                    continue
                data = protocol.batch([chunk.items[i] for i in kept])
                transforms = sum(1 for i in kept if chunk.kinds[i] == protocol.TRANSFORM)
                self._outbox.append((data, player.address, transforms, len(kept) - transforms))
            else:
                if shared is None:
                    shared = protocol.batch(chunk.items)
                self._outbox.append((shared, player.address, chunk_transforms, len(chunk.items) - chunk_transforms))
        if self._held:
            self._drop_oldest_held()
        elif self._loop is None or len(self._outbox) > MAX_OUTBOX:
            self._send_outbox()  # no loop to come back (tests), or too far behind to wait
        else:
            self._schedule_pump()

    def _schedule_pump(self):
        if not self._pump_scheduled:
            self._pump_scheduled = True
            self._loop.call_soon(self._pump)

    def _pump(self):
        """Sends a slice of the queued batches and comes back for the rest in the loop's next turn,
        so that one chunk's 128 sends do not hold up the admin channel and the arriving updates."""
        self._pump_scheduled = False
        if not self._held:
            self._send_outbox(SENDS_PER_TURN)
            if self._outbox and not self._held:
                self._schedule_pump()

    def _send_outbox(self, limit=None):
        """Sends queued batches, all or up to limit, and counts the copies that went out; what the
        full send buffer holds back stays first in line."""
        outbox = self._outbox
        count = len(outbox) if limit is None else min(limit, len(outbox))
        items = [outbox.popleft() for _ in range(count)]
        end, failed = self._sender.send(items)
        if end < count:
            outbox.extendleft(reversed(items[end:]))
            self._wait_for_room()
        went = items[:end]
        for index in reversed(failed):
            del went[index]
        self.counters.transform_broadcast += sum(map(_TRANSFORMS, went))
        self.counters.world_state_broadcast += sum(map(_WORLD_STATES, went))

    def _hold(self, entries):
        self._outbox.extend(entries)
        self._drop_oldest_held()
        self._wait_for_room()

    def _drop_oldest_held(self):
        outbox = self._outbox
        if len(outbox) > MAX_HELD:
            dropped = len(outbox) - MAX_HELD
            for _ in range(dropped):
                outbox.popleft()  # never counted: it did not go out
            self.quiet.event(logging.WARNING, HELD_DROPPED, None, "Dropped %d copies: the send buffer stayed full",
                             dropped)

    def _wait_for_room(self):
        """Sends nothing more until the socket has room again: then the outbox goes on where it stopped."""
        if self._held or self._loop is None or self._socket is None:
            return
        self._held = True
        try:
            self._loop.add_writer(self._socket.fileno(), self._on_room)
        except (NotImplementedError, OSError, ValueError):
            self._loop.call_later(RETRY_SECONDS, self._on_room)  # a loop that cannot watch for writing

    def _on_room(self):
        if self._socket is not None:
            try:
                self._loop.remove_writer(self._socket.fileno())
            except (NotImplementedError, OSError, ValueError):
                pass
        self._held = False
        if self._outbox:
            self._schedule_pump()

    def flush_batches(self):
        """Sends everything batched and queued, now."""
        self._batches.flush()
        self._send_outbox()

    def _schedule(self, delay, callback):
        return self._loop.call_later(delay, callback) if self._loop is not None else None

    def _send(self, address, message):
        if self.transport is not None:
            self._send_bytes(protocol.encode(message), address)

    def _transport_sendto(self, data, address):
        self.transport.sendto(data, address)

    def _send_bytes(self, data, address):
        """Hands one datagram (an answer or a notice) to the system; 1 when it went (or was queued),
        else 0. Relayed copies leave in chunks through the sender instead, counted as they go."""
        sock = self._socket
        if sock is not None:
            try:
                sock.sendto(data, address)
                return 1
            except (BlockingIOError, InterruptedError):
                pass  # the socket's buffer is full: the transport queues it until there is room
            except OSError as error:
                self.error_received(error)
                return 0
        return 0 if self.transport.sendto(data, address) is False else 1

    # The roster: who gets copies, and how

    def _roster_changed(self):
        self._direct = [p.address for p in self.players.values() if not p.batch]
        self._batching = [p for p in self.players.values() if p.batch]

    def _remove(self, player):
        if self.players.get(player.address) is player:
            del self.players[player.address]
            key = budgets.address_key(player.ip)
            self._slots_by_key[key] -= 1
            if not self._slots_by_key[key]:
                del self._slots_by_key[key]
            self._remember_leaving(key, self._clock())
            self._roster_changed()

    # Time-outs

    async def _sweep_forever(self):
        while True:
            await asyncio.sleep(SWEEP_INTERVAL_SECONDS)
            self.sweep()

    def sweep(self):
        """Reads what waits in the socket, so that no one is dropped whose datagrams are there
        already, forgives the players a stall of the relay's own, and drops the silent ones."""
        now = self._clock()
        stalled = now - self._last_sweep - SWEEP_INTERVAL_SECONDS if self._last_sweep is not None else 0.0
        self._last_sweep = now
        if stalled >= STALL_SECONDS:
            log.info("The relay did not run for %.0f seconds: players are not held to that silence", stalled)
            for player in self.players.values():
                player.last_seen = min(now, player.last_seen + stalled)
        read_waiting = getattr(self.transport, "read_waiting", None)
        if read_waiting is not None:
            read_waiting(STALL_READS)
        self.drop_silent_players(now)
        self.quiet.flush()
        self.faults.flush()

    def drop_silent_players(self, now=None):
        now = self._clock() if now is None else now
        for player in [p for p in self.players.values() if now - p.last_seen > PLAYER_TIMEOUT_SECONDS]:
            self._remove(player)
            self._send(player.address, protocol.notice(protocol.TIMED_OUT, "No traffic from you; dropped."))
            log.info("%s timed out", player.describe())

    # What the admin channel asks for

    def player_by_id(self, player_id):
        return next((p for p in self.players.values() if p.player_id == player_id), None)

    def kick(self, player, reason):
        self._remove(player)
        self._send(player.address, protocol.notice(protocol.KICKED, reason or "You were kicked."))
        log.info("%s kicked%s", player.describe(), f": {reason}" if reason else "")

    def ban(self, player, reason):
        """Bans the player's IP (saved first) and drops every player from that IP."""
        self.bans.ban(player.ip, reason)
        for victim in [p for p in self.players.values() if p.ip == player.ip]:
            self._remove(victim)
            self._send(victim.address, protocol.notice(protocol.BANNED, reason or "You were banned."))
            log.info("%s banned (IP %s)%s", victim.describe(), victim.ip, f": {reason}" if reason else "")

    def stats(self):
        return {
            "connected_clients": len(self.players),
            "uptime_seconds": round(self._clock() - self.started, 3),
            "transform_packets_received": self.counters.transform_received,
            "transform_packets_broadcast": self.counters.transform_broadcast,
            "world_state_packets_received": self.counters.world_state_received,
            "world_state_packets_broadcast": self.counters.world_state_broadcast,
            "host": self.settings.host,
            "port": str(self.settings.port),
            "malformed_packets": self.counters.malformed,
        }

    def shut_down(self):
        """Sends what is batched, tells every player the server is going away and stops the relay."""
        if self._sweeper:
            self._sweeper.cancel()
        self.flush_batches()
        for player in list(self.players.values()):
            self._send(player.address, protocol.notice(protocol.SHUTDOWN, "The server is shutting down."))
        self.players.clear()
        self._roster_changed()
        self.quiet.flush(everything=True)
        self.faults.flush(everything=True)
        if self._socket is not None:
            if self._held:
                self._on_room()  # stops watching the socket before it closes
            self._socket.close()
            self._socket = None
        if self.transport is not None:
            self.transport.close()


def _sending_socket(transport):
    """A second handle on the transport's socket, with bigger buffers where the system allows: a
    send through it skips asyncio's checks, which cost as much as the system call. None when the
    transport has no socket to share."""
    shared = transport.get_extra_info("socket")
    if shared is None:
        return None
    for option in (socket.SO_RCVBUF, socket.SO_SNDBUF):
        try:
            shared.setsockopt(socket.SOL_SOCKET, option, SOCKET_BUFFER_BYTES)
        except OSError:
            pass  # a smaller buffer still works
    try:
        sock = socket.fromfd(shared.fileno(), shared.family, shared.type)
        sock.setblocking(False)
        return sock
    except (OSError, AttributeError):
        return None
