#!/usr/bin/env python3
"""Kestrava Online relay server.

    python consumer_server_cli.py serve --config kestrava-server.json

Runs the UDP relay on host:port and the admin channel on 127.0.0.1:admin_port from the settings
file (its defaults when the file does not exist). Stops cleanly, with exit code 0, on SIGTERM,
SIGINT, SIGHUP, Ctrl+Break or (Windows) WM_CLOSE, also when asked to during start-up.
"""
import sys

# The server folder may be shared by several operators: nothing of ours but the ban list belongs
# there, so no __pycache__ beside the scripts. Set before any module of the folder is imported.
sys.dont_write_bytecode = True

import signal  # noqa: E402  (built in: cheap enough to come before the stop handling)


class StopRequest:
    """Records a stop asked for by a signal, Ctrl+Break or WM_CLOSE from the first moments of the
    process on, and passes it to the event loop once one runs. Callable from any thread."""

    def __init__(self):
        self.requested = False
        self._notify = None

    def __call__(self, *_):
        self.requested = True
        notify = self._notify
        if notify is not None:
            notify()

    def notify_with(self, notify):
        """From now on a stop request calls notify; at once when one has come already."""
        self._notify = notify
        if self.requested:
            notify()

    def detach(self):
        self._notify = None


def stop_signals(platform=sys.platform):
    # Windows delivers Ctrl+C and Ctrl+Break as SIGINT and SIGBREAK; the host's Stop is WM_CLOSE.
    # Elsewhere a closed terminal sends SIGHUP to the host and to us alike: that is a stop too, not
    # a crash for the host to report.
    names = ("SIGINT", "SIGBREAK") if platform == "win32" else ("SIGTERM", "SIGINT", "SIGHUP")
    return [getattr(signal, name) for name in names if hasattr(signal, name)]


def install_signal_handlers(request, platform=sys.platform):
    for number in stop_signals(platform):
        signal.signal(number, request)


def install_early_stop(request, platform=sys.platform, start_window=None):
    """The first thing the server does, before its slow imports: a Stop right after Start must be
    a clean stop, not a kill by the signal's default action."""
    install_signal_handlers(request, platform)
    if platform == "win32":
        if start_window is None:
            import winstop
            start_window = winstop.start
        start_window(request)


stop_request = StopRequest()
if __name__ == "__main__":
    install_early_stop(stop_request)

import argparse  # noqa: E402
import asyncio  # noqa: E402
import errno  # noqa: E402
import io  # noqa: E402
import logging  # noqa: E402
import os  # noqa: E402
import socket  # noqa: E402

import intake  # noqa: E402
from admin_server import AdminCommands, AdminServer  # noqa: E402
from bans import BANS_FILE_NAME, BanList  # noqa: E402
from budgets import MAX_PLAYERS_PER_ADDRESS  # noqa: E402
from console import Console, ConsoleHandler, raw_writer  # noqa: E402
from relay import Relay  # noqa: E402
from settings import SettingsError, load_settings_file  # noqa: E402

from version import VERSION  # noqa: E402
EXIT_SETTINGS = 2
EXIT_STARTUP = 1
FIRST_PRIVILEGED_PORT = 1024
MAX_PLAYERS = 128  # the most slots a server has

# Socket errors by what the operator can do about them; Windows reports its WSA numbers.
ADDRESS_IN_USE = {errno.EADDRINUSE, 10048}
NO_RIGHTS = {errno.EACCES, errno.EPERM, 10013}
ADDRESS_NOT_HERE = {errno.EADDRNOTAVAIL, 10049}

log = logging.getLogger("kestrava")


def utf8_line_stream(stream):
    """The same stream, writing UTF-8 whatever the console's code page, flushed at every line:
    the host reads a pipe, where Python would otherwise buffer and use the locale's encoding."""
    if isinstance(stream, io.TextIOWrapper):
        stream.reconfigure(encoding="utf-8", errors="replace", line_buffering=True)
        return stream
    return io.TextIOWrapper(stream.buffer, encoding="utf-8", errors="replace", line_buffering=True)


class _BelowWarning(logging.Filter):
    def filter(self, record):
        return record.levelno < logging.WARNING


def configure_logging(level_name, console, out_write, err_write):
    """Info and debug lines to standard output, warnings and errors to standard error, both
    through the console's queue. asyncio's own warnings go the same way."""
    out = ConsoleHandler(console, out_write)
    out.addFilter(_BelowWarning())
    err = ConsoleHandler(console, err_write, logging.WARNING)
    root = logging.getLogger()
    for handler in (out, err):
        handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
        root.addHandler(handler)
    root.setLevel(logging.WARNING)
    log.setLevel(getattr(logging, level_name.upper()))


def listen_hint(error, port, setting):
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


def describe(error):
    return error.strerror if isinstance(error, OSError) and error.strerror else str(error)


def attach_stop(loop, stop, request, platform=sys.platform):
    """Hands stop requests to the running loop. On POSIX the loop's own signal handlers take over:
    they wake the loop also when the signal reaches another thread."""
    if platform != "win32":
        for number in stop_signals(platform):
            loop.add_signal_handler(number, request)
    request.notify_with(lambda: loop.call_soon_threadsafe(stop.set))


async def serve(settings, bans_path, request, platform=sys.platform, on_stopping=None,
                max_per_address=MAX_PLAYERS_PER_ADDRESS):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    attach_stop(loop, stop, request, platform)
    try:
        return await _serve(settings, bans_path, stop, on_stopping, max_per_address)
    finally:
        request.detach()


async def _serve(settings, bans_path, stop, on_stopping=None, max_per_address=MAX_PLAYERS_PER_ADDRESS):
    relay = Relay(settings, BanList(bans_path), max_per_address=max_per_address)
    try:
        await intake.listen(asyncio.get_running_loop(), relay, settings.host, settings.port)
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


def players_per_address(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 1 <= value <= MAX_PLAYERS:
        raise argparse.ArgumentTypeError(f"must be a whole number from 1 to {MAX_PLAYERS}, not {text!r}")
    return value


def main(argv=None, request=stop_request):
    parser = argparse.ArgumentParser(prog="consumer_server_cli.py", description="Kestrava Online relay server.")
    parser.add_argument("--version", action="version", version=VERSION)
    commands = parser.add_subparsers(dest="command", required=True)
    serve_parser = commands.add_parser("serve", help="run the relay server")
    serve_parser.add_argument("--config", required=True, help="path of kestrava-server.json")
    serve_parser.add_argument("--max-per-address", type=players_per_address, default=MAX_PLAYERS_PER_ADDRESS,
                              metavar="N", help="players that may join from one IPv4 address or IPv6 /64 "
                              f"(1 to {MAX_PLAYERS}, default {MAX_PLAYERS_PER_ADDRESS})")
    arguments = parser.parse_args(argv)

    sys.stderr = utf8_line_stream(sys.stderr)
    if request.requested:
        return 0
    try:
        settings, found = load_settings_file(arguments.config)
    except SettingsError as error:
        print(f"error: {error}", file=sys.stderr)
        return EXIT_SETTINGS
    err_write = raw_writer(sys.stderr)
    console = Console(notice_write=err_write)
    configure_logging(settings.log_verbosity, console, raw_writer(sys.stdout), err_write)
    try:
        if not found:
            log.info("Settings file %s not found: using the default settings", arguments.config)
        if request.requested:
            log.info("Stopped before the server started")
            return 0
        bans_path = os.path.join(os.path.dirname(os.path.abspath(arguments.config)), BANS_FILE_NAME)
        try:
            return asyncio.run(serve(settings, bans_path, request, on_stopping=console.keep_every_line,
                                     max_per_address=arguments.max_per_address))
        except OSError as error:
            log.error("%s", error)
            return EXIT_STARTUP
        finally:
            if __name__ == "__main__":
                install_signal_handlers(request)  # the loop took its handlers away when it closed
    finally:
        console.close()


if __name__ == "__main__":
    sys.exit(main())
