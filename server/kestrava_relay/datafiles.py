"""The operators' files in a folder that other accounts may share (the settings file and the ban
list): read without ever blocking or reading without bound, and found without following a link
that another account could have put there."""
from __future__ import annotations

import errno
import os
import stat
import time
from typing import Callable, List, Tuple

# A real settings file or ban list is far smaller; nothing larger is read into memory, whatever
# another account put in the file's place.
MAX_FILE_BYTES = 1024 * 1024
_READ_CHUNK = 64 * 1024
# O_NONBLOCK: opening a named pipe would otherwise wait for a writer that never comes (and the
# server, stuck in open(), would not stop). It does not change how a plain file reads.
# O_NOFOLLOW: a link where the file is read is one that a save would replace.
_READ_FLAGS = (os.O_RDONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_NONBLOCK", 0)
               | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NOCTTY", 0) | getattr(os, "O_CLOEXEC", 0))


class UnreadableFile(OSError):
    """The file is there but may not be read: its message is the file's path and the reason."""


def _link_is_trusted(folder: str, link_status: os.stat_result) -> bool:
    """A link is followed only where no other account could have put it: in a folder that only
    its owner may write, the folder and the link belonging to root or to this account (as the
    links of the shared install do)."""
    if not hasattr(os, "geteuid"):  # Windows: links there are replaced, never followed
        return False
    own = {0, os.geteuid()}
    folder_status = os.stat(folder)
    return (folder_status.st_uid in own and link_status.st_uid in own
            and not folder_status.st_mode & (stat.S_IWGRP | stat.S_IWOTH))


def resolve(path: str) -> str:
    """The path that a save replaces and a load reads: the file's own path, or where its link
    leads when the link is trusted; one step only, so a link found there is replaced by a save and
    refused by a load, never followed."""
    folder = os.path.realpath(os.path.dirname(os.path.abspath(path)))
    target = os.path.join(folder, os.path.basename(path))
    try:
        status = os.lstat(target)
    except FileNotFoundError:
        return target
    if not stat.S_ISLNK(status.st_mode) or not _link_is_trusted(folder, status):
        return target
    destination = os.path.join(folder, os.readlink(target))
    destination_folder = os.path.realpath(os.path.dirname(destination))
    if not os.path.isdir(destination_folder):
        raise FileNotFoundError(errno.ENOENT, f"the link {target} leads to {destination}, whose folder is missing")
    return os.path.join(destination_folder, os.path.basename(destination))


def read_bounded(path: str, limit: int = MAX_FILE_BYTES) -> bytes:
    """The bytes of the plain file at path (found as a save finds it), at most limit of them.
    FileNotFoundError when there is none; UnreadableFile, naming path, for anything else that
    stands in its place, or for a file larger than limit."""
    content, whole = read_at_most(path, limit)
    if not whole:
        raise UnreadableFile(f"{path}: larger than {limit} bytes")
    return content


def read_at_most(path: str, limit: int) -> Tuple[bytes, bool]:
    """The first limit bytes of the plain file at path, found and checked as read_bounded does,
    and whether they are the whole file: for a file whose beginning is of use without its end."""
    target = path
    try:
        target = resolve(path)
        descriptor = os.open(target, _READ_FLAGS)
    except FileNotFoundError:
        raise
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise UnreadableFile(f"{path}: {target} is a link, which is not followed here "
                                 f"(a save replaces it with a plain file)") from None
        raise UnreadableFile(f"{path}: {error.strerror or error}") from None
    try:
        return _read_plain_file(descriptor, path, limit)
    finally:
        os.close(descriptor)


def _read_plain_file(descriptor: int, path: str, limit: int) -> Tuple[bytes, bool]:
    status = os.fstat(descriptor)
    if not stat.S_ISREG(status.st_mode):
        raise UnreadableFile(f"{path}: not a plain file")
    chunks: List[bytes] = []
    size = 0
    # Never more than limit + 1 bytes, however large the file, or however it grows while it is
    # read: the one byte more tells that the file goes on.
    while size <= limit:
        try:
            chunk = os.read(descriptor, min(_READ_CHUNK, limit + 1 - size))
        except OSError as error:
            raise UnreadableFile(f"{path}: {error.strerror}") from None
        if not chunk:
            return b"".join(chunks), True
        chunks.append(chunk)
        size += len(chunk)
    return b"".join(chunks)[:limit], False


def remove_abandoned(folder: str, is_own_name: Callable[[str], object], older_than: float = 60.0) -> None:
    """Removes the plain files in folder whose names is_own_name accepts and that were last
    written more than older_than seconds ago: temporary files of a save that was killed half-way
    (a save writes and renames its own within milliseconds). Links and folders stay."""
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return
    cutoff = time.time() - older_than
    for entry in entries:
        try:
            if (is_own_name(entry.name) and entry.is_file(follow_symlinks=False)
                    and entry.stat(follow_symlinks=False).st_mtime < cutoff):
                os.unlink(entry.path)
        except OSError:
            pass
