import json
import os
import subprocess
import sys
import tempfile
import unittest

from tests.support import CLI, SERVER_DIR  # noqa: F401  (puts the server folder on the path)
from settings import Settings, SettingsError, load_settings, parse_settings


class ParseSettings(unittest.TestCase):
    def test_missing_keys_take_defaults(self):
        self.assertEqual(parse_settings({}), Settings())

    def test_values_are_read(self):
        settings = parse_settings({"host": "10.0.0.5", "port": 9000.0, "admin_port": 9001, "max_players": 8,
                                   "server_name": "Alpha", "server_description": "a\nb", "log_verbosity": "WARNING"})
        self.assertEqual((settings.host, settings.port, settings.admin_port), ("10.0.0.5", 9000, 9001))
        self.assertEqual((settings.max_players, settings.log_verbosity), (8, "warning"))
        self.assertEqual(settings.server_description, "a\nb")

    def test_refusals(self):
        cases = {
            "not an object": [1, 2],
            "port as string": {"port": "7777"},
            "port as boolean": {"port": True},
            "port with fraction": {"port": 7777.5},
            "port zero": {"port": 0},
            "port too large": {"port": 65536},
            "admin port equal": {"port": 7000, "admin_port": 7000},
            "no players": {"max_players": 0},
            "too many players": {"max_players": 129},
            "unknown level": {"log_verbosity": "verbose"},
            "empty host": {"host": "  "},
            "name too long": {"server_name": "n" * 65},
            "description too long": {"server_description": "d" * 257},
            "name not text": {"server_name": None},
            "name with a lone surrogate": {"server_name": "Alpha \ud800"},
            "host with a lone surrogate": {"host": "\udfff"},
        }
        for name, data in cases.items():
            with self.subTest(name), self.assertRaises(SettingsError):
                parse_settings(data)


class LoadSettings(unittest.TestCase):
    def test_missing_file_means_defaults(self):
        with tempfile.TemporaryDirectory() as folder:
            self.assertEqual(load_settings(os.path.join(folder, "absent.json")), Settings())

    def test_broken_json_is_one_clear_line(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "k.json")
            with open(path, "w") as handle:
                handle.write('{"port": ')
            with self.assertRaises(SettingsError) as caught:
                load_settings(path)
            self.assertIn("not valid JSON", str(caught.exception))
            self.assertNotIn("\n", str(caught.exception))


class CommandLine(unittest.TestCase):
    def run_cli(self, *arguments):
        return subprocess.run([sys.executable, CLI, *arguments], capture_output=True, text=True, timeout=20)

    def test_help(self):
        result = self.run_cli("serve", "--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn("--config", result.stdout)

    def test_bad_settings_exit_with_code_2(self):
        for content in ('["not", "an", "object"]', '{"port": 99999}', "{broken"):
            with self.subTest(content), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "kestrava-server.json")
                with open(path, "w") as handle:
                    handle.write(content)
                result = self.run_cli("serve", "--config", path)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("error: "))


if __name__ == "__main__":
    unittest.main()
