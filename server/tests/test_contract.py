"""The relay keeps to what it and the host agree on (contract.json): the host's own tests read the
same table of settings cases and the same keys, so a change that one side misses fails here."""
import json
import os
import tempfile
import unittest

from kestrava_testsupport.relayserver import SERVER_DIR
from kestrava_relay import contract
from kestrava_relay.moderation.bans import BanList
from kestrava_relay.fanout.players import Player
from kestrava_relay.relay import Relay
from kestrava_relay.settings import Settings, SettingsError, parse_settings

CASES_FILE = os.path.join(os.path.dirname(SERVER_DIR), "tests", "fixtures", "settings-validation.json")


class SettingsCheck(unittest.TestCase):
    def test_refuses_exactly_what_the_host_refuses(self):
        with open(CASES_FILE, encoding="utf-8") as handle:
            table = json.load(handle)
        self.assertTrue(table["cases"])
        for case in table["cases"]:
            data = dict(table["base"], **case["settings"])
            with self.subTest(case["name"]):
                if case["message"]:
                    self.assertRaises(SettingsError, parse_settings, data)
                else:
                    self.assertEqual(parse_settings(data), Settings(**data))


class AdminRecords(unittest.TestCase):
    def test_stats_and_client_records_carry_the_contract_s_keys(self):
        with tempfile.TemporaryDirectory() as folder:
            relay = Relay(Settings(), BanList(os.path.join(folder, contract.BANS_FILE_NAME)))
            self.assertEqual(set(relay.stats()), set(contract.CONTRACT["stats"]))
        record = Player(1, ("203.0.113.7", 4000), "visitor").record()
        self.assertEqual(set(record), set(contract.CONTRACT["client_record"]))
