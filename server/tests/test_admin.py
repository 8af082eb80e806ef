
from __future__ import annotations
import asyncio
import json
import os
import socket
import threading
import time
import unittest
from unittest import mock

from kestrava_testsupport.network import admin_request
from kestrava_testsupport.relayserver import Player, ServerProcess
from kestrava_testsupport.waiting import wait_until
from kestrava_relay.admin import channel as admin_server
from kestrava_relay.admin.channel import AdminServer
from kestrava_relay.admin.replies import failure, success


class Within(unittest.TestCase):
    def test_gives_what_is_ready_without_a_turn_times_out_and_passes_other_cancellations_on(self):
        async def ready():
            return 7

        async def never():
            await asyncio.Event().wait()

        async def check():
            turns = []
            asyncio.get_running_loop().call_soon(turns.append, "a turn of the loop")
            self.assertEqual(await admin_server.within(ready(), 5.0), 7)
            self.assertEqual(turns, [], "what was ready came back in the same turn")
            with self.assertRaises(asyncio.TimeoutError):
                await admin_server.within(never(), 0.01)
            cancelled = asyncio.ensure_future(admin_server.within(never(), 5.0))
            await asyncio.sleep(0)
            cancelled.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await cancelled

        asyncio.run(check())


class AdminCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(server_name="Admin test").__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()

    def test_stats_has_every_key_with_its_type(self):
        reply = self.server.admin({"cmd": "stats"})
        self.assertIs(reply["ok"], True)
        stats = reply["data"]
        for key in ("connected_clients", "transform_packets_received", "transform_packets_broadcast",
                    "world_state_packets_received", "world_state_packets_broadcast"):
            self.assertIsInstance(stats[key], int, key)
        self.assertIsInstance(stats["uptime_seconds"], float)
        self.assertEqual(stats["host"], "127.0.0.1")
        self.assertEqual(stats["port"], str(self.server.port))

    def test_clients_lists_records(self):
        with Player(self.server.port, "Zoë") as player:
            player.join()
            clients = self.server.admin({"cmd": "clients"})["data"]["clients"]
            record = next(c for c in clients if c["player_id"] == player.player_id)
            self.assertEqual(record["label"], "Zoë")
            self.assertRegex(record["address"], r"^127\.0\.0\.1:\d+$")
            self.assertIsInstance(record["connected_at"], float)
            self.assertAlmostEqual(record["connected_at"], time.time(), delta=30)
            self.assertEqual(record["packets_sent"], 0)
            player.send({"t": "leave"})

    def test_error_replies(self):
        cases = {
            "not JSON": b"hello\n",
            "not an object": b"[1,2]\n",
            "no command": b'{"x":1}\n',
            "unknown command": b'{"cmd":"explode"}\n',
            "command not text": b'{"cmd":["kick"]}\n',
            "player id as string": b'{"cmd":"kick","playerId":"7","reason":""}\n',
            "player id as boolean": b'{"cmd":"kick","playerId":true,"reason":""}\n',
            "player id fraction": b'{"cmd":"ban","playerId":7.5,"reason":""}\n',
            "reason not a string": b'{"cmd":"kick","playerId":7,"reason":5}\n',
            "unknown player": b'{"cmd":"kick","playerId":987654,"reason":""}\n',
            "unban without ip": b'{"cmd":"unban"}\n',
            "unban of an unbanned ip": b'{"cmd":"unban","ip":"203.0.113.9"}\n',
            "invalid UTF-8": b'{"cmd":"\xff"}\n',
            "deep nesting": b"[" * 100000 + b"]" * 100000 + b"\n",
        }
        for name, payload in cases.items():
            with self.subTest(name):
                reply = self.server.admin(payload)
                self.assertIs(reply["ok"], False)
                self.assertIsInstance(reply["error"], str)
                self.assertTrue(reply["error"])
                self.assertNotEqual(reply["error"], "Internal error", "a request's fault, told as such")

    def test_oversized_request_is_refused(self):
        reply = self.server.admin(b"{" + b" " * (200 * 1024) + b"}\n")
        self.assertEqual(reply, {"ok": False, "error": "Request too large"})

    def test_silent_connection_is_timed_out(self):
        with socket.create_connection(("127.0.0.1", self.server.admin_port), timeout=10) as connection:
            started = time.monotonic()
            reply = json.loads(connection.makefile("rb").readline())
            self.assertEqual(reply["ok"], False)
            self.assertLess(time.monotonic() - started, 8)
        self.assertIs(self.server.admin({"cmd": "stats"})["ok"], True)

    def test_connection_flood_leaves_it_answering(self):
        tried = []  # one entry per holder once its connection is made, or refused

        def connect_and_hold():
            try:
                with socket.create_connection(("127.0.0.1", self.server.admin_port), timeout=5) as connection:
                    tried.append(True)
                    connection.recv(1)
            except OSError:
                tried.append(False)

        holders = [threading.Thread(target=connect_and_hold) for _ in range(200)]
        for holder in holders:
            holder.start()
        wait_until(lambda: len(tried) >= len(holders), 30, "every holder's connection made or refused")
        started = time.monotonic()
        reply = admin_request(self.server.admin_port, {"cmd": "stats"})
        self.assertIs(reply["ok"], True, "the newest connection is served; an idle one gives its place up")
        self.assertLess(time.monotonic() - started, 3)
        for holder in holders:
            holder.join()
        self.assertIs(self.server.admin({"cmd": "stats"})["ok"], True)


class UnencodableRequests(unittest.TestCase):
    def test_get_one_reply_line_and_change_nothing(self):
        with ServerProcess() as server, Player(server.port, "target") as target:
            target.join()
            requests = {
                "ban reason": b'{"cmd":"ban","playerId":%d,"reason":"\\ud800"}\n' % target.player_id,
                "unban address": b'{"cmd":"unban","ip":"\\udfff"}\n',
                "command name": b'{"cmd":"\\ud800"}\n',
            }
            for name, payload in requests.items():
                with self.subTest(name):
                    reply = server.admin(payload)
                    self.assertIs(reply["ok"], False)
                    self.assertTrue(reply["error"])
            self.assertEqual(server.admin({"cmd": "bans"}), {"ok": True, "data": {"bans": []}})
            clients = server.admin({"cmd": "clients"})["data"]["clients"]
            self.assertEqual([c["player_id"] for c in clients], [target.player_id])
            self.assertFalse(os.path.exists(os.path.join(server.folder, "kestrava-bans.json")))
            self.assertEqual(server.stop(), 0)
            self.assertEqual(server.stderr(), "")


class ScriptedCommands:
    def __init__(self, reply=None, error=None):
        self.reply, self.error = reply, error

    def handle(self, _request):
        if self.error:
            raise self.error
        return self.reply


def exchange(commands, payload=b'{"cmd":"stats"}\n', platform="linux"):
    """One request to an admin server running in this process; the raw bytes it answered."""
    async def run():
        server = AdminServer(commands, 0, platform=platform)
        await server.start()
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", server.bound_port())
            writer.write(payload)
            answer = await asyncio.wait_for(reader.read(), 10)
            writer.close()
            return answer
        finally:
            await server.stop()

    return asyncio.run(run())


class EveryRequestGetsOneReplyLine(unittest.TestCase):
    def test_faults_and_unencodable_replies_still_answer(self):
        cases = {
            "command raises": ScriptedCommands(error=KeyError("x")),
            "reply holds a lone surrogate": ScriptedCommands(reply=success(data={"bans": [{"reason": "\ud800"}]})),
            "reply holds NaN": ScriptedCommands(reply=success(data={"uptime_seconds": float("nan")})),
            "reply is not JSON at all": ScriptedCommands(reply=success(data={"x": object()})),
        }
        for name, commands in cases.items():
            with self.subTest(name), self.assertLogs("kestrava", "ERROR"):
                answer = exchange(commands)
                self.assertEqual(answer.count(b"\n"), 1)
                self.assertTrue(answer.endswith(b"\n"))
                reply = json.loads(answer.decode("utf-8"))
                self.assertIs(reply["ok"], False)
                self.assertTrue(reply["error"].startswith("Internal error"))

    def test_a_good_reply_is_passed_on_unchanged(self):
        answer = exchange(ScriptedCommands(reply=success(data={"label": "Zoë 🦅"})))
        self.assertEqual(json.loads(answer.decode("utf-8")), {"ok": True, "data": {"label": "Zoë 🦅"}})


class AddressReuse(unittest.TestCase):
    def test_so_reuseaddr_only_where_it_cannot_steal_a_port(self):
        for platform, expected in (("linux", True), ("darwin", True), ("win32", False)):
            with self.subTest(platform), mock.patch.object(admin_server.asyncio, "start_server",
                                                           new=mock.AsyncMock()) as start_server:
                asyncio.run(AdminServer(ScriptedCommands(failure("x")), 7779, platform=platform).start())
                self.assertEqual(start_server.call_args.kwargs["reuse_address"], expected)


if __name__ == "__main__":
    unittest.main()
