"""A console that nobody reads never stalls the relay, and no line is lost without being counted."""
import re
import sys
import threading
import time
import unittest

from kestrava_testsupport.relayserver import Player, ServerProcess
from kestrava_relay import quietlog
from kestrava_relay.cli.console import Console, dropped_notice

try:
    import fcntl
except ImportError:  # not POSIX
    fcntl = None  # type: ignore[assignment]  # a module or nothing
# Linux's (F_LINUX_SPECIFIC_BASE + 7), named by Python from 3.10 on; elsewhere pipes keep their size.
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031 if sys.platform.startswith("linux") else None)

DROPPED = re.compile(r"^WARNING (\d+) console lines? dropped: the console was not read in time$")


class BlockedPipe:
    """A write target that blocks, as a full pipe does, until it is opened."""

    def __init__(self):
        self.written = []
        self.calls = 0
        self.entered = threading.Event()
        self.open = threading.Event()

    def write(self, data):
        self.calls += 1
        self.entered.set()
        self.open.wait(30)
        self.written.extend(data.decode("utf-8").splitlines(keepends=True))  # lines, however batched


class QueueAndWriter(unittest.TestCase):
    def test_full_queue_drops_counts_and_reports_once_when_drained(self):
        pipe = BlockedPipe()
        console = Console(notice_write=pipe.write, capacity=10)
        console.put(pipe.write, b"line 0\n")
        self.assertTrue(pipe.entered.wait(10))  # the writer thread is stuck in line 0

        def flood():
            for number in range(1, 100):
                console.put(pipe.write, b"line %d\n" % number)

        flooder = threading.Thread(target=flood)
        flooder.start()
        flooder.join(10)
        self.assertFalse(flooder.is_alive(), "put blocked behind a blocked console")
        self.assertEqual(console.dropped, 89)

        pipe.open.set()
        self.assertTrue(console.close(10))
        lines = [line.rstrip("\n") for line in pipe.written]
        self.assertEqual(lines[:11], [f"line {n}" for n in range(11)])
        self.assertEqual(lines[11:], [dropped_notice(89).rstrip("\n")])
        self.assertEqual(int(DROPPED.match(lines[-1]).group(1)) + 11, 100)

    def test_a_console_that_fell_behind_catches_up_in_one_write(self):
        pipe = BlockedPipe()
        console = Console(notice_write=pipe.write, capacity=100)
        console.put(pipe.write, b"line 0\n")
        self.assertTrue(pipe.entered.wait(10))
        for number in range(1, 50):
            console.put(pipe.write, b"line %d\n" % number)
        pipe.open.set()
        self.assertTrue(console.close(10))
        self.assertEqual(pipe.written, [f"line {n}\n" for n in range(50)])
        self.assertEqual(pipe.calls, 2)

    def test_at_shutdown_a_full_queue_waits_for_room_instead_of_dropping(self):
        pipe = BlockedPipe()
        console = Console(notice_write=pipe.write, capacity=3)
        console.put(pipe.write, b"line 0\n")
        self.assertTrue(pipe.entered.wait(10))
        for number in range(1, 4):
            self.assertTrue(console.put(pipe.write, b"line %d\n" % number))
        self.assertFalse(console.put(pipe.write, b"dropped while serving\n"))

        console.keep_every_line(30)
        result = []
        last = threading.Thread(target=lambda: result.append(console.put(pipe.write, b"Server stopped\n")))
        last.start()
        last.join(0.3)
        self.assertTrue(last.is_alive(), "the last line was dropped instead of waiting for room")
        pipe.open.set()
        last.join(10)
        self.assertEqual(result, [True])
        self.assertTrue(console.close())
        self.assertEqual(pipe.written[:4], [f"line {n}\n" for n in range(4)])
        self.assertEqual(sorted(pipe.written[4:]), sorted(["Server stopped\n", dropped_notice(1)]))
        self.assertEqual(console.dropped, 1)

    def test_lines_after_the_notice_flow_again(self):
        pipe = BlockedPipe()
        pipe.open.set()
        console = Console(notice_write=pipe.write, capacity=10)
        for number in range(5):
            self.assertTrue(console.put(pipe.write, b"line %d\n" % number))
        self.assertTrue(console.close(10))
        self.assertEqual(pipe.written, [f"line {n}\n" for n in range(5)])
        self.assertEqual(console.dropped, 0)

    def test_a_closed_pipe_does_not_end_the_writer(self):
        written = []

        def broken(_data):
            raise BrokenPipeError(32, "Broken pipe")

        console = Console(notice_write=written.append, capacity=10)
        console.put(broken, b"lost\n")
        console.put(written.append, b"kept\n")
        self.assertTrue(console.close(10))
        self.assertEqual(written, [b"kept\n"])


class UnreadConsole(unittest.TestCase):
    def test_relay_and_admin_go_on_and_every_line_is_shown_or_counted(self):
        server = ServerProcess(max_players=4)
        self.addCleanup(server.__exit__)
        server.start(read_output=False)
        # The smallest pipe a host may give us; where pipes cannot shrink, more lines fill it.
        shrunk = F_SETPIPE_SZ is not None and fcntl.fcntl(server.process.stdout.fileno(), F_SETPIPE_SZ, 4096) == 4096
        cycles = 1500 if shrunk else 3000  # a line each: more than the console's queue holds
        addresses = 100
        started = time.monotonic()
        for number in range(cycles):  # a kick each, which has a line of its own
            # A few addresses in turn, each of a network of its own: an address that comes back is
            # logged quietly, and each address and network stays within the answers it gets.
            with Player(server.port, "churn", source=f"127.1.{number % addresses + 1}.1") as player:
                self.assertEqual(player.join()["t"], "welcome")
                self.assertIs(server.admin({"cmd": "kick", "playerId": player.player_id, "reason": ""})["ok"], True)
        self.assertIs(server.admin({"cmd": "stats"})["ok"], True)
        windows = (time.monotonic() - started) // quietlog.WINDOW_SECONDS + 1

        server.read_output()
        self.assertEqual(server.stop(timeout=10), 0)
        self.assertEqual(server.lines[-1], "INFO Server stopped")
        notices = [int(m.group(1)) for m in map(DROPPED.match, server.stderr().splitlines()) if m]
        self.assertEqual(len(notices), 1, server.stderr())
        shown = sum(1 for line in server.lines if re.search(r"\(churn\) kicked", line))
        # The lines dropped are kicks, or the few lines of joins: a first one per address, and a few
        # and a summary of returning ones per kind and window.
        others = addresses + windows * (quietlog.LINES_PER_WINDOW + 1)
        self.assertGreaterEqual(shown + notices[0], cycles)
        self.assertLessEqual(shown + notices[0], cycles + others)


if __name__ == "__main__":
    unittest.main()
