"""The admin channel of the relay server: TCP on 127.0.0.1 only, one JSON request line per
connection, one JSON reply line back. It runs inside the server (consumer_server_cli.py); its code
is kestrava_relay.admin.channel, and its commands kestrava_relay.admin.commands."""
import sys

# As for consumer_server_cli.py: nothing written beside the scripts.
sys.dont_write_bytecode = True

from kestrava_relay.admin.channel import AdminServer  # noqa: E402  (after dont_write_bytecode)
from kestrava_relay.admin.commands import AdminCommands  # noqa: E402

__all__ = ["AdminCommands", "AdminServer"]
