"""The ban list's bounds, kept both ways: what the relay saves it reads back, a ban beyond the bound
is refused, a list over it still lets the server start, and the largest list fits into the largest
reply the host reads. A list in a shape the relay does not know stops it and is never overwritten."""
import asyncio
import json
import os
import shutil
import tempfile
import unittest
from unittest import mock

from kestrava_testsupport.relayserver import RecordingTransport, ServerProcess, join_in_process, reply_to
from kestrava_relay import contract
from kestrava_relay.admin.replies import encode_reply
from kestrava_relay.admin.commands import AdminCommands
from kestrava_relay.moderation import bans
from kestrava_relay.moderation.bans import BANS_FILE_NAME, Banned, BanList, BanListFull
from kestrava_relay.relay import Relay
from kestrava_relay.settings import Settings

WORST_REASON = '"' * contract.BAN_REASON_MAX_BYTES  # JSON writes each quote as two bytes


def write(path, content):
    with open(path, "wb") as handle:
        handle.write(content if isinstance(content, bytes) else content.encode("utf-8"))


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def old_format(records):
    """A list as the relay wrote it before it kept one ban a line."""
    return json.dumps(records, indent=2, ensure_ascii=False) + "\n"


def ipv4(number):
    return f"10.{number >> 16 & 255}.{number >> 8 & 255}.{number & 255}"


class Sizes(unittest.TestCase):
    """How large a ban can be as written, and so the file and the reply: a table of sizes."""

    def test_no_ban_is_longer_than_the_longest_line_and_no_reason_longer_than_its_bound(self):
        cases = {  # name -> (ip, reason as given)
            "IPv4, no reason": ("203.0.113.255", ""),
            "longest IPv6 text": ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", ""),
            "longest address with a zone": (bans.LONGEST_ADDRESS, ""),
            "longest network text": ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128", ""),
            "longest ban kept": (bans.LONGEST_KEY, '"' * 1000),
            "a wide IPv6 network": ("ffff:ffff:ffff:fffe::/63", ""),
            "an IPv4 network": ("255.255.255.254/31", ""),
            "quotes": (bans.LONGEST_ADDRESS, '"' * 1000),
            "backslashes": (bans.LONGEST_ADDRESS, "\\" * 1000),
            "control characters": (bans.LONGEST_ADDRESS, "\x00\x1f\x7f\x85\u2028\u2029" * 100),
            "four-byte characters": (bans.LONGEST_ADDRESS, "\U0001F600" * 100),
            "two-byte characters, odd cut": (bans.LONGEST_ADDRESS, "x" + "é" * 100),
            "lone surrogates": (bans.LONGEST_ADDRESS, "\ud800" * 200),
        }
        for name, (ip, reason) in cases.items():
            with self.subTest(name):
                self.assertEqual(bans.address_text(ip), ip)
                kept = bans.clean_reason(reason)
                self.assertLessEqual(len(kept.encode("utf-8")), contract.BAN_REASON_MAX_BYTES)
                self.assertFalse(any(c < " " or "\x7f" <= c <= "\x9f" or c in "\u2028\u2029" for c in kept), kept)
                line = bans.record_line(ip, kept)  # as the file may hold it
                self.assertEqual(json.loads(line), {"ip": ip, "reason": kept})
                self.assertLessEqual(len(line), bans.LONGEST_LINE)
                key = bans.ban_key(ip)  # as the relay keeps, writes and sends it
                self.assertEqual(bans.address_text(key), key)
                self.assertLessEqual(len(bans.record_line(key, kept)), bans.LONGEST_KEPT_LINE)
                if len(reason.encode("utf-8", "replace")) > contract.BAN_REASON_MAX_BYTES:
                    self.assertTrue(kept.endswith("…"), kept)
                    self.assertTrue(reason.startswith(kept[:-1]) or kept[0] in "\ufffd?", kept)

    def test_no_ban_is_kept_longer_than_the_longest_key(self):
        # The longest texts are those of addresses with every bit set, at every prefix length.
        ones = {"IPv4": "255.255.255.255", "IPv6": "ffff:" * 7 + "ffff", "mapped": "::ffff:255.255.255.255",
                "IPv6 of dotted text": "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"}
        for name, address in ones.items():
            bits = 32 if name == "IPv4" else 128
            with self.subTest(name):
                keys = [bans.ban_key(f"{address}/{length}") for length in range(bits + 1)] + [bans.ban_key(address)]
                self.assertNotIn(None, keys)
                self.assertLessEqual(max(map(len, keys)), len(bans.LONGEST_KEY), keys)
        self.assertEqual(bans.ban_key(bans.LONGEST_ADDRESS), bans.LONGEST_KEY)

    def test_reasons_within_the_bound_are_kept_as_given(self):
        for reason in ("", "cheating", "ß" * 64, "a" * contract.BAN_REASON_MAX_BYTES):
            with self.subTest(reason=reason):
                self.assertEqual(bans.clean_reason(reason), reason)

    def test_the_fullest_list_is_read_back_whole_and_its_reply_fits_the_hosts_bound(self):
        def address(number):  # the longest text, each of its own /64
            return f"ffff:ffff:{0x1000 + number // 0xf000:x}:{0x1000 + number % 0xf000:x}:ffff:ffff:255.255.255.255%z" \
                + "z" * (bans.MAX_ADDRESS_CHARS - 47)

        def key(number):  # what the relay keeps of it
            return f"ffff:ffff:{0x1000 + number // 0xf000:x}:{0x1000 + number % 0xf000:x}::/64"

        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, BANS_FILE_NAME)
            # The largest file the relay reads: every ban as long as the file may hold one (as an
            # earlier version wrote addresses), and the worst reason.
            lines = [bans.record_line(address(number), WORST_REASON) for number in range(contract.BANS_MAX_COUNT)]
            self.assertEqual({len(line) for line in lines}, {bans.LONGEST_LINE})
            descriptor = os.open(path, os.O_WRONLY | os.O_CREAT)
            bans._write_lines(descriptor, lines)
            os.close(descriptor)
            self.assertEqual(os.path.getsize(path), bans.MAX_FILE_BYTES)

            listed = BanList(path)
            self.assertEqual(len(listed), contract.BANS_MAX_COUNT)
            # The largest list the relay keeps: every ban its longest key.
            self.assertEqual({len(line) for line in listed.encoded_records()}, {bans.LONGEST_KEPT_LINE})
            reply = encode_reply(AdminCommands(Relay(Settings(), listed)).handle({"cmd": "bans"}))
            self.assertLess(len(reply), contract.ADMIN_REPLY_MAX_BYTES)
            last = {"ip": key(contract.BANS_MAX_COUNT - 1), "reason": WORST_REASON}
            self.assertEqual(json.loads(reply)["data"]["bans"][-1], last)
            # And what it writes of it, it reads.
            asyncio.run(listed.ban(key(0), WORST_REASON))
            self.assertLessEqual(os.path.getsize(path), bans.MAX_FILE_BYTES)
            self.assertEqual(len(BanList(path)), contract.BANS_MAX_COUNT)

    def test_the_list_is_sent_as_the_reply_would_encode_its_records(self):
        records = [("192.0.2.1", ""), ("2001:db8::1", 'quote " backslash \\ slash /'),
                   ("fe80::1%eth0", "é ß \U0001F600 \u00a0"), ("::ffff:192.0.2.9", "tab\there")]
        with tempfile.TemporaryDirectory() as folder:
            listed = BanList(os.path.join(folder, BANS_FILE_NAME))
            for ip, reason in records:
                asyncio.run(listed.ban(ip, reason))
            commands = AdminCommands(Relay(Settings(), listed))
            self.assertEqual(encode_reply(commands.handle({"cmd": "bans"})),
                             encode_reply({"ok": True, "data": {"bans": listed.records()}}))
            self.assertEqual([record["reason"] for record in listed.records()][-1], "tab\ufffdhere")


class FullList(unittest.TestCase):
    """A ban beyond the bound is refused, in the admin reply and on the console; nothing changes."""

    def setUp(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        self.path = os.path.join(folder, BANS_FILE_NAME)
        write(self.path, json.dumps([{"ip": ipv4(n), "reason": ""} for n in range(3)]))
        patcher = mock.patch.object(bans, "MAX_BANS", 3)
        patcher.start()
        self.addCleanup(patcher.stop)
        self.relay = Relay(Settings(), BanList(self.path))
        self.relay.attach(RecordingTransport())
        self.commands = AdminCommands(self.relay)

    def test_a_ban_beyond_the_bound_is_refused_and_changes_nothing(self):
        player = join_in_process(self.relay, ("198.51.100.7", 4000), "one too many")
        before = read(self.path)
        with self.assertLogs("kestrava", "ERROR") as logs:
            reply = reply_to(self.commands, {"cmd": "ban", "playerId": player.player_id, "reason": ""})
        self.assertEqual(reply, {"ok": False, "error": "The ban list is full: it holds 3 bans, the most the server "
                                 "keeps. Lift a ban that is no longer needed, then ban again."})
        self.assertEqual(logs.output, [f"ERROR:kestrava:Refused to ban IP 198.51.100.7: {reply['error']}"])
        self.assertEqual(read(self.path), before)
        self.assertFalse(self.relay.bans.is_banned("198.51.100.7"))
        self.assertIn(("198.51.100.7", 4000), self.relay.players)

    def test_a_full_list_still_takes_a_new_reason_and_room_made_by_an_unban(self):
        self.assertEqual(asyncio.run(self.relay.bans.ban(ipv4(1), "new reason")), Banned(ipv4(1), "new reason"))
        self.assertTrue(reply_to(self.commands, {"cmd": "unban", "ip": ipv4(0)})["ok"])
        player = join_in_process(self.relay, ("198.51.100.7", 4000), "now there is room")
        self.assertTrue(reply_to(self.commands, {"cmd": "ban", "playerId": player.player_id, "reason": ""})["ok"])
        self.assertEqual(BanList(self.path).records(), [{"ip": ipv4(1), "reason": "new reason"},
                                                        {"ip": ipv4(2), "reason": ""},
                                                        {"ip": "198.51.100.7", "reason": ""}])

    def test_a_ban_in_flight_counts_against_the_bound(self):
        async def two_bans():
            await self.relay.bans.unban(ipv4(0))
            return await asyncio.gather(self.relay.bans.ban("192.0.2.1", ""), self.relay.bans.ban("192.0.2.2", ""),
                                        return_exceptions=True)
        first, second = asyncio.run(two_bans())
        self.assertEqual(first, Banned("192.0.2.1", ""))
        self.assertIsInstance(second, BanListFull)
        self.assertEqual(len(BanList(self.path)), 3)


class OverTheBound(unittest.TestCase):
    """A list over the bound on disk (an earlier version's, or edited by hand): the server starts
    with its first bans, says once what it left out, and serves what it kept."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.path = os.path.join(self.folder, BANS_FILE_NAME)

    def test_more_bans_than_the_bound_keeps_the_first(self):
        records = [{"ip": ipv4(n), "reason": f"r{n}"} for n in range(8)]
        for shape, content in (("list", old_format(records)), ("object", json.dumps({"bans": records}))):
            with self.subTest(shape), mock.patch.object(bans, "MAX_BANS", 5):
                write(self.path, content)
                with self.assertLogs("kestrava", "WARNING") as logs:
                    listed = BanList(self.path)
                self.assertEqual(listed.records(), records[:5])
                self.assertEqual(len(logs.output), 1)
                self.assertIn(f"The ban list {self.path} holds more than the 5 bans the server keeps (3 more): "
                              "5 bans kept", logs.output[0])
                self.assertTrue(listed.is_banned(ipv4(4)))
                self.assertFalse(listed.is_banned(ipv4(5)))

    def test_a_file_larger_than_the_relay_reads_keeps_the_bans_read_whole(self):
        records = [{"ip": ipv4(n), "reason": "é" * 10} for n in range(50)]
        for shape, content in (("list", old_format(records)), ("object", json.dumps({"bans": records}, indent=1))):
            encoded = content.encode("utf-8")
            cut = encoded.index(b"10.0.0.20") + 3  # through the 21st ban, whose reason is cut too
            with self.subTest(shape), mock.patch.object(bans, "MAX_FILE_BYTES", cut):
                write(self.path, encoded)
                with self.assertLogs("kestrava", "WARNING") as logs:
                    listed = BanList(self.path)
                self.assertEqual(listed.records(), records[:20])
                self.assertEqual(len(logs.output), 1)
                self.assertIn(f"is larger than the {cut} bytes the server reads: 20 bans kept", logs.output[0])
                self.assertEqual(read(self.path), encoded)  # read, not rewritten

    def test_a_file_larger_than_the_relay_reads_cut_within_a_character(self):
        content = old_format([{"ip": "192.0.2.1", "reason": ""}, {"ip": "192.0.2.2", "reason": "ééé"}]).encode("utf-8")
        with mock.patch.object(bans, "MAX_FILE_BYTES", content.index("é".encode("utf-8")) + 1), \
                self.assertLogs("kestrava", "WARNING"):
            write(self.path, content)
            self.assertEqual(BanList(self.path).records(), [{"ip": "192.0.2.1", "reason": ""}])

    def test_a_huge_file_that_is_no_list_is_read_no_further_than_the_bound(self):
        with open(self.path, "wb") as handle:
            handle.write(b"{")
            try:
                handle.truncate(6 * 1024 ** 3)  # sparse: 6 GB that take no room
            except OSError:
                self.skipTest("this file system holds no sparse file of 6 GB")
        reads = []
        real_read = os.read
        with mock.patch("kestrava_relay.datafiles.os.read",
                        side_effect=lambda fd, n: reads.append(n) or real_read(fd, n)):
            with self.assertRaises(OSError) as caught:
                BanList(self.path)
        self.assertIn(f"cannot read the ban list {self.path}: ", str(caught.exception))
        self.assertLessEqual(sum(reads), bans.MAX_FILE_BYTES + 1)

    def test_the_server_starts_with_an_earlier_versions_list_over_the_bound(self):
        # As an earlier version wrote it: larger than it could read back itself.
        count = contract.BANS_MAX_COUNT + 50
        write(self.path, old_format([{"ip": ipv4(n), "reason": ""} for n in range(count)]))
        with ServerProcess(folder=self.folder) as server:
            listed = server.admin({"cmd": "bans"})["data"]["bans"]
            self.assertEqual(len(listed), contract.BANS_MAX_COUNT)
            self.assertEqual(listed[-1]["ip"], ipv4(contract.BANS_MAX_COUNT - 1))
            self.assertEqual(server.stop(), 0)
            warnings = [line for line in server.stderr().splitlines() if line.startswith("WARNING")]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn("(50 more)", warnings[0])


class OtherShapes(unittest.TestCase):
    """The list the "bans" reply spells ({"bans": [...]}) is read too; anything else that is not a
    list of bans stops the server with one line naming the file and the ban, and the file stays."""

    def test_shapes(self):
        good = [{"ip": "192.0.2.1", "reason": "a"}]
        cases = {  # name -> (content, records, or the end of the message when the server must stop)
            "a list": (good, good),
            "the reply's object": ({"bans": good}, good),
            "the reply's object, other keys beside": ({"bans": good, "note": "x"}, good),
            "reason missing or null": ([{"ip": "192.0.2.1"}, {"ip": "::1", "reason": None}],
                                       [{"ip": "192.0.2.1", "reason": ""}, {"ip": "::/64", "reason": ""}]),
            "networks": ([{"ip": "192.0.2.0/24"}, {"ip": "2001:db8::/48"}, {"ip": "2001:db8::1/128"}],
                         [{"ip": "192.0.2.0/24", "reason": ""}, {"ip": "2001:db8::/48", "reason": ""},
                          {"ip": "2001:db8::/64", "reason": ""}]),
            "a reason with control characters": ([{"ip": "192.0.2.1", "reason": "a\nb"}],
                                                 [{"ip": "192.0.2.1", "reason": "a\ufffdb"}]),
            "a reason that UTF-8 cannot carry": ([{"ip": "192.0.2.1", "reason": "a\udfffb"}],
                                                 [{"ip": "192.0.2.1", "reason": "a?b"}]),
            "an object without bans": ({"ips": good}, 'not a list of bans, nor an object whose "bans" is one'),
            "bans not a list": ({"bans": {"ip": "192.0.2.1"}}, 'not a list of bans, nor an object whose "bans" is one'),
            "a string": ("192.0.2.1", 'not a list of bans, nor an object whose "bans" is one'),
            "a record that is a string": ([good[0], "192.0.2.2"], 'ban 2 is not an object with "ip" and "reason"'),
            "a record without ip": ([{"reason": "x"}], 'ban 1: "ip" is not an IP address (null)'),
            "an ip that is a number": ([{"ip": 3221225985}], 'ban 1: "ip" is not an IP address (3221225985)'),
            "an ip with a wildcard": ([{"ip": "192.0.2.*"}], 'ban 1: "ip" is not an IP address ("192.0.2.*")'),
            "an ip UTF-8 cannot carry": ([{"ip": "\ud800"}], 'ban 1: "ip" is not an IP address ("\\ud800")'),
            "a zone on IPv4": ([{"ip": "192.0.2.1%eth0"}], 'ban 1: "ip" is not an IP address ("192.0.2.1%eth0")'),
            "a prefix longer than the address": ([{"ip": "192.0.2.0/33"}],
                                                 'ban 1: "ip" is not an IP address ("192.0.2.0/33")'),
            "a zone on a network": ([{"ip": "fe80::1%eth0/64"}],
                                    'ban 1: "ip" is not an IP address ("fe80::1%eth0/64")'),
            "a mask, not a length": ([{"ip": "192.0.2.0/255.255.255.0"}],
                                     'ban 1: "ip" is not an IP address ("192.0.2.0/255.255.255.0")'),
            "a reason that is a number": ([good[0], {"ip": "::1", "reason": 7}],
                                          'ban 2 (::1): "reason" is not a string (7)'),
        }
        for name, (content, expected) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, BANS_FILE_NAME)
                write(path, json.dumps(content))
                if isinstance(expected, list):
                    self.assertEqual(BanList(path).records(), expected)
                    continue
                with self.assertRaises(OSError) as caught:
                    BanList(path)
                self.assertEqual(str(caught.exception), f"cannot read the ban list {path}: {expected}")

    def test_the_server_stops_and_the_file_stays(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, BANS_FILE_NAME)
            content = json.dumps({"banned": [{"ip": "192.0.2.1", "reason": "kept by hand"}]}).encode("utf-8")
            write(path, content)
            server = ServerProcess(folder=folder)
            with self.assertRaises(AssertionError) as caught:
                server.start()
            self.assertEqual(server.process.wait(10), 1)
            self.assertIn(f"ERROR cannot read the ban list {path}: not a list of bans", str(caught.exception))
            self.assertEqual(read(path), content)
            server.__exit__()

    def test_the_object_form_is_saved_as_a_list_with_every_ban(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, BANS_FILE_NAME)
            write(path, json.dumps({"bans": [{"ip": "192.0.2.1", "reason": "by hand"}]}))
            asyncio.run(BanList(path).ban("2001:db8::7", "later"))
            with open(path, encoding="utf-8") as handle:
                self.assertEqual(json.load(handle), [{"ip": "192.0.2.1", "reason": "by hand"},
                                                     {"ip": "2001:db8::/64", "reason": "later"}])


if __name__ == "__main__":
    unittest.main()
