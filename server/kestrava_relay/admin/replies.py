"""The admin channel's replies: JSON objects with "ok" and "message", "data" or "error", each sent
as one line."""
from __future__ import annotations

import json
import logging
from typing import Any, Dict, Optional, Union

log = logging.getLogger("kestrava")

Request = Dict[str, Any]
Reply = Dict[str, Any]


class EncodedReply(bytes):
    """A reply line encoded already, as encode_reply would encode it: the list of bans, whose
    records the list keeps encoded (a long list costs the event loop a copy, not an encoding)."""


AnyReply = Union[Reply, EncodedReply]


def failure(text: str) -> Reply:
    return {"ok": False, "error": text}


def success(message: Optional[str] = None, data: Optional[Dict[str, Any]] = None) -> Reply:
    reply: Reply = {"ok": True}
    if message is not None:
        reply["message"] = message
    if data is not None:
        reply["data"] = data
    return reply


def encode_reply(reply: AnyReply) -> bytes:
    """The reply line; a reply that cannot be encoded becomes an error reply, never a closed
    connection without an answer."""
    if isinstance(reply, EncodedReply):
        return reply
    try:
        return (json.dumps(reply, ensure_ascii=False, allow_nan=False) + "\n").encode("utf-8")
    except (ValueError, TypeError, RecursionError) as error:
        log.error("An admin reply could not be encoded: %s", error)
        return (json.dumps(failure("Internal error: the reply could not be encoded")) + "\n").encode("utf-8")
