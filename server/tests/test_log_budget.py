"""A log no stranger can grow without end: the lines of first joins, leaves and time-outs have a
budget; a game night keeps its lines, and past a few a second the rest are summed up per window,
with their counts and distinct addresses (an IPv6 /64 as one)."""
import functools
import logging
import unittest

from kestrava_testsupport.relayserver import Clock, join_in_process, relay_in_process as relay_of_players
from kestrava_relay import quietlog
from kestrava_relay.quietlog import BUDGET_BURST_LINES, BUDGET_LINES_PER_SECOND, QuietLog

relay_in_process = functools.partial(relay_of_players, max_players=128)
SUMMARY = "without a line of their own"


def leave(relay, player):
    relay.datagram_received(b'{"t":"leave","token":"%s"}' % player.token.encode(), player.address)


def summaries(lines, noun):
    """(count, addresses) of each summary line of that kind."""
    found = []
    for line in lines:
        if line.startswith(f"{line.split(' ', 1)[0]} {noun} {SUMMARY}"):
            words = line.split()
            found.append((int(words[0]), int(line.split(" from ")[1].split(" address")[0].split()[-1])))
    return found


class Budget(unittest.TestCase):
    def setUp(self):
        self.clock = Clock()
        self.logger = logging.getLogger("kestrava.test_log_budget")
        self.logger.setLevel(logging.INFO)
        self.quiet = QuietLog(self.logger, clock=self.clock)

    def test_a_burst_has_its_lines_then_events_are_counted_and_the_budget_refills(self):
        with self.assertLogs(self.logger, logging.INFO) as logs:
            for number in range(BUDGET_BURST_LINES + 10):
                self.quiet.budgeted(logging.INFO, "joins", f"198.51.100.{number % 5}", "joined %s", number)
            self.clock.now += quietlog.WINDOW_SECONDS
            self.quiet.flush()
            # The ten seconds refilled the budget by 20 lines.
            for number in range(25):
                self.quiet.budgeted(logging.INFO, "leaves", "203.0.113.1", "left %s", number)
            self.quiet.flush(everything=True)
        lines = [record.getMessage() for record in logs.records]
        self.assertEqual(lines[:BUDGET_BURST_LINES], [f"joined {n}" for n in range(BUDGET_BURST_LINES)])
        refilled = int(quietlog.WINDOW_SECONDS * BUDGET_LINES_PER_SECOND)
        self.assertEqual(lines[BUDGET_BURST_LINES:], [
            f"10 joins {SUMMARY} (over the log's budget) from 5 addresses in the last 10 s",
            *[f"left {n}" for n in range(refilled)],
            f"5 leaves {SUMMARY} (over the log's budget) from 1 address in the last 10 s",
        ])

    def test_without_the_level_nothing_is_counted_or_spent(self):
        self.logger.setLevel(logging.WARNING)
        self.addCleanup(self.logger.setLevel, logging.INFO)
        for _ in range(BUDGET_BURST_LINES * 2):
            self.quiet.budgeted(logging.INFO, "joins", "198.51.100.1", "joined")
        self.logger.setLevel(logging.INFO)
        with self.assertLogs(self.logger, logging.INFO) as logs:
            self.quiet.budgeted(logging.INFO, "joins", "198.51.100.1", "joined")
        self.assertEqual([record.getMessage() for record in logs.records], ["joined"])


class StrangersOnTheRelay(unittest.TestCase):
    def churn(self, relay, clock, addresses, per_second):
        """Joins and leaves from each address in turn, per_second a second."""
        for address in addresses:
            clock.now += 1.0 / per_second
            leave(relay, join_in_process(relay, address, "stranger"))

    def test_joins_from_ever_new_addresses_write_a_bounded_number_of_lines(self):
        cases = {  # name -> the address of the n-th join
            "fresh IPv4 addresses": lambda n: (f"10.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}", 4000),
            "one IPv6 /48, a /64 each": lambda n: (f"2001:db8:1:{n:x}::1", 4000, 0, 0),
        }
        seconds, rate = 30, 300
        for name, address in cases.items():
            with self.subTest(name):
                clock = Clock()
                relay, _ = relay_in_process(clock, max_per_address=128)
                relay._answers.answer = lambda key, now: True  # the answer limits are not under test here
                relay._answers.check_cookie = lambda key, now: True
                with self.assertLogs("kestrava", logging.INFO) as logs:
                    self.churn(relay, clock, (address(n) for n in range(seconds * rate)), rate)
                    relay.quiet.flush(everything=True)
                lines = [record.getMessage() for record in logs.records]
                own = [line for line in lines if "(stranger) joined" in line or "(stranger) left" in line]
                joins, leaves = summaries(lines, "joins"), summaries(lines, "leaves")
                self.assertLessEqual(len(own), BUDGET_BURST_LINES + seconds * BUDGET_LINES_PER_SECOND + 1)
                # Every event has its line or is counted; a summary per kind and window at most.
                self.assertEqual(len(own) + sum(c for c, _ in joins) + sum(c for c, _ in leaves), 2 * seconds * rate)
                self.assertLessEqual(len(joins), seconds / quietlog.WINDOW_SECONDS + 1)
                for count, addresses in joins + leaves:  # each from an address (a /64) of its own
                    self.assertEqual(addresses, min(count, quietlog.MAX_ADDRESSES_COUNTED))
                self.assertLess(len(lines), len(own) + 10)

    def test_addresses_of_one_ipv6_64_are_one_address(self):
        clock = Clock()
        relay, _ = relay_in_process(clock, max_per_address=128)
        relay._answers.answer = lambda key, now: True
        relay._answers.check_cookie = lambda key, now: True
        with self.assertLogs("kestrava", logging.INFO) as logs:
            self.churn(relay, clock, ((f"2001:db8:1:1::{n:x}", 4000, 0, 0) for n in range(3000)), 300)
            relay.quiet.flush(everything=True)
        lines = [record.getMessage() for record in logs.records]
        self.assertLess(len(lines), 20)
        self.assertIn("2999 joins of returning addresses from 1 address in the last 10 s", lines)

    def test_a_game_night_keeps_its_lines(self):
        clock = Clock()
        relay, _ = relay_in_process(clock, max_per_address=128)
        with self.assertLogs("kestrava", logging.INFO) as logs:
            for wave in range(3):  # a full server joins and leaves at once, every ten minutes
                players = [join_in_process(relay, (f"198.51.{wave}.{n}", 4000), f"w{wave}p{n}") for n in range(128)]
                for player in players[:64]:
                    leave(relay, player)
                for _ in range(600):  # the other half goes silent
                    clock.now += 1
                    relay.sweep()
        lines = [record.getMessage() for record in logs.records]
        self.assertEqual(sum(" joined from " in line for line in lines), 3 * 128)
        self.assertEqual(sum(line.endswith(" left") for line in lines), 3 * 64)
        self.assertEqual(sum(line.endswith(" timed out") for line in lines), 3 * 64)
        self.assertFalse([line for line in lines if SUMMARY in line])


if __name__ == "__main__":
    unittest.main()
