"""The ban list: a failed change changes nothing, and its files suit a folder shared by a group."""
import asyncio
import ipaddress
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

from kestrava_testsupport.relayserver import CLI, RecordingTransport, ServerProcess, join_in_process, reply_to
from tests.test_settings import put_in_place
from kestrava_relay import datafiles
from kestrava_relay.moderation import bans
from kestrava_relay.admin.commands import AdminCommands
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
            with self.subTest(command=command, failure=name), mock.patch.object(datafiles.os, "fsync",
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


class BansByNetwork(unittest.TestCase):
    """A ban holds however the relay listens (an IPv4 address mapped into IPv6 is that IPv4
    address) and for every address of a banned IPv6 /64; lists written before still hold."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.path = os.path.join(self.folder, BANS_FILE_NAME)

    def test_a_ban_covers_its_network_whichever_way_the_address_is_written(self):
        cases = {  # banned as -> (listed as, addresses it covers, addresses it does not)
            "an IPv6 address": ("2001:db8:5::7", "2001:db8:5::/64",
                                ["2001:db8:5::7", "2001:db8:5::8", "2001:db8:5:0:ffff:ffff:ffff:ffff", "2001:DB8:5::9",
                                 "2001:db8:5::7%eth0"],
                                ["2001:db8:5:1::7", "2001:db8:6::7", "2001:db8:4:ffff:ffff:ffff:ffff:ffff"]),
            "an IPv4 address seen through a socket on \"::\"": (
                "::ffff:203.0.113.9", "203.0.113.9", ["203.0.113.9", "::ffff:203.0.113.9"], ["203.0.113.10"]),
            "an IPv4 address, met on a socket on \"::\"": (
                "203.0.113.9", "203.0.113.9", ["::ffff:203.0.113.9", "::FFFF:cb00:7109"], ["::ffff:203.0.113.8"]),
            "a link-local address with its zone": ("fe80::1%eth0", "fe80::/64", ["fe80::2%eth1", "fe80::3"],
                                                   ["fe80:0:0:1::1"]),
            "a network given as such": ("2001:db8:7::/48", "2001:db8:7::/48", ["2001:db8:7:ff::1", "2001:db8:7::"],
                                        ["2001:db8:8::1", "2001:db8:6:ffff::1"]),
            "an IPv4 network, host bits set": ("192.0.2.77/26", "192.0.2.64/26", ["192.0.2.64", "::ffff:192.0.2.127"],
                                               ["192.0.2.63", "192.0.2.128"]),
            "an IPv6 network narrower than a /64": ("2001:db8:9::1/96", "2001:db8:9::/64", ["2001:db8:9::ffff:1"],
                                                    ["2001:db8:9:1::1"]),
        }
        for name, (banned, listed, covered, other) in cases.items():
            with self.subTest(name):
                if os.path.exists(self.path):
                    os.unlink(self.path)
                self.assertEqual(ban(BanList(self.path), banned, "r"), (listed, "r"))
                reread = BanList(self.path)
                self.assertEqual(reread.records(), [{"ip": listed, "reason": "r"}])
                for address in covered + [listed]:
                    self.assertTrue(reread.is_banned(address), address)
                for address in other:
                    self.assertFalse(reread.is_banned(address), address)

    def test_keys_are_the_texts_ipaddress_writes(self):
        # The relay reads and writes addresses with inet_pton and inet_ntop, for speed; what it
        # lists is what the standard library would write.
        for text in ("2001:db8:5::7", "2001:0:0:1::5", "0:0:0:1::", "1:0:0:0:1::", "fe80::1%eth0", "::1",
                     "2001:db8:0:0:1:0:0:1", "a:b:c:d:e:f:1:2", "::ffff:1.2.3.4", "0.0.0.0", "2001:db8::/32",
                     "192.0.2.9/32", "192.0.2.9/24", "::ffff:192.0.2.9/120"):
            with self.subTest(text):
                expected = ipaddress.ip_network(text.split("%")[0], strict=False)
                if expected.version == 6 and expected.network_address.ipv4_mapped is not None:
                    mapped = expected.network_address.ipv4_mapped
                    expected = ipaddress.ip_network((mapped, expected.prefixlen - 96))
                elif expected.version == 6 and expected.prefixlen > 64:
                    expected = expected.supernet(new_prefix=64)
                self.assertEqual(bans.ban_key(text), str(expected) if expected.num_addresses > 1
                                 else str(expected.network_address))

    def test_networks_written_by_hand_are_looked_up_by_their_prefix_lengths(self):
        networks = [f"10.{n}.0.0/16" for n in range(200)] + ["2001:db8::/32", "2001:db8:7::/48", "0.0.0.0/1"]
        with open(self.path, "w", encoding="utf-8") as handle:
            json.dump([{"ip": network, "reason": ""} for network in networks], handle)
        listed = BanList(self.path)
        looked_up = []
        real_text = bans._text
        with mock.patch.object(bans, "_text", lambda *parts: looked_up.append(parts) or real_text(*parts)):
            self.assertTrue(listed.is_banned("10.199.3.4"))
            self.assertTrue(listed.is_banned("127.0.0.1"))
            self.assertFalse(listed.is_banned("192.0.2.1"))
        # Each address: its own key, then one per prefix length, longest first, until one is
        # banned; never one per network.
        self.assertEqual([length for _, _, length in looked_up], [32, 16] + [32, 16, 1] + [32, 16, 1])
        self.assertTrue(listed.is_banned("2001:db8:7:1::1"))
        self.assertTrue(listed.is_banned("2001:db8:8::1"))
        self.assertFalse(listed.is_banned("2001:db9::1"))
        # An unban of an address lifts the narrowest ban that covers it, and then the next.
        self.assertTrue(asyncio.run(listed.unban("2001:db8:7:1::1")))
        self.assertEqual(listed.records()[-2:], [{"ip": "2001:db8::/32", "reason": ""},
                                                 {"ip": "0.0.0.0/1", "reason": ""}])
        self.assertTrue(listed.is_banned("2001:db8:7:1::1"))
        self.assertTrue(asyncio.run(listed.unban("2001:db8:7:1::1")))
        self.assertFalse(listed.is_banned("2001:db8:7:1::1"))
        self.assertTrue(asyncio.run(listed.unban("10.0.0.0/1")))  # as a network it names
        self.assertFalse(listed.is_banned("127.0.0.1"))
        self.assertTrue(listed.is_banned("10.199.3.4"))

    def test_a_list_written_before_keeps_its_bans(self):
        old = [{"ip": "::ffff:198.51.100.4", "reason": "mapped"}, {"ip": "2001:db8:5::7", "reason": "first"},
               {"ip": "2001:db8:5::9", "reason": "same line"}, {"ip": "192.0.2.1", "reason": "plain"},
               {"ip": "fe80::1%eth0", "reason": "zone"}]
        with open(self.path, "w", encoding="utf-8") as handle:
            json.dump(old, handle, indent=2)
        loaded = BanList(self.path)
        for address in ("198.51.100.4", "::ffff:198.51.100.4", "2001:db8:5::7", "2001:db8:5::1234", "192.0.2.1",
                        "fe80::1%eth0", "fe80::2"):
            self.assertTrue(loaded.is_banned(address), address)
        self.assertEqual([(r["ip"], r["reason"]) for r in loaded.records()],
                         [("198.51.100.4", "mapped"), ("2001:db8:5::/64", "first"), ("192.0.2.1", "plain"),
                          ("fe80::/64", "zone")])
        cases = {  # lifted by the old text, the mapped form, the listed one
            "the old text": "2001:db8:5::9", "the mapped form": "::ffff:198.51.100.4", "as listed": "fe80::/64"}
        for name, text in cases.items():
            with self.subTest(name):
                self.assertTrue(asyncio.run(loaded.unban(text)))
                self.assertFalse(loaded.is_banned(text))
                self.assertFalse(asyncio.run(loaded.unban(text)))
        self.assertEqual(BanList(self.path).records(), [{"ip": "192.0.2.1", "reason": "plain"}])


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
