"""The simulated players: they answer the challenge, carry their token, and count what they get."""
import asyncio
import time
import unittest

from kestrava_testsupport.relayserver import ServerProcess
import bots
from kestrava_relay import protocol


class Counting(unittest.TestCase):
    def test_copies_are_counted_alone_and_in_batches_without_decoding(self):
        transform = protocol.encode({"t": "transform", "from": 2, "data": {"t": "world_state", "seq": 1}})
        world_state = protocol.encode({"t": "world_state", "from": 3, "data": ["{\"t\":\"transform\",\"from\":"]})
        cases = {  # datagrams -> (transforms, world states)
            "plain copies": ([transform, world_state, transform], (2, 1)),
            "a batch": ([protocol.batch([transform, world_state, transform, transform])], (3, 1)),
            "a pong and a batch of one": ([b'{"t":"pong"}', protocol.batch([world_state])], (0, 1)),
        }

        async def counted(datagrams):
            bot = bots.Bot("b", 1)  # within a running loop, as run_bots makes them (Python 3.9 needs one)
            for data in datagrams:
                bot.datagram_received(data, ("127.0.0.1", 7777))
            return bot.received["transform"], bot.received["world_state"]

        for name, (datagrams, expected) in cases.items():
            with self.subTest(name):
                self.assertEqual(asyncio.run(counted(datagrams)), expected)


class Announcements(unittest.TestCase):
    def test_a_refusal_a_kick_and_a_ban_are_said_as_they_come_and_a_shutdown_is_not(self):
        welcome = protocol.encode({"t": "welcome", "player_id": 7, "token": "ab"})
        cases = {  # (welcomed first, notice kind, its message) -> the line said, or None
            "full": (False, "full", "The server is full.", "b: refused (full): The server is full."),
            "banned at the door": (False, "banned", "You are banned from this server.",
                                   "b: refused (banned): You are banned from this server."),
            "kicked": (True, "kicked", "cheating\x1b[2J", "b (player 7): kicked: cheating?[2J"),
            "timed out": (True, "timed_out", "", "b (player 7): timed_out"),
            "shutdown": (True, "shutdown", "The server is shutting down.", None),
        }

        async def said(welcomed, kind, text):
            lines = []
            bot = bots.Bot("b", 1, say=lines.append)
            if welcomed:
                bot.datagram_received(welcome, ("127.0.0.1", 7777))
            bot.datagram_received(protocol.encode(protocol.notice(kind, text)), ("127.0.0.1", 7777))
            return lines, bot.ended

        for name, (welcomed, kind, text, expected) in cases.items():
            with self.subTest(name):
                lines, ended = asyncio.run(said(welcomed, kind, text))
                self.assertEqual(lines, [expected] if expected else [])
                self.assertEqual(ended, kind)


class AgainstTheRelay(unittest.TestCase):
    def test_bots_with_and_without_batches_join_and_hear_each_other(self):
        async def play(port):
            return await asyncio.gather(
                bots.run_bots("127.0.0.1", port, 2, 20, 2.0, prefix="plain"),
                bots.run_bots("127.0.0.1", port, 2, 20, 2.0, prefix="batch", batch=True))

        with ServerProcess() as server:
            plain, batching = asyncio.run(play(server.port))
            everyone = plain + batching
            sent = sum(sum(bot.sent.values()) for bot in everyone)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:  # the last updates may still be on their way
                stats = server.admin({"cmd": "stats"})["data"]
                counted = stats["transform_packets_received"] + stats["world_state_packets_received"]
                if counted >= sent:
                    break
                time.sleep(0.05)
        self.assertEqual(counted, sent)
        self.assertTrue(all(bot.token and bot.player_id for bot in everyone))
        for bot in everyone:
            self.assertGreater(bot.received["transform"], 0, bot.label)
            self.assertGreater(bot.received["world_state"], 0, bot.label)


class Addresses(unittest.TestCase):
    def test_bots_on_loopback_come_from_as_many_addresses_as_the_relay_needs(self):
        share = bots.MAX_PLAYERS_PER_ADDRESS
        cases = {  # (host, count, source) -> local addresses
            "a few on loopback": (("127.0.0.1", 3, None), ["127.0.0.1"] * 3),
            "more than one address takes": (("127.0.0.1", share + 2, None),
                                            ["127.0.0.1"] * share + ["127.0.0.2"] * 2),
            "a source given": (("127.0.0.1", share + 1, "127.0.0.9"), ["127.0.0.9"] * (share + 1)),
            "a remote server": (("192.0.2.1", share + 1, None), [None] * (share + 1)),
        }
        for name, ((host, count, source), expected) in cases.items():
            with self.subTest(name):
                self.assertEqual(bots.sources(host, count, source), expected)


if __name__ == "__main__":
    unittest.main()
