import json
import socket
import threading
import time
import unittest

from tests.support import Player, ServerProcess, admin_request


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
        def connect_and_hold():
            try:
                with socket.create_connection(("127.0.0.1", self.server.admin_port), timeout=5) as connection:
                    connection.recv(1)
            except OSError:
                pass

        holders = [threading.Thread(target=connect_and_hold) for _ in range(200)]
        for holder in holders:
            holder.start()
        time.sleep(0.3)
        started = time.monotonic()
        reply = admin_request(self.server.admin_port, {"cmd": "stats"})
        self.assertIn(reply["ok"], (True, False))
        self.assertLess(time.monotonic() - started, 3)
        for holder in holders:
            holder.join()
        self.assertIs(self.server.admin({"cmd": "stats"})["ok"], True)


if __name__ == "__main__":
    unittest.main()
