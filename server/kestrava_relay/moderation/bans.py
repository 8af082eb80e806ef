"""The ban list, kept in a JSON file beside the settings file so that bans survive a restart.

Bounded both ways: the list holds at most MAX_BANS bans, each reason at most REASON_MAX_BYTES of
UTF-8 without control characters, and an address is an address's text; so the file the relay writes
is never larger than MAX_FILE_BYTES, which is what it reads, and the "bans" reply stays within the
largest reply the host reads. A change rewrites the file off the event loop: the file holds one ban
a line, each line kept encoded in memory, so a rewrite is copying, not encoding every ban again."""
from __future__ import annotations

import asyncio
import collections
import errno
import itertools
import json
from json.encoder import encode_basestring  # type: ignore[attr-defined]
import logging
import operator
import os
import re
import secrets
import socket
import stat
from typing import Any, Deque, Dict, Iterable, Iterator, List, Optional, Tuple

from .. import contract
from ..datafiles import UnreadableFile, read_at_most, remove_abandoned, resolve

BANS_FILE_NAME = contract.BANS_FILE_NAME
MAX_BANS = contract.BANS_MAX_COUNT
REASON_MAX_BYTES = contract.BAN_REASON_MAX_BYTES

log = logging.getLogger("kestrava")

# Several operators of one group may run the server from one shared folder: files are created
# asking for read and write for everyone, so that the umask, or the folder's default ACL, decides
# who may use them, never this program.
CREATE_MODE = 0o666
GROUP_READ_WRITE = stat.S_IRGRP | stat.S_IWGRP
TEMPORARY_PREFIX = ".bans-"
TEMPORARY_SUFFIX = ".tmp"
_TEMPORARY_NAME = re.compile(re.escape(TEMPORARY_PREFIX) + "[0-9a-f]{16}" + re.escape(TEMPORARY_SUFFIX))

# An address as the players' socket gives it: IPv4, or IPv6 (the longest text 45 characters), with a
# zone after "%" for a link-local one; the zone in characters that JSON writes as they are.
MAX_ADDRESS_CHARS = 64
_ADDRESS = re.compile(r"([0-9A-Fa-f:.]+)(%[!#$&-\[\]-~]+)?")
LONGEST_ADDRESS = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255%" + "z" * (MAX_ADDRESS_CHARS - 46)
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


def address_text(ip: object) -> Optional[str]:
    """ip when it is an address the list can hold (see _ADDRESS), else None. Whatever the relay bans
    passes here before it is saved, and whatever is read from the file passes here again."""
    if not isinstance(ip, str) or len(ip) > MAX_ADDRESS_CHARS:
        return None
    match = _ADDRESS.fullmatch(ip)
    if match is None:
        return None
    # inet_pton, not the ipaddress module: a list of 100 000 is read at every start, and this is
    # the system's own reading of what its inet_ntop wrote for the players' addresses.
    family = socket.AF_INET6 if ":" in match.group(1) else socket.AF_INET
    if match.group(2) and family != socket.AF_INET6:
        return None
    try:
        socket.inet_pton(family, match.group(1))
    except (OSError, ValueError):
        return None
    return ip


def clean_reason(reason: str) -> str:
    """The reason as the list keeps it: control characters (and line and paragraph separators)
    replaced, text that UTF-8 cannot carry replaced, cut at a character to REASON_MAX_BYTES of
    UTF-8, then ending with an ellipsis."""
    if reason.isascii() and len(reason) <= REASON_MAX_BYTES and not _CONTROL.search(reason):
        return reason  # the common case, kept as it is without encoding it
    encoded = _CONTROL.sub(REPLACEMENT, reason).encode("utf-8", "replace")
    if len(encoded) <= REASON_MAX_BYTES:
        return encoded.decode("utf-8")
    return encoded[:REASON_MAX_BYTES - _CUT_BYTES].decode("utf-8", "ignore") + CUT


def record_line(ip: str, reason: str) -> bytes:
    """A ban as the file and the "bans" reply write it: what json.dumps writes for the record
    {"ip": ip, "reason": reason}, made without its overhead (a long list is read at every start)."""
    return ('{"ip": ' + encode_basestring(ip) + ', "reason": ' + encode_basestring(reason) + "}").encode("utf-8")


# The longest line a ban can take in the file: the longest address, and a reason of quotes, each
# of which JSON writes as two bytes (control characters, which it writes as six, are replaced).
LONGEST_LINE = len(record_line(LONGEST_ADDRESS, '"' * REASON_MAX_BYTES))
# What the relay reads of the file: the most that it writes.
MAX_FILE_BYTES = len(_OPEN) + MAX_BANS * LONGEST_LINE + (MAX_BANS - 1) * len(_SEPARATOR) + len(_CLOSE)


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
        self._bans: Dict[str, _Ban] = {}  # ip -> _Ban, in the order the bans were made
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
            ip, reason = _checked(record, number)
            reason = clean_reason(reason)
            self._bans[ip] = _Ban(reason, record_line(ip, reason))
        if left_out or not whole:
            log.warning("The ban list %s %s: %s ban%s kept; the ones after them are not, and the next ban or "
                        "unban saves the list without them", self.path,
                        f"holds more than the {MAX_BANS} bans the server keeps ({left_out} more)" if whole
                        else f"is larger than the {MAX_FILE_BYTES} bytes the server reads", len(self._bans),
                        "" if len(self._bans) == 1 else "s")

    # Asking

    def is_banned(self, ip: str) -> bool:
        return ip in self._bans

    def __len__(self) -> int:
        return len(self._bans)

    def records(self) -> List[Dict[str, str]]:
        return [{"ip": ip, "reason": ban.reason} for ip, ban in self._bans.items()]

    def encoded_records(self) -> List[bytes]:
        """The records as the "bans" reply writes them (JSON, UTF-8), without encoding each again."""
        return list(map(_LINE, self._bans.values()))

    # Changing

    async def ban(self, ip: str, reason: str) -> str:
        """Bans ip once the file holds the ban; the reason as kept. BanListFull when the list has no
        room, BanListError when the list could not be saved (nothing changed either way)."""
        if address_text(ip) is None:
            raise BanListError(f"{ip!r} is not an address the ban list can hold")
        reason = clean_reason(reason)
        await self._change(ip, reason, record_line(ip, reason))
        return reason

    async def unban(self, ip: str) -> bool:
        """Lifts the ban on ip once the file no longer holds it; False when it was not banned."""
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
        if line is None and ip not in self._bans:
            return False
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
            del self._bans[ip]
        else:
            self._bans[ip] = _Ban(change.reason, line)
        return True

    def _write(self, ip: str, line: Optional[bytes]) -> None:
        """The list with the change laid over it, into the file (on the saving thread)."""
        try:
            _replace_file(self.path, self._lines_with(ip, line))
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


def _checked(record: object, number: int) -> Tuple[str, str]:
    """The address and reason of a record read from the file; ValueError naming the record (by
    its place in the list) when it is not a ban."""
    if not isinstance(record, dict):
        raise ValueError(f"ban {number} is not an object with \"ip\" and \"reason\"")
    ip = address_text(record.get("ip"))
    if ip is None:
        raise ValueError(f"ban {number}: \"ip\" is not an IP address ({_shown(record.get('ip'))})")
    reason = record.get("reason")
    if reason is None:  # missing, or null: no reason given
        return ip, ""
    if not isinstance(reason, str):
        raise ValueError(f"ban {number} ({ip}): \"reason\" is not a string ({_shown(reason)})")
    return ip, reason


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


def _replace_file(path: str, lines: Iterable[bytes]) -> None:
    """Written beside the target and renamed over it, so a failure or a crash never leaves half a
    file. The rename replaces a link that another account put in the file's place instead of
    writing through it. Temporary files that a killed save left behind go first."""
    target = resolve(path)
    folder = os.path.dirname(target)
    remove_abandoned(folder, _TEMPORARY_NAME.fullmatch)
    descriptor, temporary = _create_temporary(folder)
    try:
        try:
            _keep_group_access(descriptor, target)
            _write_lines(descriptor, lines)
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _write_lines(descriptor: int, lines: Iterable[bytes]) -> None:
    """The list's lines between its brackets, a few thousand to a write: each write lets the event
    loop have the interpreter while the kernel copies."""
    pending = iter(lines)
    first = True
    while True:
        chunk = _SEPARATOR.join(itertools.islice(pending, _LINES_PER_WRITE))
        if not chunk:
            break
        _write_all(descriptor, (_OPEN if first else _SEPARATOR) + chunk)
        first = False
    _write_all(descriptor, b"[]\n" if first else _CLOSE)


def _write_all(descriptor: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view):]


def _create_temporary(folder: str) -> Tuple[int, str]:
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0) | getattr(os, "O_NOFOLLOW", 0)
    for _ in range(100):
        path = os.path.join(folder, f"{TEMPORARY_PREFIX}{secrets.token_hex(8)}{TEMPORARY_SUFFIX}")
        try:
            return os.open(path, flags, CREATE_MODE), path
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "No unused temporary file name", folder)


def _keep_group_access(descriptor: int, target: str) -> None:
    """The replacement keeps the mode of the file it replaces, and in a folder its group shares
    (set-group-ID, group-writable) the group's read and write access, also when this operator's
    umask would leave it out: other operators of the group must still be able to change the list.
    Only the new file's mode is ever changed; a link in the target's place is not looked through."""
    if not hasattr(os, "fchmod"):  # Windows: no POSIX modes to keep
        return
    current = stat.S_IMODE(os.fstat(descriptor).st_mode)
    wanted = current
    try:
        existing = os.lstat(target)
        if stat.S_ISREG(existing.st_mode):
            wanted = stat.S_IMODE(existing.st_mode) & 0o777
    except FileNotFoundError:
        pass
    folder = os.stat(os.path.dirname(target)).st_mode
    if folder & stat.S_ISGID and folder & stat.S_IWGRP:
        wanted |= GROUP_READ_WRITE
    if wanted != current:
        os.fchmod(descriptor, wanted)
