"""A game night with the real programs: the relay as the host starts it and bots.py as players.

Each wave brings 64 batching bots (from 127.0.0.1 to 127.0.0.4) and 16 plain ones (from 127.0.0.5),
lets them play, and has them all leave at once: by Ctrl+C (SIGINT) or at the end of --duration. In
the first wave the operator also kicks one bot, bans the plain bots' address and lifts the ban.
After every wave the clients list is empty; after the last the relay is stopped as the host stops
it. The console must hold no ERROR line and no traceback, and the relay must end with code 0.

Players leaving at once while their updates were still being sent is where the relay failed
before (a roster emptied under a waiting batch): the waves are repeated for that. Run on its own
(it takes a while), from server/: python3 -m unittest tests.game_night -v"""
import os
import signal
import subprocess
import sys
import unittest

from kestrava_testsupport.processes import stop
from kestrava_testsupport.relayserver import SERVER_DIR, ServerProcess
from kestrava_testsupport.waiting import wait_until

BOTS = os.path.join(SERVER_DIR, "bots.py")
BATCHING, PLAIN = 64, 16
PLAIN_SOURCE = "127.0.0.5"
RATE = 20
DURATION_SECONDS = 4.0
# Waves that end by Ctrl+C and by --duration, in turns; the first holds the kick and the ban.
WAVES = ("sigint", "duration", "sigint", "duration", "sigint")
# Generous bounds for a loaded machine: they are waited for, never slept.
JOIN_SECONDS = 60
LEAVE_SECONDS = 30
COPIES_BEFORE_LEAVING = 2000


class GameNight(unittest.TestCase):
    def setUp(self):
        self.server = ServerProcess(max_players=BATCHING + PLAIN)
        self.addCleanup(self.server.__exit__)
        self.server.start(read_output=False)
        self.server.read_output()
        self.bots = []

    def _bots(self, count, prefix, *options, duration=0.0):
        process = subprocess.Popen(
            [sys.executable, BOTS, "--port", str(self.server.port), "--count", str(count), "--rate", str(RATE),
             "--prefix", prefix, "--duration", str(duration), *options],
            cwd=SERVER_DIR, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(stop, process)
        self.bots.append(process)
        return process

    def _clients(self):
        return self.server.admin({"cmd": "clients"})["data"]["clients"]

    def _broadcast(self):
        stats = self.server.admin({"cmd": "stats"})["data"]
        return stats["transform_packets_broadcast"] + stats["world_state_packets_broadcast"]

    def _wave(self, number, ending):
        duration = DURATION_SECONDS if ending == "duration" else 0.0
        batching = self._bots(BATCHING, f"w{number}-batch", "--batch", duration=duration)
        plain = self._bots(PLAIN, f"w{number}-plain", "--source", PLAIN_SOURCE, duration=duration)
        if ending == "duration":
            # They leave when their time is up, whether or not all of them got in by then.
            outputs = [process.communicate(timeout=DURATION_SECONDS + JOIN_SECONDS)[0] for process in (batching, plain)]
        else:
            wait_until(lambda: len(self._clients()) == BATCHING + PLAIN, JOIN_SECONDS, f"wave {number}: all joined")
            before = self._broadcast()
            wait_until(lambda: self._broadcast() - before >= COPIES_BEFORE_LEAVING, JOIN_SECONDS,
                       f"wave {number}: copies relayed")
            if number == 0:
                self._moderate()
                # Every plain bot was banned, so their process ends by itself: it is not signalled.
                plain.wait(LEAVE_SECONDS)
            for process in (batching, plain):
                if process.poll() is None:
                    process.send_signal(signal.SIGINT)
            outputs = [process.communicate(timeout=LEAVE_SECONDS)[0] for process in (batching, plain)]
        for process, output in zip((batching, plain), outputs):
            self.assertEqual(process.returncode, 0, output[-2000:])
        wait_until(lambda: not self._clients(), LEAVE_SECONDS, f"wave {number}: the clients list empty")
        return "".join(outputs)

    def _moderate(self):
        """Kicks a batching bot, bans the plain bots' address (all 16 go) and lifts the ban."""
        clients = self._clients()
        kicked = next(c for c in clients if not c["address"].startswith(PLAIN_SOURCE + ":"))
        banned = next(c for c in clients if c["address"].startswith(PLAIN_SOURCE + ":"))
        self.assertTrue(self.server.admin({"cmd": "kick", "playerId": kicked["player_id"], "reason": ""})["ok"])
        self.assertTrue(self.server.admin({"cmd": "ban", "playerId": banned["player_id"], "reason": "x"})["ok"])
        remaining = self._clients()
        self.assertEqual(len(remaining), BATCHING - 1, remaining)
        self.assertTrue(self.server.admin({"cmd": "unban", "ip": PLAIN_SOURCE})["ok"])
        self.kicked_id = kicked["player_id"]

    def test_waves_of_players_leave_at_once_and_the_relay_serves_on_and_stops_cleanly(self):
        said = [self._wave(number, ending) for number, ending in enumerate(WAVES)]
        self.assertIn(f"(player {self.kicked_id}): kicked", said[0])
        self.assertEqual(said[0].count("): banned"), PLAIN, said[0][-2000:])
        self.assertEqual(self.server.stop(timeout=30), 0, self.server.stderr())
        self.server.wait_for_output_end(30)
        console = self.server.lines + self.server.stderr().splitlines()
        faults = [line for line in console if "ERROR" in line or "Traceback" in line]
        self.assertEqual(faults, [], "\n".join(console[-80:]))
        self.assertTrue(any("Server stopped" in line for line in console), console[-20:])


if __name__ == "__main__":
    unittest.main()
