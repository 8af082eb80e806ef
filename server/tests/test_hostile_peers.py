"""Peers that forge source addresses, reuse a player's address, flood, or send at the size limit;
and players with and without batches in one game."""
import json
import logging
import os
import socket
import struct
import sys
import unittest
from unittest import mock

from kestrava_testsupport.relayserver import (Clock, FakeLoop, Player, ServerProcess, join_in_process,
                                              relay_in_process, relayed_items)
from kestrava_relay.fanout import batches
from kestrava_relay import protocol
from kestrava_relay import quietlog
from kestrava_relay.fanout import engine as fanout
from kestrava_relay.intake.cookies import Cookies


def raw_sockets_allowed():
    if not sys.platform.startswith("linux") or os.geteuid() != 0:
        return False
    try:
        socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW).close()
        return True
    except OSError:  # root without the capability, as in some containers
        return False


class JoinChallenge(unittest.TestCase):
    def test_a_join_takes_a_slot_only_with_the_cookie_of_its_own_address(self):
        clock = Clock()
        owner, other = ("198.51.100.1", 4000), ("198.51.100.2", 4000)
        cases = {
            "no cookie": None,
            "a made-up cookie": "0" * 24,
            "another address's cookie": "other",
            "same address, other port": "other port",
            "not text": 12345,
            "not ASCII": "\u00e9" * 24,
        }
        for name, cookie in cases.items():
            with self.subTest(name):
                relay, transport = relay_in_process(clock)
                if cookie == "other":
                    cookie = relay.cookies.issue(other)
                elif cookie == "other port":
                    cookie = relay.cookies.issue((owner[0], owner[1] + 1))
                relay.datagram_received(protocol.padded_join("spoofed", cookie=cookie), owner)
                self.assertEqual(relay.players, {})
                answer = transport.to(owner)
                self.assertEqual([m["t"] for m in answer], ["challenge"])
                self.assertTrue(relay.cookies.valid(answer[0]["cookie"], owner))

    def test_a_cookie_is_good_for_at_least_one_slot_and_then_expires(self):
        clock = Clock(1000.0)
        cookies = Cookies(clock)
        address = ("203.0.113.9", 7000)
        cookie = cookies.issue(address)
        for elapsed, good in ((0.0, True), (Cookies.SLOT_SECONDS, True), (1.99 * Cookies.SLOT_SECONDS - 0.01, True),
                              (2 * Cookies.SLOT_SECONDS, False)):
            with self.subTest(elapsed=elapsed):
                clock.now = 1000.0 + elapsed
                self.assertIs(cookies.valid(cookie, address), good)

    def test_the_challenge_is_never_larger_than_the_join(self):
        relay, transport = relay_in_process()
        address = ("198.51.100.1", 4000)
        for size in (12, protocol.MIN_CHALLENGED_JOIN_BYTES - 1, protocol.MIN_CHALLENGED_JOIN_BYTES, 400):
            with self.subTest(size=size):
                transport.sent.clear()
                join = b'{"t":"join","pad":"' + b"x" * max(size - 21, 0) + b'"}'
                join = join if size > 12 else b'{"t":"join"}'
                self.assertEqual(len(join), size)
                relay.datagram_received(join, address)
                for data, _ in transport.sent:
                    self.assertLessEqual(len(data), size)
                self.assertEqual(len(transport.sent), 1 if size >= protocol.MIN_CHALLENGED_JOIN_BYTES else 0)

    def test_a_repeated_join_keeps_the_player_its_id_and_token(self):
        relay, transport = relay_in_process()
        address = ("198.51.100.1", 4000)
        player = join_in_process(relay, address, "again")
        transport.sent.clear()
        relay.datagram_received(protocol.padded_join("again", cookie=relay.cookies.issue(address)), address)
        welcome = transport.to(address)[-1]
        self.assertEqual((welcome["player_id"], welcome["token"]), (player.player_id, player.token))
        self.assertIs(relay.players[address], player)

    @unittest.skipUnless(raw_sockets_allowed(), "forged sources need a raw socket (root on Linux)")
    def test_joins_from_forged_sources_take_no_slot(self):
        with ServerProcess(max_players=2) as server:
            victim = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(victim.close)
            victim.bind(("127.0.0.9", 0))
            forged = victim.getsockname()
            sources = [forged] + [(f"127.0.1.{n}", 40000 + n) for n in range(1, 40)]
            with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as raw:
                for source in sources:
                    raw.sendto(forged_udp(source, server.port, protocol.padded_join("spoofed")), ("127.0.0.1", 0))
            # The challenges go to the forged address, which never answers them.
            victim.settimeout(5)
            self.assertEqual(protocol.decode(victim.recv(2048))["t"], "challenge")
            self.assertEqual(server.admin({"cmd": "clients"})["data"]["clients"], [])
            with Player(server.port, "real") as real:
                self.assertEqual(real.join()["t"], "welcome")


def forged_udp(source, port, payload):
    """An IPv4 datagram to 127.0.0.1:port that claims to come from source."""
    udp = struct.pack("!HHHH", source[1], port, 8 + len(payload), 0) + payload  # checksum 0: none
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                         socket.inet_aton(source[0]), socket.inet_aton("127.0.0.1"))
    return header + udp


class SessionToken(unittest.TestCase):
    def test_a_datagram_without_the_players_token_changes_nothing(self):
        tokens = {"missing": None, "wrong": "0123456789abcdef", "not text": 7, "not ASCII": "\u00e9\u00e9"}
        kinds = ("leave", "ping", "transform", "world_state")
        for (name, token), kind in [(t, k) for t in tokens.items() for k in kinds]:
            with self.subTest(token=name, kind=kind):
                relay, transport = relay_in_process()
                player = join_in_process(relay, ("10.0.0.1", 5000), "victim")
                listener = join_in_process(relay, ("10.0.0.2", 5000), "listener")
                seen = player.last_seen = 1.0
                transport.sent.clear()
                message = {"t": kind, "data": 1}
                if token is not None:
                    message["token"] = token
                relay.datagram_received(protocol.encode(message), player.address)
                self.assertEqual(relay.players, {player.address: player, listener.address: listener})
                self.assertEqual((transport.sent, player.last_seen, player.packets_sent), ([], seen, 0))
                self.assertEqual(relay.counters.malformed, 1)

    @unittest.skipUnless(hasattr(socket, "SO_REUSEPORT"), "a second socket on a player's address needs SO_REUSEPORT")
    def test_forged_leave_and_transform_from_a_players_address_are_dropped(self):
        with ServerProcess() as server, Player(server.port, "listener") as listener:
            victim = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(victim.close)
            victim.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            victim.bind(("127.0.0.1", 0))
            player = Player.__new__(Player)
            player.socket, player.label, player.batch, player.token = victim, "victim", False, None
            victim.connect(("127.0.0.1", server.port))
            self.assertEqual(player.join()["t"], "welcome")
            listener.join()

            forger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(forger.close)
            forger.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            forger.bind(victim.getsockname())
            for forged in ({"t": "transform", "data": "forged"}, {"t": "leave"},
                           {"t": "leave", "token": "0123456789abcdef"}):
                forger.sendto(protocol.encode(forged), ("127.0.0.1", server.port))
            player.send({"t": "transform", "data": "genuine"})
            self.assertEqual(listener.receive_kind("transform")["data"], "genuine")
            stats = server.admin({"cmd": "stats"})["data"]
            self.assertEqual((stats["malformed_packets"], stats["transform_packets_received"]), (3, 1))
            labels = sorted(c["label"] for c in server.admin({"cmd": "clients"})["data"]["clients"])
            self.assertEqual(labels, ["listener", "victim"])


class BatchPacking(unittest.TestCase):
    def item(self, size, sender_id=1):
        head = b'{"t":"transform","from":%d,"data":"' % sender_id
        return head + b"x" * (size - len(head) - 2) + b'"}'

    def test_items_fill_a_batch_to_the_limit_and_are_never_split(self):
        limit = batches.MAX_BATCH_BYTES
        wrapper = len(protocol.BATCH_HEAD) + len(protocol.BATCH_TAIL)
        cases = {  # item sizes -> batches expected, each a list of item counts
            "one item that fills the batch exactly": ([limit - wrapper], [1]),
            "two that fill it exactly": ([100, limit - wrapper - 101], [2]),
            "one byte more starts a second": ([100, limit - wrapper - 100], [1, 1]),
            "many small ones": ([60] * 40, [19, 19, 2]),
        }
        for name, (sizes, expected) in cases.items():
            with self.subTest(name):
                delivered = []
                collected = batches.Batches(delivered.append, lambda _delay, _callback: None, fanout.TICK_SECONDS)
                for number, size in enumerate(sizes):
                    collected.add(number, protocol.TRANSFORM, self.item(size))
                collected.flush()
                self.assertEqual([len(chunk.items) for chunk in delivered], expected)
                for chunk in delivered:
                    data = protocol.batch(chunk.items)
                    self.assertLessEqual(len(data), limit)
                    self.assertEqual(len(data), chunk.size)
                    self.assertEqual(len(json.loads(data)["items"]), len(chunk.items))

    def test_a_chunk_after_a_full_one_goes_out_one_tick_after_its_own_first_item(self):
        now, timers, delivered = [100.0], [], []
        tick = fanout.TICK_SECONDS

        def schedule(delay, callback):
            timers.append((delay, callback))
            return mock.Mock()

        collected = batches.Batches(delivered.append, schedule, tick, clock=lambda: now[0])
        full = self.item(batches.MAX_ITEM_BYTES)
        collected.add(1, protocol.TRANSFORM, full)  # its timer is set
        now[0] += tick / 4
        collected.add(2, protocol.TRANSFORM, self.item(100))  # the first chunk goes out full, the timer stays
        self.assertEqual(([len(chunk.items) for chunk in delivered], len(timers)), ([1], 1))

        now[0] = 100.0 + tick  # the first chunk's timer rings: the second waits out its own tick
        timers.pop()[1]()
        self.assertEqual(len(delivered), 1)
        [(delay, ring)] = timers
        self.assertAlmostEqual(delay, tick / 4)

        now[0] += delay
        ring()
        self.assertEqual([chunk.items for chunk in delivered[1:]], [[self.item(100)]])
        ring()  # a late ring with nothing waiting sends nothing and sets nothing
        self.assertEqual((len(delivered), len(timers)), (2, 1))

    def test_each_batching_player_gets_every_item_but_its_own_and_counters_match(self):
        relay, transport = relay_in_process()
        players = [join_in_process(relay, (f"10.0.0.{n}", 5000), f"p{n}", batch=n != 4) for n in range(1, 5)]
        transport.sent.clear()
        big = "y" * (batches.MAX_ITEM_BYTES + 10)  # too large for a batch: goes alone, as a plain copy
        for round_number in range(30):
            for player in players:
                data = big if round_number == 7 and player is players[0] else [player.player_id, round_number]
                relay.datagram_received(protocol.encode({"t": "transform", "token": player.token, "data": data}),
                                        player.address)
        relay.flush_batches()
        total = 0
        for player in players:
            items = relayed_items(transport.to(player.address))
            senders = sorted(item["from"] for item in items)
            expected = sorted(p.player_id for p in players if p is not player for _ in range(30))
            self.assertEqual(senders, expected, player.label)
            total += len(items)
        for data, _ in transport.sent:
            limit = batches.MAX_BATCH_BYTES if data.startswith(protocol.BATCH_HEAD) else protocol.MAX_DATAGRAM_BYTES
            self.assertLessEqual(len(data), limit)
        self.assertEqual(relay.counters.transform_received, 120)
        self.assertEqual(relay.counters.transform_broadcast, total)
        self.assertEqual(total, 120 * 3)

    def test_a_batch_waits_at_most_one_tick_and_goes_out_in_slices(self):
        loop = FakeLoop()
        relay, transport = relay_in_process(max_players=fanout.SENDS_PER_TURN + 6, loop=loop)
        sender = join_in_process(relay, ("10.0.0.1", 5000), "sender")
        listeners = [join_in_process(relay, (f"10.0.{1 + n // 200}.{n % 200}", 5000), f"l{n}", batch=True)
                     for n in range(fanout.SENDS_PER_TURN + 5)]
        transport.sent.clear()
        relay.datagram_received(protocol.encode({"t": "transform", "token": sender.token, "data": 1}), sender.address)
        self.assertEqual(transport.sent, [])
        [(delay, tick)] = loop.later
        self.assertLessEqual(delay, fanout.TICK_SECONDS)
        tick()
        self.assertEqual(transport.sent, [])  # queued, sent in the loop's next turns
        loop.run_one_turn()
        self.assertEqual(len(transport.sent), fanout.SENDS_PER_TURN)
        self.assertEqual(relay.counters.transform_broadcast, fanout.SENDS_PER_TURN)
        loop.run_one_turn()
        self.assertEqual(sorted(address for _, address in transport.sent),
                         sorted(listener.address for listener in listeners))
        self.assertEqual(relay.counters.transform_broadcast, len(listeners))
        self.assertEqual(loop.soon, [])

    def test_a_backlog_beyond_the_outbox_goes_out_at_once(self):
        loop = FakeLoop()
        relay, transport = relay_in_process(max_players=128, loop=loop)
        players = [join_in_process(relay, (f"10.0.{n // 200}.{n % 200}", 5000), f"p{n}", batch=True)
                   for n in range(100)]
        transport.sent.clear()
        for _ in range(2):
            for player in players:
                relay.datagram_received(protocol.encode({"t": "transform", "token": player.token,
                                                         "data": "z" * 400}), player.address)
        self.assertLessEqual(relay.fanout.waiting(), fanout.MAX_OUTBOX)
        while loop.soon:
            loop.run_one_turn()
        relay.flush_batches()
        self.assertEqual(relay.counters.transform_broadcast, 200 * 99)
        self.assertEqual(len(relayed_items(protocol.decode(data) for data, _ in transport.sent)), 200 * 99)


class SizeLimit(unittest.TestCase):
    def transform_of_size(self, token, size, pad="x"):
        head = b'{"t":"transform","token":"%s","data":"' % token.encode()
        return head + pad.encode() * (size - len(head) - 2) + b'"}'

    def test_what_is_accepted_is_relayed_and_what_is_refused_is_not_counted(self):
        cases = {  # datagram -> relayed
            "2040 bytes": (lambda t: self.transform_of_size(t, 2040), True),
            "2048 bytes": (lambda t: self.transform_of_size(t, 2048), True),
            "2049 bytes": (lambda t: self.transform_of_size(t, 2049), False),
            # 1e15 is spelled 1000000000000000.0 again: the copy would outgrow the limit.
            "numbers whose copy grows": (lambda t: b'{"t":"transform","token":"%s","data":[%s]}'
                                         % (t.encode(), b",".join([b"1e15"] * 300)), False),
        }
        for name, (make, relayed) in cases.items():
            for batch in (False, True):
                with self.subTest(name, batch=batch):
                    relay, transport = relay_in_process()
                    sender = join_in_process(relay, ("10.0.0.1", 5000), "sender")
                    listener = join_in_process(relay, ("10.0.0.2", 5000), "listener", batch=batch)
                    transport.sent.clear()
                    datagram = make(sender.token)
                    relay.datagram_received(datagram, sender.address)
                    relay.flush_batches()
                    copies = relayed_items(transport.to(listener.address))
                    self.assertEqual(len(copies), 1 if relayed else 0)
                    self.assertEqual(relay.counters.transform_received, 1 if relayed else 0)
                    self.assertEqual(relay.counters.transform_broadcast, len(copies))
                    self.assertEqual(sender.packets_sent, 1 if relayed else 0)
                    self.assertEqual(relay.counters.malformed, 0 if relayed else 1)
                    for data, _ in transport.sent:
                        self.assertLessEqual(len(data), protocol.MAX_DATAGRAM_BYTES)

    def test_a_datagram_too_large_for_the_read_buffer_on_windows_is_counted(self):
        relay, transport = relay_in_process()
        too_large, unreachable = OSError(10040, "message too long"), ConnectionResetError(10054, "reset")
        too_large.winerror, unreachable.winerror = 10040, 10054
        relay.error_received(too_large)
        relay.error_received(unreachable)
        self.assertEqual(relay.counters.malformed, 1)

    def test_a_2048_byte_update_reaches_the_other_player_over_udp(self):
        with ServerProcess() as server, Player(server.port, "a") as a, Player(server.port, "b") as b:
            a.join()
            b.join()
            datagram = self.transform_of_size(a.token, 2048)
            a.send(datagram)
            self.assertEqual(b.receive_kind("transform")["data"], json.loads(datagram)["data"])
            self.assertEqual(server.admin({"cmd": "stats"})["data"]["transform_packets_broadcast"], 1)


class MixedGame(unittest.TestCase):
    def test_batching_and_plain_players_each_receive_every_update_of_the_others(self):
        rounds = 25
        with ServerProcess() as server, Player(server.port, "plain") as plain, \
                Player(server.port, "batch-1", batch=True) as first, \
                Player(server.port, "batch-2", batch=True) as second:
            players = (plain, first, second)
            for player in players:
                self.assertEqual(player.join()["batch"], player.batch)
            for number in range(rounds):
                for player in players:
                    player.send({"t": "transform" if number % 5 else "world_state", "data": [player.label, number]})
            for player in players:
                received = player.updates(2 * rounds, timeout=10)
                expected = sorted([other.label, n] for other in players if other is not player for n in range(rounds))
                self.assertEqual(sorted(item["data"] for item in received), expected, player.label)
            stats = server.admin({"cmd": "stats"})["data"]
            self.assertEqual(stats["transform_packets_received"] + stats["world_state_packets_received"], 3 * rounds)
            self.assertEqual(stats["transform_packets_broadcast"] + stats["world_state_packets_broadcast"],
                             6 * rounds)
            self.assertEqual(stats["world_state_packets_broadcast"], 6 * 5)


class FloodedConsole(unittest.TestCase):
    def flood(self, relay, clock, count, addresses, send):
        started = clock.now
        for number in range(count):  # spread over the window, within the answers an address gets
            clock.now = started + number * (quietlog.WINDOW_SECONDS - 1) / count
            send(relay, (f"192.0.2.{number % addresses}", 6000 + number % addresses))
        clock.now = started + quietlog.WINDOW_SECONDS
        relay.quiet.flush()

    def test_each_kind_writes_a_few_lines_then_one_summary_with_the_right_counts(self):
        def refused(relay, address):
            relay.datagram_received(protocol.padded_join("x", cookie=relay.cookies.issue(address)), address)

        def challenged(relay, address):
            relay.datagram_received(protocol.padded_join("x"), address)

        def malformed(relay, address):
            relay.datagram_received(b"not json", address)

        def tokenless(relay, address):
            player = relay.players.get(address) or join_in_process(relay, address, "p")
            relay.datagram_received(b'{"t":"ping","token":"wrong"}', player.address)

        def icmp(relay, _address):
            relay.error_received(ConnectionRefusedError(111, "Connection refused"))

        cases = {  # sender, count, addresses, summary
            "refused joins": (refused, 4213, 37, "4213 refused joins from 37 addresses in the last 10 s"),
            "challenges": (challenged, 250, 1, "250 challenged joins from 1 address in the last 10 s"),
            "malformed": (malformed, 300, 5, "300 malformed datagrams from 5 addresses in the last 10 s"),
            "wrong tokens": (tokenless, 250, 50,
                             "250 datagrams with a missing or wrong token from 50 addresses in the last 10 s"),
            "UDP errors": (icmp, 100, 1, "100 UDP errors in the last 10 s"),
        }
        for name, (send, count, addresses, summary) in cases.items():
            with self.subTest(name):
                clock = Clock()
                relay, transport = relay_in_process(clock, max_players=0 if send is refused else 100)
                with self.assertLogs("kestrava", logging.DEBUG) as logs:
                    self.flood(relay, clock, count, addresses, send)
                lines = [record.getMessage() for record in logs.records if "joined" not in record.getMessage()]
                self.assertEqual(len(lines), quietlog.LINES_PER_WINDOW + 1, lines)
                self.assertEqual(lines[-1], summary)

    def test_a_quiet_window_needs_no_summary_and_joins_stay_one_line_each(self):
        clock = Clock()
        relay, transport = relay_in_process(clock)
        with self.assertLogs("kestrava", logging.INFO) as logs:
            for number in range(6):
                join_in_process(relay, (f"192.0.2.{number}", 6000), f"p{number}")
            relay.datagram_received(b'{"t":"ping","token":"wrong"}', ("192.0.2.0", 6000))
            clock.now += quietlog.WINDOW_SECONDS
            relay.quiet.flush()
        messages = [record.getMessage() for record in logs.records]
        self.assertEqual(sum("joined" in m for m in messages), 6)
        self.assertEqual(sum("token" in m for m in messages), 1)
        self.assertFalse(any("in the last" in m for m in messages))

    def test_a_flood_of_refused_joins_leaves_the_servers_console_short(self):
        with ServerProcess(max_players=1) as server, Player(server.port, "in") as first:
            first.join()
            for number in range(25):  # from addresses of their own, each within its answers
                with Player(server.port, "flood", source=f"127.0.3.{number + 1}") as player:
                    join = protocol.padded_join("flood", cookie=player.challenge())
                    for _ in range(20):
                        player.socket.send(join)
                    for _ in range(20):
                        self.assertEqual(player.receive(timeout=5)["kind"], "full")
            self.assertEqual(server.stop(), 0)
            refused = [line for line in server.lines if "Refused" in line]
            self.assertEqual(len(refused), quietlog.LINES_PER_WINDOW)
            self.assertIn("INFO 500 refused joins from 25 addresses in the last 10 s", server.lines)


class ForgedFromAPlayer(unittest.TestCase):
    @unittest.skipUnless(raw_sockets_allowed(), "forged sources need a raw socket (root on Linux)")
    def test_joins_forged_from_a_players_address_leave_its_updates_alone(self):
        with ServerProcess() as server, Player(server.port, "victim") as victim, \
                Player(server.port, "listener") as listener:
            victim.join()
            listener.join()
            forged = forged_udp(victim.socket.getsockname(), server.port, protocol.padded_join("forged"))
            with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as raw:
                for _ in range(1000):  # several times what the player's share holds at once
                    raw.sendto(forged, ("127.0.0.1", 0))
            for sequence in range(50):
                victim.send({"t": "transform", "data": sequence})
            self.assertEqual([item["data"] for item in listener.updates(50)], list(range(50)))
            stats = server.admin({"cmd": "stats"})["data"]
            self.assertEqual(stats["transform_packets_received"], 50)
            self.assertEqual(len(server.admin({"cmd": "clients"})["data"]["clients"]), 2)


if __name__ == "__main__":
    unittest.main()
