"""The fan-out: who gets copies of a player's updates, and how they go out.

Players who did not ask for batches get one datagram per copy; the others get the updates of a
tick packed into batches (batches). Copies leave through a sender (sendmany), many to a system call
where the platform has such a call; batches wait in an outbox that goes out in slices
between the loop's other work, and copies that a full send buffer holds back wait there too.
"""
from __future__ import annotations

import asyncio
import collections
import functools
import logging
import socket
from typing import Any, Callable, Deque, Dict, List, Optional, Tuple

from .. import protocol
from ..quietlog import QuietLog
from . import sendmany
from .batches import MAX_ITEM_BYTES, Batch, Batches
from .players import Address, Counters, Player
from .sendmany import Datagrams, Roster
from .sendmany_sendto import SendtoSender

log = logging.getLogger("kestrava")

# Room for bursts while the relay is busy sending a tick's batches; the system may grant less.
SOCKET_BUFFER_BYTES = 1024 * 1024
# How long a batch waits at most for more items. Measured with bench/bench_relay.py at 20 Hz per
# player: with 128 players batches fill before any tick ends, so the tick hardly matters there; with
# 16 players (p50 / p99 of send to receipt) 10 ms gave 8 / 17 ms, 20 ms 12 / 25 ms, 40 ms 16 / 30 ms,
# and 10 ms sends twice the datagrams of 20 ms to each player of a small game. 20 ms keeps the 99th
# percentile under 30 ms at every size; it is the tick of a game loop at 50 Hz.
TICK_SECONDS = 0.020
# Batches go out in slices between the loop's other work, one system call per slice where the
# platform has one for many datagrams; a backlog beyond MAX_OUTBOX copies is sent at once (the relay
# is behind: it reads nothing new until it has caught up, as without slices). A slice of 128 (one
# sendmmsg call of full batches) costs about 0.7 ms; smaller ones cost the loop more turns than they
# save anyone waiting (at 128 players × 60 Hz the loop turns about 4000 times a second as it is).
SENDS_PER_TURN = 128
MAX_OUTBOX = 1024
# While the socket's send buffer is full, copies wait in the outbox, counted only once they go; past
# this many the oldest are dropped, as stale for a game as they are costly to hold.
MAX_HELD = 8 * MAX_OUTBOX
# Where the loop cannot watch the socket for room (Windows' proactor), sending is retried this soon.
RETRY_SECONDS = 0.002
HELD_DROPPED = "copies dropped while the send buffer was full"

ErrorHandler = Callable[[OSError], None]
# on_fault(what, error): a fault of the relay's own, raised in a callback of the loop's (or while
# sending queued copies); called inside the except clause, so that the traceback can be logged.
FaultHandler = Callable[[str, Exception], None]


class Copies(Datagrams):
    """A fan-out of relayed updates, with what each datagram carries: the shared one transforms
    and world_states of them, a slot's own datagram what own_counts says."""

    __slots__ = ("transforms", "world_states", "own_counts")

    def __init__(self, roster: Roster, shared: bytes, transforms: int, world_states: int,
                 own: Optional[Dict[int, Optional[bytes]]] = None,
                 own_counts: Optional[Dict[int, Tuple[int, int]]] = None) -> None:
        super().__init__(roster, shared, own)
        self.transforms = transforms
        self.world_states = world_states
        self.own_counts: Dict[int, Tuple[int, int]] = own_counts if own_counts is not None else {}

    def counts(self, start: int, end: int, failed: List[int]) -> Tuple[int, int]:
        """(transforms, world states) handed to the network from slots start..end-1, less failed."""
        shared = end - start
        transforms = world_states = 0
        for slot, data in self.own.items():
            if start <= slot < end:
                shared -= 1
                if data is not None and slot not in failed:
                    own_transforms, own_world_states = self.own_counts[slot]
                    transforms += own_transforms
                    world_states += own_world_states
        if failed:
            shared -= sum(1 for slot in failed if slot not in self.own)
        return transforms + shared * self.transforms, world_states + shared * self.world_states


# An outbox entry: the copies and the first slot of theirs not yet handed to the system.
OutboxEntry = List[Any]


class FanOut:
    """The roster (players by address) and the copies of their updates. Sends through the transport
    given to attach(), and through a second handle on its socket where it has one."""

    def __init__(self, counters: Counters, quiet: QuietLog, on_error: ErrorHandler,
                 clock: Callable[[], float], tick_seconds: float = TICK_SECONDS,
                 on_fault: Optional[FaultHandler] = None) -> None:
        self.players: Dict[Address, Player] = {}
        self.counters = counters
        self.quiet = quiet
        self._on_error = on_error
        self._on_fault = on_fault if on_fault is not None else _log_fault
        self._clock = clock
        self.transport: Any = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._socket: Optional[socket.socket] = None  # the transport's socket, for sending without asyncio's wrapper
        self._direct = Roster()  # players who get one datagram per copy
        self._batching = Roster()  # players who get batches
        self._batches = Batches(self._deliver_batch, self._schedule, tick_seconds, clock)
        self._outbox: Deque[OutboxEntry] = collections.deque()  # [Copies, the first slot not yet sent], in order
        self._pump_scheduled = False
        self._sender: Any = SendtoSender(self._transport_sendto, on_error)
        self._held = False  # the send buffer was full: the outbox waits for room

    def attach(self, transport: Any, loop: Optional[asyncio.AbstractEventLoop] = None,
               sock: Optional[socket.socket] = None, sender: Any = None) -> None:
        """Sends through transport from now on. Without a loop, batches wait until flush_batches()
        and what is queued goes out at once. sock (by default a second handle on the transport's
        own socket, where it has one) carries answers past the transport's wrapper; sender (by
        default the platform's fastest on sock) carries the copies."""
        self.transport = transport
        self._loop = loop
        self._socket = sock if sock is not None else _sending_socket(transport)
        if sender is not None:
            self._sender = sender
        elif self._socket is not None:
            self._sender = sendmany.open_sender(self._socket, self._on_error, log=log)

    # The roster: who gets copies, and how

    def add(self, player: Player) -> None:
        self.players[player.address] = player
        self._roster_changed()

    def remove(self, player: Player) -> bool:
        """Takes the player off the roster; False when it was not (or no longer) on it."""
        if self.players.get(player.address) is not player:
            return False
        del self.players[player.address]
        self._roster_changed()
        self._withdraw(player)
        return True

    def clear(self) -> None:
        self.players.clear()
        self._roster_changed()
        self._outbox.clear()  # no one is left to send it to

    def _withdraw(self, player: Player) -> None:
        """A player who left gets none of the copies still queued for it: a queued fan-out keeps
        the roster it was made for, and the player's slot there now gets no datagram."""
        for copies, start in self._outbox:
            slot = copies.roster.slots.get(player)
            if slot is not None and slot >= start:
                copies.own[slot] = None
                copies.prepared = None  # the sender's plan of its slots is out of date

    def _roster_changed(self) -> None:
        self._direct = Roster([p for p in self.players.values() if not p.batch], _address, _reply_from)
        self._batching = Roster([p for p in self.players.values() if p.batch], _address, _reply_from)

    # Copies

    def on_update(self, message: Dict[str, Any], sender: Player, data: Optional[bytes] = None) -> None:
        """Relays an update; data: its data as it came, when protocol.split_update found it fit to
        travel so, and message then is the rest."""
        kind = message["t"]
        if data is not None:
            copy = protocol.spliced_copy(kind, sender.player_id, data)
            if len(message) > 2:
                protocol.check_carriable(message)
        else:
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
        transform = kind == protocol.TRANSFORM
        copies = self._send_copies(self._direct, copy, transform, sender) if self._direct.size else 0
        if self._batching.size:
            if len(copy) <= MAX_ITEM_BYTES:
                self._batches.add(sender, kind, copy)
            else:
                copies += self._send_copies(self._batching, copy, transform, sender)
        if transform:
            self.counters.transform_received += 1
            self.counters.transform_broadcast += copies
        else:
            self.counters.world_state_received += 1
            self.counters.world_state_broadcast += copies

    def _send_copies(self, roster: Roster, copy: bytes, transform: bool, sender: Player) -> int:
        """Sends one copy to every player of the roster but the sender, at once; the number handed to
        the network. Those that the full send buffer holds back wait in the outbox and are counted
        when they go."""
        slot = roster.slots.get(sender)
        if roster.size == (slot is not None):
            return 0  # no one else to send to
        own: Dict[int, Optional[bytes]] = {} if slot is None else {slot: None}
        copies = Copies(roster, copy, int(transform), int(not transform), own)
        if self._held:
            self._hold(copies, 0)
            return 0
        end, failed = self._sender.send(copies)
        if end < roster.size:
            self._hold(copies, end)
        return sum(copies.counts(0, end, failed))

    def _deliver_batch(self, batch: Batch) -> None:
        """Queues the batch for every batching player: the same datagram for all whose own updates
        are not in it, a copy without them for the others."""
        roster, items, kinds = self._batching, batch.items, batch.kinds
        if not roster.size:
            return  # every batching player left while the batch filled: no one to send it to
        transforms = kinds.count(protocol.TRANSFORM)
        own: Dict[int, Optional[bytes]] = {}
        own_counts: Dict[int, Tuple[int, int]] = {}
        for player, mine in _items_by_sender(batch.senders).items():
            slot = roster.slots.get(player)
            if slot is None:
                continue  # gone since: it gets nothing
            if len(mine) == len(items):
                own[slot] = None
                continue
            if len(mine) == 1:  # the usual case: one update of the player's in the batch
                kept = items[:mine[0]] + items[mine[0] + 1:]
                own_transforms = transforms - (kinds[mine[0]] == protocol.TRANSFORM)
            else:
                kept = [item for index, item in enumerate(items) if index not in mine]
                own_transforms = transforms - sum(1 for index in mine if kinds[index] == protocol.TRANSFORM)
            own[slot] = protocol.batch(kept)
            own_counts[slot] = (own_transforms, len(kept) - own_transforms)
        self._outbox.append([Copies(roster, protocol.batch(items), transforms, len(items) - transforms, own,
                                    own_counts), 0])
        if self._held:
            self._drop_oldest_held()
        elif self._loop is None or self.waiting() > MAX_OUTBOX:
            self._send_outbox()  # no loop to come back (tests), or too far behind to wait
        else:
            self._schedule_pump()

    def _schedule_pump(self) -> None:
        if not self._pump_scheduled and self._loop is not None:
            self._pump_scheduled = True
            self._loop.call_soon(self._guarded_pump)

    def _guarded_pump(self) -> None:
        try:
            self._pump()
        except Exception as error:  # a fault of ours must not reach asyncio, nor stop the sending
            self._on_fault("sending queued batches", error)

    def _pump(self) -> None:
        """Sends a slice of the queued batches and comes back for the rest in the loop's next turn,
        so that SENDS_PER_TURN sends at a time do not hold up the admin channel and the arriving updates."""
        self._pump_scheduled = False
        if not self._held:
            self._send_outbox(SENDS_PER_TURN)
            if self._outbox and not self._held:
                self._schedule_pump()

    def _send_outbox(self, limit: Optional[int] = None) -> None:
        """Sends queued copies, all or about limit of them, and counts those that went out; what the
        full send buffer holds back stays first in line."""
        outbox = self._outbox
        left = limit
        while outbox and not self._held and (left is None or left > 0):
            entry = outbox[0]
            copies, start = entry
            size = copies.roster.size
            stop = size if left is None else min(size, start + left)
            try:
                end, failed = self._sender.send(copies, start, stop)
            except Exception as error:  # a fault of ours: the entry goes, or it would fail again and again
                outbox.popleft()
                self._on_fault("sending queued copies", error)
                continue
            transforms, world_states = copies.counts(start, end, failed)
            self.counters.transform_broadcast += transforms
            self.counters.world_state_broadcast += world_states
            if left is not None:
                left -= end - start
            if end < stop:
                entry[1] = end
                self._wait_for_room()
                break  # without a loop to say when there is room, the next flush tries again
            elif end == size:
                outbox.popleft()
            else:
                entry[1] = end

    def _hold(self, copies: Copies, start: int) -> None:
        self._outbox.append([copies, start])
        self._drop_oldest_held()
        self._wait_for_room()

    def _drop_oldest_held(self) -> None:
        outbox = self._outbox
        excess = self.waiting() - MAX_HELD
        if excess <= 0:
            return
        dropped = 0
        while excess > 0:  # never counted: they did not go out
            entry = outbox[0]
            copies, start = entry
            size = copies.roster.size
            stop = min(size, start + excess)
            dropped += copies.datagrams_between(start, stop)
            excess -= stop - start
            if stop == size:
                outbox.popleft()
            else:
                entry[1] = stop
        self.quiet.event(logging.WARNING, HELD_DROPPED, None, "Dropped %d copies: the send buffer stayed full",
                         dropped)

    def _wait_for_room(self) -> None:
        """Sends nothing more until the socket has room again: then the outbox goes on where it stopped."""
        if self._held or self._loop is None or self._socket is None:
            return
        self._held = True
        try:
            self._loop.add_writer(self._socket.fileno(), self._guarded_on_room)
        except (NotImplementedError, OSError, ValueError):
            self._loop.call_later(RETRY_SECONDS, self._guarded_on_room)  # a loop that cannot watch for writing

    def _guarded_on_room(self) -> None:
        try:
            self._on_room()
        except Exception as error:  # a fault of ours must not reach asyncio
            self._on_fault("waiting for room to send", error)

    def _on_room(self) -> None:
        if self._socket is not None and self._loop is not None:
            try:
                self._loop.remove_writer(self._socket.fileno())
            except (NotImplementedError, OSError, ValueError):
                pass
        self._held = False
        if self._outbox:
            self._schedule_pump()

    def waiting(self) -> int:
        """The copies queued in the outbox, not yet handed to the system."""
        return sum(copies.roster.size - start for copies, start in self._outbox)

    def flush_batches(self) -> None:
        """Sends everything batched and queued, now."""
        self._batches.flush()
        self._send_outbox()

    def _schedule(self, delay: float, callback: Callable[[], None]) -> Optional[asyncio.TimerHandle]:
        if self._loop is None:
            return None
        return self._loop.call_later(delay, functools.partial(self._guarded_tick, callback))

    def _guarded_tick(self, callback: Callable[[], None]) -> None:
        try:
            callback()
        except Exception as error:  # a fault of ours must not reach asyncio
            self._on_fault("sending a tick's batches", error)

    # Single datagrams: answers and notices

    def send(self, address: Address, message: Dict[str, Any], reply_from: Any = None) -> None:
        if self.transport is not None:
            self.send_bytes(protocol.encode(message), address, reply_from)

    def _transport_sendto(self, data: bytes, address: Address) -> None:
        self.transport.sendto(data, address)

    def send_bytes(self, data: bytes, address: Address, reply_from: Any = None) -> int:
        """Hands one datagram (an answer or a notice) to the system, from the source reply_from
        names (an intake.pktinfo.ReplyFrom) or the system's choice; 1 when it went (or was
        queued), else 0. Relayed copies leave in chunks through the sender instead, counted as
        they go."""
        sock = self._socket
        if sock is not None:
            try:
                if reply_from is None:
                    sock.sendto(data, address)
                else:
                    sock.sendmsg([data], reply_from.ancillary, 0, address)
                return 1
            except (BlockingIOError, InterruptedError):
                pass  # the socket's buffer is full: the transport queues it until there is room
            except OSError as error:
                self._on_error(error)
                return 0
        if reply_from is not None:
            return 0 if self.transport.sendto(data, address, reply_from) is False else 1
        return 0 if self.transport.sendto(data, address) is False else 1

    def close(self) -> None:
        """Closes the sending socket and the transport; what is still queued is not sent."""
        if self._socket is not None:
            if self._held:
                self._on_room()  # stops watching the socket before it closes
            self._socket.close()
            self._socket = None
        if self.transport is not None:
            self.transport.close()


def _log_fault(what: str, error: Exception) -> None:
    log.error("The relay failed while %s (%s: %s)", what, type(error).__name__, error, exc_info=True)


def _items_by_sender(senders: List[Any]) -> Dict[Any, List[int]]:
    """For each sender, the indexes of its items."""
    indexes: Dict[Any, List[int]] = {}
    for index, sender in enumerate(senders):
        indexes.setdefault(sender, []).append(index)
    return indexes


def _address(player: Player) -> Address:
    return player.address


def _reply_from(player: Player) -> Any:
    return player.reply_from


def _sending_socket(transport: Any) -> Optional[socket.socket]:
    """A second handle on the transport's socket, with bigger buffers where the system allows: a
    send through it skips asyncio's checks, which cost as much as the system call. None when the
    transport has no socket to share."""
    get_extra_info = getattr(transport, "get_extra_info", None)
    shared = get_extra_info("socket") if get_extra_info is not None else None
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
