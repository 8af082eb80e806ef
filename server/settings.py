"""The relay server's settings file, kestrava-server.json (the host writes it; we only read it)."""
import json
from dataclasses import dataclass

from datafiles import UnreadableFile, read_bounded

LOG_LEVELS = ("debug", "info", "warning", "error")


class SettingsError(Exception):
    """The settings file cannot be used; the message is one line for the operator."""


@dataclass(frozen=True)
class Settings:
    host: str = "0.0.0.0"
    port: int = 7777
    admin_port: int = 7779
    server_name: str = "Kestrava Online Server"
    server_description: str = ""
    max_players: int = 16
    log_verbosity: str = "info"


def _integer(data, key, default, low, high):
    value = data.get(key, default)
    # bool is an int in Python; a JSON true is not a port number.
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value != int(value):
        raise SettingsError(f"{key} must be a whole number, not {json.dumps(value)}")
    value = int(value)
    if not low <= value <= high:
        raise SettingsError(f"{key} must be between {low} and {high}, not {value}")
    return value


def _text(data, key, default, max_length=None, allow_empty=True):
    value = data.get(key, default)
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


def parse_settings(data):
    """Builds Settings from the decoded JSON document; missing keys take their defaults."""
    if not isinstance(data, dict):
        raise SettingsError("the settings file must hold a JSON object")
    defaults = Settings()
    level = _text(data, "log_verbosity", defaults.log_verbosity).lower()
    if level not in LOG_LEVELS:
        raise SettingsError(f"log_verbosity must be one of {', '.join(LOG_LEVELS)}, not {json.dumps(level)}")
    settings = Settings(
        host=_text(data, "host", defaults.host, allow_empty=False).strip(),
        port=_integer(data, "port", defaults.port, 1, 65535),
        admin_port=_integer(data, "admin_port", defaults.admin_port, 1, 65535),
        server_name=_text(data, "server_name", defaults.server_name, max_length=64, allow_empty=False),
        server_description=_text(data, "server_description", defaults.server_description, max_length=256),
        max_players=_integer(data, "max_players", defaults.max_players, 1, 128),
        log_verbosity=level,
    )
    if settings.admin_port == settings.port:
        raise SettingsError("admin_port must differ from port")
    return settings


def load_settings(path):
    """Reads the settings file at path; a missing file means the defaults."""
    return load_settings_file(path)[0]


def load_settings_file(path):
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
