import asyncio
import logging
import select
import socket
import time
import unittest
from unittest import mock

from kestrava_testsupport.relayserver import Bans, Player, RecordingTransport, ServerProcess, join_in_process
from kestrava_relay import protocol
from kestrava_relay import relay as relay_module
from kestrava_relay.intake import datagrams as intake
from kestrava_relay.relay import PLAYER_TIMEOUT_SECONDS, Relay
from kestrava_relay.settings import Settings


class RelayOverUdp(unittest.TestCase):
    def test_updates_reach_every_other_player_and_are_counted(self):
        with ServerProcess() as server, Player(server.port, "a") as a, Player(server.port, "b") as b, \
                Player(server.port, "c") as c:
            for player in (a, b, c):
                self.assertEqual(player.join()["t"], "welcome")
            a.send({"t": "transform", "data": {"pos": [1, 2, 3]}})
            a.send({"t": "world_state", "data": {"door": "open"}})
            for other in (b, c):
                relayed = other.receive_kind("transform")
                self.assertEqual(relayed, {"t": "transform", "from": a.player_id, "data": {"pos": [1, 2, 3]}})
                self.assertEqual(other.receive_kind("world_state")["data"], {"door": "open"})
            with self.assertRaises(socket.timeout):
                a.receive(0.3)
            stats = server.admin({"cmd": "stats"})["data"]
            self.assertEqual(stats["connected_clients"], 3)
            self.assertEqual((stats["transform_packets_received"], stats["transform_packets_broadcast"]), (1, 2))
            self.assertEqual((stats["world_state_packets_received"], stats["world_state_packets_broadcast"]), (1, 2))
            clients = server.admin({"cmd": "clients"})["data"]["clients"]
            self.assertEqual({c["player_id"]: c["packets_sent"] for c in clients}[a.player_id], 2)

    def test_malformed_datagrams_are_dropped_and_counted(self):
        with ServerProcess() as server, Player(server.port, "a") as a:
            for junk in (b"\xff\xfe", b"[]", b"{}", b'{"t": 5}', b'{"t":"nonsense"}', b"x" * 4000,
                         b"[" * 30000 + b"]" * 30000):
                a.send(junk)
            self.assertEqual(a.join()["t"], "welcome")
            stats = server.admin({"cmd": "stats"})["data"]
            self.assertEqual(stats["malformed_packets"], 7)

    def test_unencodable_text_is_counted_without_a_traceback(self):
        with ServerProcess() as server, Player(server.port, "a") as a, Player(server.port, "b") as b:
            a.join()
            b.join()
            a.send(b'{"t":"transform","data":"\\ud800","token":"%s"}' % a.token.encode())
            a.send(rb'{"t":"join","label":"\udfff","cookie":"%s","pad":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}'
                   % a.challenge().encode())
            a.send({"t": "transform", "data": {"after": 1}})
            self.assertEqual(b.receive_kind("transform")["data"], {"after": 1})
            self.assertEqual(server.admin({"cmd": "stats"})["data"]["malformed_packets"], 2)
            self.assertEqual(server.stop(), 0)
            self.assertEqual(server.stderr(), "")

    def test_full_server_refuses(self):
        with ServerProcess(max_players=1) as server, Player(server.port) as first, Player(server.port) as second:
            self.assertEqual(first.join()["t"], "welcome")
            refusal = second.join()
            self.assertEqual((refusal["t"], refusal["kind"]), ("notice", "full"))

    def test_kick_disconnects_and_allows_return(self):
        with ServerProcess() as server, Player(server.port, "target") as target:
            target.join()
            reply = server.admin({"cmd": "kick", "playerId": target.player_id, "reason": ""})
            self.assertIs(reply["ok"], True)
            self.assertIn("kicked", reply["message"])
            self.assertEqual(target.receive_kind("notice")["kind"], "kicked")
            self.assertEqual(server.admin({"cmd": "clients"})["data"]["clients"], [])
            server.wait_for_line(f"Player {target.player_id} (target) kicked")
            self.assertEqual(target.join()["t"], "welcome")

    def test_ban_persists_across_restart_until_unbanned(self):
        with ServerProcess() as server, Player(server.port, "target") as target:
            target.join()
            reply = server.admin({"cmd": "ban", "playerId": target.player_id, "reason": "cheating"})
            self.assertIs(reply["ok"], True)
            self.assertEqual(target.receive_kind("notice")["kind"], "banned")
            self.assertEqual(server.admin({"cmd": "bans"})["data"]["bans"],
                             [{"ip": "127.0.0.1", "reason": "cheating"}])
            self.assertEqual(server.stop(), 0)

            again = ServerProcess(folder=server.folder).start()
            try:
                self.assertEqual(target.join()["kind"], "banned")
                self.assertIs(again.admin({"cmd": "unban", "ip": "127.0.0.1"})["ok"], True)
                self.assertEqual(again.admin({"cmd": "bans"})["data"]["bans"], [])
                self.assertEqual(target.join()["t"], "welcome")
            finally:
                again.__exit__()


class RelayInProcess(unittest.TestCase):
    def test_silent_players_time_out(self):
        relay = Relay(Settings(), Bans())
        transport = RecordingTransport()
        relay.attach(transport)
        join_in_process(relay, ("10.0.0.1", 5000), "quiet")
        join_in_process(relay, ("10.0.0.2", 5000), "chatty")
        later = time.monotonic() + PLAYER_TIMEOUT_SECONDS + 1
        relay.players[("10.0.0.2", 5000)].last_seen = later
        relay.drop_silent_players(now=later)
        self.assertEqual([p.label for p in relay.players.values()], ["chatty"])
        self.assertEqual(transport.messages()[-1],
                         (protocol.notice("timed_out", "No traffic from you; dropped."), ("10.0.0.1", 5000)))

    def test_labels_lose_control_characters(self):
        relay = Relay(Settings(), Bans())
        transport = RecordingTransport()
        relay.attach(transport)
        label = join_in_process(relay, ("10.0.0.1", 5000), "evil\nINFO Player 9 banned" + "x" * 50).label
        self.assertNotIn("\n", label)
        self.assertLessEqual(len(label), protocol.MAX_LABEL_LENGTH)


class SweepFaults(unittest.TestCase):
    def test_a_fault_in_a_sweep_is_logged_and_counted_and_the_sweeps_go_on(self):
        async def serve_two_sweeps():
            relay = Relay(Settings(), Bans())
            second = asyncio.Event()

            def sweep():
                if relay_sweep.call_count == 1:
                    raise RuntimeError("broken")
                second.set()

            with mock.patch.object(relay_module, "SWEEP_INTERVAL_SECONDS", 0), \
                    mock.patch.object(relay, "sweep", side_effect=sweep) as relay_sweep:
                relay.connection_made(RecordingTransport())
                await asyncio.wait_for(second.wait(), 30)
            relay.shut_down()
            return relay

        with self.assertLogs("kestrava", logging.ERROR) as logged:
            relay = asyncio.run(serve_two_sweeps())
        self.assertEqual(relay.counters.faults, 1)
        self.assertEqual(len(logged.records), 1, logged.output)
        self.assertIn("RuntimeError: broken", logged.output[0])


class RecordingSocketTransport(intake.SocketTransport):
    """The players' socket as listen() sets it up, keeping what is sent through it."""

    def __init__(self, sock, relay):
        super().__init__(mock.Mock(), sock, relay)
        self.sent = []

    def sendto(self, data, address):
        self.sent.append((data, address))
        return super().sendto(data, address)


class OnARealSocket(unittest.TestCase):
    """The relay in this process on a real socket: answers and copies leave through its own handle
    on the socket and the platform's sender, past the transport."""

    def setUp(self):
        self.relay = Relay(Settings(), Bans())
        sock = intake.open_udp_socket("127.0.0.1", 0)
        self.transport = RecordingSocketTransport(sock, self.relay)
        self.relay.attach(self.transport)
        self.addCleanup(self.relay.shut_down)
        self.address = sock.getsockname()

    def client(self):
        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        client.settimeout(10)
        client.bind(("127.0.0.1", 0))
        self.addCleanup(client.close)
        return client

    def deliver(self, client, data):
        """Sends data from client to the relay and lets the relay read it."""
        client.sendto(data, self.address)
        readable, _, _ = select.select([self.transport.get_extra_info("socket")], [], [], 10.0)
        self.assertTrue(readable, "the datagram reached the relay's socket")
        self.transport.read_waiting()

    def exchange(self, client, data):
        """Delivers data and returns the relay's answer to client."""
        self.deliver(client, data)
        return protocol.decode(client.recv(4096))

    def join(self, client, label, batch=False):
        challenge = self.exchange(client, protocol.padded_join(label, batch))
        self.assertEqual(challenge["t"], "challenge")
        welcome = self.exchange(client, protocol.padded_join(label, batch, challenge["cookie"]))
        self.assertEqual(welcome["t"], "welcome")
        return welcome["token"]

    def test_answers_and_copies_reach_the_players(self):
        sender, plain, batching = self.client(), self.client(), self.client()
        token = self.join(sender, "sender")
        self.join(plain, "plain")
        self.join(batching, "batching", batch=True)
        pong = self.exchange(sender, protocol.encode({"t": "ping", "token": token}))
        self.assertEqual(pong, {"t": "pong"})
        self.deliver(sender, protocol.encode({"t": "transform", "token": token, "data": [1, 2]}))
        self.relay.flush_batches()
        copy = {"t": "transform", "from": 1, "data": [1, 2]}
        self.assertEqual(protocol.decode(plain.recv(4096)), copy)
        self.assertEqual(protocol.decode(batching.recv(4096)), {"t": "batch", "items": [copy]})
        self.assertEqual(self.relay.counters.transform_broadcast, 2)
        self.assertEqual(self.transport.sent, [], "nothing went through the transport")


if __name__ == "__main__":
    unittest.main()
