"""Serving: the relay on the players' port and the admin channel, from start to a clean stop."""
from __future__ import annotations

import asyncio
import errno
import logging
import socket
import sys
from typing import Callable, Optional

from ..admin.channel import AdminServer
from ..admin.commands import AdminCommands
from ..intake import datagrams
from ..intake.budgets import MAX_PLAYERS_PER_ADDRESS
from ..moderation.bans import BanList
from ..relay import Relay
from ..settings import Settings
from ..version import VERSION
from .early_stop import StopRequest, stop_signals

EXIT_STARTUP = 1
FIRST_PRIVILEGED_PORT = 1024

# Socket errors by what the operator can do about them; Windows reports its WSA numbers.
ADDRESS_IN_USE = {errno.EADDRINUSE, 10048}
NO_RIGHTS = {errno.EACCES, errno.EPERM, 10013}
ADDRESS_NOT_HERE = {errno.EADDRNOTAVAIL, 10049}

log = logging.getLogger("kestrava")


def listen_hint(error: BaseException, port: int, setting: str) -> str:
    """What the operator can do about a socket that could not be opened."""
    number = getattr(error, "errno", None)
    if isinstance(error, socket.gaierror):
        return "Check the bind address (host) in Settings: this computer knows no such name or address."
    if number in ADDRESS_IN_USE:
        return f"Is another server running? Stop it, or choose another {setting} in Settings."
    if number in NO_RIGHTS:
        if port < FIRST_PRIVILEGED_PORT:
            return (f"Ports below {FIRST_PRIVILEGED_PORT} need administrator rights: choose a {setting} "
                    f"of {FIRST_PRIVILEGED_PORT} or above in Settings.")
        return (f"The system does not let this program use that port (it may be reserved or held "
                f"exclusively by another program): choose another {setting} in Settings.")
    if number in ADDRESS_NOT_HERE:
        return ("The bind address is not an address of this computer: use 0.0.0.0 (all of its addresses) "
                "or one of its own addresses in Settings.")
    return f"Check the bind address and the {setting} in Settings."


def describe(error: BaseException) -> str:
    return error.strerror if isinstance(error, OSError) and error.strerror else str(error)


def attach_stop(loop: asyncio.AbstractEventLoop, stop: asyncio.Event, request: StopRequest,
                platform: str = sys.platform) -> None:
    """Hands stop requests to the running loop. On POSIX the loop's own signal handlers take over:
    they wake the loop also when the signal reaches another thread."""
    if platform != "win32":
        for number in stop_signals(platform):
            loop.add_signal_handler(number, request)
    request.notify_with(lambda: loop.call_soon_threadsafe(stop.set))


async def serve(settings: Settings, bans_path: str, request: StopRequest, platform: str = sys.platform,
                on_stopping: Optional[Callable[[], None]] = None,
                max_per_address: int = MAX_PLAYERS_PER_ADDRESS) -> int:
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    attach_stop(loop, stop, request, platform)
    try:
        return await _serve(settings, bans_path, stop, on_stopping, max_per_address)
    finally:
        request.detach()


async def _serve(settings: Settings, bans_path: str, stop: asyncio.Event,
                 on_stopping: Optional[Callable[[], None]] = None,
                 max_per_address: int = MAX_PLAYERS_PER_ADDRESS) -> int:
    relay = Relay(settings, BanList(bans_path), max_per_address=max_per_address)
    try:
        await datagrams.listen(asyncio.get_running_loop(), relay, settings.host, settings.port)
    except (OSError, ValueError) as error:
        log.error("Cannot listen for players on UDP %s:%s: %s. %s", settings.host, settings.port, describe(error),
                  listen_hint(error, settings.port, "port"))
        return EXIT_STARTUP
    admin = AdminServer(AdminCommands(relay), settings.admin_port)
    try:
        await admin.start()
    except OSError as error:
        relay.shut_down()
        log.error("Cannot open the admin port 127.0.0.1:%s: %s. %s", settings.admin_port, describe(error),
                  listen_hint(error, settings.admin_port, "admin port"))
        return EXIT_STARTUP

    log.info("Kestrava Online relay server %s: %s", VERSION, settings.server_name)
    if settings.server_description:
        log.info("Description: %s", settings.server_description)
    log.info(
        "Listening for players on UDP %s:%s (up to %s); admin on 127.0.0.1:%s",
        settings.host, settings.port, settings.max_players, settings.admin_port,
    )
    if max_per_address != MAX_PLAYERS_PER_ADDRESS:
        log.info("At most %s players from one address", max_per_address)
    await stop.wait()

    if on_stopping is not None:
        on_stopping()
    log.info("Shutting down: telling %s player(s)", len(relay.players))
    relay.shut_down()
    await admin.stop()
    log.info("Server stopped")
    return 0
