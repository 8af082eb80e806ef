"""What each admin command does, apart from any networking (so it can be tested directly).

The commands and their arguments are those contract.json names: each handler is registered against
its command's name, a table that must hold exactly the contract's commands (checked when this
module is read, so a relay that lacks one never starts), and is handed its arguments checked
against the contract's limits. A new command is its contract line, its handler here and its line in
PROTOCOL.md; the host's build takes the name and the limits from the contract."""
from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any, Awaitable, Callable, Coroutine, Dict, Iterable, List, Optional, TypeVar, Union

from .. import contract
from ..moderation.bans import BanListError, BanListFull, ban_key, clean_reason
from .replies import AnyReply, EncodedReply, Reply, Request, failure, success

if TYPE_CHECKING:
    from ..fanout.players import Player
    from ..relay import Relay

log = logging.getLogger("kestrava")

# A command's arguments, checked: by name, as the handler takes them.
Arguments = Dict[str, Any]
Outcome = Union[AnyReply, Awaitable[Reply]]
Handler = Callable[["AdminCommands", Arguments], Outcome]
AnyHandler = TypeVar("AnyHandler", bound=Handler)

HANDLERS: Dict[str, Handler] = {}
# The types of arguments the contract may give (see contract.ADMIN_COMMANDS).
KINDS = ("integer", "text", "string")


class BadArgument(ValueError):
    """An argument that breaks its limits: the text says which, and how."""


def command(name: str) -> Callable[[AnyHandler], AnyHandler]:
    """Registers the decorated method as the handler of the command name."""
    def register(handler: AnyHandler) -> AnyHandler:
        HANDLERS[name] = handler
        return handler
    return register


def table_mismatch(handled: Iterable[str], named: Iterable[str]) -> Optional[str]:
    """What sets the commands with a handler apart from those the contract names, or None."""
    missing, unknown = sorted(set(named) - set(handled)), sorted(set(handled) - set(named))
    if not missing and not unknown:
        return None
    parts = ([f"no handler for {', '.join(missing)}"] if missing else []) + (
        [f"handlers for commands the contract does not name: {', '.join(unknown)}"] if unknown else [])
    return "; ".join(parts)


def unknown_types(commands: Dict[str, Dict[str, Dict[str, Any]]]) -> List[str]:
    """The arguments whose limits checked_arguments cannot check, as "command.argument"."""
    return [f"{name}.{argument}" for name, arguments in commands.items() for argument, limits in arguments.items()
            if limits.get("type") not in KINDS or (limits["type"] != "integer" and not limits.get("max_bytes"))]


def checked_arguments(request: Request, parameters: Dict[str, Dict[str, Any]]) -> Arguments:
    """The request's arguments as the contract's parameters describe them; BadArgument for the
    first that breaks its limits."""
    arguments: Arguments = {}
    for name, limits in parameters.items():
        kind, value = limits["type"], request.get(name)
        if kind == "integer":
            if isinstance(value, bool) or not isinstance(value, int):
                raise BadArgument(f"\"{name}\" must be a whole number")
        elif kind == "text":
            value = request.get(name, "")
            if not isinstance(value, str):
                raise BadArgument(f"\"{name}\" must be a string")
            value = clean_reason(value, limits["max_bytes"])
        elif kind == "string":
            if not isinstance(value, str) or not value or len(value.encode("utf-8")) > limits["max_bytes"]:
                raise BadArgument(f"\"{name}\" must be a non-empty string of at most {limits['max_bytes']} bytes")
        arguments[name] = value
    return arguments


async def _saved(change: Awaitable[Reply]) -> Reply:
    """The reply of a command that changes the ban list, given once the list is saved; a change
    that could not be saved changed nothing, and is answered so."""
    try:
        return await change
    except BanListError as problem:
        log.error("Could not save the ban list: %s", problem)
        return failure(f"Could not save the ban list: {problem}")


class AdminCommands:
    def __init__(self, relay: Relay) -> None:
        self.relay = relay
        self.moderation = relay.moderation

    def handle(self, request: object) -> Union[AnyReply, Coroutine[Any, Any, Reply]]:
        """The reply to request; for a command that waits for the ban list to be saved (a ban, an
        unban), an awaitable of it."""
        if not isinstance(request, dict):
            return failure("Request must be a JSON object")
        name = request.get("cmd")
        if not isinstance(name, str):  # nor a list, which no table could look up
            return failure("Missing \"cmd\"")
        handler = HANDLERS.get(name)
        if handler is None:
            return failure(f"Unknown command: {name!r}")
        try:
            arguments = checked_arguments(request, contract.ADMIN_COMMANDS[name])
        except BadArgument as bad:
            return failure(str(bad))
        outcome = handler(self, arguments)
        if isinstance(outcome, (dict, EncodedReply)):
            return outcome
        return _saved(outcome)

    @command("stats")
    def stats(self, _arguments: Arguments) -> Reply:
        return success(data=self.relay.stats())

    @command("clients")
    def clients(self, _arguments: Arguments) -> Reply:
        return success(data={"clients": [player.record() for player in self.relay.players.values()]})

    def _player(self, arguments: Arguments) -> Union[Player, Reply]:
        player = self.moderation.player_by_id(arguments["playerId"])
        return failure(f"No player with id {arguments['playerId']}") if player is None else player

    @command("kick")
    def kick(self, arguments: Arguments) -> Reply:
        player = self._player(arguments)
        if isinstance(player, dict):
            return player
        self.moderation.kick(player, arguments["reason"])
        return success(f"{player.describe()} kicked.")

    @command("ban")
    async def ban(self, arguments: Arguments) -> Reply:
        player = self._player(arguments)
        if isinstance(player, dict):
            return player
        try:
            banned = await self.moderation.ban(player, arguments["reason"])
        except BanListFull as full:
            log.error("Refused to ban IP %s: %s", ban_key(player.ip) or player.ip, full)
            return failure(str(full))
        return success(f"{player.describe()} banned (IP {banned}).")

    @command("unban")
    async def unban(self, arguments: Arguments) -> Reply:
        ip = arguments["ip"]
        if not await self.moderation.unban(ip):
            return failure(f"IP {ip} is not banned")
        return success(f"IP {ip} unbanned.")

    @command("bans")
    def bans(self, _arguments: Arguments) -> EncodedReply:
        """What encode_reply(success(data={"bans": records})) writes, from the encoded records."""
        records = b", ".join(self.moderation.bans.encoded_records())
        return EncodedReply(b'{"ok": true, "data": {"bans": [' + records + b"]}}\n")


_MISMATCH = table_mismatch(HANDLERS, contract.ADMIN_COMMANDS)
if _MISMATCH is not None:
    raise RuntimeError(f"The admin commands differ from contract.json: {_MISMATCH}")
if unknown_types(contract.ADMIN_COMMANDS):
    raise RuntimeError(f"contract.json gives admin arguments of no type the relay checks (one of {', '.join(KINDS)}, "
                       f"with max_bytes for text): {', '.join(unknown_types(contract.ADMIN_COMMANDS))}")
