"""The admin channel answers only the account that runs the relay, and root: how each platform
finds the account of a loopback connection, and what the channel does with the answer."""
import asyncio
import ctypes
import json
import os
import socket
import sys
import threading
import unittest
from unittest import mock

from tests.support import admin_request
import admin_server
import peer_accounts
import peer_accounts_linux
import peer_accounts_windows
from admin_server import AdminServer, success

OWN, OTHER, ROOT = 1000, 1001, 0

# /proc/net/tcp as the kernel writes it: the admin server listens on 127.0.0.1:7779 (0x1E63); the
# peer 127.0.0.1:40000 (0x9C40) belongs to uid 1001; the accepted end (reversed) is the relay's.
PROC_TCP = """\
  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
   0: 0100007F:1E63 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0
   1: 0100007F:9C40 0100007F:1E63 01 00000000:00000000 00:00000000 00000000  1001        0 2 1 0
   2: 0100007F:1E63 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0
   3: 0100007F:9C41 0100007F:1E63 06 00000000:00000000 03:00000000 00000000     0        0 0 3 0
   4: 0200007F:9C42 0100007F:1E63 01 00000000:00000000 00:00000000 00000000  1002        0 4 1 0
"""
# tcp6: an IPv6 socket of uid 1003 connected to the IPv4 server through an IPv4-mapped address.
PROC_TCP6 = """\
  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
   0: 0000000000000000FFFF00000100007F:9C43 0000000000000000FFFF00000100007F:1E63 01 00000000:00000000 00:00000000 00000000  1003        0 5 1 0
"""


class LinuxTables(unittest.TestCase):
    def test_the_owner_of_the_peers_end(self):
        server = ("127.0.0.1", 7779)
        cases = {
            "IPv4 peer": (("127.0.0.1", 40000), 1001),
            "another loopback address": (("127.0.0.2", 40002), 1002),
            "IPv4-mapped IPv6 peer": (("127.0.0.1", 40003), 1003),
            "in TIME_WAIT: no owner any more": (("127.0.0.1", 40001), None),
            "no such connection": (("127.0.0.1", 40009), None),
            "the server's own end is not the peer's": (("127.0.0.1", 7779), None),
        }
        tables = {"tcp": PROC_TCP, "tcp6": PROC_TCP6}
        opened = mock.mock_open()
        opened.side_effect = lambda path, **_: mock.mock_open(read_data=tables[path]).return_value
        with mock.patch("builtins.open", opened):
            reader = peer_accounts_linux.PeerAccounts(tables=("tcp", "tcp6"), own=OWN)
            for name, (peer, expected) in cases.items():
                with self.subTest(name):
                    self.assertEqual(reader.owner(server, peer), expected)

    def test_only_its_own_account_and_root_are_trusted(self):
        reader = peer_accounts_linux.PeerAccounts(own=OWN)
        self.assertEqual([reader.trusted(uid) for uid in (OWN, ROOT, OTHER, None)], [True, True, False, False])

    @unittest.skipUnless(sys.platform.startswith("linux"), "reads the kernel's tables on Linux")
    def test_a_real_connection_is_found_with_this_account(self):
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::ffff:127.0.0.1")):
            with self.subTest(host), socket.create_server(("127.0.0.1", 0)) as listener, \
                    socket.socket(family, socket.SOCK_STREAM) as client:
                client.connect((host, listener.getsockname()[1]))
                accepted, peer = listener.accept()
                with accepted:
                    self.assertEqual(peer_accounts_linux.PeerAccounts().owner(accepted.getsockname(), peer),
                                     os.geteuid())


def windows_table(rows, family):
    """The bytes GetExtendedTcpTable fills: a DWORD count, then the rows."""
    row_type = peer_accounts_windows.MibTcpRowOwnerPid if family == 2 else peer_accounts_windows.MibTcp6RowOwnerPid
    table = bytes(ctypes.c_uint32(len(rows)))
    for local, remote, state, pid in rows:
        if family == 2:
            row = row_type(state, int.from_bytes(socket.inet_aton(local[0]), "little"), socket.htons(local[1]),
                           int.from_bytes(socket.inet_aton(remote[0]), "little"), socket.htons(remote[1]), pid)
        else:
            row = row_type()
            row.local_address[:] = list(socket.inet_pton(socket.AF_INET6, local[0]))
            row.remote_address[:] = list(socket.inet_pton(socket.AF_INET6, remote[0]))
            # The upper half of a port's DWORD may hold anything.
            row.local_port, row.remote_port = 0xABCD0000 | socket.htons(local[1]), socket.htons(remote[1])
            row.state, row.owning_pid = state, pid
        table += bytes(row)
    return table


class StandInWindowsCalls:
    def __init__(self, tables, users, own="S-1-5-21-1-2-3-1000"):
        self.tables, self.users, self.own = tables, users, own

    def tcp_table(self, family):
        return self.tables.get(family)

    def process_user(self, pid):
        return self.own if pid is None else self.users.get(pid)


class WindowsTables(unittest.TestCase):
    """The Windows logic with the system calls replaced (the calls themselves are untried)."""

    def test_the_user_of_the_process_owning_the_peers_end(self):
        server = ("127.0.0.1", 7779)
        tables = {
            2: windows_table([(server, ("0.0.0.0", 0), 2, 4),
                              (("127.0.0.1", 40000), server, 5, 101),
                              (server, ("127.0.0.1", 40000), 5, 100),
                              (("127.0.0.1", 40001), server, 11, 0)], 2),
            23: windows_table([(("::ffff:127.0.0.1", 40003), ("::ffff:127.0.0.1", 7779), 5, 103)], 23),
        }
        users = {100: "S-1-5-21-1-2-3-1000", 101: "S-1-5-21-1-2-3-1001", 103: "S-1-5-18"}
        reader = peer_accounts_windows.PeerAccounts(StandInWindowsCalls(tables, users))
        cases = {
            "another user's process": (("127.0.0.1", 40000), "S-1-5-21-1-2-3-1001", False),
            "LocalSystem over IPv6": (("127.0.0.1", 40003), "S-1-5-18", True),
            "in TIME_WAIT": (("127.0.0.1", 40001), None, False),
            "no such connection": (("127.0.0.1", 40009), None, False),
        }
        for name, (peer, account, trusted) in cases.items():
            with self.subTest(name):
                found = reader.owner(server, peer)
                self.assertEqual(found, account)
                self.assertEqual(reader.trusted(found), trusted)
        self.assertTrue(reader.trusted("S-1-5-21-1-2-3-1000"))

    def test_a_missing_table_or_process_finds_no_one(self):
        reader = peer_accounts_windows.PeerAccounts(StandInWindowsCalls({}, {}))
        self.assertIsNone(reader.owner(("127.0.0.1", 7779), ("127.0.0.1", 40000)))
        self.assertFalse(reader.trusted(None))

    def test_each_platform_gets_its_reader(self):
        self.assertIsInstance(peer_accounts.for_platform("linux"), peer_accounts_linux.PeerAccounts)
        self.assertIsInstance(peer_accounts.for_platform("win32"), peer_accounts_windows.PeerAccounts)
        self.assertIsNone(peer_accounts.for_platform("darwin"))


class AccountsByPort:
    """Stands in for the platform's reader: the account of each client is set by its port."""

    def __init__(self):
        self.by_port = {}
        self.failing = False

    def owner(self, _server_address, peer_address):
        if self.failing:
            raise OSError("the table could not be read")
        return self.by_port.get(peer_address[1])

    def trusted(self, account):
        return account in (OWN, ROOT)


class RecordingCommands:
    def __init__(self):
        self.requests = []

    def handle(self, request):
        self.requests.append(request)
        return success(data={"n": len(self.requests)})


class AdminServerThread:
    """An admin server on its own event loop in a thread, with a stand-in account reader."""

    def __init__(self):
        self.accounts = AccountsByPort()
        self.commands = RecordingCommands()
        self.loop = asyncio.new_event_loop()
        self.server = AdminServer(self.commands, 0, accounts=self.accounts)
        ready = threading.Event()

        def run():
            asyncio.set_event_loop(self.loop)
            self.loop.run_until_complete(self.server.start())
            ready.set()
            self.loop.run_forever()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        if not ready.wait(30):
            raise AssertionError("the admin server did not start")
        self.port = self.server.bound_port()

    def connect(self, account):
        client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        client.settimeout(30)
        client.bind(("127.0.0.1", 0))
        self.accounts.by_port[client.getsockname()[1]] = account
        client.connect(("127.0.0.1", self.port))
        return client

    def request(self, account, line=b'{"cmd":"stats"}\n'):
        """One exchange as `account`: the reply lines, read until the server closed."""
        with self.connect(account) as client:
            client.sendall(line)
            return read_to_end(client)

    def close(self):
        async def shut_down():
            await self.server.stop()
            # Connections still waiting for a request end here, not with the loop.
            pending = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
            for task in pending:
                task.cancel()
            await asyncio.gather(*pending, return_exceptions=True)

        asyncio.run_coroutine_threadsafe(shut_down(), self.loop).result(30)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(30)
        self.loop.close()


def read_to_end(client):
    received = b""
    while True:
        chunk = client.recv(65536)
        if not chunk:
            return received.splitlines()
        received += chunk


class ChannelForItsOwnAccount(unittest.TestCase):
    def setUp(self):
        # Idle connections of the trusted accounts must outlast the test's own exchanges.
        patcher = mock.patch.object(admin_server, "REQUEST_TIMEOUT_SECONDS", 120)
        patcher.start()
        self.addCleanup(patcher.stop)
        self.server = AdminServerThread()
        self.addCleanup(self.server.close)
        self.held = []
        self.addCleanup(lambda: [client.close() for client in self.held])

    def assert_refused(self, lines):
        self.assertEqual(len(lines), 1, lines)
        self.assertEqual(json.loads(lines[0]), {"ok": False, "error": admin_server.REFUSED_ACCOUNT})

    def test_each_account_is_answered_or_refused(self):
        for name, account, answered in (("its own account", OWN, True), ("root", ROOT, True),
                                        ("another account", OTHER, False), ("an account not found", None, False)):
            with self.subTest(name):
                lines = self.server.request(account, b'{"cmd":"unban","ip":"192.0.2.1"}\n')
                if answered:
                    self.assertIs(json.loads(lines[0])["ok"], True)
                else:
                    self.assert_refused(lines)
        self.assertEqual(len(self.server.commands.requests), 2, "refused requests never reach a command")

    def test_a_reader_that_fails_refuses(self):
        self.server.accounts.failing = True
        with self.assertLogs("kestrava", "ERROR"):
            self.assert_refused(self.server.request(OWN))

    def test_refused_connections_hold_no_slot(self):
        # More idle connections than there are slots: each is refused at once and closed, without
        # a byte sent, while the client keeps its end open.
        for _ in range(admin_server.MAX_CONNECTIONS + 10):
            self.held.append(self.server.connect(OTHER))
        for client in self.held:
            self.assert_refused(read_to_end(client))
        self.assertIs(json.loads(self.server.request(OWN)[0])["ok"], True)

    def test_no_account_holds_every_slot(self):
        for _ in range(admin_server.MAX_CONNECTIONS_PER_ACCOUNT):
            self.held.append(self.server.connect(ROOT))
        self.assertEqual(json.loads(self.server.request(ROOT)[0]),
                         {"ok": False, "error": "Too many admin connections"})
        self.assertIs(json.loads(self.server.request(OWN)[0])["ok"], True, "the operator's poll gets through")


class RealServerAnswersItsOwnAccount(unittest.TestCase):
    def test_the_relay_answers_the_account_that_started_it(self):
        from tests.support import ServerProcess
        with ServerProcess() as server:
            self.assertIs(admin_request(server.admin_port, {"cmd": "stats"})["ok"], True)


if __name__ == "__main__":
    unittest.main()
