"""One sender that simply sends a lot: what it sends is dropped before it costs, it holds no more
slots than its address may, no more than a player's share is relayed, it cannot fill the console,
and the relay comes back from a stall and from a restart without losing its players."""
import asyncio
import functools
import logging
import select
import socket
import subprocess
import sys
import time
import unittest
from unittest import mock

from kestrava_testsupport.waiting import wait_until
from kestrava_testsupport.relayserver import (CLI, Bans, Clock, Player, ServerProcess, join_in_process,
                                              relay_in_process as relay_of_players, send_join)
import bots
from kestrava_relay.intake import budgets
from kestrava_relay.intake import datagrams as intake
from kestrava_relay import protocol
from kestrava_relay import quietlog
from kestrava_relay.relay import PLAYER_TIMEOUT_SECONDS, Relay
from kestrava_relay.settings import Settings


# Room for more players than one address may hold: the limits under test are the address's own.
relay_in_process = functools.partial(relay_of_players, max_players=128)


def join(relay, transport, address, label="p"):
    """The relay's answer (welcome or notice) to a join from address."""
    transport.sent.clear()
    send_join(relay, address, label)
    return transport.to(address)[-1]


def update(player, size=100, kind="transform"):
    head = b'{"t":"%s","token":"%s","data":"' % (kind.encode(), player.token.encode())
    return head + b"x" * (size - len(head) - 2) + b'"}'


class SlotsPerAddress(unittest.TestCase):
    def test_one_address_holds_at_most_its_share_of_slots(self):
        limit = budgets.MAX_PLAYERS_PER_ADDRESS
        ipv6 = [f"2001:db8:0:1::{n:x}" for n in range(1, limit + 1)]
        cases = {  # addresses joined in turn -> how many get in
            "one IPv4 address, many ports": ([("198.51.100.7", 4000 + n) for n in range(limit + 3)], limit),
            "one IPv6 /64, many addresses": ([(a, 5000, 0, 0) for a in ipv6]
                                             + [("2001:db8:0:1:ffff::1", 5000, 0, 0)], limit),
            "IPv4 mapped into IPv6 counts as IPv4": ([("198.51.100.7", 4000 + n) for n in range(limit)]
                                                     + [("::ffff:198.51.100.7", 6000, 0, 0)], limit),
            "neighbouring /64s are apart": ([(a, 5000, 0, 0) for a in ipv6]
                                            + [("2001:db8:0:2::1", 5000, 0, 0)], limit + 1),
            "neighbouring IPv4 addresses are apart": ([("198.51.100.7", 4000 + n) for n in range(limit)]
                                                      + [("198.51.100.8", 4000)], limit + 1),
        }
        for name, (addresses, admitted) in cases.items():
            with self.subTest(name):
                relay, transport = relay_in_process()
                answers = [join(relay, transport, address) for address in addresses]
                self.assertEqual(len(relay.players), admitted)
                for answer in answers[admitted:]:
                    self.assertEqual((answer["t"], answer["kind"]), ("notice", "full"))
                    self.assertIn(f"at most {limit} players from one address", answer["message"])

    def test_one_ipv6_site_holds_at_most_half_the_slots(self):
        for max_players in (16, 128):
            with self.subTest(max_players=max_players):
                relay, transport = relay_of_players(max_players=max_players)
                kinds = []
                for line in range(8):  # 8 /64s of one /48, 16 players each
                    for n in range(16):
                        address = (f"2001:db8:5:{line}::{n + 1}", 4000, 0, 0)
                        kinds.append(join(relay, transport, address)["t"])
                self.assertEqual(kinds.count("welcome"), max_players // 2)
                self.assertEqual(join(relay, transport, ("2001:db8:6::1", 4000, 0, 0))["t"], "welcome")
                self.assertEqual(join(relay, transport, ("198.51.100.1", 4000))["t"], "welcome")
                victim = next(iter(relay.players.values()))
                relay.remove(victim)  # a slot of the site comes free
                self.assertEqual(join(relay, transport, ("2001:db8:5:ff::1", 4000, 0, 0))["t"], "welcome")

    def test_a_slot_comes_free_when_a_player_of_the_address_leaves(self):
        relay, transport = relay_in_process(max_per_address=2)
        first, second, third = (("198.51.100.7", 4000 + n) for n in range(3))
        join(relay, transport, first)
        join(relay, transport, second)
        self.assertEqual(join(relay, transport, third)["kind"], "full")
        player = relay.players[first]
        relay.datagram_received(b'{"t":"leave","token":"%s"}' % player.token.encode(), first)
        self.assertEqual(join(relay, transport, third)["t"], "welcome")

    def test_the_command_line_sets_the_share(self):
        with ServerProcess() as server:
            server.stop()
            server.start(options=["--max-per-address", "2"])
            players = [Player(server.port, f"p{n}") for n in range(3)]
            for player in players:
                self.addCleanup(player.close)
            self.assertEqual([player.join()["t"] for player in players], ["welcome", "welcome", "notice"])
            server.wait_for_line("At most 2 players from one address")
        for wrong in ("0", "129", "two"):
            with self.subTest(wrong=wrong):
                run = subprocess.run([sys.executable, CLI, "serve", "--config", "x.json", "--max-per-address", wrong],
                                     capture_output=True, text=True, timeout=30)
                self.assertEqual(run.returncode, 2)
                self.assertIn("--max-per-address", run.stderr)


class PlayersShare(unittest.TestCase):
    def test_what_a_player_sends_beyond_its_share_is_dropped_and_counted(self):
        rate = budgets.PLAYER_DATAGRAMS_PER_SECOND
        burst = int(rate * budgets.PLAYER_BURST_SECONDS)
        cases = {  # (datagrams a second, size, seconds) -> updates relayed
            "a 60 Hz game of transforms and world states": (rate, 200, 3, rate * 3),
            "twice the rate: the burst, then the rate": (2 * rate, 100, 3, burst + rate * 3),
            "large updates: the bytes run out first": (
                200, 2000, 6, (budgets.PLAYER_BYTES_BURST + budgets.PLAYER_BYTES_PER_SECOND * 6) // 2000),
        }
        for name, (per_second, size, seconds, relayed) in cases.items():
            with self.subTest(name):
                clock = Clock()
                relay, transport = relay_in_process(clock)
                sender = join_in_process(relay, ("10.0.0.1", 5000), "sender")
                join_in_process(relay, ("10.0.0.2", 5000), "listener")
                for tick in range(per_second * seconds):
                    clock.now += 1.0 / per_second
                    relay.datagram_received(update(sender, size), sender.address)
                # Within 1 %: the share refills continuously, the updates come whole.
                self.assertAlmostEqual(relay.counters.transform_received, relayed, delta=max(2, relayed // 100))
                self.assertEqual(relay.counters.malformed, per_second * seconds - relay.counters.transform_received)
                self.assertIn(sender.address, relay.players)

    def test_a_datagram_refused_by_one_share_takes_nothing_from_the_other(self):
        step = 1.0 / budgets.PLAYER_DATAGRAMS_PER_SECOND  # a datagram more, and this many bytes more:
        refill = budgets.PLAYER_BYTES_PER_SECOND * step
        burst = int(budgets.PLAYER_DATAGRAMS_PER_SECOND * budgets.PLAYER_BURST_SECONDS)
        bytes_left = budgets.PLAYER_BYTES_BURST - burst * 200
        cases = {  # (spent at once: count, size; refused then: size; one step later, in turn: sizes, passed)
            "the bytes ran out: the datagrams' share is whole": (
                32, budgets.PLAYER_BYTES_BURST // 32, 1, [1] * (burst - 32 + 2), [True] * (burst - 32 + 1) + [False]),
            "the datagrams ran out: the bytes' share is whole": (
                burst, 200, 200, [int(bytes_left + refill), 1], [True, False]),
        }
        for name, (count, size, refused, later, passed) in cases.items():
            with self.subTest(name):
                budget = budgets.PlayerBudget(0.0)
                self.assertTrue(all(budget.spend(size, 0.0) for _ in range(count)))
                self.assertFalse(budget.spend(refused, 0.0))
                self.assertEqual([budget.spend(later_size, step) for later_size in later], passed)

    def test_a_player_over_its_share_for_seconds_on_end_is_kicked_once(self):
        clock = Clock()
        relay, transport = relay_in_process(clock)
        sender = join_in_process(relay, ("10.0.0.1", 5000), "flooder")
        with self.assertLogs("kestrava", logging.INFO) as logs:
            for _ in range(int(4 * budgets.PLAYER_DATAGRAMS_PER_SECOND * (budgets.OVER_BUDGET_KICK_SECONDS + 3))):
                clock.now += 0.25 / budgets.PLAYER_DATAGRAMS_PER_SECOND
                relay.datagram_received(update(sender), sender.address)
        self.assertNotIn(sender.address, relay.players)
        notices = [m["kind"] for m in transport.to(sender.address) if m["t"] == "notice"]
        self.assertEqual(notices[0], "kicked")  # then, as it goes on sending, "rejoin" now and then
        self.assertEqual(notices.count("kicked"), 1)
        kicked = [r.getMessage() for r in logs.records if "kicked" in r.getMessage()]
        self.assertEqual(kicked, ["Player 1 (flooder) kicked: it sent more than three times its share for 5 seconds"])

    def test_a_player_is_kicked_only_for_sustained_abuse(self):
        rate = budgets.PLAYER_DATAGRAMS_PER_SECOND
        cases = {  # (datagrams a second, size, seconds) -> kicked?
            "twice the share for a minute: dropped, not kicked": (2 * rate, 100, 60, False),
            "four times the share for 4 seconds: not yet": (4 * rate, 100, 4, False),
            "four times the share for 6 seconds": (4 * rate, 100, 6, True),
            "the bytes: four times their share for 6 seconds": (
                4 * budgets.PLAYER_BYTES_PER_SECOND // 2000, 2000, 6, True),
        }
        for name, (per_second, size, seconds, kicked) in cases.items():
            with self.subTest(name):
                clock = Clock()
                relay, _ = relay_in_process(clock)
                sender = join_in_process(relay, ("10.0.0.1", 5000), "sender")
                for _ in range(per_second * seconds):
                    clock.now += 1.0 / per_second
                    relay.datagram_received(update(sender, size), sender.address)
                    sender.last_seen = clock.now
                self.assertEqual(sender.address not in relay.players, kicked)

    def test_a_60_hz_game_with_stalls_and_large_world_states_keeps_every_update(self):
        # As bench/bench_player_share.py measured it: a 16 ms timer, a transform and a 1 KiB world
        # state each tick, a ping a second, and after a stall of 2 s every missed tick at once.
        clock = Clock()
        relay, _ = relay_in_process(clock)
        sender = join_in_process(relay, ("10.0.0.1", 5000), "sixty")
        join_in_process(relay, ("10.0.0.2", 5000), "listener")
        tick, sent = 0.016, 0
        for second in range(120):
            missed = int(2.0 / tick) if second % 30 == 29 else 0  # a stall every 30 s
            for n in range(int(1.0 / tick) + missed):
                clock.now += 1e-5 if n < missed else tick
                relay.datagram_received(update(sender, 141), sender.address)
                relay.datagram_received(update(sender, 1088, "world_state"), sender.address)
                sent += 2
            relay.datagram_received(b'{"t":"ping","token":"%s"}' % sender.token.encode(), sender.address)
        self.assertIn(sender.address, relay.players)
        self.assertEqual(relay.counters.malformed, 0)
        self.assertEqual(relay.counters.transform_received + relay.counters.world_state_received, sent)

    def test_joins_forged_from_a_players_address_cost_it_nothing(self):
        cases = {  # forged joins a second, their size
            "150 a second of 96 bytes": (150, 96),
            "300 a second of 96 bytes": (300, 96),
            "100 a second of 2000 bytes": (100, 2000),
            "3000 a second of 2048 bytes": (3000, 2048),
        }
        for name, (per_second, size) in cases.items():
            with self.subTest(name):
                clock = Clock()
                relay, transport = relay_in_process(clock)
                victim = join_in_process(relay, ("10.0.0.1", 5000), "victim")
                join_in_process(relay, ("10.0.0.2", 5000), "listener")
                forged = protocol.padded_join("forged")
                forged = forged[:-2] + b"x" * (size - len(forged)) + forged[-2:]
                own_per_second = 126  # a 60 Hz game, as measured
                for step in range(20 * per_second):
                    clock.now += 1.0 / per_second
                    relay.datagram_received(forged, victim.address)
                    for _ in range((step + 1) * own_per_second // per_second - step * own_per_second // per_second):
                        relay.datagram_received(update(victim, 200), victim.address)
                        victim.last_seen = clock.now
                self.assertIn(victim.address, relay.players)
                self.assertEqual(relay.counters.transform_received, 20 * own_per_second)
                # Answered as a stranger's joins are: a challenge within the address's answer limit.
                challenges = [m for m in transport.to(victim.address) if m["t"] == "challenge"]
                per_address = budgets.answers_per_address(budgets.MAX_PLAYERS_PER_ADDRESS)
                self.assertLessEqual(len(challenges), 20 * per_address + per_address)


class CheapDrops(unittest.TestCase):
    STRANGER = ("203.0.113.5", 7000)

    def padded(self, head, size):
        data = head + b',"pad":"'
        return data + b"x" * (size - len(data) - 2) + b'"}'

    def nested(self, player, depth):
        """A transform whose message object nests depth deep in all."""
        head = b'{"t":"transform","token":"%s","data":' % player.token.encode()
        return head + b"[" * (depth - 1) + b"]" * (depth - 1) + b"}"

    def test_each_rule_at_its_boundary(self):
        min_join = protocol.MIN_CHALLENGED_JOIN_BYTES
        cases = {  # name -> (datagram maker, from a player?, answer kinds, counted, decoded)
            "a join one byte too short": (lambda p: self.padded(b'{"t":"join"', min_join - 1), False, [], 1, False),
            "a join just long enough": (lambda p: self.padded(b'{"t":"join"', min_join), False, ["challenge"], 0,
                                        False),
            "a join at the size limit": (lambda p: self.padded(b'{"t":"join"', 2048), False, ["challenge"], 0, False),
            "a join one byte over it": (lambda p: self.padded(b'{"t":"join"', 2049), False, [], 1, False),
            "a join with spaces": (lambda p: self.padded(b'{ "t" : "join"', 80), False, ["challenge"], 0, False),
            "starts like a join but is another kind": (lambda p: self.padded(b'{"t":"joined"', 80), False, [], 1,
                                                       False),
            "a join whose \"t\" is not first": (lambda p: self.padded(b'{"label":"x","t":"join"', 80), False, [], 1,
                                                False),
            "starts like a join, not JSON, no cookie": (lambda p: b'{"t":"join"' + b"\xff" * 70, False,
                                                        ["challenge"], 0, False),
            "a ping from an address without a player": (lambda p: b'{"t":"ping"}', False, [], 1, False),
            "nested 32 deep": (lambda p: self.nested(p, intake.MAX_NESTING), True, ["transform"], 0, True),
            "nested 33 deep": (lambda p: self.nested(p, intake.MAX_NESTING + 1), True, [], 1, False),
            "nested 2000 deep": (lambda p: self.nested(p, 1000), True, [], 1, False),
            "brackets inside a string are no nesting": (
                lambda p: b'{"t":"transform","token":"%s","data":"%s"}' % (p.token.encode(), b"[" * 100), True,
                ["transform"], 0, True),
            "a transform without the token": (lambda p: b'{"t":"transform","data":[1,2,3]}', True, [], 1, False),
        }
        for name, (make, from_player, kinds, counted, decoded) in cases.items():
            with self.subTest(name):
                relay, transport = relay_in_process()
                sender = join_in_process(relay, ("10.0.0.1", 5000), "sender")
                listener = join_in_process(relay, ("10.0.0.2", 5000), "listener")
                transport.sent.clear()
                address = sender.address if from_player else self.STRANGER
                with mock.patch.object(protocol.DECODER, "raw_decode", wraps=protocol.DECODER.raw_decode) as loads:
                    relay.datagram_received(make(sender), address)
                self.assertEqual(relay.counters.malformed, counted)
                self.assertEqual(loads.called, decoded)
                answers = transport.to(listener.address if from_player else address)
                self.assertEqual([m["t"] for m in answers], kinds)

    def test_a_join_is_decoded_only_with_a_valid_cookie(self):
        relay, transport = relay_in_process()
        address = self.STRANGER
        cookies = {"none": None, "never issued": "0123456789abcdef01234567",
                   "another address's": relay.cookies.issue(("203.0.113.6", 7000))}
        for name, cookie in cookies.items():
            with self.subTest(name), \
                    mock.patch.object(protocol.DECODER, "raw_decode", wraps=protocol.DECODER.raw_decode) as loads:
                relay.datagram_received(protocol.padded_join("x", cookie=cookie), address)
                self.assertFalse(loads.called)
        with mock.patch.object(protocol.DECODER, "raw_decode", wraps=protocol.DECODER.raw_decode) as loads:
            relay.datagram_received(protocol.padded_join("x", cookie=relay.cookies.issue(address)), address)
        self.assertTrue(loads.called)
        self.assertIn(address, relay.players)


class AnswersToStrangers(unittest.TestCase):
    def test_answers_are_bounded_per_address_and_overall(self):
        per_address = budgets.answers_per_address(budgets.MAX_PLAYERS_PER_ADDRESS)
        cases = {  # joins without cookie, from how many addresses -> challenges sent
            "one address": (1000, 1, per_address),
            "many ports of one address": (1000, "ports", per_address),
            "many addresses": (5000, 5000, budgets.ANSWERS_PER_SECOND),
        }
        for name, (count, addresses, answered) in cases.items():
            with self.subTest(name):
                relay, transport = relay_in_process()
                for n in range(count):
                    if addresses == "ports":
                        address = ("203.0.113.5", 1000 + n)
                    else:
                        m = n % addresses
                        address = (f"10.{m // 65536}.{m // 256 % 256}.{m % 256}", 7000)
                    relay.datagram_received(protocol.padded_join("flood"), address)
                self.assertEqual(len(transport.sent), answered)
                self.assertEqual(relay.counters.malformed, count - answered)

    def test_a_player_gets_through_a_flood_from_one_address_and_more_answers_come_a_second_later(self):
        clock = Clock()
        relay, transport = relay_in_process(clock)
        flooder, player = ("203.0.113.5", 7000), ("198.51.100.1", 4000)
        for _ in range(10000):
            relay.datagram_received(protocol.padded_join("flood"), flooder)
        self.assertEqual(join(relay, transport, player)["t"], "welcome")
        clock.now += 1.0
        transport.sent.clear()
        relay.datagram_received(protocol.padded_join("flood"), flooder)
        self.assertEqual(len(transport.sent), 1)


class RejoinNotice(unittest.TestCase):
    PING = b'{"t":"ping","token":"0123456789abcdef"}'

    def test_a_lost_session_is_told_to_join_again_once_a_second(self):
        clock = Clock()
        relay, transport = relay_in_process(clock)
        address = ("198.51.100.1", 4000)
        steps = [  # (seconds later, datagram) -> a notice?
            (0.0, self.PING, True),
            (0.5, self.PING, False),
            (0.6, b'{"t":"transform","token":"0123456789abcdef","data":1}', True),
            (0.2, b'{"t":"world_state","token":"0123456789abcdef","data":1}', False),
            (1.0, b'{"t":"ping","token":""}', False),  # shorter than the notice
            (0.0, b'{"t":"ping","x":"0123456789abcdef01234567"}', False),  # no token: no session
            (0.0, self.PING, True),
        ]
        for number, (later, datagram, answered) in enumerate(steps):
            with self.subTest(number=number, datagram=datagram):
                clock.now += later
                transport.sent.clear()
                relay.datagram_received(datagram, address)
                self.assertEqual(transport.sent, [(protocol.REJOIN_NOTICE, address)] if answered else [])
                for data, _ in transport.sent:
                    self.assertLessEqual(len(data), len(datagram))
        self.assertEqual(relay.counters.malformed, len(steps))
        self.assertEqual(protocol.decode(protocol.REJOIN_NOTICE), {"t": "notice", "kind": "rejoin"})


class ChurnOnTheConsole(unittest.TestCase):
    def test_an_address_that_comes_back_writes_a_few_lines_and_a_summary(self):
        clock = Clock()
        relay, transport = relay_in_process(clock)
        address, newcomer = ("198.51.100.1", 4000), ("198.51.100.2", 4000)
        cycles = 250  # within the answers one address gets
        with self.assertLogs("kestrava", logging.INFO) as logs:
            for number in range(cycles):
                clock.now += 9.0 / cycles
                player = join_in_process(relay, address, "churn")
                relay.datagram_received(b'{"t":"leave","token":"%s"}' % player.token.encode(), address)
                if number == cycles // 2:
                    join_in_process(relay, newcomer, "newcomer")
            clock.now += quietlog.WINDOW_SECONDS
            relay.sweep()
        lines = [record.getMessage() for record in logs.records]
        churn = [line for line in lines if "churn" in line]
        self.assertEqual(churn[:2], ["Player 1 (churn) joined from 198.51.100.1:4000", "Player 1 (churn) left"])
        self.assertEqual(len(churn), 2 + 2 * quietlog.LINES_PER_WINDOW)
        self.assertIn(f"{cycles - 1} joins of returning addresses from 1 address in the last 10 s", lines)
        self.assertIn(f"{cycles - 1} leaves of returning addresses from 1 address in the last 10 s", lines)
        self.assertTrue(any("(newcomer) joined from 198.51.100.2" in line for line in lines))
        self.assertLess(len(lines), 15)

    def test_every_player_of_a_household_has_its_own_lines(self):
        relay, transport = relay_in_process()
        with self.assertLogs("kestrava", logging.INFO) as logs:
            players = [join_in_process(relay, ("198.51.100.1", 4000 + n), f"p{n}")
                       for n in range(budgets.MAX_PLAYERS_PER_ADDRESS)]
            for player in players:
                relay.datagram_received(b'{"t":"leave","token":"%s"}' % player.token.encode(), player.address)
        messages = [r.getMessage() for r in logs.records]
        self.assertEqual(sum("joined" in m for m in messages), budgets.MAX_PLAYERS_PER_ADDRESS)
        self.assertEqual(sum(m.endswith(") left") for m in messages), budgets.MAX_PLAYERS_PER_ADDRESS)

    def test_a_player_back_after_a_while_gets_its_own_lines_again(self):
        clock = Clock()
        relay, transport = relay_in_process(clock)
        address = ("198.51.100.1", 4000)
        with self.assertLogs("kestrava", logging.INFO) as logs:
            for _ in range(5):
                player = join_in_process(relay, address, "back")
                relay.datagram_received(b'{"t":"leave","token":"%s"}' % player.token.encode(), address)
                clock.now += 61.0
        self.assertEqual(sum("joined" in r.getMessage() for r in logs.records), 5)


class Stall(unittest.TestCase):
    """The relay on a real socket, its clock in our hands, and datagrams waiting in the socket."""

    def setUp(self):
        self.clock = Clock()
        self.relay = Relay(Settings(), Bans(), clock=self.clock)
        self.sock = intake.open_udp_socket("127.0.0.1", 0)
        self.transport = intake.SocketTransport(mock.Mock(), self.sock, self.relay)
        self.relay.attach(self.transport)  # the time-outs count from now
        self.addCleanup(self.relay.shut_down)
        self.players = {}
        for label in ("talking", "silent"):
            client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            client.bind(("127.0.0.1", 0))
            self.addCleanup(client.close)
            self.players[label] = (client, join_in_process(self.relay, client.getsockname(), label))

    def ping_waits(self, label):
        client, player = self.players[label]
        client.sendto(b'{"t":"ping","token":"%s"}' % player.token.encode(), self.sock.getsockname())
        # A sweep reads the socket only when someone would time out: readable means pings wait, unread.
        readable, _, _ = select.select([self.sock], [], [], 10.0)
        self.assertTrue(readable, "the ping reached the relay's socket")

    def kept(self):
        return sorted(player.label for player in self.relay.players.values())

    def test_a_stall_times_out_no_one_whose_datagrams_wait(self):
        self.ping_waits("talking")
        self.clock.now += 20.0  # the process was stopped
        self.relay.sweep()
        self.assertEqual(self.kept(), ["silent", "talking"])
        for _ in range(int(PLAYER_TIMEOUT_SECONDS) + 1):  # running again: now silence counts
            self.clock.now += 1.0
            self.ping_waits("talking")
            self.relay.sweep()
        self.assertEqual(self.kept(), ["talking"])

    def test_a_sweep_that_drops_no_one_leaves_the_socket_to_the_loop(self):
        # A busy relay always has datagrams waiting; a sweep reading them all would hold up the
        # admin channel and the sending for as long as they kept coming.
        self.ping_waits("talking")
        self.clock.now += 1.0
        with mock.patch.object(self.transport, "read_waiting", wraps=self.transport.read_waiting) as reads:
            self.relay.sweep()
        reads.assert_not_called()
        self.assertEqual(self.kept(), ["silent", "talking"])

    def test_the_sweep_reads_waiting_datagrams_before_it_decides(self):
        for _client, player in self.players.values():
            player.last_seen = self.clock.now - PLAYER_TIMEOUT_SECONDS + 0.5
        self.ping_waits("talking")
        self.clock.now += 1.0  # no stall: the sweep is on time
        self.relay.sweep()
        self.assertEqual(self.kept(), ["talking"])


class SocketIntake(unittest.TestCase):
    def test_a_wake_up_reads_what_waits_up_to_its_share(self):
        handled = []
        receiver = mock.Mock(datagram_received=lambda data, address: handled.append(data))
        sock = intake.open_udp_socket("127.0.0.1", 0)
        share = 8  # a small share, so that few datagrams fill any system's socket buffer
        transport = intake.SocketTransport(mock.Mock(), sock, receiver, reads_per_wakeup=share)
        self.addCleanup(transport.close)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            count = 2 * share + 3
            for number in range(count):
                sender.sendto(b"%d" % number, sock.getsockname())
        wake_ups = []
        deadline = time.monotonic() + 5
        while len(handled) < count and time.monotonic() < deadline:  # loopback delivers at once, nearly
            before = len(handled)
            transport.read_waiting()
            wake_ups.append(len(handled) - before)
        self.assertEqual(handled, [b"%d" % number for number in range(count)])
        self.assertEqual([n for n in wake_ups if n], [share, share, 3])

    def test_a_loop_that_cannot_watch_sockets_gets_asyncios_datagram_transport(self):
        class ProactorLoop:  # as on Windows
            endpoint = None

            def add_reader(self, *_):
                raise NotImplementedError

            async def create_datagram_endpoint(self, factory, sock):
                self.endpoint = (factory(), sock)

        loop, relay = ProactorLoop(), mock.Mock()
        asyncio.run(intake.listen(loop, relay, "127.0.0.1", 0))
        made, sock = loop.endpoint
        self.addCleanup(sock.close)
        self.assertIs(made, relay)
        self.assertEqual(sock.getsockname()[0], "127.0.0.1")
        relay.connection_made.assert_not_called()  # asyncio's transport calls it


class RestartedRelay(unittest.TestCase):
    def test_players_are_told_to_join_again_after_a_restart_and_bots_do(self):
        with ServerProcess() as server:
            with Player(server.port, "lost") as player:
                player.join()
                server.stop()
                self.assertEqual(player.receive_kind("notice")["kind"], "shutdown")
                server.start()
                player.send({"t": "ping"})
                self.assertEqual(player.receive_kind("notice"), {"t": "notice", "kind": "rejoin"})
                self.assertEqual(player.join()["t"], "welcome")

            def crash_and_restart():
                server.process.kill()  # no notice: the players learn of it only from the new relay
                server.process.wait()
                server.start()

            def playing():
                clients = server.admin({"cmd": "clients"})["data"]["clients"]
                return sorted(c["label"] for c in clients if c["packets_sent"]) == ["bot-1", "bot-2"]

            def both_playing():
                wait_until(playing, 10, "both bots joined and playing")

            async def play_through_a_crash():
                group = asyncio.ensure_future(bots.run_bots("127.0.0.1", server.port, 2, 10, 6.0, prefix="bot"))
                loop = asyncio.get_running_loop()
                await loop.run_in_executor(None, both_playing)
                await loop.run_in_executor(None, crash_and_restart)
                return await group

            group = asyncio.run(play_through_a_crash())
            self.assertEqual([bot.rejoins for bot in group], [1, 1])
            self.assertGreater(server.admin({"cmd": "stats"})["data"]["transform_packets_broadcast"], 0)


if __name__ == "__main__":
    unittest.main()
