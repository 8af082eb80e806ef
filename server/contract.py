"""What the relay and the host that starts it agree on, read from contract.json beside this file.

The host's build reads the same file, so a key, a default, a limit or a file name is written once.
"""
import json
import os

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "contract.json"), encoding="utf-8") as _file:
    CONTRACT = json.load(_file)

SETTINGS_FILE_NAME = CONTRACT["files"]["settings"]
BANS_FILE_NAME = CONTRACT["files"]["bans"]
SETTINGS = CONTRACT["settings"]
STATS_KEYS = tuple(CONTRACT["stats"])
CLIENT_RECORD_KEYS = tuple(CONTRACT["client_record"])
