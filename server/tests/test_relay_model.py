"""The relay against a model of it: Hypothesis plays sequences of joins, leaves, updates, ticks,
time-outs, kicks, bans, a full send buffer and restarts on a real Relay that sends through its real
senders (sendmmsg, and one sendto per datagram) over a loopback socket, and after every step checks
that each player's socket received exactly the copies the model says, in the batches it says, and
that the counters and the clients list agree. Every welcome and notice a socket gets proves itself
as a client checks it: the nonce of the socket's last join, or the proof made from the token of its
last session; joins forged from a player's address change nothing for it; and an unban given in
the IPv4-mapped form lifts the ban made from the IPv4 address.

The model is written to be read: players in the order they joined, the chunk of the tick that is
filling, and the copies waiting for the loop or for room in the send buffer. Extend it with the
protocol: a new rule, the model's few lines, and what the relay must answer."""
import asyncio
import collections
import ctypes
import errno
import json
import select
import socket
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

try:
    from hypothesis import HealthCheck, settings, strategies as st
    from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule
except ImportError as missing:
    raise ImportError(f"{missing}: the relay's model test needs Hypothesis for {sys.executable} "
                      "(Debian: apt-get install python3-hypothesis, and run it with /usr/bin/python3)") from None

from kestrava_relay import protocol
from kestrava_relay.admin.commands import AdminCommands
from kestrava_relay.fanout.sendmany import Sender
from kestrava_relay.fanout.sendmany_sendto import SendtoSender
from kestrava_relay.moderation.bans import BanList
from kestrava_relay.relay import PLAYER_TIMEOUT_SECONDS, Relay
from kestrava_relay.settings import Settings

from kestrava_testsupport.relayserver import Clock, FakeLoop

# The players' sockets: four on one address and two on another, for five slots.
SOCKETS = [("127.0.0.1", 0)] * 4 + [("127.0.0.2", 0)] * 2
MAX_PLAYERS = 5
# Every step takes this long by the relay's clock: joins and updates stay within every share.
STEP_SECONDS = 0.05
# The model keeps a chunk below a full batch datagram; the batch tests cover full ones.
MAX_ITEMS_PER_TICK = 16
RECEIVE_SECONDS = 5.0
# The token a socket that never joined sends its session datagrams with.
NO_SESSION = "0" * 16


# The model

@dataclass
class Session:
    """A player as the model knows it: which socket, batch or not, when last heard from."""
    number: int  # the socket
    batch: bool
    last_seen: float
    player_id: int = 0
    token: str = ""


@dataclass
class Entry:
    """A fan-out waiting in the outbox: per recipient in roster order, its datagram's seqs, or
    None for a recipient that gets none (the sender, or one who left); next: the first not sent."""
    recipients: List[Tuple[Session, Optional[Tuple[int, ...]]]]
    next: int = 0


@dataclass
class Model:
    now: float
    joined: Dict[int, Session] = field(default_factory=dict)  # socket -> session, in order of joining
    banned: set = field(default_factory=set)
    chunk: List[Tuple[int, Session]] = field(default_factory=list)  # (seq, sender) of this tick
    outbox: List[Entry] = field(default_factory=list)
    room: Optional[int] = None  # datagrams the send buffer takes, None for any number
    held: bool = False  # the relay waits for room before it sends from its outbox
    received: Dict[int, collections.Counter] = field(default_factory=lambda: collections.defaultdict(
        collections.Counter))  # socket -> Counter of datagrams, each a tuple of seqs
    broadcast: int = 0
    updates: int = 0
    strays: int = 0  # session datagrams from sockets that have not joined

    def roster(self, batch: bool) -> List[Session]:
        return [session for session in self.joined.values() if session.batch == batch]

    def leave(self, number: int) -> None:
        session = self.joined.pop(number)
        for entry in self.outbox:
            entry.recipients[entry.next:] = [(s, None if s is session else seqs)
                                             for s, seqs in entry.recipients[entry.next:]]

    def update(self, seq: int, session: Session) -> None:
        self.updates += 1
        session.last_seen = self.now
        others: List[Tuple[Session, Optional[Tuple[int, ...]]]] = [
            (s, None if s is session else (seq,)) for s in self.roster(False)]
        if any(seqs for _, seqs in others):
            entry = Entry(others)
            if not self.held:
                self.send(entry)
            if entry.next < len(entry.recipients):
                self.outbox.append(entry)
        if self.roster(True):
            self.chunk.append((seq, session))

    def tick(self) -> None:
        chunk, self.chunk = self.chunk, []
        if chunk and self.roster(True):
            recipients = []
            for session in self.roster(True):
                seqs = tuple(seq for seq, sender in chunk if sender is not session)
                recipients.append((session, seqs or None))
            self.outbox.append(Entry(recipients))

    def send(self, entry: Entry) -> None:
        """Sends an entry's datagrams while the buffer has room; holds the rest."""
        while entry.next < len(entry.recipients):
            session, seqs = entry.recipients[entry.next]
            if seqs is not None:
                if self.room == 0:
                    self.held = True
                    return
                if self.room is not None:
                    self.room -= 1
                self.received[session.number][seqs] += 1
                self.broadcast += len(seqs)
            entry.next += 1

    def send_outbox(self) -> None:
        while self.outbox and not self.held:
            self.send(self.outbox[0])
            if not self.held:
                self.outbox.pop(0)


# The relay, with its buffer's room decided by the test

class Gate:
    """The send buffer's room: None lets everything through, a number that many datagrams."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.room: Optional[int] = None
        if sys.platform.startswith("linux"):
            from kestrava_relay.fanout.sendmany_linux import load_sendmmsg
            self._sendmmsg = load_sendmmsg()

    def sendto(self, data: bytes, address) -> None:
        if self.room == 0:
            raise BlockingIOError(errno.EAGAIN, "full")
        if self.room is not None:
            self.room -= 1
        self.sock.sendto(data, address)

    def sendmmsg(self, fd: int, headers: int, count: int, flags: int) -> int:
        if self.room == 0:
            ctypes.set_errno(errno.EAGAIN)
            return -1
        if self.room is not None:
            count = min(count, self.room)
        sent = self._sendmmsg(fd, headers, count, flags)
        if self.room is not None and sent > 0:
            self.room -= sent
        return sent


class Through:
    """The relay's transport: its answers go out through the socket as they would through asyncio's."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock

    def sendto(self, data: bytes, address) -> None:
        self.sock.sendto(data, address)

    def close(self) -> None:
        pass


def copies_in(data: bytes) -> Optional[Tuple[int, ...]]:
    """The seqs of the relayed updates a datagram carries, or None for anything else."""
    message = protocol.decode(data)
    if message["t"] == protocol.BATCH:
        return tuple(item["data"]["seq"] for item in message["items"])
    if message["t"] in protocol.RELAYED_KINDS:
        return (message["data"]["seq"],)
    return None


class RelayAgainstModel(RuleBasedStateMachine):
    @initialize(sender=st.sampled_from(["sendmmsg", "sendto"] if sys.platform.startswith("linux")
                                       else ["sendto"]))
    def start(self, sender: str) -> None:
        self.kind = sender
        self.folder = tempfile.TemporaryDirectory()
        self.sockets = []
        for host, port in SOCKETS:
            player = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            player.bind((host, port))
            player.setblocking(False)
            self.sockets.append(player)
        self.clock = Clock()
        self.model = Model(self.clock.now)
        self.seq = 0
        self.nonces: Dict[int, str] = {}  # socket -> the nonce of its last join
        self._start_relay()

    def _start_relay(self) -> None:
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setblocking(False)
        self.gate = Gate(self.sock)
        self.loop: Any = FakeLoop()  # runs what the relay schedules only when a rule says so
        self.relay = Relay(Settings(max_players=MAX_PLAYERS), BanList(self.folder.name + "/bans.json"),
                           clock=self.clock)
        fallback = SendtoSender(self.gate.sendto, self.relay.error_received)
        chosen: Sender
        if self.kind == "sendmmsg":
            from kestrava_relay.fanout.sendmany_linux import MmsgSender
            chosen = MmsgSender(self.sock.fileno(), self.sock.family, self.gate.sendmmsg, fallback)
        else:
            chosen = fallback
        self.relay.attach(Through(self.sock), self.loop, self.sock, chosen)
        self.admin = AdminCommands(self.relay)

    def _admin(self, request: Dict[str, Any]) -> Dict[str, Any]:
        """The admin reply to request, decoded; a ban and an unban are answered once the ban list
        is saved (by a thread), so they are awaited."""
        reply = self.admin.handle(request)
        if isinstance(reply, dict):
            return reply
        if isinstance(reply, bytes):
            return dict(json.loads(reply))
        return asyncio.run(reply)

    def teardown(self) -> None:
        if hasattr(self, "relay"):
            try:
                self.relay.shut_down()
            finally:
                for player in self.sockets:
                    player.close()
                self.folder.cleanup()

    def _step(self) -> None:
        self.clock.now += STEP_SECONDS
        self.model.now = self.clock.now

    def _address(self, number: int):
        return self.sockets[number].getsockname()

    def _from(self, number: int, message: dict) -> None:
        self.relay.datagram_received(protocol.encode(message), self._address(number))

    # Rules: what players, the operator and the machine do

    @rule(number=st.integers(0, len(SOCKETS) - 1), batch=st.booleans())
    def join(self, number: int, batch: bool) -> None:
        self._step()
        address = self._address(number)
        cookie = self.relay.cookies.issue(address)
        self.seq += 1
        self.nonces[number] = nonce = f"join{number}n{self.seq:06d}"
        self.relay.datagram_received(protocol.padded_join(f"p{number}", batch, cookie, nonce), address)
        model = self.model
        if number in model.joined:
            model.joined[number].last_seen = model.now
        elif address[0] not in model.banned and len(model.joined) < MAX_PLAYERS:
            player = self.relay.players[address]
            model.joined[number] = Session(number, batch, model.now, player.player_id, player.token)
            self.tokens[number] = player.token

    @precondition(lambda self: self.model.joined)
    @rule(data=st.data(), stale=st.booleans())
    def forged_joins(self, data, stale: bool) -> None:
        """Someone who knows a player's address sends joins from it: without a cookie, or with one
        that is not that address's. They are answered (or not) as a stranger's joins are, and the
        player keeps its slot and its share."""
        self._step()
        number = data.draw(st.sampled_from(sorted(self.model.joined)))
        address = self._address(number)
        cookie = self.relay.cookies.issue(("203.0.113.9", 9)) if stale else None
        before = self.relay.counters.malformed
        for _ in range(600):  # beyond what the address is answered in a second, and the share holds
            self.relay.datagram_received(protocol.padded_join("forged", cookie=cookie, nonce="forgedn0nce"), address)
        self.model.strays += self.relay.counters.malformed - before  # the joins left unanswered
        assert self.relay.players[address].player_id == self.model.joined[number].player_id
        if len(self.model.chunk) < MAX_ITEMS_PER_TICK:  # and its own update goes through at once
            self.seq += 1
            session = self._session_datagram(number, {"t": protocol.TRANSFORM, "data": {"seq": self.seq}})
            assert session is not None
            self.model.update(self.seq, session)
        # They took the answers of that address for a second, as a stranger's would: the model's
        # players join again only once that second is over.
        self.clock.now += 1.0
        self.model.now = self.clock.now

    def _session_datagram(self, number: int, message: dict) -> Optional[Session]:
        """Sends a datagram of the socket's last session; its session if it is still joined."""
        session = self.model.joined.get(number)
        token = session.token if session else self.tokens.get(number, NO_SESSION)
        self._from(number, dict(message, token=token))
        if session is None:
            self.model.strays += 1
        return session

    @property
    def tokens(self) -> Dict[int, str]:
        known = getattr(self, "_tokens", {})
        known.update({number: s.token for number, s in self.model.joined.items()})
        self._tokens = known
        return known

    @precondition(lambda self: len(self.model.chunk) < MAX_ITEMS_PER_TICK)
    @rule(number=st.integers(0, len(SOCKETS) - 1), world=st.booleans())
    def update(self, number: int, world: bool) -> None:
        self._step()
        self.seq += 1
        kind = protocol.WORLD_STATE if world else protocol.TRANSFORM
        session = self._session_datagram(number, {"t": kind, "data": {"seq": self.seq}})
        if session is not None:
            self.model.update(self.seq, session)

    @rule(number=st.integers(0, len(SOCKETS) - 1))
    def ping(self, number: int) -> None:
        self._step()
        session = self._session_datagram(number, {"t": protocol.PING})
        if session is not None:
            session.last_seen = self.model.now

    @rule(number=st.integers(0, len(SOCKETS) - 1))
    def leave(self, number: int) -> None:
        self._step()
        if self._session_datagram(number, {"t": protocol.LEAVE}) is not None:
            self.model.leave(number)

    @precondition(lambda self: self.model.joined)
    @rule(data=st.data())
    def kick(self, data) -> None:
        self._step()
        number = data.draw(st.sampled_from(sorted(self.model.joined)))
        reply = self._admin({"cmd": "kick", "playerId": self.model.joined[number].player_id, "reason": ""})
        assert reply["ok"], reply
        self.model.leave(number)

    @precondition(lambda self: self.model.joined)
    @rule(data=st.data())
    def ban(self, data) -> None:
        self._step()
        number = data.draw(st.sampled_from(sorted(self.model.joined)))
        reply = self._admin({"cmd": "ban", "playerId": self.model.joined[number].player_id, "reason": ""})
        assert reply["ok"], reply
        ip = self._address(number)[0]
        assert reply["message"].endswith(f"(IP {ip})."), reply  # an IPv4 ban is listed as its address
        self.model.banned.add(ip)
        for other in [n for n in self.model.joined if self._address(n)[0] == ip]:
            self.model.leave(other)

    @precondition(lambda self: self.model.banned)
    @rule(data=st.data(), mapped=st.booleans())
    def unban(self, data, mapped: bool) -> None:
        self._step()
        ip = data.draw(st.sampled_from(sorted(self.model.banned)))
        # As a relay listening on "::" would have seen the address: the same ban.
        assert self._admin({"cmd": "unban", "ip": f"::ffff:{ip}" if mapped else ip})["ok"]
        self.model.banned.discard(ip)

    @rule()
    def tick(self) -> None:
        """The batches' timers ring; what they queue goes at the loop's next turn."""
        self._step()
        timers, self.loop.later = self.loop.later, []
        for _, callback in timers:
            callback()
        self.model.tick()

    @rule()
    def loop_turns(self) -> None:
        self._step()
        self.loop.run()
        self.model.send_outbox()

    @rule(seconds=st.sampled_from([4.0, 7.0, PLAYER_TIMEOUT_SECONDS + 1]))
    def time_passes(self, seconds: float) -> None:
        self.clock.now += seconds
        self.model.now = self.clock.now
        self.relay.drop_silent_players()
        for number, session in list(self.model.joined.items()):
            if self.model.now - session.last_seen > PLAYER_TIMEOUT_SECONDS:
                self.model.leave(number)

    @rule(room=st.integers(0, 3))
    def buffer_fills(self, room: int) -> None:
        self._step()
        self.gate.room = self.model.room = room

    @rule()
    def buffer_drains(self) -> None:
        """The socket has room again: the loop calls the writer the relay waits with, if any."""
        self._step()
        self.gate.room = self.model.room = None
        for callback in list(self.loop.writers.values()):
            callback()
        self.model.held = False

    @rule()
    def restart(self) -> None:
        """The relay stops (sending what is batched and queued, if it can) and starts again."""
        self._step()
        self.relay.shut_down()
        self.model.tick()
        self.model.send_outbox()
        self._check_received()  # the old relay's copies, before the model forgets its players
        self.model = Model(self.model.now, banned=self.model.banned, received=self.model.received)
        self._start_relay()

    # What must hold after every step

    def _check_received(self) -> None:
        expected = self.model.received
        got: Dict[int, collections.Counter] = getattr(self, "got", collections.defaultdict(collections.Counter))
        self.got = got
        pending = {n: sum(expected[n].values()) for n in range(len(self.sockets))}
        deadline_polls = int(RECEIVE_SECONDS / 0.05)
        for _ in range(deadline_polls):
            for number, player in enumerate(self.sockets):
                while True:
                    try:
                        data = player.recv(65536)
                    except BlockingIOError:
                        break
                    seqs = copies_in(data)
                    if seqs is not None:
                        got[number][seqs] += 1
                    else:
                        self._check_proven(number, protocol.decode(data))
            if all(sum(got[n].values()) >= pending[n] for n in pending):
                break
            select.select(self.sockets, [], [], 0.05)
        for number in range(len(self.sockets)):
            assert got[number] == expected[number], (
                f"socket {number} received {dict(got[number])}, the model says {dict(expected[number])}")

    def _check_proven(self, number: int, message: dict) -> None:
        """A welcome or notice the socket gets is one its client heeds: it carries the nonce of the
        socket's last join, or the proof made from the token of its last session. Challenges may
        answer anyone's joins (forged_joins), and a client ignores those with another nonce."""
        kind = message["t"]
        if kind == protocol.WELCOME:
            assert message.get("nonce") == self.nonces.get(number), (number, message)
        elif kind == protocol.NOTICE and (message.get("kind") != protocol.REJOIN or "proof" in message):
            assert (message.get("nonce") == self.nonces.get(number)
                    or protocol.proves(message, self.tokens.get(number, NO_SESSION))), (number, message)

    @invariant()
    def copies_and_counters_match(self) -> None:
        if not hasattr(self, "relay"):
            return
        self._check_received()
        counters = self.relay.counters
        received = counters.transform_received + counters.world_state_received
        broadcast = counters.transform_broadcast + counters.world_state_broadcast
        assert (received, broadcast, counters.malformed, counters.faults) == (
            self.model.updates, self.model.broadcast, self.model.strays, 0), (
            counters, self.model.updates, self.model.broadcast, self.model.strays)
        clients = [record["player_id"] for record in self._admin({"cmd": "clients"})["data"]["clients"]]
        assert clients == [s.player_id for s in self.model.joined.values()], clients


RelayAgainstModel.TestCase.settings = settings(
    max_examples=150, stateful_step_count=50, deadline=None, derandomize=True, database=None,
    suppress_health_check=list(HealthCheck))


TestRelayAgainstModel = RelayAgainstModel.TestCase
