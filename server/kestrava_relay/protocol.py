"""The relay's datagram format, version 2: one JSON object per UDP datagram, UTF-8. See PROTOCOL.md."""
from __future__ import annotations

import json
from typing import Any, Dict, Iterable, NoReturn, Optional

# A decoded message object.
Message = Dict[str, Any]

VERSION = 2
MAX_DATAGRAM_BYTES = 2048
MAX_LABEL_LENGTH = 32
# A join without a cookie is answered with a challenge only when it is at least this large, so the
# answer is never larger than the question (no amplification towards a forged source address).
MIN_CHALLENGED_JOIN_BYTES = 64

# Client to server.
JOIN = "join"
LEAVE = "leave"
PING = "ping"
TRANSFORM = "transform"
WORLD_STATE = "world_state"
RELAYED_KINDS = (TRANSFORM, WORLD_STATE)

# Server to client.
CHALLENGE = "challenge"
WELCOME = "welcome"
PONG = "pong"
NOTICE = "notice"
BATCH = "batch"

# Notice kinds.
KICKED = "kicked"
BANNED = "banned"
FULL = "full"
SHUTDOWN = "shutdown"
TIMED_OUT = "timed_out"
REJOIN = "rejoin"

# A batch is these bytes around the items, joined by commas: each item is encoded once, whoever
# receives it.
BATCH_HEAD = b'{"t":"batch","items":['
BATCH_TAIL = b"]}"


# The answer to a datagram of a session the relay does not know. It has no "message": it answers
# datagrams as short as a ping, and is never larger than what it answers.
REJOIN_NOTICE = b'{"t":"notice","kind":"rejoin"}'


class MalformedDatagram(ValueError):
    pass


def _not_json(constant: str) -> NoReturn:
    raise ValueError(f"{constant} is not JSON")


# One decoder and one encoder for every datagram: json.loads and json.dumps with options of their own
# build a new one per call, which cost as much as a tenth of the decoding itself. Neither keeps state
# between calls.
DECODER = json.JSONDecoder(parse_constant=_not_json)
_ENCODER = json.JSONEncoder(ensure_ascii=False, allow_nan=False, separators=(",", ":"))


def parse(datagram: bytes) -> Message:
    """The message object of a datagram, or MalformedDatagram. Text that UTF-8 cannot carry (an
    escaped unpaired surrogate) or a number that overflows to infinity may still be inside: use
    check_carriable on whatever is not encoded again on its way out."""
    if len(datagram) > MAX_DATAGRAM_BYTES:
        raise MalformedDatagram("oversized")
    try:
        message = DECODER.decode(datagram.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise MalformedDatagram("not JSON") from None
    if not isinstance(message, dict) or not isinstance(message.get("t"), str):
        raise MalformedDatagram("not a message object")
    return message


def check_carriable(value: object) -> None:
    """Raises MalformedDatagram when strict JSON in UTF-8 cannot carry value: JSON escapes can spell
    what UTF-8 cannot (an unpaired surrogate such as "\\ud800") and numbers such as 1e400 decode to
    infinity. Whatever is sent on, logged or answered must pass here, or be encoded, first."""
    encode_checked(value)


def encode_checked(message: object) -> bytes:
    """The datagram for a message that came in, or MalformedDatagram when it cannot go out."""
    try:
        return encode(message)
    except (UnicodeEncodeError, ValueError, RecursionError):
        raise MalformedDatagram("cannot be encoded again") from None


def decode(datagram: bytes) -> Message:
    """The message object of a datagram, checked in full, or MalformedDatagram."""
    message = parse(datagram)
    check_carriable(message)
    return message


def encode(message: object) -> bytes:
    """The datagram for a message; raises ValueError (UnicodeEncodeError among them) for a message
    that strict JSON in UTF-8 cannot carry."""
    return _ENCODER.encode(message).encode("utf-8")


def batch(items: Iterable[bytes]) -> bytes:
    """The batch datagram of pre-encoded items."""
    return BATCH_HEAD + b",".join(items) + BATCH_TAIL


def clean_label(value: object) -> str:
    """A player label fit for logs and tables: text only, no control characters, bounded."""
    if not isinstance(value, str):
        return ""
    printable = "".join(ch for ch in value if ch.isprintable())
    return printable.strip()[:MAX_LABEL_LENGTH]


def notice(kind: str, message: str) -> Message:
    return {"t": NOTICE, "kind": kind, "message": message}


def padded_join(label: str, batch: bool = False, cookie: Optional[str] = None) -> bytes:
    """A join as a client sends it, padded to the size that earns a challenge."""
    message: Message = {"t": JOIN, "label": label}
    if batch:
        message["batch"] = True
    if cookie is not None:
        message["cookie"] = cookie
    data = encode(message)
    if len(data) < MIN_CHALLENGED_JOIN_BYTES:
        message["pad"] = "x" * (MIN_CHALLENGED_JOIN_BYTES - len(data) - len(',"pad":""'))
        data = encode(message)
    return data
