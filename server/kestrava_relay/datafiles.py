"""The operators' files in a folder that other accounts may share (the settings file and the ban
list): read without ever blocking or reading without bound, found without following a link that
another account could have put there, and replaced whole or not at all."""
from __future__ import annotations

import errno
import os
import re
import secrets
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


# Several operators of one group may run the server from one shared folder: files are created
# asking for read and write for everyone, so that the umask, or the folder's default ACL, decides
# who may use them, never this program.
CREATE_MODE = 0o666
GROUP_READ_WRITE = stat.S_IRGRP | stat.S_IWGRP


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


def replace_file(path: str, write: Callable[[int], None], temporary_prefix: str) -> None:
    """Replaces the file at path (found as a load finds it) with what write(descriptor) writes: into
    a temporary file beside it, named temporary_prefix, 16 hex digits and ".tmp", flushed to disk and
    renamed over the file, so a failure or a crash never leaves half a file. The rename replaces a
    link that another account put in the file's place instead of writing through it. Temporary
    files that a killed save left behind go first."""
    target = resolve(path)
    folder = os.path.dirname(target)
    remove_abandoned(folder, re.compile(re.escape(temporary_prefix) + r"[0-9a-f]{16}\.tmp").fullmatch)
    descriptor, temporary = _create_temporary(folder, temporary_prefix)
    try:
        try:
            _keep_group_access(descriptor, target)
            write(descriptor)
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


def write_all(descriptor: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view):]


def _create_temporary(folder: str, prefix: str) -> Tuple[int, str]:
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0) | getattr(os, "O_NOFOLLOW", 0)
    for _ in range(100):
        path = os.path.join(folder, f"{prefix}{secrets.token_hex(8)}.tmp")
        try:
            return os.open(path, flags, CREATE_MODE), path
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "No unused temporary file name", folder)


def _keep_group_access(descriptor: int, target: str) -> None:
    """The replacement keeps the mode of the file it replaces, and in a folder its group shares
    (set-group-ID, group-writable) the group's read and write access, also when this operator's
    umask would leave it out: other operators of the group must still be able to change the file.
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
