import os
import signal
import socket
import subprocess
import sys
import time
import unittest

from tests.support import CLI, SERVER_DIR, Player, ServerProcess, free_port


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
            server._reader.join(2)
            self.assertEqual(server.lines[-1], "INFO Server stopped")

    def test_sigint_also_exits_0(self):
        with ServerProcess() as server:
            server.process.send_signal(signal.SIGINT)
            self.assertEqual(server.process.wait(5), 0)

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
