"""The ban list, kept in a JSON file beside the settings file so that bans survive a restart."""
from __future__ import annotations

import errno
import ipaddress
import json
import logging
import os
import re
import secrets
import stat
from typing import Dict, List, Tuple, Union

from .. import contract
from ..datafiles import UnreadableFile, read_bounded, remove_abandoned, resolve

BANS_FILE_NAME = contract.BANS_FILE_NAME

log = logging.getLogger("kestrava")

# Several operators of one group may run the server from one shared folder: files are created
# asking for read and write for everyone, so that the umask, or the folder's default ACL, decides
# who may use them, never this program.
CREATE_MODE = 0o666
GROUP_READ_WRITE = stat.S_IRGRP | stat.S_IWGRP
TEMPORARY_PREFIX = ".bans-"
TEMPORARY_SUFFIX = ".tmp"
_TEMPORARY_NAME = re.compile(re.escape(TEMPORARY_PREFIX) + "[0-9a-f]{16}" + re.escape(TEMPORARY_SUFFIX))


# A ban on an IPv6 address covers its /64, the network the relay counts a player's slots by: one line
# gets a /64, and a player banned by one address would come back from the next one.
IPV6_BAN_PREFIX = 64

Network = Union[ipaddress.IPv4Network, ipaddress.IPv6Network]


def ban_key(ip: str) -> str:
    """What a ban on ip is kept and shown as: an IPv4 address (also one mapped into IPv6, as a relay
    listening on "::" sees IPv4 players), or the /64 of an IPv6 address, e.g. "2001:db8:5::/64". A
    network given as such is kept as a network; text that is no address stays as it is, so a list
    edited by hand loses nothing."""
    text = ip.strip()
    try:
        network = ipaddress.ip_network(text.split("%", 1)[0], strict=False) if "/" in text else None
        address = None if network is not None else ipaddress.ip_address(text.split("%", 1)[0])
    except ValueError:
        return ip
    if network is not None:
        mapped = network.network_address.ipv4_mapped if isinstance(network, ipaddress.IPv6Network) else None
        if mapped is not None and network.prefixlen >= 96:
            network = ipaddress.IPv4Network((mapped, network.prefixlen - 96), strict=False)
        if network.num_addresses == 1:
            return ban_key(str(network.network_address))
        return str(network)
    if isinstance(address, ipaddress.IPv6Address):
        if address.ipv4_mapped is not None:
            return str(address.ipv4_mapped)
        return str(ipaddress.IPv6Network((address, IPV6_BAN_PREFIX), strict=False))
    return str(address)


def _network(key: str) -> "Network | None":
    """The network of a key that names a wider one than ban_key makes for an address (a /48 written
    by hand, an IPv4 /24), which addresses are matched against one by one; None for the others."""
    if "/" not in key:
        return None
    try:
        network = ipaddress.ip_network(key, strict=False)
    except ValueError:
        return None
    return network if network.prefixlen < (IPV6_BAN_PREFIX if network.version == 6 else 32) else None


class BanListError(Exception):
    """The ban list could not be saved; the list in memory and on disk is as it was."""


def _encodable(text: str) -> bool:
    try:
        text.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


def _records(reasons: Dict[str, str]) -> List[Dict[str, str]]:
    return [{"ip": ip, "reason": reason} for ip, reason in reasons.items()]


def _describe(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return f"{error.strerror}: {error.filename}" if error.filename else error.strerror
    return str(error) or type(error).__name__


class BanList:
    def __init__(self, path: str) -> None:
        self.path = path
        self._reasons: Dict[str, str] = {}  # ban key -> reason, in the order the bans were made
        self._networks: Dict[str, Network] = {}  # the keys that cover more than one address's key
        self._load()

    def _load(self) -> None:
        try:
            # Never blocks, never reads more than a real list could hold, and takes nothing
            # through a link that another account could have put in the list's place.
            text = read_bounded(self.path).decode("utf-8")
            # A file cut short by a full disk or a crash of some other tool, or one emptied by
            # hand, holds no bans; it must not keep the server from starting.
            if not text.strip():
                log.info("The ban list %s is empty: no IP is banned", self.path)
                return
            records = json.loads(text)
        except FileNotFoundError:
            return
        except UnreadableFile as error:
            raise OSError(f"cannot read the ban list {error}") from None
        except (ValueError, RecursionError) as error:
            raise OSError(f"cannot read the ban list {self.path}: {error}") from None
        for record in records if isinstance(records, list) else []:
            if not isinstance(record, dict):
                continue
            ip, reason = record.get("ip"), record.get("reason")
            # An edited file may spell text that UTF-8 cannot carry: such an address can never
            # match a player, and such a reason would make every "bans" reply fail.
            if not isinstance(ip, str) or not ip or not _encodable(ip):
                continue
            reason = reason if isinstance(reason, str) else ""
            # A list written before bans covered networks holds IPv6 addresses and IPv4 addresses
            # mapped into IPv6: each is read as the ban it stands for now, the first reason kept.
            self._reasons.setdefault(ban_key(ip), reason.encode("utf-8", "replace").decode("utf-8"))
        self._networks = _networks_of(self._reasons)

    def _save(self, reasons: Dict[str, str]) -> None:
        # Encoded in full before any file is touched.
        content = (json.dumps(_records(reasons), indent=2, ensure_ascii=False) + "\n").encode("utf-8")
        try:
            _replace_file(self.path, content)
        except OSError as error:
            # The operator knows the list by its own name, not by its temporary file's or by
            # where the install's link leads.
            if error.filename is not None and error.filename != self.path:
                raise OSError(error.errno, error.strerror, self.path) from error
            raise

    def is_banned(self, ip: str) -> bool:
        """True when a ban covers ip, however the relay listens (IPv4 addresses mapped into IPv6
        are their IPv4 addresses) and whichever address of a banned /64 it is."""
        key = ban_key(ip)
        if key in self._reasons:
            return True
        if not self._networks:
            return False
        try:
            address = ipaddress.ip_address(key.split("/", 1)[0])
        except ValueError:
            return False
        return any(address in network for network in self._networks.values())

    def ban(self, ip: str, reason: str) -> str:
        """Bans ip (its /64 for IPv6); the ban's key, as the list shows it."""
        key = ban_key(ip)
        updated = dict(self._reasons)
        updated[key] = reason
        self._replace(updated)
        return key

    def unban(self, ip: str) -> bool:
        """Lifts the ban on ip, given as the list shows it or as any address it covers (an IPv6
        address lifts the ban on its /64); False when it was not banned."""
        key = ip if ip in self._reasons else ban_key(ip)
        if key not in self._reasons:
            return False
        updated = dict(self._reasons)
        del updated[key]
        self._replace(updated)
        return True

    def _replace(self, updated: Dict[str, str]) -> None:
        # The list in memory changes only once the file holds the change too; whatever fails on
        # the way (not only the file system) leaves both as they were.
        try:
            self._save(updated)
        except Exception as error:
            raise BanListError(_describe(error)) from error
        self._reasons = updated
        self._networks = _networks_of(updated)

    def records(self) -> List[Dict[str, str]]:
        return _records(self._reasons)


def _networks_of(reasons: Dict[str, str]) -> Dict[str, Network]:
    found = {key: _network(key) for key in reasons if "/" in key}
    return {key: network for key, network in found.items() if network is not None}


def _replace_file(path: str, content: bytes) -> None:
    """Written beside the target and renamed over it, so a failure or a crash never leaves half a
    file. The rename replaces a link that another account put in the file's place instead of
    writing through it. Temporary files that a killed save left behind go first."""
    target = resolve(path)
    folder = os.path.dirname(target)
    remove_abandoned(folder, _TEMPORARY_NAME.fullmatch)
    descriptor, temporary = _create_temporary(folder)
    try:
        _keep_group_access(descriptor, target)
        with os.fdopen(descriptor, "wb") as handle:
            handle.write(content)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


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
