import errno
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from kestrava_testsupport.network import free_port
from kestrava_testsupport.relayserver import CLI, SERVER_DIR, Player, ServerProcess
from kestrava_relay.cli.serving import listen_hint

# Runs the entry script as the interpreter would, but sends SIGTERM to itself at the first import
# of a slow module: a Stop that comes while the server is still starting.
STOP_DURING_IMPORTS = """
import builtins, os, runpy, signal, sys
script, config = sys.argv[1], sys.argv[2]
sys.path[0] = os.path.dirname(script)  # as for python3 script
sys.argv = [script, "serve", "--config", config]
original_import = builtins.__import__
sent = []

def importing(name, *args, **kwargs):
    if name in ("argparse", "asyncio", "logging", "json") and not sent:
        sent.append(name)
        os.kill(os.getpid(), signal.SIGTERM)
    return original_import(name, *args, **kwargs)

builtins.__import__ = importing
runpy.run_path(script, run_name="__main__")
"""


class CleanStop(unittest.TestCase):
    def test_sigterm_tells_players_and_exits_0_within_a_second(self):
        with ServerProcess() as server, Player(server.port, "stayer") as player:
            player.join()
            started = time.monotonic()
            server.process.send_signal(signal.SIGTERM)
            code = server.process.wait(5)
            self.assertLess(time.monotonic() - started, 1.0)
            self.assertEqual(code, 0)
            self.assertEqual(player.receive_kind("notice")["kind"], "shutdown")
            server.wait_for_output_end(2)
            self.assertEqual(server.lines[-1], "INFO Server stopped")

    def test_sigint_and_sighup_also_exit_0(self):
        # Ctrl+C and a closed terminal reach the whole process group, the server with its host.
        for number in (signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal.Signals(number).name), ServerProcess() as server:
                server.process.send_signal(number)
                self.assertEqual(server.process.wait(5), 0)
                server.wait_for_output_end(2)
                self.assertEqual(server.lines[-1], "INFO Server stopped")

    def test_stop_during_start_up_is_a_clean_stop(self):
        server = ServerProcess()
        self.addCleanup(server.__exit__)
        result = subprocess.run([sys.executable, "-c", STOP_DURING_IMPORTS, CLI, server.config_path], cwd=SERVER_DIR,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertNotIn("Listening", result.stdout)

    def test_ports_in_use_are_fatal_errors(self):
        cases = {
            "game port": (socket.SOCK_DGRAM, "port", "Cannot listen for players"),
            "admin port": (socket.SOCK_STREAM, "admin_port", "Cannot open the admin port"),
        }
        for name, (kind, key, message) in cases.items():
            with self.subTest(name), socket.socket(socket.AF_INET, kind) as taken:
                taken.bind(("127.0.0.1", 0))
                if kind == socket.SOCK_STREAM:
                    taken.listen()
                server = ServerProcess(**{key: taken.getsockname()[1]})
                result = subprocess.run([sys.executable, CLI, "serve", "--config", server.config_path],
                                        capture_output=True, text=True, timeout=20)
                server.__exit__()
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertIn("in Settings", result.stderr)


class StartUpErrorHints(unittest.TestCase):
    def test_each_cause_has_its_own_hint(self):
        in_use = "Is another server running?"
        cases = {
            "unknown bind address": (socket.gaierror(-2, "Name or service not known"), 7777, "bind address (host)"),
            "port in use": (OSError(errno.EADDRINUSE, "Address already in use"), 7777, in_use),
            "port in use, Windows": (OSError(10048, "Only one usage of each socket address"), 7777, in_use),
            "low port without rights": (OSError(errno.EACCES, "Permission denied"), 80, "administrator rights"),
            "low port, Windows": (OSError(10013, "An attempt was made to access a socket"), 80, "administrator rights"),
            "reserved high port": (OSError(errno.EACCES, "Permission denied"), 50000, "may be reserved"),
            "address of another computer": (OSError(errno.EADDRNOTAVAIL, "Cannot assign requested address"), 7777,
                                            "not an address of this computer"),
            "anything else": (ValueError("bad"), 7777, "Check the bind address and the port"),
        }
        for name, (error, port, hint) in cases.items():
            with self.subTest(name):
                text = listen_hint(error, port, "port")
                self.assertIn(hint, text)
                self.assertIn("in Settings", text)
                if hint != in_use:
                    self.assertNotIn(in_use, text)

    def test_the_server_shows_the_hint_for_its_bind_address(self):
        cases = {
            "no such name": ("no such host", "Check the bind address (host) in Settings"),
            "not an address here": ("192.0.2.1", "is not an address of this computer"),
        }
        for name, (host, hint) in cases.items():
            with self.subTest(name):
                server = ServerProcess(host=host)
                result = subprocess.run([sys.executable, CLI, "serve", "--config", server.config_path],
                                        capture_output=True, text=True, timeout=60)
                server.__exit__()
                self.assertEqual(result.returncode, 1)
                self.assertIn("Cannot listen for players", result.stderr)
                self.assertIn(hint, result.stderr)
                self.assertNotIn("Is another server running?", result.stderr)

    def test_a_missing_settings_file_is_named_and_defaults_are_used(self):
        with tempfile.TemporaryDirectory() as folder:
            missing = os.path.join(folder, "kestrava-server.json")
            process = subprocess.Popen([sys.executable, CLI, "serve", "--config", missing], cwd=SERVER_DIR,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                first = process.stdout.readline().rstrip("\n")
            finally:
                process.terminate()
                process.communicate(timeout=10)
            self.assertEqual(first, f"INFO Settings file {missing} not found: using the default settings")


def tree(folder):
    """Every file and folder below folder, by its path relative to folder."""
    return {os.path.relpath(os.path.join(where, name), folder)
            for where, folders, files in os.walk(folder) for name in folders + files}


class NothingWrittenBesideTheScripts(unittest.TestCase):
    def test_a_run_leaves_no_bytecode_cache_in_the_server_folder(self):
        with tempfile.TemporaryDirectory() as root:
            folder = os.path.join(root, "server")
            # The shipped tree: the scripts, the relay's package and the contract, no tests.
            shutil.copytree(SERVER_DIR, folder, ignore=shutil.ignore_patterns("tests", "__pycache__"))
            copied = tree(folder)
            # Nothing found elsewhere: the copy runs on its own.
            env = {key: value for key, value in os.environ.items()
                   if key not in ("PYTHONDONTWRITEBYTECODE", "PYTHONPATH")}
            server = ServerProcess()
            self.addCleanup(server.__exit__)
            server.start(env=env, cli=os.path.join(folder, "consumer_server_cli.py"))
            with Player(server.port, "visitor") as player:
                player.join()
            self.assertEqual(server.stop(), 0)
            self.assertEqual(sorted(tree(folder) - copied), [])


class Output(unittest.TestCase):
    def test_non_ascii_arrives_as_utf8_whatever_the_locale(self):
        env = dict(os.environ, PYTHONIOENCODING="ascii", LC_ALL="C", LANG="C")
        server = ServerProcess(server_name="Café Ωmega")
        try:
            server.start(env=env)
            with Player(server.port, "Zoë 🦅") as player:
                player.join()
                server.wait_for_line("(Zoë 🦅) joined")
            self.assertIn("Café Ωmega", "\n".join(server.lines))
        finally:
            server.stop()
            server.__exit__()

    def test_log_level_hides_info_lines(self):
        with ServerProcess(log_verbosity="warning") as server:
            pass
        self.assertEqual(server.lines, [])


class AdminListensOnLoopbackOnly(unittest.TestCase):
    def test_admin_socket_is_bound_to_127_0_0_1(self):
        with ServerProcess(host="0.0.0.0", port=free_port(socket.SOCK_DGRAM)) as server:
            if not os.path.exists("/proc/net/tcp"):
                self.skipTest("the kernel's socket tables are not readable here")
            self.assertEqual(listening_addresses(server.admin_port), ["127.0.0.1"])


def listening_addresses(port):
    """The local addresses of the TCP sockets listening on `port`, from the kernel's own tables
    (what `ss -ltn` shows, without needing that tool)."""
    found = []
    for table, family in (("/proc/net/tcp", socket.AF_INET), ("/proc/net/tcp6", socket.AF_INET6)):
        if not os.path.exists(table):
            continue
        with open(table, encoding="ascii") as handle:
            rows = handle.read().splitlines()[1:]
        for row in rows:
            local, state = row.split()[1], row.split()[3]
            address, port_hex = local.split(":")
            if state != "0A" or int(port_hex, 16) != port:  # 0A: listening
                continue
            # Each 32-bit word of the address is printed in the host's byte order.
            raw = bytes.fromhex(address)
            words = [raw[i:i + 4] for i in range(0, len(raw), 4)]
            if sys.byteorder == "little":
                words = [word[::-1] for word in words]
            found.append(socket.inet_ntop(family, b"".join(words)))
    return found


if __name__ == "__main__":
    unittest.main()
