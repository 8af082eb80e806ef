"""A dict with a bound, for what is remembered only to save work or to tell peers apart, and can be
made again at any time: when it is full it starts afresh, which costs one rebuild of what is still in
use and keeps its memory bounded whatever a peer sends."""
from __future__ import annotations

from typing import Dict, TypeVar

Key = TypeVar("Key")
Value = TypeVar("Value")


class BoundedDict(Dict[Key, Value]):
    def __init__(self, most: int) -> None:
        super().__init__()
        self.most = most

    def remember(self, key: Key, value: Value) -> Value:
        """Keeps value under key, after forgetting everything else when the dict is full; value."""
        if key not in self and len(self) >= self.most:
            self.clear()
        self[key] = value
        return value
