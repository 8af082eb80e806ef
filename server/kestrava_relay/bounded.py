"""A bound for the dicts that remember what saves work or tells peers apart, and can be made again
at any time: when one is full it starts afresh, which costs one rebuild of what is still in use and
keeps its memory bounded whatever a peer sends. The dicts stay plain dicts: some are looked up for
every datagram, and a subclass of dict costs each lookup a fifth more (13 ns of 39 on the machine
measured, Python 3.11)."""
from __future__ import annotations

from typing import Dict, TypeVar

Key = TypeVar("Key")
Value = TypeVar("Value")


def remember(cache: Dict[Key, Value], most: int, key: Key, value: Value) -> Value:
    """Keeps value under key in cache, after forgetting everything else when cache holds most
    entries; value."""
    if key not in cache and len(cache) >= most:
        cache.clear()
    cache[key] = value
    return value
