"""The relay's datagram format, version 3: one JSON object per UDP datagram, UTF-8. See PROTOCOL.md."""
from __future__ import annotations

import hashlib
import hmac
import json
import re
from typing import Any, Dict, Iterable, NoReturn, Optional, Tuple

# A decoded message object.
Message = Dict[str, Any]

VERSION = 3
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
# datagrams as short as a ping, and is never larger than what it answers. With the proof made from
# the token the datagram carried it is REJOIN_WITH_PROOF_BYTES long; a shorter datagram gets it
# without the proof, which only a client of version 2 heeds.
REJOIN_NOTICE = b'{"t":"notice","kind":"rejoin"}'
REJOIN_WITH_PROOF = b'{"t":"notice","kind":"rejoin","proof":"%s"}'

# A client's nonce: every answer to a join that carried one carries it back, so a client can tell
# the relay's answers to its own join from answers forged by anyone who knows its address.
NONCE_PATTERN = rb"[0-9A-Za-z]{8,32}"
_NONCE = re.compile(NONCE_PATTERN)
# A join with a nonce long enough that its challenge (which carries the nonce back) is never larger
# than the join, whatever nonce it carries.
MIN_NONCE_JOIN_BYTES = 96

# A notice to a player carries a proof that only the holder of the player's session token can make:
# the first PROOF_DIGITS hex digits of HMAC-SHA-256 under the token (its 16 hex digits as ASCII) of
# PROOF_CONTEXT and the notice's kind. A relay restarted since holds no token, and proves its
# "rejoin" notice with the token that the datagram it answers carried.
PROOF_CONTEXT = b"kestrava notice "
PROOF_DIGITS = 16
PROOF_KEY = "proof"
TOKEN_PATTERN = rb"[0-9a-f]{16}"


class MalformedDatagram(ValueError):
    pass


def _not_json(constant: str) -> NoReturn:
    raise ValueError(f"{constant} is not JSON")


# One decoder and one encoder for every datagram: json.loads and json.dumps with options of their own
# build a new one per call, which cost as much as a tenth of the decoding itself. Neither keeps state
# between calls.
DECODER = json.JSONDecoder(parse_constant=_not_json)
_ENCODER = json.JSONEncoder(ensure_ascii=False, allow_nan=False, separators=(",", ":"))


# An update's data travels on as the player wrote it, spliced into the copy, where nothing in it
# can read differently once decoded and encoded again: ASCII without escapes (an escape can spell
# text that UTF-8 cannot carry), no exponents (1e400 is infinity, and 1e15 grows to
# 1000000000000000.0) and no run of digits long enough to overflow a float (309) or the longest
# integer Python reads (4300). Encoding the data again cost more than decoding the whole update.
# Everything else is decoded and encoded in full.
_DATA_KEY = b',"data":'
_DIGITS = b"0123456789"
_LONGEST_PLAIN_NUMBER = 300
_DIGITS_AS_ZEROS = bytes(48 if byte in _DIGITS else 32 for byte in range(256))
_LONG_NUMBER = b"0" * _LONGEST_PLAIN_NUMBER
# Checks the data without building its numbers, which the spliced copy does not need.
_VALIDATOR = json.JSONDecoder(parse_float=len, parse_int=len, parse_constant=_not_json)
_COPY_HEADS = {kind: b'{"t":"%s","from":' % kind.encode("ascii") for kind in RELAYED_KINDS}


def split_update(datagram: bytes) -> Optional[Tuple[Message, bytes]]:
    """(the update without its data, the data's bytes as they came) for a transform or world state
    whose data comes last and can travel on as it is; else None, and the datagram is for parse."""
    if datagram[-1:] != b"}" or not datagram.isascii() or b"\\" in datagram:
        return None
    at = datagram.rfind(_DATA_KEY)
    if at <= 0:
        return None
    start = at + len(_DATA_KEY)
    data = datagram[start:-1]
    if _has_exponent(data) or (len(data) >= _LONGEST_PLAIN_NUMBER
                               and _LONG_NUMBER in data.translate(_DIGITS_AS_ZEROS)):
        return None
    text = datagram.decode("ascii")
    head = text[:at] + "}"
    try:
        # The part before the key is an object of its own only where the key is the outermost object's.
        # raw_decode, unlike decode, skips no blanks around the value: text with any goes the long way.
        message, head_end = DECODER.raw_decode(head)
        _, end = _VALIDATOR.raw_decode(text, start)
    except (ValueError, RecursionError):
        return None
    if end != len(text) - 1 or head_end != len(head) or type(message) is not dict \
            or message.get("t") not in RELAYED_KINDS:
        return None
    message.pop("data", None)  # an earlier "data" key, which decoding would have replaced too
    return message, data


def _has_exponent(data: bytes) -> bool:
    for letter in (b"e", b"E"):
        at = data.find(letter)
        while at >= 0:
            if at and data[at - 1] in _DIGITS:
                return True
            at = data.find(letter, at + 1)
    return False


def spliced_copy(kind: str, player_id: int, data: bytes) -> bytes:
    """The copy of an update whose data split_update left as it came."""
    return b"%s%d,\"data\":%s}" % (_COPY_HEADS[kind], player_id, data)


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


def notice(kind: str, message: str, token: Optional[str] = None, nonce: Optional[str] = None) -> Message:
    """A notice: to a player in a session with the proof made from its token, to a client that has
    not joined with its join's nonce (when it sent one)."""
    result = {"t": NOTICE, "kind": kind, "message": message}
    if token is not None:
        result[PROOF_KEY] = proof(token, kind)
    if nonce is not None:
        result["nonce"] = nonce
    return result


def proof(token: str, kind: str) -> str:
    """The proof of a notice of kind to the player whose session token is token."""
    digest = hmac.new(token.encode("ascii"), PROOF_CONTEXT + kind.encode("ascii"), hashlib.sha256).hexdigest()
    return digest[:PROOF_DIGITS]


def proves(message: Message, token: Optional[str]) -> bool:
    """True when a notice carries the proof made from token (a client's check)."""
    given, kind = message.get(PROOF_KEY), message.get("kind")
    if token is None or not isinstance(given, str) or not isinstance(kind, str) or not kind.isascii():
        return False
    return hmac.compare_digest(given, proof(token, kind))


def valid_nonce(value: object) -> bool:
    return isinstance(value, str) and value.isascii() and _NONCE.fullmatch(value.encode("ascii")) is not None


def padded_join(label: str, batch: bool = False, cookie: Optional[str] = None, nonce: Optional[str] = None) -> bytes:
    """A join as a client sends it, padded to the size that earns a challenge."""
    message: Message = {"t": JOIN, "label": label}
    if batch:
        message["batch"] = True
    if cookie is not None:
        message["cookie"] = cookie
    if nonce is not None:
        message["nonce"] = nonce
    data = encode(message)
    least = MIN_CHALLENGED_JOIN_BYTES if nonce is None else MIN_NONCE_JOIN_BYTES
    if len(data) < least:
        message["pad"] = "x" * (least - len(data) - len(',"pad":""'))
        data = encode(message)
    return data


def padded_ping(token: str) -> bytes:
    """A ping as a client of this version sends it: long enough that the relay can answer it with a
    proven "rejoin" notice when it does not know the session."""
    return encode({"t": PING, "token": token, "pad": "x" * (64 - len('{"t":"ping","token":"","pad":""}') - len(token))})
