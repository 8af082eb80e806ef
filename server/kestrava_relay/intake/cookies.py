"""Join cookies: a join takes a slot only with a cookie that proves the sender receives at its
address, so forged source addresses take none."""
from __future__ import annotations

import hashlib
import hmac
import secrets
import time
from typing import Any, Callable, Tuple


class Cookies:
    """Stateless join cookies: a keyed hash of the source address and a time slot. A cookie is good
    in its own slot and the next one, so for at least one slot's length; nothing is stored per
    challenge, and a restart (a new key) makes every cookie invalid."""

    SLOT_SECONDS = 10.0
    DIGEST_BYTES = 12

    def __init__(self, clock: Callable[[], float] = time.monotonic) -> None:
        self._key = secrets.token_bytes(32)
        self._clock = clock

    def _slot(self) -> int:
        return int(self._clock() // self.SLOT_SECONDS)

    def _cookie(self, address: Tuple[Any, ...], slot: int) -> str:
        text = f"{address[0]}|{address[1]}|{slot}".encode("utf-8")
        return hashlib.blake2b(text, key=self._key, digest_size=self.DIGEST_BYTES).hexdigest()

    def issue(self, address: Tuple[Any, ...]) -> str:
        return self._cookie(address, self._slot())

    def valid(self, cookie: object, address: Tuple[Any, ...]) -> bool:
        if not isinstance(cookie, str) or not cookie.isascii():
            return False
        slot = self._slot()
        return any(hmac.compare_digest(cookie, self._cookie(address, s)) for s in (slot, slot - 1))
