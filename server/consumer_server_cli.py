#!/usr/bin/env python3
"""Kestrava Online relay server.

    python consumer_server_cli.py serve --config kestrava-server.json

Runs the UDP relay on host:port and the admin channel on 127.0.0.1:admin_port from the settings
file (its defaults when the file does not exist). Stops cleanly, with exit code 0, on SIGTERM,
SIGINT or Ctrl+Break.
"""
import argparse
import asyncio
import io
import logging
import os
import signal
import sys

from admin_server import AdminCommands, AdminServer
from bans import BANS_FILE_NAME, BanList
from relay import Relay
from settings import SettingsError, load_settings

VERSION = "1.0.0"
EXIT_SETTINGS = 2
EXIT_STARTUP = 1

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


def configure_logging(level_name):
    """Info and debug lines to standard output, warnings and errors to standard error."""
    out = logging.StreamHandler(utf8_line_stream(sys.stdout))
    out.addFilter(_BelowWarning())
    err = logging.StreamHandler(utf8_line_stream(sys.stderr))
    err.setLevel(logging.WARNING)
    for handler in (out, err):
        handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
        log.addHandler(handler)
    log.setLevel(getattr(logging, level_name.upper()))
    log.propagate = False


async def serve(settings, bans_path):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    install_stop_handlers(loop, stop)

    relay = Relay(settings, BanList(bans_path))
    try:
        await loop.create_datagram_endpoint(lambda: relay, local_addr=(settings.host, settings.port))
    except (OSError, ValueError) as error:
        log.error("Cannot listen for players on UDP %s:%s: %s. Is another server running? Choose another "
                  "port or bind address in Settings.", settings.host, settings.port, describe(error))
        return EXIT_STARTUP
    admin = AdminServer(AdminCommands(relay), settings.admin_port)
    try:
        await admin.start()
    except OSError as error:
        relay.shut_down()
        log.error("Cannot open the admin port 127.0.0.1:%s: %s. Is another server running? Choose another "
                  "admin port in Settings.", settings.admin_port, describe(error))
        return EXIT_STARTUP

    log.info("Kestrava Online relay server %s: %s", VERSION, settings.server_name)
    if settings.server_description:
        log.info("Description: %s", settings.server_description)
    log.info(
        "Listening for players on UDP %s:%s (up to %s); admin on 127.0.0.1:%s",
        settings.host, settings.port, settings.max_players, settings.admin_port,
    )
    await stop.wait()

    log.info("Shutting down: telling %s player(s)", len(relay.players))
    relay.shut_down()
    await admin.stop()
    log.info("Server stopped")
    return 0


def describe(error):
    return error.strerror if isinstance(error, OSError) and error.strerror else str(error)


def install_stop_handlers(loop, stop):
    if os.name == "nt":
        # No loop signal handlers on Windows: the handlers run in the main thread between
        # bytecodes and hand the request to the loop.
        for name in ("SIGINT", "SIGBREAK"):
            signal.signal(getattr(signal, name), lambda *_: loop.call_soon_threadsafe(stop.set))
        return
    for number in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(number, stop.set)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="consumer_server_cli.py", description="Kestrava Online relay server.")
    parser.add_argument("--version", action="version", version=VERSION)
    commands = parser.add_subparsers(dest="command", required=True)
    serve_parser = commands.add_parser("serve", help="run the relay server")
    serve_parser.add_argument("--config", required=True, help="path of kestrava-server.json")
    arguments = parser.parse_args(argv)

    sys.stderr = utf8_line_stream(sys.stderr)
    try:
        settings = load_settings(arguments.config)
    except SettingsError as error:
        print(f"error: {error}", file=sys.stderr)
        return EXIT_SETTINGS
    configure_logging(settings.log_verbosity)
    bans_path = os.path.join(os.path.dirname(os.path.abspath(arguments.config)), BANS_FILE_NAME)
    try:
        return asyncio.run(serve(settings, bans_path))
    except OSError as error:
        log.error("%s", error)
        return EXIT_STARTUP


if __name__ == "__main__":
    sys.exit(main())
