"""The UDP relay: players join with a label, their transform and world-state updates go to every
other player, and silent players are dropped.

The relay speaks to the open internet, where source addresses can be forged: a join takes a slot
only with a cookie that proves the sender receives at its address, and every later datagram of a
player carries the player's session token. This is the datagram protocol: what arrives is checked
by intake, copies go out through the fan-out, and moderation acts on the players."""
from __future__ import annotations

import asyncio
import collections
import hmac
import logging
import socket
import time
from typing import Any, Callable, Counter, Dict, List, Optional, Tuple

from . import protocol
from .fanout.engine import SOCKET_BUFFER_BYTES, TICK_SECONDS, FanOut
from .fanout.players import Address, Counters, Player
from .fanout.sendmany import Sender
from .intake import budgets
from .intake import datagrams as intake
from .intake.cookies import Cookies
from .intake.pktinfo import ReplyFrom
from .moderation.actions import Moderation
from .moderation.bans import BanList
from .quietlog import QuietLog
from .settings import Settings

log = logging.getLogger("kestrava")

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
WSAEMSGSIZE = 10040

# A "rejoin" notice with its proof.
REJOIN_WITH_PROOF_BYTES = len(protocol.REJOIN_WITH_PROOF % (b"0" * protocol.PROOF_DIGITS))
# A challenge as the encoder would write it.
CHALLENGE = b'{"t":"%s","cookie":"%%s"}' % protocol.CHALLENGE.encode("ascii")
CHALLENGE_WITH_NONCE = b'{"t":"%s","cookie":"%%s","nonce":"%%s"}' % protocol.CHALLENGE.encode("ascii")

Handler = Callable[[Dict[str, Any], Player], None]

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
# Kinds of events the operator follows one by one, which a stranger can repeat from new addresses:
# lines of their own within a budget they share, then a summary (see QuietLog.budgeted).
FIRST_JOINS = "joins"
LEAVES = "leaves"
TIMEOUTS = "time-outs"
UDP_ERRORS = "UDP errors"  # ICMP messages, which anyone can send us
FAULTS = "datagrams the relay failed to handle"
OWN_FAULTS = "faults of the relay's own"


class Relay(asyncio.DatagramProtocol):
    def __init__(self, settings: Settings, bans: BanList, clock: Callable[[], float] = time.monotonic,
                 max_per_address: int = budgets.MAX_PLAYERS_PER_ADDRESS, tick_seconds: float = TICK_SECONDS) -> None:
        self.settings = settings
        self.bans = bans
        self.max_per_address = max_per_address
        self.counters = Counters()
        self._clock = clock
        self.started = clock()
        self.cookies = Cookies(clock)
        self.quiet = QuietLog(log, clock=clock)
        # Our own faults get one line with the traceback per kind and window, then a count.
        self.faults = QuietLog(log, lines=1, clock=clock)
        self.fanout = FanOut(self.counters, self.quiet, self.error_received, clock, tick_seconds, self.fault)
        self.moderation = Moderation(self, bans)
        self._answers = budgets.AnswerLimit(budgets.answers_per_address(max_per_address), clock())
        self._slots_by_key: Counter[str] = collections.Counter()  # address key -> players
        self._slots_by_site: Counter[str] = collections.Counter()  # IPv6 /48 -> players
        self._left: Dict[str, float] = {}  # address key -> when a player of it left last
        self._next_id = 1
        # Where the datagram being handled was sent to, on a socket that says (see intake.pktinfo):
        # what answers it leaves from.
        self._reply_from: Optional[ReplyFrom] = None
        self._sweeper: Optional[asyncio.Task[None]] = None
        self._last_sweep: Optional[float] = None
        self._handlers: Dict[str, Handler] = {
            protocol.LEAVE: self._on_leave,
            protocol.PING: self._on_ping,
            protocol.TRANSFORM: self.fanout.on_update,
            protocol.WORLD_STATE: self.fanout.on_update,
        }

    @property
    def players(self) -> Dict[Address, Player]:
        """The players by address (the fan-out's roster)."""
        return self.fanout.players

    # asyncio.DatagramProtocol

    def connection_made(self, transport: Any) -> None:  # asyncio's transport, or intake's SocketTransport
        # asyncio reads every datagram into a fresh buffer of 256 KiB, which costs more than all the
        # rest of the datagram's handling; one byte over the limit still shows a datagram too large.
        transport.max_size = protocol.MAX_DATAGRAM_BYTES + 1
        loop = asyncio.get_running_loop()
        self.attach(transport, loop)
        self._sweeper = loop.create_task(self._sweep_forever())

    def attach(self, transport: Any, loop: Optional[asyncio.AbstractEventLoop] = None,
               sock: Optional[socket.socket] = None, sender: Optional[Sender] = None) -> None:
        """Serves through transport from now on (see FanOut.attach for loop, sock and sender); the
        time-outs count from here. Without a loop nothing runs by itself: sweep() drops the silent
        players, flush_batches() sends the batches."""
        self._last_sweep = self._clock()
        self.fanout.attach(transport, loop, sock, sender)

    def datagram_received(self, data: bytes, address: Address, reply_from: Optional[ReplyFrom] = None) -> None:
        """Handles a datagram from address; reply_from: the source its answers leave from (the
        address it was sent to, where the socket listens on a wildcard), None for the system's
        choice."""
        self._reply_from = reply_from
        # Anything that escaped from here would be printed by asyncio as a traceback per datagram,
        # uncounted: a player could flood the console and the operator would see no cause.
        try:
            self._dispatch(data, address)
        except Exception as error:  # a fault of ours must not reach asyncio
            self.counters.malformed += 1
            kind = type(error).__name__
            self.faults.event(logging.ERROR, f"{FAULTS} ({kind})", address,
                              "Dropped a datagram from %s:%s that the relay failed to handle (%s: %s)",
                              address[0], address[1], kind, error, exc_info=True)

    def fault(self, what: str, error: Exception) -> None:
        """A fault of the relay's own outside a datagram's handling (a tick, the sweep, sending what
        waits): counted and logged with its traceback, one line per kind and window, and the relay
        serves on. Called in the except clause that caught error."""
        self.counters.faults += 1
        kind = type(error).__name__
        self.faults.event(logging.ERROR, f"{OWN_FAULTS} ({kind} while {what})", None,
                          "The relay failed while %s (%s: %s) and serves on", what, kind, error, exc_info=True)

    def _dispatch(self, data: bytes, address: Address) -> None:
        """Drops what no one should send by its size and first bytes, and what a player sends
        beyond its share, before anything is decoded; decodes the rest and acts on it."""
        try:
            if len(data) > protocol.MAX_DATAGRAM_BYTES:
                raise protocol.MalformedDatagram("oversized")
            player = self.fanout.players.get(address)
            if player is None:
                self._from_stranger(data, address)
            else:
                self._from_player(data, player)
        except protocol.MalformedDatagram as error:
            self._malformed(address, error)

    def _from_stranger(self, data: bytes, address: Address) -> None:
        """From an address that has not joined, only a join is decoded; a datagram of a lost
        session (the relay restarted, or dropped the player) is told to join again."""
        if intake.can_be_join(data):
            self._join(data, address, None)
        elif intake.is_session_datagram(data):
            self._rejoin_notice(data, address)
        else:
            self._malformed(address, "not a join, and no player has its address")

    def _from_player(self, data: bytes, player: Player) -> None:
        """Only what proves itself to be the player's counts against its share: anyone can send from
        its address. A join proves nothing before its cookie is checked, so it is answered within
        the strangers' answer limit, as a stranger's would be; a datagram without the player's token
        is dropped before it costs the player anything."""
        if intake.can_be_join(data):
            self._join(data, player.address, player)
            return
        if player.token_bytes not in data:  # decided again, exactly, once decoded
            self._wrong_token(player.address)
            return
        now = self._clock()
        if not player.budget.spend(len(data), now):
            self._over_budget(player, now)
            return
        message, spliced = self._decode(data)
        handler = self._handlers.get(message["t"])
        if handler is None:
            raise protocol.MalformedDatagram("unknown kind")
        token = message.get("token")
        if not (isinstance(token, str) and token.isascii() and hmac.compare_digest(token, player.token)):
            self._wrong_token(player.address)
            return
        if spliced is None:
            handler(message, player)
        else:
            self.fanout.on_update(message, player, spliced)

    @staticmethod
    def _decode(data: bytes) -> Tuple[Dict[str, Any], Optional[bytes]]:
        """The message of a datagram, and for an update whose data can travel on as it came, that
        data (the message then holds the rest), else None."""
        if intake.too_deep(data):
            raise protocol.MalformedDatagram(f"nested deeper than {intake.MAX_NESTING}")
        split = protocol.split_update(data)
        return (protocol.parse(data), None) if split is None else split

    def _over_budget(self, player: Player, now: float) -> None:
        """A datagram of the player's was over its share: dropped, and the player kicked when that
        has gone on for too long."""
        self.counters.malformed += 1
        address = player.address
        self.quiet.event(logging.INFO, OVER_BUDGET, address, "Dropped a datagram from %s:%s over its share",
                         address[0], address[1])
        if player.budget.over_too_long(now):
            self.remove(player)
            notice = protocol.notice(protocol.KICKED, "You sent more than this server allows.", player.token)
            self.send(address, notice, player)
            log.info("%s kicked: it sent more than three times its share for %g seconds", player.describe(),
                     budgets.OVER_BUDGET_KICK_SECONDS)

    def _wrong_token(self, address: Address) -> None:
        self.counters.malformed += 1
        self.quiet.event(logging.INFO, WRONG_TOKENS, address, "Dropped a datagram from %s:%s with a missing or "
                         "wrong token", address[0], address[1])

    def _malformed(self, address: Address, reason: object) -> None:
        self.counters.malformed += 1
        self.quiet.event(logging.DEBUG, MALFORMED, address, "Dropped a datagram from %s:%s (%s)",
                         address[0], address[1], reason)

    def error_received(self, exc: Exception) -> None:
        # ICMP errors from players that went away; nothing to do but note them. Windows reports a
        # datagram larger than the read buffer as an error where Linux cuts it short: it is a
        # datagram over the limit all the same, and counted as one.
        if getattr(exc, "winerror", None) == WSAEMSGSIZE:
            self.counters.malformed += 1
            return
        self.quiet.event(logging.DEBUG, UDP_ERRORS, None, "UDP error: %s", exc)

    # Joining

    def _join(self, data: bytes, address: Address, player: Optional[Player]) -> None:
        """Every join is answered (a challenge, a welcome, a refusal) within a limit shared fairly
        with the others: a join with a cookie within its address's share of the cookie checks
        (before the cookie costs its hash), one without, or whose cookie is not valid, within its
        network's share of the answers. So no flood of joins without a cookie holds back a join
        with a valid one. The cookie is found without decoding: a join without a valid one is
        challenged and never decoded. player is who holds the address."""
        network, now = budgets.network_key(address[0]), self._clock()
        cookie = intake.cookie_of(data)
        if cookie is not None and not self._answers.check_cookie(budgets.address_key(address[0]), now):
            self._unanswered(address)
            return
        if cookie is None or not self.cookies.valid(cookie, address):
            if self._answers.answer(network, now):
                self._challenge(address, intake.nonce_of(data), len(data))
            else:
                self._unanswered(address)
            return
        nonce = intake.nonce_of(data)
        message, _ = self._decode(data)
        if message["t"] != protocol.JOIN or message.get("cookie") != cookie \
                or (nonce is not None and message.get("nonce") != nonce):
            raise protocol.MalformedDatagram("a join whose cookie or nonce cannot be told")
        protocol.check_carriable(message)  # the label is logged and shown
        if player is not None:
            player.last_seen = self._clock()
            self.send(address, self._welcome(player, nonce))
            return
        self._admit(message, address, nonce)

    def _admit(self, message: Dict[str, Any], address: Address, nonce: Optional[str]) -> None:
        key = budgets.address_key(address[0])
        if self.bans.is_banned(address[0]):
            self._refuse(address, protocol.BANNED, "You are banned from this server.", "banned", nonce)
            return
        if len(self.players) >= self.settings.max_players:
            self._refuse(address, protocol.FULL, "The server is full.", "server full", nonce)
            return
        if self._slots_by_key[key] >= self.max_per_address:
            self._refuse(address, protocol.FULL, f"The server takes at most {self.max_per_address} players from "
                         "one address, and yours has them all.", "address full", nonce)
            return
        # One party can hold thousands of /64s of one /48: together they take at most half the slots.
        site = budgets.site_key(address[0])
        per_site = budgets.slots_per_site(self.settings.max_players)
        if site is not None and self._slots_by_site[site] >= per_site:
            self._refuse(address, protocol.FULL, f"The server takes at most {per_site} players from one network, "
                         "and yours has them all.", "network full", nonce)
            return
        now = self._clock()
        player = Player(self._next_id, address, protocol.clean_label(message.get("label")),
                        batch=message.get("batch") is True, last_seen=now, budget=budgets.PlayerBudget(now),
                        returning=self._left_shortly_before(key, now))
        self._next_id += 1
        self._slots_by_key[key] += 1
        if site is not None:
            self._slots_by_site[site] += 1
        player.reply_from = self._reply_from
        self.fanout.add(player)
        self.send(address, self._welcome(player, nonce))
        if player.returning:
            self.quiet.event(logging.INFO, RETURNING_JOINS, address, "%s joined from %s:%s", player.describe(),
                             address[0], address[1])
        else:
            self.quiet.budgeted(logging.INFO, FIRST_JOINS, key, "%s joined from %s:%s", player.describe(),
                                address[0], address[1])

    def _left_shortly_before(self, key: str, now: float) -> bool:
        left = self._left.get(key)
        return left is not None and now - left < RETURNING_SECONDS

    def _remember_leaving(self, key: str, now: float) -> None:
        self._left.pop(key, None)  # to the end: the oldest come first
        if len(self._left) >= MAX_RETURNING_REMEMBERED:
            del self._left[next(iter(self._left))]
        self._left[key] = now

    def _challenge(self, address: Address, nonce: Optional[str], join_bytes: int) -> None:
        """Sends a cookie, and the join's nonce back when it carried one: never in more bytes than
        the join had, since its source may be forged."""
        cookie = self.cookies.issue(address).encode("ascii")
        # Written without the encoder, which cost more than the rest of the answer: the cookie is
        # hex and the nonce matched NONCE_PATTERN, neither needs escaping.
        data = CHALLENGE % cookie if nonce is None else CHALLENGE_WITH_NONCE % (cookie, nonce.encode("ascii"))
        if len(data) > join_bytes:
            self._unanswered(address)
            return
        self.fanout.send_bytes(data, address, self._reply_from)
        self.quiet.event(logging.DEBUG, CHALLENGED_JOINS, address, "Challenged a join from %s:%s",
                         address[0], address[1])

    def _rejoin_notice(self, data: bytes, address: Address) -> None:
        """Tells a client whose session the relay does not know (after a restart of the relay,
        say) to join again: once a second per address at most, and never in more bytes than it
        sent. The notice carries the proof made from the token the datagram carried, so only a
        datagram with the session's token can bring the client a notice it heeds."""
        if len(data) < len(protocol.REJOIN_NOTICE) or \
                not self._answers.rejoin(budgets.network_key(address[0]), address, self._clock()):
            self._unanswered(address)
            return
        # The token found and the proof's hash made only for a notice that goes: a flood of stale
        # sessions costs no more.
        token = intake.token_of(data) if len(data) >= REJOIN_WITH_PROOF_BYTES else None
        notice = protocol.REJOIN_NOTICE if token is None else \
            protocol.REJOIN_WITH_PROOF % protocol.proof(token, protocol.REJOIN).encode("ascii")
        self.counters.malformed += 1  # dropped all the same: it acts on no player
        self.fanout.send_bytes(notice, address, self._reply_from)
        self.quiet.event(logging.DEBUG, REJOIN_NOTICES, address, "Told %s:%s to join again", address[0], address[1])

    def _unanswered(self, address: Address) -> None:
        self.counters.malformed += 1
        self.quiet.event(logging.DEBUG, UNANSWERED, address, "Left a datagram from %s:%s unanswered", address[0],
                         address[1])

    def _refuse(self, address: Address, kind: str, text: str, why: str, nonce: Optional[str]) -> None:
        self.send(address, protocol.notice(kind, text, nonce=nonce))
        self.quiet.event(logging.INFO, REFUSED_JOINS, address, "Refused a player from %s:%s: %s",
                         address[0], address[1], why)

    def _welcome(self, player: Player, nonce: Optional[str]) -> Dict[str, Any]:
        welcome = {"t": protocol.WELCOME, "player_id": player.player_id, "server_name": self.settings.server_name,
                   "token": player.token, "batch": player.batch, "protocol": protocol.VERSION}
        if nonce is not None:
            welcome["nonce"] = nonce
        return welcome

    def _on_leave(self, message: Dict[str, Any], player: Player) -> None:
        protocol.check_carriable(message)
        self.remove(player)
        if player.returning:
            address = player.address
            self.quiet.event(logging.INFO, RETURNING_LEAVES, address, "%s left", player.describe())
        else:
            self.quiet.budgeted(logging.INFO, LEAVES, budgets.address_key(player.ip), "%s left", player.describe())

    def _on_ping(self, message: Dict[str, Any], player: Player) -> None:
        protocol.check_carriable(message)
        player.last_seen = self._clock()
        self.send(player.address, {"t": protocol.PONG}, player)

    def send(self, address: Address, message: Dict[str, Any], player: Optional[Player] = None) -> None:
        """Sends one message (an answer or a notice) to address: from the address the player
        joined through when it is a player's, else as an answer to the datagram being handled."""
        self.fanout.send(address, message, player.reply_from if player is not None else self._reply_from)

    def remove(self, player: Player) -> None:
        """Takes the player out of the game: its slot is free again, and it gets no more copies."""
        if self.fanout.remove(player):
            key = budgets.address_key(player.ip)
            self._slots_by_key[key] -= 1
            if not self._slots_by_key[key]:
                del self._slots_by_key[key]
            site = budgets.site_key(player.ip)
            if site is not None:
                self._slots_by_site[site] -= 1
                if not self._slots_by_site[site]:
                    del self._slots_by_site[site]
            self._remember_leaving(key, self._clock())

    # Time-outs

    async def _sweep_forever(self) -> None:
        while True:
            await asyncio.sleep(SWEEP_INTERVAL_SECONDS)
            try:
                self.sweep()
            except Exception as error:  # a fault of ours must not end the sweeps for good
                self.fault("dropping silent players", error)

    def sweep(self) -> None:
        """Forgives the players a stall of the relay's own and drops the silent ones, but first reads
        what waits in the socket when someone would be dropped, so that no one is whose datagrams
        are there already. A busy relay always has datagrams waiting, and reading them all at every
        sweep held up everything else for as long as they kept coming."""
        now = self._clock()
        stalled = now - self._last_sweep - SWEEP_INTERVAL_SECONDS if self._last_sweep is not None else 0.0
        self._last_sweep = now
        if stalled >= STALL_SECONDS:
            log.info("The relay did not run for %.0f seconds: players are not held to that silence", stalled)
            for player in self.players.values():
                player.last_seen = min(now, player.last_seen + stalled)
        read_waiting = getattr(self.fanout.transport, "read_waiting", None)
        if read_waiting is not None and self._silent_players(now):
            read_waiting(STALL_READS)
        self.drop_silent_players(now)
        self.quiet.flush()
        self.faults.flush()

    def _silent_players(self, now: float) -> List[Player]:
        return [p for p in self.players.values() if now - p.last_seen > PLAYER_TIMEOUT_SECONDS]

    def drop_silent_players(self, now: Optional[float] = None) -> None:
        now = self._clock() if now is None else now
        for player in self._silent_players(now):
            self.remove(player)
            notice = protocol.notice(protocol.TIMED_OUT, "No traffic from you; dropped.", player.token)
            self.send(player.address, notice, player)
            self.quiet.budgeted(logging.INFO, TIMEOUTS, budgets.address_key(player.ip), "%s timed out",
                                player.describe())

    def stats(self) -> Dict[str, Any]:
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

    def flush_batches(self) -> None:
        """Sends everything batched and queued, now."""
        self.fanout.flush_batches()

    def shut_down(self) -> None:
        """Sends what is batched, tells every player the server is going away and stops the relay."""
        if self._sweeper:
            self._sweeper.cancel()
        try:
            self.fanout.flush_batches()
        except Exception as error:  # the players are told and the relay stops all the same
            self.fault("sending the last batches", error)
        for player in list(self.players.values()):
            try:
                notice = protocol.notice(protocol.SHUTDOWN, "The server is shutting down.", player.token)
                self.send(player.address, notice, player)
            except Exception as error:
                self.fault("telling the players", error)
        self.fanout.clear()
        self.quiet.flush(everything=True)
        self.faults.flush(everything=True)
        self.fanout.close()
