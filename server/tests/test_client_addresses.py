"""How the "clients" reply writes a player's address: "ip:port", with an IPv6 address in brackets so
that the host can tell where the address ends and the port begins."""
import asyncio
import json
import unittest

from kestrava_testsupport.relayserver import join_in_process, relay_with_ban_file
from kestrava_relay.admin.replies import encode_reply
from kestrava_relay.admin.commands import AdminCommands


class ClientAddresses(unittest.TestCase):
    def setUp(self):
        self.relay, self.transport = relay_with_ban_file(self)
        self.commands = AdminCommands(self.relay)

    def reported_address(self, player_id):
        clients = self.commands.handle({"cmd": "clients"})["data"]["clients"]
        return {client["player_id"]: client["address"] for client in clients}[player_id]

    def test_ipv6_addresses_are_bracketed_and_ipv4_addresses_are_not(self):
        # Socket addresses as the datagram endpoint hands them over: IPv6 ones carry flow and scope.
        cases = {
            "IPv4": (("203.0.113.7", 4000), "203.0.113.7:4000"),
            "IPv6": (("2001:db8::5", 4000, 0, 0), "[2001:db8::5]:4000"),
            "IPv6 loopback": (("::1", 43163, 0, 0), "[::1]:43163"),
            # A relay listening on "::" sees IPv4 players so; the operator knows them by their IPv4 address.
            "IPv4 mapped into IPv6": (("::ffff:198.51.100.2", 5000, 0, 0), "198.51.100.2:5000"),
            "link-local with a scope": (("fe80::1%eth0", 4000, 0, 2), "[fe80::1%eth0]:4000"),
        }
        for name, (address, expected) in cases.items():
            with self.subTest(name):
                player = join_in_process(self.relay, address, name)
                self.assertEqual(self.reported_address(player.player_id), expected)

    def test_a_banned_ipv6_player_is_listed_by_its_64_and_the_ban_clears_the_64(self):
        player = join_in_process(self.relay, ("2001:db8::5", 4000, 0, 0), "target")
        join_in_process(self.relay, ("2001:db8::ffff:6", 4000, 0, 0), "same line")
        join_in_process(self.relay, ("2001:db8:0:1::5", 4000, 0, 0), "next line")
        reply = asyncio.run(self.commands.handle({"cmd": "ban", "playerId": player.player_id, "reason": ""}))
        self.assertTrue(reply["ok"], reply)
        self.assertIn("(IP 2001:db8::/64)", reply["message"])
        listed = json.loads(encode_reply(self.commands.handle({"cmd": "bans"})))["data"]["bans"]
        self.assertEqual([record["ip"] for record in listed], ["2001:db8::/64"])
        clients = self.commands.handle({"cmd": "clients"})["data"]["clients"]
        self.assertEqual([client["label"] for client in clients], ["next line"])


if __name__ == "__main__":
    unittest.main()
