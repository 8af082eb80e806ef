#!/usr/bin/env python3
"""Kestrava Online relay server.

    python consumer_server_cli.py serve --config kestrava-server.json

Runs the UDP relay on host:port and the admin channel on 127.0.0.1:admin_port from the settings
file (its defaults when the file does not exist). Stops cleanly, with exit code 0, on SIGTERM,
SIGINT, SIGHUP, Ctrl+Break or (Windows) WM_CLOSE, also when asked to during start-up.

The relay itself is the package kestrava_relay beside this script.
"""
import sys

# The server folder may be shared by several operators: nothing of ours but the ban list belongs
# there, so no __pycache__ beside the scripts. Set before any module of the folder is imported.
sys.dont_write_bytecode = True

from kestrava_relay.cli.early_stop import StopRequest, install_early_stop  # noqa: E402  (after dont_write_bytecode)

stop_request = StopRequest()
if __name__ == "__main__":
    install_early_stop(stop_request)

# The slow imports come only now, with a stop during them already handled.
from kestrava_relay.cli.commandline import main  # noqa: E402  (after the early stop handling)

if __name__ == "__main__":
    sys.exit(main(request=stop_request, reinstall_handlers=True))
