import json
import os
import subprocess
import sys
import tempfile
import unittest

from kestrava_testsupport.relayserver import CLI
from kestrava_relay.datafiles import MAX_FILE_BYTES
from kestrava_relay.settings import Settings, SettingsError, load_settings_file, parse_settings

SIX_GB = 6 * 1000 ** 3


def put_in_place(path, kind):
    """Puts what another account might into the settings file's place; False where this system
    cannot hold it."""
    if kind == "named pipe":
        if not hasattr(os, "mkfifo"):
            return False
        os.mkfifo(path)
    elif kind == "folder":
        os.mkdir(path)
    else:
        size = {"6 GB sparse file": SIX_GB, "one byte over the bound": MAX_FILE_BYTES + 1}[kind]
        with open(path, "wb") as handle:
            handle.write(b"{")
            try:
                handle.truncate(size)
            except OSError:
                return False
    return True


UNREADABLE = {  # what stands in the file's place -> the reason the message gives
    "named pipe": "not a plain file",
    "folder": "not a plain file",
    "6 GB sparse file": f"larger than {MAX_FILE_BYTES} bytes",
    "one byte over the bound": f"larger than {MAX_FILE_BYTES} bytes",
}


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
            self.assertEqual(load_settings_file(os.path.join(folder, "absent.json")), (Settings(), False))

    def test_broken_json_is_one_clear_line(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "k.json")
            with open(path, "w") as handle:
                handle.write('{"port": ')
            with self.assertRaises(SettingsError) as caught:
                load_settings_file(path)
            self.assertIn("not valid JSON", str(caught.exception))
            self.assertNotIn("\n", str(caught.exception))

    def test_what_is_not_a_plain_file_of_bounded_size_is_refused_at_once(self):
        for kind, reason in UNREADABLE.items():
            with self.subTest(kind), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "kestrava-server.json")
                if not put_in_place(path, kind):
                    self.skipTest(f"this system cannot make a {kind}")
                with self.assertRaises(SettingsError) as caught:
                    load_settings_file(path)
                self.assertEqual(str(caught.exception), f"cannot read {path}: {reason}")

    def test_a_file_at_the_bound_is_read(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "kestrava-server.json")
            content = b'{"server_name": "At the bound"}'
            with open(path, "wb") as handle:
                handle.write(content + b" " * (MAX_FILE_BYTES - len(content)))
            self.assertEqual(load_settings_file(path)[0].server_name, "At the bound")


@unittest.skipUnless(hasattr(os, "symlink") and hasattr(os, "geteuid"), "POSIX links and accounts")
class LinksOnLoad(unittest.TestCase):
    """The load finds the file as a save does: through the install's own link (root's or this
    account's, in a folder only its owner may write), never through a link that another account
    could have put where that leads or in a shared folder."""

    def test_only_the_installs_own_link_is_followed(self):
        cases = {  # layout -> the server name read, or None when the load is refused
            "the install's link to a plain file": "shared",
            "a link planted where the install's link leads": None,
            "a link planted in the shared folder itself": None,
        }
        for layout, expected in cases.items():
            with self.subTest(layout), tempfile.TemporaryDirectory() as root:
                secret = os.path.join(root, "secret.json")
                with open(secret, "w") as handle:
                    json.dump({"server_name": "private"}, handle)
                os.chmod(secret, 0o600)
                server, data = os.path.join(root, "server"), os.path.join(root, "data")
                os.mkdir(server, 0o755)
                os.mkdir(data)
                os.chmod(data, 0o2770)
                stored = os.path.join(data, "kestrava-server.json")
                path = os.path.join(server, "kestrava-server.json")
                if layout.endswith("shared folder itself"):
                    path = stored
                    os.symlink(secret, stored)
                else:
                    os.symlink(stored, path)
                    if expected:
                        with open(stored, "w") as handle:
                            json.dump({"server_name": expected}, handle)
                    else:
                        os.symlink(secret, stored)
                if expected:
                    self.assertEqual(load_settings_file(path)[0].server_name, expected)
                    continue
                with self.assertRaises(SettingsError) as caught:
                    load_settings_file(path)
                self.assertIn("is a link, which is not followed", str(caught.exception))
                self.assertTrue(str(caught.exception).startswith(f"cannot read {path}: "))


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

    def test_a_file_that_cannot_be_read_ends_the_server_with_one_line(self):
        for kind, reason in UNREADABLE.items():
            with self.subTest(kind), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "kestrava-server.json")
                if not put_in_place(path, kind):
                    self.skipTest(f"this system cannot make a {kind}")
                result = self.run_cli("serve", "--config", path)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, f"error: cannot read {path}: {reason}\n")


if __name__ == "__main__":
    unittest.main()
