"""The admin channel: TCP on 127.0.0.1 only, one JSON request line per connection, one JSON reply
line back, then the connection is closed. Any input gets a reply; none can crash or stall it."""
import asyncio
import json
import logging
import sys

import peer_accounts
from bans import BanListError

log = logging.getLogger("kestrava")

ADMIN_HOST = "127.0.0.1"
MAX_REQUEST_BYTES = 64 * 1024
REQUEST_TIMEOUT_SECONDS = 5.0
MAX_CONNECTIONS = 64
# No one account may hold every slot: the operator's own polls must still get through while root
# (or the operator's other programs) hold connections open.
MAX_CONNECTIONS_PER_ACCOUNT = MAX_CONNECTIONS // 2
REFUSED_ACCOUNT = "This admin channel answers only the account that runs the server, and root"


def failure(text):
    return {"ok": False, "error": text}


def success(message=None, data=None):
    reply = {"ok": True}
    if message is not None:
        reply["message"] = message
    if data is not None:
        reply["data"] = data
    return reply


def encode_reply(reply):
    """The reply line; a reply that cannot be encoded becomes an error reply, never a closed
    connection without an answer."""
    try:
        return (json.dumps(reply, ensure_ascii=False, allow_nan=False) + "\n").encode("utf-8")
    except (ValueError, TypeError, RecursionError) as error:
        log.error("An admin reply could not be encoded: %s", error)
        return (json.dumps(failure("Internal error: the reply could not be encoded")) + "\n").encode("utf-8")


def _player_id(request):
    value = request.get("playerId")
    if isinstance(value, bool) or not isinstance(value, int):
        return None
    return value


def _reason(request):
    value = request.get("reason", "")
    return value if isinstance(value, str) else None


class AdminCommands:
    """What each command does, apart from any networking (so it can be tested directly)."""

    def __init__(self, relay):
        self.relay = relay

    def handle(self, request):
        if not isinstance(request, dict):
            return failure("Request must be a JSON object")
        command = request.get("cmd")
        handler = {
            "stats": self.stats,
            "clients": self.clients,
            "kick": self.kick,
            "ban": self.ban,
            "unban": self.unban,
            "bans": self.bans,
        }.get(command)
        if handler is None:
            return failure(f"Unknown command: {command!r}" if isinstance(command, str) else "Missing \"cmd\"")
        return handler(request)

    def stats(self, _request):
        return success(data=self.relay.stats())

    def clients(self, _request):
        return success(data={"clients": [player.record() for player in self.relay.players.values()]})

    def _target(self, request):
        player_id, reason = _player_id(request), _reason(request)
        if player_id is None:
            return None, None, failure("\"playerId\" must be a whole number")
        if reason is None:
            return None, None, failure("\"reason\" must be a string")
        player = self.relay.player_by_id(player_id)
        if player is None:
            return None, None, failure(f"No player with id {player_id}")
        return player, reason, None

    def kick(self, request):
        player, reason, error = self._target(request)
        if error:
            return error
        self.relay.kick(player, reason)
        return success(f"{player.describe()} kicked.")

    def ban(self, request):
        player, reason, error = self._target(request)
        if error:
            return error
        try:
            self.relay.ban(player, reason)
        except BanListError as problem:
            log.error("Could not save the ban list: %s", problem)
            return failure(f"Could not save the ban list: {problem}")
        return success(f"{player.describe()} banned (IP {player.ip}).")

    def unban(self, request):
        ip = request.get("ip")
        if not isinstance(ip, str) or not ip:
            return failure("\"ip\" must be a non-empty string")
        try:
            lifted = self.relay.bans.unban(ip)
        except BanListError as problem:
            log.error("Could not save the ban list: %s", problem)
            return failure(f"Could not save the ban list: {problem}")
        if not lifted:
            return failure(f"IP {ip} is not banned")
        log.info("IP %s unbanned", ip)
        return success(f"IP {ip} unbanned.")

    def bans(self, _request):
        return success(data={"bans": self.relay.bans.records()})


async def _ready(reply):
    return reply


def reuse_address(platform=sys.platform):
    """SO_REUSEADDR only where it means what it means on POSIX (rebinding a port whose old
    connections linger in TIME_WAIT). On Windows it lets a second server bind a port that is
    already in use."""
    return platform != "win32"


class AdminServer:
    def __init__(self, commands, port, platform=sys.platform, accounts=None):
        """accounts: the reader of peer accounts (see peer_accounts); by default the platform's."""
        self.commands = commands
        self.port = port
        self._platform = platform
        self._accounts = accounts if accounts is not None else peer_accounts.for_platform(platform)
        self._server = None
        self._open_connections = 0
        self._open_by_account = {}

    async def start(self):
        self._server = await asyncio.start_server(
            self._serve, ADMIN_HOST, self.port, limit=MAX_REQUEST_BYTES,
            reuse_address=reuse_address(self._platform),
        )

    def bound_port(self):
        return self._server.sockets[0].getsockname()[1]

    async def stop(self):
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()

    def _account_of(self, writer):
        """(allowed, account) for a new connection. Without a reader every account is answered
        and counted as one; a peer whose account cannot be found is refused."""
        if self._accounts is None:
            return True, None
        try:
            account = self._accounts.owner(writer.get_extra_info("sockname"), writer.get_extra_info("peername"))
        except Exception:  # a fault of ours must not take the admin channel down
            log.exception("The account of an admin connection could not be found")
            return False, None
        return account is not None and self._accounts.trusted(account), account

    async def _serve(self, reader, writer):
        allowed, account = self._account_of(writer)
        if not allowed:
            # Answered at once and closed, before anything is read: such a connection never holds
            # one of the slots below.
            await self._exchange(writer, _ready(failure(REFUSED_ACCOUNT)))
            return
        self._open_connections += 1
        self._open_by_account[account] = self._open_by_account.get(account, 0) + 1
        try:
            if (self._open_connections > MAX_CONNECTIONS
                    or (account is not None and self._open_by_account[account] > MAX_CONNECTIONS_PER_ACCOUNT)):
                await self._exchange(writer, _ready(failure("Too many admin connections")))
            else:
                await self._exchange(writer, self._reply_to(reader))
        finally:
            self._open_connections -= 1
            self._open_by_account[account] -= 1
            if not self._open_by_account[account]:
                del self._open_by_account[account]

    async def _exchange(self, writer, reply):
        """Awaits the reply, sends it and closes the connection, whatever happens."""
        try:
            writer.write(encode_reply(await reply))
            await asyncio.wait_for(writer.drain(), REQUEST_TIMEOUT_SECONDS)
        except (ConnectionError, asyncio.TimeoutError, OSError):
            pass  # the peer went away; nothing to tell it
        except Exception:  # a fault of ours: asyncio would only print it
            log.exception("Admin connection failed")
        finally:
            writer.close()

    async def _reply_to(self, reader):
        try:
            line = await asyncio.wait_for(reader.readuntil(b"\n"), REQUEST_TIMEOUT_SECONDS)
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
            return self.commands.handle(request)
        except Exception:  # a fault of ours must not take the admin channel down
            log.exception("Admin command failed")
            return failure("Internal error")
