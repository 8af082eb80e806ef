"""The admin channel: TCP on 127.0.0.1 only, one JSON request line per connection, one JSON reply
line back, then the connection is closed. Any input gets a reply; none can crash or stall it. What
the commands do is admin/commands.py."""
from __future__ import annotations

import asyncio
import json
import logging
import sys
import time
from typing import Any, Awaitable, Callable, Coroutine, Dict, List, Optional, Protocol, TypeVar, Union, cast

from . import peer_accounts
from .. import quietlog
from ..bounded import remember
from ..limits import TokenBucket
from ..quietlog import QuietLog
from .replies import AnyReply, EncodedReply, Reply, encode_reply, failure


class Commands(Protocol):
    def handle(self, request: object) -> Union[AnyReply, Coroutine[Any, Any, Reply]]: ...


log = logging.getLogger("kestrava")

ADMIN_HOST = "127.0.0.1"
MAX_REQUEST_BYTES = 64 * 1024
REQUEST_TIMEOUT_SECONDS = 5.0
MAX_CONNECTIONS = 64
# No one account holds every place: the account's own oldest connection gives its place up first.
MAX_CONNECTIONS_PER_ACCOUNT = MAX_CONNECTIONS // 2
REFUSED_ACCOUNT = "This admin channel answers only the account that runs the server, and root"
LOOKUP_FAILED = "Refused: the account of this connection could not be found"
TOO_MANY = "Too many admin connections"
# Refusals answered with a reply line, per account; any beyond are closed without one.
REFUSALS_PER_SECOND = 20.0
REFUSAL_BURST = 100
ACCOUNTS_REMEMBERED = 1024
# Budget keys of refusals that name no account.
UNOWNED, FAILED = "held by no account", "lookup failed"
_REFUSED = object()


REFUSED_REPLY = encode_reply(failure(REFUSED_ACCOUNT))


def reuse_address(platform: str = sys.platform) -> bool:
    """SO_REUSEADDR only where it means what it means on POSIX (rebinding a port whose old
    connections linger in TIME_WAIT). On Windows it lets a second server bind a port that is
    already in use."""
    return platform != "win32"


Result = TypeVar("Result")


async def within(awaitable: Awaitable[Result], seconds: float) -> Result:
    """What awaitable gives, or asyncio.TimeoutError after seconds. asyncio.wait_for would run it
    in a task of its own, which takes a turn of the event loop to start and another to hand its
    result back, even when it is ready at once (a request already read, a reply the socket took
    whole); the relay's turns can last milliseconds each when it is busy, and an exchange waits
    twice."""
    current = asyncio.current_task()
    if current is None:
        raise RuntimeError("within() is awaited in a task")
    task: asyncio.Task[Any] = current
    expired = False

    def expire() -> None:
        nonlocal expired
        expired = True
        task.cancel()

    timer = asyncio.get_running_loop().call_later(seconds, expire)
    try:
        return await awaitable
    except asyncio.CancelledError:
        if expired:
            raise asyncio.TimeoutError from None
        raise
    finally:
        timer.cancel()


class RefusalBudget:
    """How many refusals each account is still answered with a reply line: a token bucket per
    account. Past it a refused connection is closed without a word, which costs less than the
    reply, and the log counts it instead of writing its line."""

    def __init__(self, per_second: float = REFUSALS_PER_SECOND, burst: float = REFUSAL_BURST,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self._per_second, self._burst, self._clock = per_second, burst, clock
        # The accounts of one machine are few; the bound only keeps the memory bounded.
        self._buckets: Dict[peer_accounts.Account, TokenBucket] = {}

    def spend(self, account: peer_accounts.Account) -> bool:
        now = self._clock()
        bucket = self._buckets.get(account)
        if bucket is None:
            bucket = remember(self._buckets, ACCOUNTS_REMEMBERED, account,
                              TokenBucket(self._per_second, self._burst, now))
        return bucket.take(1, now)


class _Place:
    """An admitted connection holding one of the channel's places."""

    __slots__ = ("account", "task", "writer", "requested", "evicted")

    def __init__(self, account: peer_accounts.Account, task: asyncio.Task[Any],
                 writer: asyncio.StreamWriter) -> None:
        self.account, self.task, self.writer = account, task, writer
        self.requested = self.evicted = False


class AdminServer:
    def __init__(self, commands: Commands, port: int, platform: str = sys.platform,
                 accounts: Optional[peer_accounts.Reader] = None, clock: Callable[[], float] = time.monotonic,
                 request_timeout: float = REQUEST_TIMEOUT_SECONDS) -> None:
        """accounts: the reader of peer accounts (see peer_accounts); by default the platform's.
        request_timeout: how long a connection may take to send its request, and to take its reply."""
        self.commands = commands
        self.port = port
        self._platform = platform
        self._request_timeout = request_timeout
        self._accounts = accounts if accounts is not None else peer_accounts.for_platform(platform)
        self._clock = clock
        self._server: Optional[asyncio.base_events.Server] = None
        self._places: Dict[_Place, None] = {}  # _Place -> None, oldest first
        self._budget = RefusalBudget(clock=clock)
        self._refusals = QuietLog(log, clock=clock)
        # A failing lookup fails for every connection alike: one line per kind and window.
        self._failures = QuietLog(log, lines=1, clock=clock)
        self._summary_due: Optional[asyncio.TimerHandle] = None
        self._last_logged = 0.0

    async def start(self) -> None:
        self._server = await asyncio.start_server(
            self._serve, ADMIN_HOST, self.port, limit=MAX_REQUEST_BYTES,
            reuse_address=reuse_address(self._platform),
        )

    def bound_port(self) -> int:
        if self._server is None:
            raise RuntimeError("the admin server has not been started")
        return int(self._server.sockets[0].getsockname()[1])

    def places_held(self) -> int:
        """The connections that hold one of the channel's places now."""
        return len(self._places)

    async def stop(self) -> None:
        if self._summary_due is not None:
            self._summary_due.cancel()
            self._flush_logs(everything=True)
        if self._server is None:
            return
        self._server.close()
        # Connections still waiting for their request end here, each closed by its own exchange
        # (newer Pythons wait for them to close before the server counts as closed).
        ending = list(self._places)
        for place in ending:
            place.evicted = True
            place.task.cancel()
        await asyncio.gather(*(place.task for place in ending), return_exceptions=True)
        await self._server.wait_closed()
        close = getattr(self._accounts, "close", None)
        if close is not None:
            close()

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        account = self._admitted(writer)
        if account is _REFUSED:
            return
        place = self._take_place(account, writer)
        try:
            await self._exchange(writer, self._reply_to(reader, place))
        except asyncio.CancelledError:
            if not place.evicted:
                raise
        finally:
            self._places.pop(place, None)

    # -- who may use the channel -----------------------------------------------------------

    def _admitted(self, writer: asyncio.StreamWriter) -> Any:
        """The account of a new connection that may use the channel, or _REFUSED once the
        connection has been refused and closed. Without a reader every account is answered and
        counted as one."""
        if self._accounts is None:
            return None
        peer = writer.get_extra_info("peername")
        try:
            account = self._accounts.owner(writer.get_extra_info("sockname"), peer)
            trusted = self._accounts.trusted(account)
        except peer_accounts.Unowned as reason:
            self._refuse(writer, UNOWNED, "admin connections held by no account", "Refused an admin connection "
                         "from %s:%s: %s; a request waiting in it is not obeyed", peer[0], peer[1], reason)
            return _REFUSED
        except peer_accounts.LookupFailed as problem:
            self._failures.event(logging.ERROR, f"admin connections refused because {problem}", None,
                                 "The account of an admin connection could not be found, so it was refused: %s",
                                 problem)
            self._summarise_later()
            self._refuse(writer, FAILED, reply=encode_reply(failure(f"{LOOKUP_FAILED}: {problem}")))
            return _REFUSED
        except Exception:  # a fault of ours must not take the admin channel down
            log.exception("The account of an admin connection could not be found")
            self._refuse(writer, FAILED, reply=encode_reply(failure(LOOKUP_FAILED)))
            return _REFUSED
        if trusted:
            return account
        who = self._accounts.describe(account)
        self._refuse(writer, account, f"admin connections from {who}", "Refused an admin connection from %s: only "
                     "the account that runs the server and the system's own may use the admin channel", who)
        return _REFUSED

    def _refuse(self, writer: asyncio.StreamWriter, account: peer_accounts.Account, noun: Optional[str] = None,
                text: str = "", *args: object, reply: bytes = REFUSED_REPLY) -> None:
        """Answers a refused connection at once and closes it, before anything is read: it never
        holds a place. Past the account's budget it is closed without the answer."""
        if noun is not None:
            self._refusals.event(logging.WARNING, f"refused {noun}", None, text, *args)
            self._summarise_later()
        if self._budget.spend(account):
            writer.write(reply)
            writer.close()
        else:
            writer.transport.abort()

    def _summarise_later(self) -> None:
        """The refusals a window kept out of the log are counted in one line when it ends, also
        when no later refusal comes to end it: every window open now has ended one window's
        length after the latest event."""
        self._last_logged = self._clock()
        if self._summary_due is None:
            self._summary_due = asyncio.get_running_loop().call_later(quietlog.WINDOW_SECONDS, self._flush_logs)

    def _flush_logs(self, everything: bool = False) -> None:
        self._summary_due = None
        for quiet in (self._refusals, self._failures):
            quiet.flush(everything)
        remaining = self._last_logged + quietlog.WINDOW_SECONDS - self._clock()
        if remaining > 0 and not everything:
            self._summary_due = asyncio.get_running_loop().call_later(remaining, self._flush_logs)

    # -- places ----------------------------------------------------------------------------

    def _take_place(self, account: peer_accounts.Account, writer: asyncio.StreamWriter) -> _Place:
        """A place for the newest connection of an admitted account. When the account holds its
        share, or every place is held, another connection gives its place up (see _first_to_go):
        the operator's poll, which sends its request at once, always gets through."""
        mine = [place for place in self._places if place.account == account]
        if account is not None and len(mine) >= MAX_CONNECTIONS_PER_ACCOUNT:
            self._evict(self._first_to_go(mine))
        elif len(self._places) >= MAX_CONNECTIONS:
            self._evict(self._first_to_go(list(self._places)))
        # Each connection is served by a task of its own, which a later connection may cancel.
        place = _Place(account, cast("asyncio.Task[Any]", asyncio.current_task()), writer)
        self._places[place] = None
        return place

    @staticmethod
    def _first_to_go(places: List[_Place]) -> _Place:
        """The oldest of the connections still waiting for a complete request, else the oldest of
        all. Places are kept in the order of arrival, so a connection idle without a request for
        a second or more always goes before one that has just connected and may be the host's."""
        waiting = [place for place in places if not place.requested]
        return (waiting or places)[0]

    def _evict(self, place: _Place) -> None:
        place.evicted = True
        del self._places[place]
        if not place.requested:
            place.writer.write(encode_reply(failure(TOO_MANY)))
        place.task.cancel()  # its exchange closes the connection on the way out

    # -- one exchange ----------------------------------------------------------------------

    async def _exchange(self, writer: asyncio.StreamWriter, reply: Awaitable[AnyReply]) -> None:
        """Awaits the reply, sends it and closes the connection, whatever happens."""
        try:
            writer.write(encode_reply(await reply))
            await within(writer.drain(), self._request_timeout)
        except (ConnectionError, asyncio.TimeoutError, OSError):
            pass  # the peer went away; nothing to tell it
        except Exception:  # a fault of ours: asyncio would only print it
            log.exception("Admin connection failed")
        finally:
            writer.close()

    async def _reply_to(self, reader: asyncio.StreamReader, place: _Place) -> AnyReply:
        try:
            line = await within(reader.readuntil(b"\n"), self._request_timeout)
            place.requested = True
        except asyncio.TimeoutError:
            return failure("Timed out waiting for a request")
        except asyncio.LimitOverrunError:
            return failure("Request too large")
        except asyncio.IncompleteReadError:
            return failure("Request must end with a line feed")
        try:
            request = json.loads(line.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError):
            return failure("Request is not valid JSON")
        # JSON escapes can spell unpaired surrogates, which no reply, log line or file can carry:
        # refuse them here rather than half-way through a command.
        try:
            json.dumps(request, ensure_ascii=False).encode("utf-8")
        except UnicodeEncodeError:
            return failure("Request holds text that is not valid Unicode (an unpaired surrogate)")
        except RecursionError:
            return failure("Request is nested too deeply")
        try:
            reply = self.commands.handle(request)
            if isinstance(reply, (dict, EncodedReply)):
                return reply
            return await reply  # a ban or an unban, answered once the ban list is saved
        except Exception:  # a fault of ours must not take the admin channel down
            log.exception("Admin command failed")
            return failure("Internal error")
