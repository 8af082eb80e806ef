"""The admin commands are the ones contract.json names, with the arguments and limits it gives them,
on the relay's side and in PROTOCOL.md; moderation acts through the few things it needs of the
relay."""
import asyncio
import json
import os
import re
import tempfile
import unittest

from kestrava_testsupport.relayserver import SERVER_DIR, join_in_process, relay_with_ban_file, reply_to
from kestrava_relay import contract, protocol
from kestrava_relay.admin import commands
from kestrava_relay.admin.commands import AdminCommands
from kestrava_relay.moderation.actions import Moderation
from kestrava_relay.moderation.bans import BANS_FILE_NAME, BanList

PROTOCOL_FILE = os.path.join(SERVER_DIR, "PROTOCOL.md")


def documented_requests():
    """The requests of PROTOCOL.md's table of admin commands: command name -> its other keys."""
    with open(PROTOCOL_FILE, encoding="utf-8") as handle:
        text = handle.read()
    section = text[text.index("## Admin channel"):]
    section = section[:section.index("\n## ", 1)]
    found = {}
    for request in re.findall(r'^\| `(\{"cmd":.*?\})` \|', section, re.MULTILINE):
        keys = re.findall(r'"(\w+)":', request)
        name = re.match(r'\{"cmd":"(\w+)"', request).group(1)
        found[name] = [key for key in keys if key != "cmd"]
    return found


class CommandTable(unittest.TestCase):
    def test_the_relay_and_protocol_md_name_exactly_the_contract_s_commands_and_arguments(self):
        named = contract.ADMIN_COMMANDS
        self.assertEqual(set(commands.HANDLERS), set(named))
        self.assertEqual(documented_requests(), {name: list(arguments) for name, arguments in named.items()})

    def test_a_table_that_differs_from_the_contract_is_told_apart(self):
        cases = {  # (handled, named) -> what the mismatch names, or None
            "the same": ((["kick", "bans"], ["bans", "kick"]), None),
            "a command without a handler": ((["kick"], ["kick", "notice"]), "no handler for notice"),
            "a handler the contract lacks": ((["kick", "explode"], ["kick"]), "does not name: explode"),
        }
        for name, ((handled, named), expected) in cases.items():
            with self.subTest(name):
                mismatch = commands.table_mismatch(handled, named)
                if expected is None:
                    self.assertIsNone(mismatch)
                else:
                    self.assertIn(expected, mismatch)

    def test_arguments_of_no_known_type_are_told_and_the_ban_reason_fits_the_list(self):
        self.assertEqual(commands.unknown_types(contract.ADMIN_COMMANDS), [])
        self.assertEqual(commands.unknown_types({"notice": {"text": {"type": "text"}, "to": {"type": "float"},
                                                            "id": {"type": "integer"}}}),
                         ["notice.text", "notice.to"])
        self.assertLessEqual(contract.ADMIN_COMMANDS["ban"]["reason"]["max_bytes"], contract.BAN_REASON_MAX_BYTES)
        # What a kick's reason may hold must fit into the notice the player is told it by.
        longest = "\u20ac" * contract.ADMIN_COMMANDS["kick"]["reason"]["max_bytes"]
        self.assertLessEqual(len(protocol.encode(protocol.notice(protocol.KICKED, longest))),
                             protocol.MAX_DATAGRAM_BYTES)


class Arguments(unittest.TestCase):
    def setUp(self):
        self.relay, self.transport = relay_with_ban_file(self)
        self.address = ("198.51.100.7", 4000)
        self.player = join_in_process(self.relay, self.address, "target")
        self.transport.sent.clear()
        self.commands = AdminCommands(self.relay)

    def test_arguments_out_of_their_limits_are_refused_by_name(self):
        too_long_ip = "1" * (contract.ADMIN_COMMANDS["unban"]["ip"]["max_bytes"] + 1)
        cases = {  # request -> the error
            "player id as text": ({"cmd": "kick", "playerId": "1"}, '"playerId" must be a whole number'),
            "player id missing": ({"cmd": "ban", "reason": ""}, '"playerId" must be a whole number'),
            "reason null": ({"cmd": "kick", "playerId": 1, "reason": None}, '"reason" must be a string'),
            "ip empty": ({"cmd": "unban", "ip": ""}, '"ip" must be a non-empty string of at most 64 bytes'),
            "ip too long": ({"cmd": "unban", "ip": too_long_ip}, '"ip" must be a non-empty string of at most 64 bytes'),
        }
        for name, (request, error) in cases.items():
            with self.subTest(name):
                self.assertEqual(reply_to(self.commands, request), {"ok": False, "error": error})
        self.assertEqual(self.transport.sent, [])
        self.assertIn(self.address, self.relay.players)

    def test_a_kick_s_reason_is_told_within_a_datagram_and_on_one_log_line(self):
        limit = contract.ADMIN_COMMANDS["kick"]["reason"]["max_bytes"]
        with self.assertLogs("kestrava", "INFO") as logs:
            reply = reply_to(self.commands, {"cmd": "kick", "playerId": self.player.player_id,
                                             "reason": "line one\nINFO forged line " + "é" * 2000})
        self.assertIs(reply["ok"], True)
        [(data, address)] = self.transport.sent
        self.assertEqual(address, self.address)
        self.assertLessEqual(len(data), protocol.MAX_DATAGRAM_BYTES)
        told = protocol.decode(data)["message"]
        self.assertLessEqual(len(told.encode("utf-8")), limit)
        self.assertTrue(told.startswith("line one\ufffdINFO forged line é"), told)
        self.assertTrue(told.endswith("…"), told)
        self.assertEqual([line for line in logs.output if "forged" in line],
                         [f"INFO:kestrava:{self.player.describe()} kicked: {told}"])

    def test_a_missing_reason_is_an_empty_one(self):
        reply = reply_to(self.commands, {"cmd": "kick", "playerId": self.player.player_id})
        self.assertIs(reply["ok"], True)
        self.assertEqual(self.transport.to(self.address)[0]["message"], "You were kicked.")


class StandIn:
    """The players of a relay and nothing else: what moderation needs of it."""

    def __init__(self, *players):
        self.players = {player.address: player for player in players}
        self.sent = []

    def remove(self, player):
        self.players.pop(player.address, None)

    def send(self, address, message, player=None):
        self.sent.append((address, message, player))


class ModerationAlone(unittest.TestCase):
    def test_kick_ban_and_unban_act_on_the_players_they_are_given(self):
        from kestrava_relay.fanout.players import Player
        first, second, other = (Player(1, ("192.0.2.5", 4000), "one"), Player(2, ("192.0.2.5", 4001), "two"),
                                Player(3, ("192.0.2.6", 4000), "other"))
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, BANS_FILE_NAME)
            players = StandIn(first, second, other)
            moderation = Moderation(players, BanList(path))
            self.assertIs(moderation.player_by_id(3), other)
            self.assertIsNone(moderation.player_by_id(4))

            with self.assertLogs("kestrava", "INFO") as logs:
                asyncio.run(moderation.ban(first, "griefing"))
                self.assertEqual(list(players.players.values()), [other])
                told = [(player.address, protocol.notice(protocol.BANNED, "griefing", player.token), player)
                        for player in (first, second)]
                self.assertEqual(players.sent, told)
                self.assertTrue(asyncio.run(moderation.unban("192.0.2.5")))
                self.assertFalse(asyncio.run(moderation.unban("192.0.2.5")))
            self.assertEqual(logs.output[-1], "INFO:kestrava:IP 192.0.2.5 unbanned")
            self.assertEqual(len(logs.output), 3, "one line per banned player, one for the unban")
            with open(path, encoding="utf-8") as handle:
                self.assertEqual(json.load(handle), [])

            players.sent.clear()
            moderation.kick(other, "")
            self.assertEqual(players.players, {})
            self.assertEqual(players.sent, [(other.address, protocol.notice(protocol.KICKED, "You were kicked.",
                                                                            other.token), other)])
