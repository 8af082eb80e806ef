"""A ban costs the game nothing: the ban list is saved by a thread while the event loop serves, the
changes in the order they came, each answered once the file holds it."""
import asyncio
import json
import os
import shutil
import tempfile
import threading
import unittest
from unittest import mock

from kestrava_testsupport.relayserver import RecordingTransport, join_in_process
from kestrava_relay.admin.commands import AdminCommands
from kestrava_relay import datafiles
from kestrava_relay.moderation import bans
from kestrava_relay.moderation.bans import BANS_FILE_NAME, Banned, BanList
from kestrava_relay.relay import Relay
from kestrava_relay.settings import Settings

WAIT_SECONDS = 30.0  # only ever reached when the saving hangs


class HeldSave:
    """Stands in for fsync: the saving thread waits in it until the test releases it, and records
    which thread came and the file's content at that moment."""

    def __init__(self):
        self.entered = threading.Event()
        self.release = threading.Event()
        self.threads = []
        self.real_fsync = os.fsync

    def __call__(self, descriptor):
        self.threads.append(threading.get_ident())
        self.entered.set()
        if not self.release.wait(WAIT_SECONDS):
            raise AssertionError("the test never released the save")
        self.real_fsync(descriptor)

    async def wait_entered(self):
        entered = await asyncio.get_running_loop().run_in_executor(None, self.entered.wait, WAIT_SECONDS)
        self.entered.clear()
        return entered


def saved_ips(path):
    with open(path, encoding="utf-8") as handle:
        return [record["ip"] for record in json.load(handle)]


class SavedOffTheLoop(unittest.TestCase):
    def setUp(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        self.path = os.path.join(folder, BANS_FILE_NAME)
        self.relay = Relay(Settings(), BanList(self.path))
        self.transport = RecordingTransport()
        self.relay.attach(self.transport)
        self.commands = AdminCommands(self.relay)
        self.held = HeldSave()
        patcher = mock.patch.object(datafiles.os, "fsync", self.held)
        patcher.start()
        self.addCleanup(patcher.stop)

    def test_the_loop_serves_while_the_file_is_written_and_the_reply_comes_once_it_is_on_disk(self):
        player = join_in_process(self.relay, ("198.51.100.7", 4000), "target")

        async def scenario():
            reply = asyncio.ensure_future(self.commands.handle({"cmd": "ban", "playerId": 1, "reason": "x"}))
            self.assertTrue(await self.held.wait_entered())
            # The saving thread is inside fsync: the loop runs (this runs on it), the player still
            # plays, and nothing has changed in memory or been answered yet.
            self.assertNotEqual(self.held.threads, [threading.get_ident()])
            self.assertFalse(reply.done())
            self.assertFalse(self.relay.bans.is_banned("198.51.100.7"))
            self.assertIn(player.address, self.relay.players)
            self.assertEqual(self.relay.stats()["connected_clients"], 1)
            self.held.release.set()
            return await reply

        reply = asyncio.run(scenario())
        self.assertEqual(reply, {"ok": True, "message": f"{player.describe()} banned (IP 198.51.100.7)."})
        self.assertTrue(self.relay.bans.is_banned("198.51.100.7"))
        self.assertEqual(self.relay.players, {})
        self.assertEqual(saved_ips(self.path), ["198.51.100.7"])

    def test_changes_are_saved_one_at_a_time_in_the_order_they_came(self):
        self.held.release.set()
        saves = []
        real_replace = datafiles.os.replace

        def replace(source, target):
            with open(source, encoding="utf-8") as handle:
                saves.append([record["ip"] for record in json.load(handle)])
            real_replace(source, target)

        async def scenario():
            changes = [self.relay.bans.ban("192.0.2.1", ""), self.relay.bans.ban("192.0.2.2", ""),
                       self.relay.bans.unban("192.0.2.1"), self.relay.bans.unban("192.0.2.1"),
                       self.relay.bans.ban("192.0.2.3", "")]
            return await asyncio.gather(*changes)

        with mock.patch.object(datafiles.os, "replace", replace):
            outcomes = asyncio.run(scenario())
        self.assertEqual(outcomes, [Banned("192.0.2.1", ""), Banned("192.0.2.2", ""), True, False,
                                    Banned("192.0.2.3", "")])
        self.assertEqual(saves, [["192.0.2.1"], ["192.0.2.1", "192.0.2.2"], ["192.0.2.2"],
                                 ["192.0.2.2", "192.0.2.3"]])
        self.assertEqual(saved_ips(self.path), ["192.0.2.2", "192.0.2.3"])
        self.assertEqual([r["ip"] for r in self.relay.bans.records()], ["192.0.2.2", "192.0.2.3"])

    def test_a_change_whose_asker_went_away_is_saved_and_kept_all_the_same(self):
        async def scenario():
            asking = asyncio.ensure_future(self.relay.bans.ban("192.0.2.1", ""))
            self.assertTrue(await self.held.wait_entered())
            asking.cancel()  # as when the admin connection is closed or the channel stops
            self.held.release.set()
            return await self.relay.bans.unban("192.0.2.9")  # queued behind it: runs once it is saved

        self.assertFalse(asyncio.run(scenario()))
        self.assertTrue(self.relay.bans.is_banned("192.0.2.1"))
        self.assertEqual(saved_ips(self.path), ["192.0.2.1"])

    def test_a_failed_save_in_a_queue_fails_alone(self):
        self.held.release.set()
        failing = {"192.0.2.2"}
        real_write = bans._write_lines

        def write_lines(descriptor, lines):
            lines = list(lines)
            if any(ip.encode() in line for line in lines for ip in failing):
                raise OSError(28, "No space left on device")
            real_write(descriptor, lines)

        async def scenario():
            return await asyncio.gather(self.relay.bans.ban("192.0.2.1", ""), self.relay.bans.ban("192.0.2.2", ""),
                                        self.relay.bans.ban("192.0.2.3", ""), return_exceptions=True)

        with mock.patch.object(bans, "_write_lines", write_lines):
            first, second, third = asyncio.run(scenario())
        self.assertEqual((first, third), (Banned("192.0.2.1", ""), Banned("192.0.2.3", "")))
        self.assertIsInstance(second, bans.BanListError)
        self.assertIn("No space left on device", str(second))
        self.assertEqual(saved_ips(self.path), ["192.0.2.1", "192.0.2.3"])
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.path))), [BANS_FILE_NAME])


if __name__ == "__main__":
    unittest.main()
