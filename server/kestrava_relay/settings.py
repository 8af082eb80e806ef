"""The relay server's settings file, kestrava-server.json (the host writes it; we only read it)."""
from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any, Dict, Tuple

from .contract import SETTINGS
from .datafiles import UnreadableFile, read_bounded

LOG_LEVELS = tuple(SETTINGS["log_verbosity"]["choices"])


class SettingsError(Exception):
    """The settings file cannot be used; the message is one line for the operator."""


@dataclass(frozen=True)
class Settings:
    host: str = SETTINGS["host"]["default"]
    port: int = SETTINGS["port"]["default"]
    admin_port: int = SETTINGS["admin_port"]["default"]
    server_name: str = SETTINGS["server_name"]["default"]
    server_description: str = SETTINGS["server_description"]["default"]
    max_players: int = SETTINGS["max_players"]["default"]
    log_verbosity: str = SETTINGS["log_verbosity"]["default"]


def _integer(data: Dict[str, Any], key: str) -> int:
    limits = SETTINGS[key]
    low, high = limits["min"], limits["max"]
    value = data.get(key, limits["default"])
    # bool is an int in Python; a JSON true is not a port number.
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value != int(value):
        raise SettingsError(f"{key} must be a whole number, not {json.dumps(value)}")
    value = int(value)
    if not low <= value <= high:
        raise SettingsError(f"{key} must be between {low} and {high}, not {value}")
    return value


def _text(data: Dict[str, Any], key: str, allow_empty: bool = True) -> str:
    max_length = SETTINGS[key].get("max_length")
    value = data.get(key, SETTINGS[key]["default"])
    if not isinstance(value, str):
        raise SettingsError(f"{key} must be a string, not {json.dumps(value)}")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        # A JSON escape can spell an unpaired surrogate; no datagram or log line can carry it.
        raise SettingsError(f"{key} holds text that is not valid Unicode (an unpaired surrogate)") from None
    if not allow_empty and not value.strip():
        raise SettingsError(f"{key} must not be empty")
    if max_length is not None and len(value) > max_length:
        raise SettingsError(f"{key} must be at most {max_length} characters")
    return value


def parse_settings(data: object) -> Settings:
    """Builds Settings from the decoded JSON document; missing keys take their defaults."""
    if not isinstance(data, dict):
        raise SettingsError("the settings file must hold a JSON object")
    level = _text(data, "log_verbosity").lower()
    if level not in LOG_LEVELS:
        raise SettingsError(f"log_verbosity must be one of {', '.join(LOG_LEVELS)}, not {json.dumps(level)}")
    settings = Settings(
        host=_text(data, "host", allow_empty=False).strip(),
        port=_integer(data, "port"),
        admin_port=_integer(data, "admin_port"),
        server_name=_text(data, "server_name", allow_empty=False),
        server_description=_text(data, "server_description"),
        max_players=_integer(data, "max_players"),
        log_verbosity=level,
    )
    if settings.admin_port == settings.port:
        raise SettingsError("admin_port must differ from port")
    return settings


def load_settings_file(path: str) -> Tuple[Settings, bool]:
    """Reads the settings file at path: (settings, True), or (the defaults, False) when there is
    no such file."""
    try:
        raw = read_bounded(path)
    except FileNotFoundError:
        return Settings(), False
    except UnreadableFile as error:
        # A named pipe, a device, a huge file or another account's link in the file's place:
        # one line that names the file, never a wait, a traceback or a read of gigabytes.
        raise SettingsError(f"cannot read {error}") from None
    try:
        data = json.loads(raw.decode("utf-8"))
    except UnicodeDecodeError:
        raise SettingsError(f"{path} is not UTF-8 text") from None
    except json.JSONDecodeError as error:
        raise SettingsError(f"{path} is not valid JSON: {error.msg} at line {error.lineno}") from None
    return parse_settings(data), True
