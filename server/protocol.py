"""The relay's datagram format: one JSON object per UDP datagram, UTF-8. See PROTOCOL.md."""
import json

MAX_DATAGRAM_BYTES = 2048
MAX_LABEL_LENGTH = 32

# Client to server.
JOIN = "join"
LEAVE = "leave"
PING = "ping"
TRANSFORM = "transform"
WORLD_STATE = "world_state"
RELAYED_KINDS = (TRANSFORM, WORLD_STATE)

# Server to client.
WELCOME = "welcome"
PONG = "pong"
NOTICE = "notice"

# Notice kinds.
KICKED = "kicked"
BANNED = "banned"
FULL = "full"
SHUTDOWN = "shutdown"
TIMED_OUT = "timed_out"


class MalformedDatagram(ValueError):
    pass


def decode(datagram):
    """Returns the message object of a datagram, or raises MalformedDatagram."""
    if len(datagram) > MAX_DATAGRAM_BYTES:
        raise MalformedDatagram("oversized")
    try:
        message = json.loads(datagram.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise MalformedDatagram("not JSON") from None
    if not isinstance(message, dict) or not isinstance(message.get("t"), str):
        raise MalformedDatagram("not a message object")
    # JSON escapes can spell what UTF-8 cannot carry (an unpaired surrogate such as "\ud800") and
    # numbers such as 1e400 decode to infinity, which JSON cannot carry back: whatever we might
    # send on, log or answer must be checked here, before anything acts on it.
    try:
        encode(message)
    except (UnicodeEncodeError, ValueError, RecursionError):
        raise MalformedDatagram("cannot be encoded again") from None
    return message


def encode(message):
    """The datagram for a message; raises ValueError (UnicodeEncodeError among them) for a message
    that strict JSON in UTF-8 cannot carry."""
    return json.dumps(message, ensure_ascii=False, allow_nan=False, separators=(",", ":")).encode("utf-8")


def clean_label(value):
    """A player label fit for logs and tables: text only, no control characters, bounded."""
    if not isinstance(value, str):
        return ""
    printable = "".join(ch for ch in value if ch.isprintable())
    return printable.strip()[:MAX_LABEL_LENGTH]


def notice(kind, message):
    return {"t": NOTICE, "kind": kind, "message": message}
