"""The ban list: a failed change changes nothing, and its files suit a folder shared by a group."""
import asyncio
import json
import logging
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from kestrava_testsupport.relayserver import CLI, RecordingTransport, ServerProcess, join_in_process
from tests.test_settings import put_in_place
from kestrava_relay.moderation import bans
from kestrava_relay.admin.channel import AdminCommands
from kestrava_relay.moderation.bans import BANS_FILE_NAME, BanList
from kestrava_relay.relay import Relay
from kestrava_relay.settings import Settings


# What stands in the list's place that no read takes -> the reason the message gives. A file larger
# than the relay reads is not among them: its first bans are kept (see OverTheBound).
UNREADABLE = {"named pipe": "not a plain file", "folder": "not a plain file"}


def folder_listing(folder):
    return sorted(os.listdir(folder))


def ban(bans_list, ip, reason=""):
    """Bans ip as the admin channel does, from an event loop, and waits until it is saved."""
    return asyncio.run(bans_list.ban(ip, reason))


def reply_to(commands, request):
    """The admin reply to request, awaited when the command waits for the ban list."""
    async def reply():
        answer = commands.handle(request)
        return await answer if asyncio.iscoroutine(answer) else answer
    return asyncio.run(reply())


class FailedSave(unittest.TestCase):
    """Whatever fails while saving, the list in memory and on disk stays as it was, the players
    stay, and the admin reply says why."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.path = os.path.join(self.folder, BANS_FILE_NAME)
        ban(BanList(self.path), "203.0.113.1", "earlier")
        with open(self.path, "rb") as handle:
            self.saved = handle.read()
        self.relay = Relay(Settings(), BanList(self.path))
        self.transport = RecordingTransport()
        self.relay.attach(self.transport)
        join_in_process(self.relay, ("198.51.100.7", 4000), "target")
        self.transport.sent.clear()
        self.commands = AdminCommands(self.relay)

    def test_ban_and_unban_change_nothing_when_saving_fails(self):
        requests = {
            "ban": {"cmd": "ban", "playerId": 1, "reason": "cheating"},
            "unban": {"cmd": "unban", "ip": "203.0.113.1"},
        }
        failures = {
            "disk full": OSError(28, "No space left on device"),
            "not a file system error": RuntimeError("something unforeseen"),
            "an encoding error": UnicodeEncodeError("utf-8", "\ud800", 0, 1, "surrogates not allowed"),
        }
        for (command, request), (name, failure) in [(r, f) for r in requests.items() for f in failures.items()]:
            with self.subTest(command=command, failure=name), mock.patch.object(bans.os, "fsync",
                                                                                side_effect=failure):
                with self.assertLogs("kestrava", "ERROR"):
                    reply = reply_to(self.commands, request)
                self.assertIs(reply["ok"], False)
                self.assertTrue(reply["error"].startswith("Could not save the ban list: "), reply)
                self.assertEqual(self.relay.bans.records(), [{"ip": "203.0.113.1", "reason": "earlier"}])
                with open(self.path, "rb") as handle:
                    self.assertEqual(handle.read(), self.saved)
                self.assertEqual(folder_listing(self.folder), [BANS_FILE_NAME])  # no temporary file left
                self.assertEqual(len(self.relay.players), 1)
                self.assertEqual(self.transport.sent, [])
                self.assertFalse(self.relay.bans.is_banned("198.51.100.7"))


class EmptyFile(unittest.TestCase):
    def test_an_empty_file_is_an_empty_list_and_a_broken_one_stops_the_server(self):
        cases = {  # content -> records, or None when loading must fail
            "no bytes": (b"", []),
            "white space only": (b" \n\t\n", []),
            "an empty list": (b"[]", []),
            "half a list": (b'[{"ip": "192.0.2.1"', None),
            "not JSON": (b"banned: 192.0.2.1", None),
        }
        for name, (content, expected) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, BANS_FILE_NAME)
                with open(path, "wb") as handle:
                    handle.write(content)
                if expected is None:
                    with self.assertRaises(OSError):
                        BanList(path)
                    continue
                with self.assertLogs("kestrava", "INFO") as logs:
                    logging.getLogger("kestrava").info("loading")
                    self.assertEqual(BanList(path).records(), expected)
                said = [record.getMessage() for record in logs.records if "empty" in record.getMessage()]
                self.assertEqual(len(said), 0 if content.strip() else 1)

    def test_the_server_starts_with_an_empty_ban_file(self):
        with tempfile.TemporaryDirectory() as folder:
            open(os.path.join(folder, BANS_FILE_NAME), "wb").close()
            with ServerProcess(folder=folder) as server:
                server.wait_for_line("is empty: no IP is banned")
                self.assertEqual(server.admin({"cmd": "bans"})["data"]["bans"], [])
                self.assertEqual(server.stop(), 0)


class UnreadableFile(unittest.TestCase):
    """Whatever another account puts in the list's place, the server neither waits nor reads it
    whole: it ends with one line that names the file and the reason."""

    def test_what_is_not_a_plain_file_of_bounded_size_is_refused_at_once(self):
        for kind, reason in UNREADABLE.items():
            with self.subTest(kind), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, BANS_FILE_NAME)
                if not put_in_place(path, kind):
                    self.skipTest(f"this system cannot make a {kind}")
                with self.assertRaises(OSError) as caught:
                    BanList(path)
                self.assertEqual(str(caught.exception), f"cannot read the ban list {path}: {reason}")

    def test_the_server_ends_with_one_clear_line(self):
        for kind, reason in UNREADABLE.items():
            with self.subTest(kind), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, BANS_FILE_NAME)
                if not put_in_place(path, kind):
                    self.skipTest(f"this system cannot make a {kind}")
                settings = os.path.join(folder, "kestrava-server.json")
                with open(settings, "w") as handle:
                    json.dump({"host": "127.0.0.1"}, handle)
                result = subprocess.run([sys.executable, CLI, "serve", "--config", settings], capture_output=True,
                                        text=True, timeout=20)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr, f"ERROR cannot read the ban list {path}: {reason}\n")
                self.assertNotIn("Traceback", result.stdout)


class Leftovers(unittest.TestCase):
    def test_a_save_removes_temporary_files_of_its_own_name_older_than_a_minute(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, BANS_FILE_NAME)
            abandoned = ".bans-0123456789abcdef.tmp"
            fresh = ".bans-fedcba9876543210.tmp"
            kept_old = [".bans-notatemporary.tmp", ".kestrava-server.json.0123.tmp", ".bans-0123456789abcdef.tmp.x",
                        "bans-0123456789abcdef.tmp"]
            for name in [abandoned, fresh] + kept_old:
                with open(os.path.join(folder, name), "wb") as handle:
                    handle.write(b"[")
            old_folder = ".bans-00000000000000aa.tmp"
            os.mkdir(os.path.join(folder, old_folder))
            two_minutes_ago = time.time() - 120
            for name in [abandoned, old_folder] + kept_old:
                os.utime(os.path.join(folder, name), (two_minutes_ago, two_minutes_ago))
            ban(BanList(path), "192.0.2.1")
            self.assertEqual(folder_listing(folder), sorted([BANS_FILE_NAME, fresh, old_folder] + kept_old))

    def test_a_failed_save_names_the_list_not_the_temporary_file(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, BANS_FILE_NAME)
            bans_list = BanList(path)
            os.mkdir(path)  # a folder takes the list's place after the server read it
            with self.assertRaises(bans.BanListError) as caught:
                ban(bans_list, "192.0.2.1")
            self.assertIn(path, str(caught.exception))
            self.assertNotIn(".tmp", str(caught.exception))
            self.assertEqual(folder_listing(folder), [BANS_FILE_NAME])


@unittest.skipUnless(hasattr(os, "umask") and hasattr(os, "fchmod"), "POSIX file modes")
class SharedFolder(unittest.TestCase):
    """Operators of one group share the server folder: the relay asks for rw for everyone and lets
    the umask or the folder's default ACL decide; a replacement keeps the group's rw."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.path = os.path.join(self.folder, BANS_FILE_NAME)

    def with_umask(self, mask, action):
        previous = os.umask(mask)
        try:
            action()
        finally:
            os.umask(previous)

    def mode(self):
        return stat.S_IMODE(os.stat(self.path).st_mode)

    def test_umask_decides_the_mode_of_a_new_file(self):
        for mask in (0o002, 0o022, 0o077):
            with self.subTest(umask=oct(mask)):
                if os.path.exists(self.path):
                    os.unlink(self.path)
                self.with_umask(mask, lambda: ban(BanList(self.path), "192.0.2.1"))
                self.assertEqual(self.mode(), 0o666 & ~mask)
                self.assertEqual(folder_listing(self.folder), [BANS_FILE_NAME])

    def test_replacement_keeps_the_group_rw_of_the_file_it_replaces(self):
        cases = {
            # existing mode, umask of the operator who saves, mode after the save
            "group-writable file, strict umask": (0o660, 0o077, 0o660),
            "group-readable file, strict umask": (0o640, 0o077, 0o640),
            "private file, strict umask": (0o600, 0o077, 0o600),
            "group-writable file, usual umask": (0o664, 0o022, 0o664),
        }
        for name, (existing, mask, expected) in cases.items():
            with self.subTest(name):
                ban(BanList(self.path), "192.0.2.1")
                os.chmod(self.path, existing)
                self.with_umask(mask, lambda: ban(BanList(self.path), "192.0.2.2"))
                self.assertEqual(self.mode(), expected)
                self.assertEqual(len(BanList(self.path).records()), 2)
                os.unlink(self.path)

    def test_folder_default_acl_grants_the_group_rw_whatever_the_umask(self):
        setfacl = shutil.which("setfacl")
        if not setfacl:
            self.skipTest("setfacl is not available")
        if subprocess.run([setfacl, "-d", "-m", "u::rwx,g::rwx,o::rx", self.folder],
                          capture_output=True).returncode != 0:
            self.skipTest("this file system has no ACLs")
        # With a default ACL the umask is not applied; the mode asked for is.
        self.with_umask(0o077, lambda: ban(BanList(self.path), "192.0.2.1"))
        self.assertEqual(self.mode() & 0o060, 0o060)


@unittest.skipUnless(hasattr(os, "symlink") and hasattr(os, "geteuid"), "POSIX links and accounts")
class Links(unittest.TestCase):
    """Another member may put a link where the list is saved: it is replaced, never written
    through. The install's own links (root's, in a folder only root may write) lead to the data
    folder, where the list is saved."""

    SECRET = b"another account's private file\n"

    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        self.secret = os.path.join(self.root, "secret")
        with open(self.secret, "wb") as handle:
            handle.write(self.SECRET)
        os.chmod(self.secret, 0o600)
        self.data = os.path.join(self.root, "data")
        os.mkdir(self.data)
        os.chmod(self.data, 0o2770)

    def assert_secret_untouched(self):
        with open(self.secret, "rb") as handle:
            self.assertEqual(handle.read(), self.SECRET)
        self.assertEqual(stat.S_IMODE(os.stat(self.secret).st_mode), 0o600)

    def assert_list_saved(self, path, ips):
        self.assertFalse(os.path.islink(path), path)
        with open(path, encoding="utf-8") as handle:
            self.assertEqual([record["ip"] for record in json.load(handle)], ips)

    def test_a_link_planted_in_a_shared_folder_is_replaced(self):
        for folder_mode, link in ((0o2770, "absolute"), (0o775, "relative"), (0o777, "absolute")):
            with self.subTest(folder=oct(folder_mode), link=link):
                os.chmod(self.data, folder_mode)
                path = os.path.join(self.data, BANS_FILE_NAME)
                self.addCleanup(lambda: os.path.lexists(path) and os.unlink(path))
                bans_list = BanList(path)  # the relay runs; then the link is planted
                os.symlink(self.secret if link == "absolute" else os.path.join("..", "secret"), path)
                ban(bans_list, "192.0.2.1")
                self.assert_list_saved(path, ["192.0.2.1"])
                self.assert_secret_untouched()
                self.assertEqual(folder_listing(self.data), [BANS_FILE_NAME])
                os.unlink(path)

    def test_the_installs_own_link_leads_to_the_data_folder(self):
        for planted in (False, True):
            with self.subTest(link_planted_in_the_data_folder=planted):
                server = tempfile.mkdtemp(dir=self.root)
                os.chmod(server, 0o755)
                stored = os.path.join(self.data, BANS_FILE_NAME)
                self.addCleanup(lambda: os.path.lexists(stored) and os.unlink(stored))
                os.symlink(stored, os.path.join(server, BANS_FILE_NAME))
                bans_list = BanList(os.path.join(server, BANS_FILE_NAME))
                if planted:
                    os.symlink(self.secret, stored)
                ban(bans_list, "192.0.2.2")
                self.assertTrue(os.path.islink(os.path.join(server, BANS_FILE_NAME)))
                self.assert_list_saved(stored, ["192.0.2.2"])
                self.assertEqual(stat.S_IMODE(os.stat(stored).st_mode) & 0o060, 0o060)
                self.assert_secret_untouched()
                os.unlink(stored)

    def test_the_list_is_not_read_through_a_planted_link(self):
        server = tempfile.mkdtemp(dir=self.root)
        os.chmod(server, 0o755)
        stored = os.path.join(self.data, BANS_FILE_NAME)
        with open(self.secret, "w") as handle:
            json.dump([{"ip": "192.0.2.99", "reason": "private"}], handle)
        for name, path in (("through the install's link", os.path.join(server, BANS_FILE_NAME)),
                           ("in the shared folder", stored)):
            with self.subTest(name):
                if path != stored:
                    os.symlink(stored, path)
                os.symlink(self.secret, stored)
                with self.assertRaises(OSError) as caught:
                    BanList(path)
                self.assertIn(f"cannot read the ban list {path}: ", str(caught.exception))
                self.assertIn("is a link, which is not followed", str(caught.exception))
                os.unlink(stored)

    def test_a_trusted_link_into_a_missing_folder_fails_and_changes_nothing(self):
        path = os.path.join(self.root, BANS_FILE_NAME)
        os.symlink(os.path.join(self.root, "gone", BANS_FILE_NAME), path)
        bans_list = BanList(path)
        with self.assertRaises(bans.BanListError) as raised:
            ban(bans_list, "192.0.2.3")
        self.assertIn(path, str(raised.exception))
        self.assertEqual(bans_list.records(), [])
        self.assertTrue(os.path.islink(path))


if __name__ == "__main__":
    unittest.main()
