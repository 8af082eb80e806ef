"""What the relay and the host that starts it agree on, read from contract.json in the server folder
(beside the entry scripts, where the host's build and the installers find it too).

The host's build reads the same file, so a key, a default, a limit or a file name is written once.
"""
from __future__ import annotations

import json
import os
from typing import Any, Dict

_SERVER_FOLDER = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

with open(os.path.join(_SERVER_FOLDER, "contract.json"), encoding="utf-8") as _file:
    CONTRACT: Dict[str, Any] = json.load(_file)

SETTINGS_FILE_NAME: str = CONTRACT["files"]["settings"]
BANS_FILE_NAME: str = CONTRACT["files"]["bans"]
SETTINGS: Dict[str, Dict[str, Any]] = CONTRACT["settings"]
# The ban list: at most this many bans, each reason at most this many bytes of UTF-8. Together they
# bound the file and the "bans" reply, which must fit into the largest admin reply the host reads.
BANS_MAX_COUNT: int = CONTRACT["bans"]["max_count"]
BAN_REASON_MAX_BYTES: int = CONTRACT["bans"]["reason_max_bytes"]
ADMIN_REPLY_MAX_BYTES: int = CONTRACT["admin"]["reply_max_bytes"]
# The admin commands by name, each with its arguments by name and their limits:
#   {"type": "integer"}: a JSON whole number (not a boolean), required;
#   {"type": "text", "max_bytes": N}: a string that may be left out (then empty); control characters
#     are replaced, and a longer one is cut at a character to N bytes of UTF-8, ending in "…";
#   {"type": "string", "max_bytes": N}: a string of 1 to N bytes of UTF-8, required.
# The relay answers exactly these (admin/commands.py); the host's build makes the names and
# limits constants (src/relaycontract.cmake).
ADMIN_COMMANDS: Dict[str, Dict[str, Dict[str, Any]]] = CONTRACT["admin_commands"]
