"""The command line: python consumer_server_cli.py serve --config FILE [--max-per-address N]."""
from __future__ import annotations

import argparse
import asyncio
import logging
import os
import sys
from typing import List, Optional

from ..intake.budgets import MAX_PLAYERS_PER_ADDRESS
from ..moderation.bans import BANS_FILE_NAME
from ..settings import SettingsError, load_settings_file
from ..version import VERSION
from .console import Console, raw_writer
from .early_stop import StopRequest, install_signal_handlers
from .logsetup import configure_logging, utf8_line_stream
from .serving import EXIT_STARTUP, serve

EXIT_SETTINGS = 2
MAX_PLAYERS = 128  # the most slots a server has

log = logging.getLogger("kestrava")


def players_per_address(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 1 <= value <= MAX_PLAYERS:
        raise argparse.ArgumentTypeError(f"must be a whole number from 1 to {MAX_PLAYERS}, not {text!r}")
    return value


def parse_arguments(argv: Optional[List[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="consumer_server_cli.py", description="Kestrava Online relay server.")
    parser.add_argument("--version", action="version", version=VERSION)
    commands = parser.add_subparsers(dest="command", required=True)
    serve_parser = commands.add_parser("serve", help="run the relay server")
    serve_parser.add_argument("--config", required=True, help="path of kestrava-server.json")
    serve_parser.add_argument("--max-per-address", type=players_per_address, default=MAX_PLAYERS_PER_ADDRESS,
                              metavar="N", help="players that may join from one IPv4 address or IPv6 /64 "
                              f"(1 to {MAX_PLAYERS}, default {MAX_PLAYERS_PER_ADDRESS})")
    return parser.parse_args(argv)


def main(argv: Optional[List[str]] = None, request: Optional[StopRequest] = None,
         reinstall_handlers: bool = False) -> int:
    """Runs the command; its exit code. request hears of stops asked for before the server runs;
    with reinstall_handlers the process's own stop handlers come back once the loop has closed."""
    request = request if request is not None else StopRequest()
    arguments = parse_arguments(argv)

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
            if reinstall_handlers:
                install_signal_handlers(request)  # the loop took its handlers away when it closed
    finally:
        console.close()
