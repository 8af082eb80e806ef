"""The ban list, kept in a JSON file beside the settings file so that bans survive a restart.

A ban is kept as what it bans: an IPv4 address, or the /64 of an IPv6 address (an IPv4 address
mapped into IPv6 is the IPv4 address), so a ban holds however the relay listens; a network written
by hand bans every address in it.

Bounded both ways: the list holds at most MAX_BANS bans, each reason at most REASON_MAX_BYTES of
UTF-8 without control characters, and an address is an address's or a network's text; so the file
the relay writes is never larger than MAX_FILE_BYTES, which is what it reads, and the "bans" reply
stays within the largest reply the host reads. A change rewrites the file off the event loop: the
file holds one ban a line, each line kept encoded in memory, so a rewrite is copying, not encoding
every ban again."""
from __future__ import annotations

import asyncio
import collections
import itertools
import json
from json.encoder import encode_basestring  # type: ignore[attr-defined]
import logging
import operator
import re
import socket
from typing import Any, Counter, Deque, Dict, Iterable, Iterator, List, NamedTuple, Optional, Tuple

from .. import contract
from ..datafiles import UnreadableFile, read_at_most, replace_file, write_all

BANS_FILE_NAME = contract.BANS_FILE_NAME
MAX_BANS = contract.BANS_MAX_COUNT
REASON_MAX_BYTES = contract.BAN_REASON_MAX_BYTES

log = logging.getLogger("kestrava")

# The temporary file a change is written into before it takes the list's place.
TEMPORARY_PREFIX = ".bans-"

# An address as the players' socket gives it: IPv4, or IPv6 (the longest text 45 characters), with a
# zone after "%" for a link-local one, the zone in characters that JSON writes as they are (but "/",
# which no interface's name holds); or a network, an address and "/" its prefix length, as the list
# keeps IPv6 bans and an operator may write one by hand. The longest text is what the relay reads of
# a ban written by hand or by an earlier version, which kept addresses as the socket gave them.
MAX_ADDRESS_CHARS = 64
_ADDRESS = re.compile(r"([0-9A-Fa-f:.]+)(?:(%[!#$&-.0-\[\]-~]+)|/([0-9]{1,3}))?")
LONGEST_ADDRESS = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255%" + "z" * (MAX_ADDRESS_CHARS - 46)
# A ban on an IPv6 address covers its /64, the network the relay counts a player's slots by: one
# line gets a /64, and a player banned by one address would come back from the next one.
IPV6_BAN_PREFIX = 64
# The bits of a ban on one address: an IPv4 address, an IPv6 /64. A network written by hand that is
# wider is matched by its prefix length (see BanList._covering).
_KEY_BITS: Dict[int, int] = {socket.AF_INET: 32, socket.AF_INET6: IPV6_BAN_PREFIX}
_MAPPED = bytes(10) + b"\xff\xff"  # ::ffff:0:0/96, IPv4 addresses mapped into IPv6
# The longest ban as the list keeps it and the "bans" reply sends it: an IPv6 /64, or a wider
# network, in its longest text; IPv4 addresses and networks are shorter.
LONGEST_KEY = "ffff:ffff:ffff:ffff::/64"
# What a reason that was cut short ends with, within its bytes.
CUT = "…"
_CUT_BYTES = len(CUT.encode("utf-8"))
# Characters that would break a log line or the operator's view of a reason: Unicode's control
# characters (C0, DEL, C1) and its line and paragraph separators.
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029]")
REPLACEMENT = "\ufffd"
# The ban file: one record a line between the brackets.
_OPEN, _SEPARATOR, _CLOSE = b"[\n  ", b",\n  ", b"\n]\n"
# Lines handed to the file at a time: each write lets the event loop run while the kernel copies.
_LINES_PER_WRITE = 2048


class BanListError(Exception):
    """The ban list could not be saved; the list in memory and on disk is as it was."""


class BanListFull(Exception):
    """A ban that the list has no room for; nothing changed."""


class Banned(NamedTuple):
    """A ban as the list keeps it: what it bans (see ban_key) and the reason."""
    key: str
    reason: str


# An address or a network read: its family, its bytes and its prefix length (all its bits for an
# address).
_Parsed = Tuple[int, bytes, int]


def _parsed(ip: object) -> Optional[_Parsed]:
    if not isinstance(ip, str) or len(ip) > MAX_ADDRESS_CHARS:
        return None
    match = _ADDRESS.fullmatch(ip)
    if match is None:
        return None
    text, zone, prefix = match.groups()
    # inet_pton, not the ipaddress module: a list of 100 000 is read at every start, and this is
    # the system's own reading of what its inet_ntop wrote for the players' addresses.
    family = socket.AF_INET6 if ":" in text else socket.AF_INET
    if zone and family != socket.AF_INET6:
        return None
    try:
        packed = socket.inet_pton(family, text)
    except (OSError, ValueError):
        return None
    bits = len(packed) * 8
    length = bits if prefix is None else int(prefix)
    return (family, packed, length) if length <= bits else None


def address_text(ip: object) -> Optional[str]:
    """ip when it is an address or a network the list can hold (see _ADDRESS), else None. Whatever
    the relay bans passes here before it is saved, and whatever is read from the file passes here
    again."""
    return ip if _parsed(ip) is not None else None  # type: ignore[return-value]  # a str when parsed


def _normalised(family: int, packed: bytes, length: int) -> _Parsed:
    """What a ban on the address or network bans: an IPv4 address mapped into IPv6 is the IPv4
    address, an IPv6 address (or a network narrower than a /64) its /64; the bits past the prefix
    cleared."""
    if family == socket.AF_INET6 and length >= 96 and packed[:12] == _MAPPED:
        family, packed, length = socket.AF_INET, packed[12:], length - 96
    length = min(length, _KEY_BITS[family])
    return family, _masked(packed, length), length


def _masked(packed: bytes, length: int) -> bytes:
    whole, part = divmod(length, 8)
    if not part:
        return packed[:whole] + bytes(len(packed) - whole)
    return packed[:whole] + bytes([packed[whole] & (0xff00 >> part) & 0xff]) + bytes(len(packed) - whole - 1)


def _text(family: int, packed: bytes, length: int) -> str:
    text = socket.inet_ntop(family, packed)
    return text if length == len(packed) * 8 else f"{text}/{length}"


def ban_key(ip: str) -> Optional[str]:
    """What a ban on ip is kept and shown as: an IPv4 address (also one mapped into IPv6, as a relay
    listening on "::" sees IPv4 players), the /64 of an IPv6 address, e.g. "2001:db8:5::/64", or a
    wider network given as such; None when ip is neither an address nor a network."""
    parsed = _parsed(ip)
    return None if parsed is None else _key(ip, parsed)[0]


def _key(text: str, parsed: _Parsed) -> Tuple[str, Optional[Tuple[int, int]]]:
    """The key of an address or network read from text (see ban_key), and with it _wide's answer."""
    family, packed, length = parsed
    if family == socket.AF_INET and "/" not in text:
        return text, None  # inet_pton takes only the one text inet_ntop writes for an IPv4 address
    family, packed, length = _normalised(family, packed, length)
    return _text(family, packed, length), ((family, length) if length < _KEY_BITS[family] else None)


def _wide(key: str) -> Optional[Tuple[int, int]]:
    """The family and prefix length of a key that names a network wider than a ban on one address
    (a /48 written by hand, an IPv4 /24), else None."""
    if "/" not in key:
        return None
    parsed = _parsed(key)
    if parsed is None or parsed[2] >= _KEY_BITS[parsed[0]]:
        return None
    return parsed[0], parsed[2]


def clean_reason(reason: str, max_bytes: int = REASON_MAX_BYTES) -> str:
    """The reason as the list keeps it (and a kick's reason as the player is told it): control
    characters (and line and paragraph separators) replaced, text that UTF-8 cannot carry replaced,
    cut at a character to max_bytes of UTF-8, then ending with an ellipsis."""
    if reason.isascii() and len(reason) <= max_bytes and not _CONTROL.search(reason):
        return reason  # the common case, kept as it is without encoding it
    encoded = _CONTROL.sub(REPLACEMENT, reason).encode("utf-8", "replace")
    if len(encoded) <= max_bytes:
        return encoded.decode("utf-8")
    return encoded[:max_bytes - _CUT_BYTES].decode("utf-8", "ignore") + CUT


def record_line(ip: str, reason: str) -> bytes:
    """A ban as the file and the "bans" reply write it: what json.dumps writes for the record
    {"ip": ip, "reason": reason}, made without its overhead (a long list is read at every start)."""
    return ('{"ip": ' + encode_basestring(ip) + ', "reason": ' + encode_basestring(reason) + "}").encode("utf-8")


# The longest line a ban can take in the file: the longest address, and a reason of quotes, each
# of which JSON writes as two bytes (control characters, which it writes as six, are replaced).
LONGEST_LINE = len(record_line(LONGEST_ADDRESS, '"' * REASON_MAX_BYTES))
# What the relay reads of the file: the most that it, or an earlier version that kept addresses as
# the socket gave them, writes.
MAX_FILE_BYTES = len(_OPEN) + MAX_BANS * LONGEST_LINE + (MAX_BANS - 1) * len(_SEPARATOR) + len(_CLOSE)
# The longest line the relay keeps, writes and sends in the "bans" reply: its bans are keys, which
# are never longer than LONGEST_KEY.
LONGEST_KEPT_LINE = len(record_line(LONGEST_KEY, '"' * REASON_MAX_BYTES))


def _describe(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return f"{error.strerror}: {error.filename}" if error.filename else error.strerror
    return str(error) or type(error).__name__


class _Ban:
    __slots__ = ("reason", "line")

    def __init__(self, reason: str, line: bytes) -> None:
        self.reason, self.line = reason, line


_LINE = operator.attrgetter("line")


class _Change:
    """A ban (line given) or the lifting of one (line None), waiting for its turn to be saved."""

    __slots__ = ("ip", "reason", "line", "done")

    def __init__(self, ip: str, reason: str, line: Optional[bytes], done: asyncio.Future[bool]) -> None:
        self.ip, self.reason, self.line, self.done = ip, reason, line, done


class BanList:
    def __init__(self, path: str) -> None:
        self.path = path
        self._bans: Dict[str, _Ban] = {}  # ban key -> _Ban, in the order the bans were made
        # The prefix lengths of the networks wider than one address's ban, by family, each with how
        # many such bans have it: an address is looked up once for each length there is (at most 32
        # for IPv4, 64 for IPv6), never against every network.
        self._wide: Dict[int, Counter[int]] = {socket.AF_INET: collections.Counter(),
                                               socket.AF_INET6: collections.Counter()}
        # Changes are saved one at a time, in the order they came, each against the list that the
        # ones before left; the list in memory changes only once the file holds the change.
        self._waiting: Deque[_Change] = collections.deque()
        self._saving = False
        self._load()

    # Reading

    def _load(self) -> None:
        try:
            # Never blocks, never reads more than the relay writes, and takes nothing through a
            # link that another account could have put in the list's place.
            content, whole = read_at_most(self.path, MAX_FILE_BYTES)
        except FileNotFoundError:
            return
        except UnreadableFile as error:
            raise OSError(f"cannot read the ban list {error}") from None
        try:
            text = _decoded(content, whole)
            # A file cut short by a full disk or a crash of some other tool, or one emptied by
            # hand, holds no bans; it must not keep the server from starting.
            if not text.strip():
                log.info("The ban list %s is empty: no IP is banned", self.path)
                return
            records, left_out = _parse(text, whole)
            self._keep(records, left_out, whole)
        except (ValueError, RecursionError) as error:
            raise OSError(f"cannot read the ban list {self.path}: {error}") from None

    def _keep(self, records: Iterable[object], left_out: int, whole: bool) -> None:
        """Takes the records in, the first MAX_BANS of them; a record of another shape is an error
        (the server stops rather than overwrite what the operator wrote)."""
        for number, record in enumerate(records, 1):
            ip, parsed, reason = _checked(record, number)
            # A list written before bans covered networks holds IPv6 addresses and IPv4 addresses
            # mapped into IPv6: each is read as the ban it stands for now, the first reason kept.
            key, wide = _key(ip, parsed)
            if key not in self._bans:
                reason = clean_reason(reason)
                self._put(key, _Ban(reason, record_line(key, reason)), wide)
        if left_out or not whole:
            log.warning("The ban list %s %s: %s ban%s kept; the ones after them are not, and the next ban or "
                        "unban saves the list without them", self.path,
                        f"holds more than the {MAX_BANS} bans the server keeps ({left_out} more)" if whole
                        else f"is larger than the {MAX_FILE_BYTES} bytes the server reads", len(self._bans),
                        "" if len(self._bans) == 1 else "s")

    # Asking

    def is_banned(self, ip: str) -> bool:
        """True when a ban covers ip, however the relay listens (IPv4 addresses mapped into IPv6
        are their IPv4 addresses) and whichever address of a banned /64 or wider network it is."""
        return self._covering(ip) is not None

    def _covering(self, ip: str) -> Optional[str]:
        """The key of the ban that covers ip most narrowly: ip as the list shows it, the ban on
        its address (its /64), or a wider network; None when no ban does."""
        if ip in self._bans:
            return ip
        parsed = _parsed(ip)
        if parsed is None:
            return None
        family, packed, length = _normalised(*parsed)
        key = _text(family, packed, length)
        if key in self._bans:
            return key
        for wider in sorted(self._wide[family], reverse=True):
            if wider < length:
                key = _text(family, _masked(packed, wider), wider)
                if key in self._bans:
                    return key
        return None

    def __len__(self) -> int:
        return len(self._bans)

    def records(self) -> List[Dict[str, str]]:
        return [{"ip": ip, "reason": ban.reason} for ip, ban in self._bans.items()]

    def encoded_records(self) -> List[bytes]:
        """The records as the "bans" reply writes them (JSON, UTF-8), without encoding each again."""
        return list(map(_LINE, self._bans.values()))

    # Changing

    async def ban(self, ip: str, reason: str) -> Banned:
        """Bans ip (for an IPv6 address its /64) once the file holds the ban; the ban as the list
        keeps it. BanListFull when the list has no room, BanListError when the list could not be
        saved (nothing changed either way)."""
        key = ban_key(ip)
        if key is None:
            raise BanListError(f"{ip!r} is not an address the ban list can hold")
        reason = clean_reason(reason)
        await self._change(key, reason, record_line(key, reason))
        return Banned(key, reason)

    async def unban(self, ip: str) -> bool:
        """Lifts the ban on ip, given as the list shows it or as an address it covers (an IPv6
        address lifts the ban on its /64), once the file no longer holds it; False when it was not
        banned."""
        return await self._change(ip, "", None)

    def _change(self, ip: str, reason: str, line: Optional[bytes]) -> asyncio.Future[bool]:
        loop = asyncio.get_running_loop()
        change = _Change(ip, reason, line, loop.create_future())
        self._waiting.append(change)
        if not self._saving:
            self._saving = True
            loop.create_task(self._save_waiting())
        # The change is saved and the list follows it even when whoever asked stops waiting.
        return asyncio.shield(change.done)

    async def _save_waiting(self) -> None:
        try:
            while self._waiting:
                change = self._waiting[0]
                try:
                    outcome = await self._save(change)
                except Exception as error:
                    _settle(change.done, error=error)
                else:
                    _settle(change.done, outcome)
                self._waiting.popleft()
        finally:
            self._saving = False
            for change in self._waiting:  # only when the relay stops half-way
                _settle(change.done, error=BanListError("the server stopped before the change was saved"))
            self._waiting.clear()

    async def _save(self, change: _Change) -> bool:
        ip, line = change.ip, change.line
        if line is None:
            # Which ban an unban lifts is decided in its turn, on the list the changes before it left.
            covering = self._covering(ip)
            if covering is None:
                return False
            ip = covering
        if line is not None and ip not in self._bans and len(self._bans) >= MAX_BANS:
            raise BanListFull(f"The ban list is full: it holds {len(self._bans)} bans, the most the server "
                              f"keeps. Lift a ban that is no longer needed, then ban again.")
        # The file is written by a thread, while the event loop serves the players. The list in
        # memory does not change meanwhile (changes wait here for their turn), so the thread reads
        # it as it is, and the change is laid over it.
        try:
            await asyncio.get_running_loop().run_in_executor(None, self._write, ip, line)
        except Exception as error:
            raise BanListError(_describe(error)) from error
        if line is None:
            self._drop(ip)
        else:
            self._put(ip, _Ban(change.reason, line), _wide(ip))
        return True

    def _put(self, key: str, ban: _Ban, wide: Optional[Tuple[int, int]]) -> None:
        if wide is not None and key not in self._bans:
            self._wide[wide[0]][wide[1]] += 1
        self._bans[key] = ban

    def _drop(self, key: str) -> None:
        del self._bans[key]
        wide = _wide(key)
        if wide is not None:
            lengths = self._wide[wide[0]]
            lengths[wide[1]] -= 1
            if not lengths[wide[1]]:
                del lengths[wide[1]]

    def _write(self, ip: str, line: Optional[bytes]) -> None:
        """The list with the change laid over it, into the file (on the saving thread)."""
        try:
            lines = self._lines_with(ip, line)
            replace_file(self.path, lambda descriptor: _write_lines(descriptor, lines), TEMPORARY_PREFIX)
        except OSError as error:
            # The operator knows the list by its own name, not by its temporary file's or by
            # where the install's link leads.
            if error.filename is not None and error.filename != self.path:
                raise OSError(error.errno, error.strerror, self.path) from error
            raise

    def _lines_with(self, ip: str, line: Optional[bytes]) -> Iterator[bytes]:
        """The lines of the list with the change laid over it. Iterated in C (map, islice, chain),
        not line by line in Python: the saving thread then holds the interpreter for microseconds
        at a time, and the event loop gets it as soon as it asks."""
        lines = map(_LINE, self._bans.values())
        added = [] if line is None else [line]
        if ip not in self._bans:
            return itertools.chain(lines, added)
        position = operator.indexOf(self._bans, ip)
        return itertools.chain(itertools.islice(lines, position), added, itertools.islice(lines, 1, None))


def _checked(record: object, number: int) -> Tuple[str, _Parsed, str]:
    """The address (or network) and reason of a record read from the file; ValueError naming the
    record (by its place in the list) when it is not a ban."""
    if not isinstance(record, dict):
        raise ValueError(f"ban {number} is not an object with \"ip\" and \"reason\"")
    ip = record.get("ip")
    parsed = _parsed(ip)
    if not isinstance(ip, str) or parsed is None:
        raise ValueError(f"ban {number}: \"ip\" is not an IP address ({_shown(ip)})")
    reason = record.get("reason")
    if reason is None:  # missing, or null: no reason given
        return ip, parsed, ""
    if not isinstance(reason, str):
        raise ValueError(f"ban {number} ({ip}): \"reason\" is not a string ({_shown(reason)})")
    return ip, parsed, reason


def _shown(value: object) -> str:
    text = json.dumps(value, ensure_ascii=True)
    return text if len(text) <= 80 else text[:77] + "..."


def _decoded(content: bytes, whole: bool) -> str:
    """The file's text; of a file read only in part, up to the last whole character."""
    try:
        return content.decode("utf-8")
    except UnicodeDecodeError as error:
        if whole or error.start < len(content) - 3 or error.reason != "unexpected end of data":
            raise
        return content[:error.start].decode("utf-8")


_WHITE = re.compile(r"[ \t\n\r]*")
_OBJECT_FORM = re.compile(r'\{[ \t\n\r]*"bans"[ \t\n\r]*:[ \t\n\r]*')


def _parse(text: str, whole: bool) -> Tuple[List[Any], int]:
    """The records of the file, as far as they are kept, and how many more it holds. The file is a
    list of records, or an object whose "bans" is that list (as the "bans" reply writes it, and
    an operator may copy it). Of a file read only in part, the records that were read whole."""
    if whole:
        data = json.loads(text)
        if isinstance(data, dict) and "bans" in data:
            data = data["bans"]
        if not isinstance(data, list):
            raise ValueError("not a list of bans, nor an object whose \"bans\" is one")
        return data[:MAX_BANS], max(len(data) - MAX_BANS, 0)
    return _parse_beginning(text), 0


def _parse_beginning(text: str) -> List[Any]:
    """The records at the beginning of a list that goes on beyond text, read one at a time."""
    decoder = json.JSONDecoder()
    position = _WHITE.match(text).end()  # type: ignore[union-attr]  # matches the empty text
    form = _OBJECT_FORM.match(text, position)
    if form is not None:
        position = form.end()
    if not text.startswith("[", position):
        raise ValueError("not a list of bans, nor an object whose \"bans\" is one")
    records: List[Any] = []
    position += 1
    while len(records) < MAX_BANS:
        try:
            record, position = decoder.raw_decode(text, _WHITE.match(text, position).end())  # type: ignore
        except ValueError:
            break  # the record the read cut through
        records.append(record)
        position = _WHITE.match(text, position).end()  # type: ignore[union-attr]
        if not text.startswith(",", position):
            break
        position += 1
    return records


def _settle(done: asyncio.Future[bool], outcome: bool = False, error: Optional[BaseException] = None) -> None:
    if done.done():
        return
    if error is not None:
        done.set_exception(error)
    else:
        done.set_result(outcome)


def _write_lines(descriptor: int, lines: Iterable[bytes]) -> None:
    """The list's lines between its brackets, a few thousand to a write: each write lets the event
    loop have the interpreter while the kernel copies."""
    pending = iter(lines)
    first = True
    while True:
        chunk = _SEPARATOR.join(itertools.islice(pending, _LINES_PER_WRITE))
        if not chunk:
            break
        write_all(descriptor, (_OPEN if first else _SEPARATOR) + chunk)
        first = False
    write_all(descriptor, b"[]\n" if first else _CLOSE)
