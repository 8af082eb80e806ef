"""A relay listening on a wildcard address answers from the address each datagram was sent to, so a
connected client (which drops datagrams from any other address) joins and plays on a machine with
several addresses."""
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import textwrap
import time
import unittest

from kestrava_testsupport.relayserver import ServerProcess
from kestrava_relay import protocol
from kestrava_relay.fanout import sendmany
from kestrava_relay.intake import pktinfo, recvmany
from kestrava_relay.intake.datagrams import open_udp_socket

LINUX = sys.platform.startswith("linux")


class ConnectedClient:
    """A player whose socket is connected to the address it sends to, as most game clients are."""

    def __init__(self, local, relay, label):
        family = socket.AF_INET6 if ":" in relay[0] else socket.AF_INET
        self.socket = socket.socket(family, socket.SOCK_DGRAM)
        self.socket.bind((local, 0))
        self.socket.connect(relay)
        self.label = label
        self.token = None

    def receive(self, kind, timeout=3.0):
        deadline = time.monotonic() + timeout
        while True:
            self.socket.settimeout(max(deadline - time.monotonic(), 0.01))
            message = protocol.decode(self.socket.recv(4096))
            if message["t"] in (kind, "notice"):
                return message

    def join(self):
        nonce = "n0nce" + self.label
        self.socket.send(protocol.padded_join(self.label, nonce=nonce))
        cookie = self.receive("challenge")["cookie"]
        self.socket.send(protocol.padded_join(self.label, cookie=cookie, nonce=nonce))
        welcome = self.receive("welcome")
        self.token = welcome["token"]
        return welcome

    def send(self, message):
        self.socket.send(protocol.encode(dict(message, token=self.token)))

    def close(self):
        self.socket.close()


class AnswersFromTheAddressAsked(unittest.TestCase):
    @unittest.skipUnless(LINUX, "IP_PKTINFO as Linux has it")
    def test_connected_clients_on_another_address_join_play_and_hear_notices(self):
        cases = {  # relay's host -> (client's own address, the relay's address it sends to)
            "IPv4 wildcard, a second loopback address": ("0.0.0.0", "127.0.0.1", "127.0.0.5"),
            "IPv6 wildcard, IPv4 to a second loopback address": ("::", "127.0.0.1", "127.0.0.6"),
            "IPv6 wildcard, IPv6": ("::", "::1", "::1"),
        }
        for name, (host, local, relay_address) in cases.items():
            with self.subTest(name), ServerProcess(host=host) as server:
                a = ConnectedClient(local, (relay_address, server.port), "a")
                b = ConnectedClient(local, (relay_address, server.port), "b")
                self.addCleanup(a.close)
                self.addCleanup(b.close)
                self.assertEqual((a.join()["t"], b.join()["t"]), ("welcome", "welcome"))
                a.send({"t": "transform", "data": [1, 2]})  # a copy through the sender of many
                self.assertEqual(b.receive("transform")["data"], [1, 2])
                b.send({"t": "ping"})
                self.assertEqual(b.receive("pong")["t"], "pong")
                players = server.admin({"cmd": "clients"})["data"]["clients"]
                kicked = next(p["player_id"] for p in players if p["label"] == "a")
                self.assertTrue(server.admin({"cmd": "kick", "playerId": kicked})["ok"])
                notice = a.receive("notice")
                self.assertEqual(notice["kind"], "kicked")
                self.assertTrue(protocol.proves(notice, a.token))

    @unittest.skipUnless(LINUX and os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip"),
                         "a network namespace of its own needs root, unshare and ip")
    def test_a_connected_client_on_a_second_ipv6_address_joins(self):
        # A namespace of its own, so the machine's addresses stay as they are.
        script = textwrap.dedent("""
            import asyncio, subprocess, sys
            subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
            subprocess.run(["ip", "-6", "addr", "add", "fd00:5::7/128", "dev", "lo", "nodad"], check=True)
            sys.path[:0] = sys.argv[1:]
            from tests.test_reply_source import ConnectedClient
            from kestrava_relay.intake import datagrams
            from kestrava_relay.moderation.bans import BanList
            from kestrava_relay.relay import Relay
            from kestrava_relay.settings import Settings

            def play(port):
                client = ConnectedClient("::1", ("fd00:5::7", port), "v6")
                client.join()
                client.send({"t": "ping"})
                return client.receive("pong")["t"]

            async def main():
                relay = Relay(Settings(host="::"), BanList("/nonexistent/kestrava-bans.json"))
                await datagrams.listen(asyncio.get_running_loop(), relay, "::", 0)
                port = relay.fanout.transport.get_extra_info("socket").getsockname()[1]
                print(await asyncio.get_running_loop().run_in_executor(None, play, port))

            asyncio.run(main())
            """)
        server = os.path.dirname(os.path.dirname(os.path.abspath(protocol.__file__)))
        run = subprocess.run(["unshare", "--net", sys.executable, "-c", script, server], capture_output=True,
                             text=True, timeout=60)
        if run.returncode != 0 and "unshare failed" in run.stderr:
            self.skipTest(run.stderr.strip())
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.split(), ["pong"])


class EveryReaderAndSender(unittest.TestCase):
    """Each way of reading hands on the destination, and each way of sending names the source."""

    @unittest.skipUnless(LINUX, "IP_PKTINFO as Linux has it")
    def test_each_reader_reports_and_each_sender_names_the_address_asked(self):
        for reader_platform, sender_platform in (("linux", "linux"), ("other", "other")):
            with self.subTest(reader=reader_platform, sender=sender_platform):
                relay = open_udp_socket("0.0.0.0", 0)
                self.addCleanup(relay.close)
                self.assertTrue(pktinfo.enable(relay))
                client = ConnectedClient("127.0.0.1", ("127.0.0.5", relay.getsockname()[1]), "c")
                self.addCleanup(client.close)
                received = []

                class Handler:
                    def datagram_received(self, data, address, reply_from=None):
                        received.append((data, address, reply_from))

                    def error_received(self, error):
                        raise error

                reader = recvmany.open_receiver(relay, Handler(), platform=reader_platform,
                                                destinations=pktinfo.Destinations())
                client.socket.send(b"hello")
                select.select([relay], [], [], 5)
                reader.drain(8)
                ((data, address, reply_from),) = received
                self.assertEqual((data, reply_from.address), (b"hello", "127.0.0.5"))
                sender = sendmany.open_sender(relay, self.fail, platform=sender_platform)
                roster = sendmany.Roster([address], source=lambda _address: reply_from)
                self.assertEqual(sender.send(sendmany.Datagrams(roster, b"copy")), (1, []))
                client.socket.settimeout(5)
                self.assertEqual(client.socket.recv(100), b"copy")  # a connected socket took it


class Destinations(unittest.TestCase):
    def test_each_report_becomes_the_source_to_answer_from(self):
        if pktinfo.IP_PKTINFO is None or pktinfo.IPV6_PKTINFO is None or not hasattr(socket, "CMSG_SPACE"):
            self.skipTest("no IP_PKTINFO here")
        v4 = socket.IPPROTO_IP, pktinfo.IP_PKTINFO
        v6 = socket.IPPROTO_IPV6, pktinfo.IPV6_PKTINFO

        def in_pktinfo(address, spec="0.0.0.0", interface=3):
            return struct.pack(pktinfo.IN_PKTINFO, interface, socket.inet_aton(spec), socket.inet_aton(address))

        def in6_pktinfo(address, interface=3):
            return struct.pack(pktinfo.IN6_PKTINFO, socket.inet_pton(socket.AF_INET6, address), interface)

        cases = {  # (level, type, data) -> the address answered from, and the interface named (None: none)
            "IPv4": (*v4, in_pktinfo("192.0.2.5", "192.0.2.5"), ("192.0.2.5", 0)),
            "IPv4, routed by another address": (*v4, in_pktinfo("192.0.2.5", "198.51.100.1"), ("192.0.2.5", 0)),
            "IPv4 broadcast": (*v4, in_pktinfo("255.255.255.255"), None),
            "IPv4 multicast": (*v4, in_pktinfo("239.1.2.3"), None),
            "IPv6": (*v6, in6_pktinfo("2001:db8::5"), ("2001:db8::5", 0)),
            "IPv6 link-local: its interface kept": (*v6, in6_pktinfo("fe80::5"), ("fe80::5", 3)),
            "IPv4 mapped into IPv6": (*v6, in6_pktinfo("::ffff:192.0.2.5"), ("192.0.2.5", 0)),
            "IPv6 multicast": (*v6, in6_pktinfo("ff02::1"), None),
            "a report of another kind": (socket.IPPROTO_IP, 1, b"\x00" * 4, None),
            "a report cut short": (*v6, b"\x00" * 8, None),
        }
        for name, (level, kind, data, expected) in cases.items():
            with self.subTest(name):
                destinations = pktinfo.Destinations()
                found = destinations.of(level, kind, data)
                control = struct.pack(pktinfo.CMSG_HEADER, socket.CMSG_LEN(len(data)), level, kind) + data
                self.assertIs(destinations.of_control(control), found)  # the same, remembered
                if expected is None:
                    self.assertIsNone(found)
                    continue
                self.assertEqual(found.address, expected[0])
                ((_, send_kind, sent),) = found.ancillary
                if level == socket.IPPROTO_IP:
                    self.assertEqual(struct.unpack(pktinfo.IN_PKTINFO, sent),
                                     (0, socket.inet_aton(expected[0]), bytes(4)))
                else:
                    self.assertEqual(struct.unpack(pktinfo.IN6_PKTINFO, sent)[1], expected[1])
                self.assertEqual(len(found.control), socket.CMSG_SPACE(len(sent)))

    def test_only_a_socket_on_a_wildcard_address_reports_destinations(self):
        cases = {"0.0.0.0": True, "::": True, "127.0.0.1": False, "::1": False}
        for host, wildcard in cases.items():
            with self.subTest(host):
                sock = open_udp_socket(host, 0)
                self.addCleanup(sock.close)
                self.assertEqual(pktinfo.enable(sock), wildcard and LINUX)


if __name__ == "__main__":
    unittest.main()
