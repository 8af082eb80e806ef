"""The admin channel answers only the account that runs the relay, and root: how each platform
finds the account of a loopback connection, and what the channel does with the answer."""
import asyncio
import ctypes
import errno
import json
import logging
import os
import socket
import sys
import threading
import time
import unittest
from unittest import mock

from kestrava_testsupport.network import admin_request, read_to_end
from kestrava_testsupport.relayserver import ServerProcess
from kestrava_testsupport.waiting import wait_until
from kestrava_relay.admin import channel as admin_server
from kestrava_relay.admin import peer_accounts
from kestrava_relay import quietlog
from kestrava_relay.admin import peer_accounts_linux
from kestrava_relay.admin import peer_accounts_windows
from kestrava_relay.admin import sock_diag
from kestrava_relay.admin.channel import AdminServer
from kestrava_relay.admin.replies import success

OWN, OTHER, ROOT = 1000, 1001, 0
SERVER = ("127.0.0.1", 7779)

# /proc/net/tcp as the kernel writes it: the admin server listens on 127.0.0.1:7779 (0x1E63); the
# peer 127.0.0.1:40000 (0x9C40) belongs to uid 1001; the accepted end (reversed) is the relay's.
# 40001 has closed (TIME_WAIT), 40004 sent its request and closed before it was accepted: an
# orphan in FIN_WAIT2 that the kernel lists as root's, with no inode.
PROC_TCP = """\
  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
   0: 0100007F:1E63 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1 0
   1: 0100007F:9C40 0100007F:1E63 01 00000000:00000000 00:00000000 00000000  1001        0 12 1 0
   2: 0100007F:1E63 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 13 1 0
   3: 0100007F:9C41 0100007F:1E63 06 00000000:00000000 03:00000000 00000000     0        0 0 3 0
   4: 0200007F:9C42 0100007F:1E63 01 00000000:00000000 00:00000000 00000000  1002        0 14 1 0
   5: 0100007F:9C44 0100007F:1E63 05 00000000:00000000 00:00000000 00000000     0        0 0 1 0
   6: 0100007F:9C45 0100007F:1E63 08 00000000:00000000 00:00000000 00000000  1000        0 15 1 0
"""
# tcp6: an IPv6 socket of uid 1003 connected to the IPv4 server through an IPv4-mapped address,
# and an IPv6 connection between two ends on ::1.
PROC_TCP6 = (  # each line in two pieces: the kernel writes them longer than this file's lines
    "  sl  local_address                         remote_address                        st tx_queue rx_queue"
    " tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:9C43 0000000000000000FFFF00000100007F:1E63 01 00000000:00000000"
    " 00:00000000 00000000  1003        0 16 1 0\n"
    "   1: 00000000000000000000000001000000:9C46 00000000000000000000000001000000:1E63 01 00000000:00000000"
    " 00:00000000 00000000  1004        0 17 1 0\n"
)


def stand_in_tables():
    tables = {"tcp": PROC_TCP, "tcp6": PROC_TCP6}
    opened = mock.mock_open()
    opened.side_effect = lambda path, **_: mock.mock_open(read_data=tables[path]).return_value
    return mock.patch("builtins.open", opened)


def diag_socket(state, uid, inode, peer=("127.0.0.1", 40000), server=SERVER):
    family = socket.AF_INET6 if ":" in peer[0] else socket.AF_INET
    packed = [socket.inet_pton(family, host).ljust(16, b"\0") for host in (peer[0], server[0])]
    return sock_diag.DiagSocket(family, state, packed[0], peer[1], packed[1], server[1], uid, inode)


class StandInDiag:
    """The kernel's answers by the four-tuple asked for; an exception is raised instead."""

    def __init__(self, answers):
        self.answers = answers
        self.asked = []
        self.closed = False

    def lookup(self, family, local, remote):
        self.asked.append((family, local, remote))
        answer = self.answers.get((local, remote), [])
        if isinstance(answer, Exception):
            raise answer
        return answer

    def close(self):
        self.closed = True


class LinuxReader(unittest.TestCase):
    def reader(self, answers, **kwargs):
        # The server's own ends, which the kernel knows while the server holds them.
        server_end = {(server, peer): [diag_socket(1, OWN, 5, server, peer)]
                      for server, peer in ((SERVER, ("127.0.0.1", 40000)), (SERVER, ("127.0.0.1", 40009)),
                                           (("::1", 7779), ("::1", 40010)))}
        diag = StandInDiag({**server_end, **answers})
        return peer_accounts_linux.PeerAccounts(diag=diag, own=OWN, names=lambda uid: None, **kwargs), diag

    def test_only_a_live_established_socket_names_its_account(self):
        peer = ("127.0.0.1", 40000)
        cases = {
            "another account's live socket": ([diag_socket(1, OTHER, 77)], OTHER),
            "root's live socket": ([diag_socket(1, ROOT, 78)], ROOT),
            "orphaned after send and close: listed as root's": ([diag_socket(5, ROOT, 0)], "FIN_WAIT2"),
            "closed but still held by its process": ([diag_socket(5, OTHER, 79)], "FIN_WAIT2"),
            "established with no inode": ([diag_socket(1, ROOT, 0)], "held by no process"),
            "TIME_WAIT": ([diag_socket(6, ROOT, 0)], "TIME_WAIT"),
            "another socket's description": ([diag_socket(1, ROOT, 80, peer=("127.0.0.1", 40001))], "no such"),
        }
        for name, (answer, expected) in cases.items():
            with self.subTest(name):
                reader, diag = self.reader({(peer, SERVER): answer})
                if isinstance(expected, int):
                    self.assertEqual(reader.owner(SERVER, peer), expected)
                else:
                    with self.assertRaisesRegex(peer_accounts.Unowned, expected):
                        reader.owner(SERVER, peer)
                self.assertEqual(diag.asked[0], (socket.AF_INET, peer, SERVER), "asked by the exact four-tuple")

    def test_ipv6_and_mapped_peers_are_asked_in_their_family(self):
        reader, diag = self.reader({(("::1", 40010), ("::1", 7779)): [
            diag_socket(1, OTHER, 3, ("::1", 40010), ("::1", 7779))]})
        self.assertEqual(reader.owner(("::1", 7779), ("::1", 40010, 0, 0)), OTHER)
        self.assertEqual(diag.asked[-1][0], socket.AF_INET6)
        reader, diag = self.reader({(("127.0.0.1", 40000), SERVER): [diag_socket(1, OTHER, 3)]})
        self.assertEqual(reader.owner(("::ffff:127.0.0.1", 7779), ("::ffff:127.0.0.1", 40000)), OTHER)
        self.assertEqual(diag.asked[-1], (socket.AF_INET, ("127.0.0.1", 40000), SERVER))

    def test_a_socket_the_kernel_does_not_know(self):
        reader, _ = self.reader({})
        with self.assertRaisesRegex(peer_accounts.Unowned, "no such connection"):
            reader.owner(SERVER, ("127.0.0.1", 40009))

    def test_netlink_that_cannot_be_used_falls_back_to_proc_once(self):
        cases = {
            "no sock_diag in this kernel": {},  # not even the server's own end is known
            "netlink refused by a sandbox": {(("127.0.0.1", 40000), SERVER): PermissionError(errno.EACCES, "denied")},
        }
        for name, answers in cases.items():
            with self.subTest(name):
                diag = StandInDiag(answers)
                tables = peer_accounts_linux.ProcTables(("tcp", "tcp6"))
                reader = peer_accounts_linux.PeerAccounts(diag=diag, tables=tables, own=OWN)
                with stand_in_tables(), self.assertLogs("kestrava", "WARNING") as logged:
                    self.assertEqual(reader.owner(SERVER, ("127.0.0.1", 40000)), OTHER)
                    self.assertEqual(reader.owner(SERVER, ("127.0.0.1", 40003)), 1003)
                self.assertEqual(len(logged.output), 1, logged.output)
                self.assertIn("/proc/net/tcp", logged.output[0])
                self.assertTrue(diag.closed)

    def test_a_failing_kernel_is_a_failed_lookup(self):
        for name, error in (("an error", OSError(errno.ENOBUFS, "No buffer space available")),
                            ("a garbled answer", sock_diag.MalformedAnswer("a netlink message of 3 bytes"))):
            with self.subTest(name):
                reader, _ = self.reader({(("127.0.0.1", 40000), SERVER): error})
                with self.assertRaisesRegex(peer_accounts.LookupFailed, "sock_diag over netlink failed"):
                    reader.owner(SERVER, ("127.0.0.1", 40000))

    def test_the_proc_tables_follow_the_same_rule(self):
        cases = {
            "IPv4 peer": (("127.0.0.1", 40000), 1001),
            "another loopback address": (("127.0.0.2", 40002), 1002),
            "IPv4-mapped IPv6 peer": (("127.0.0.1", 40003), 1003),
            "IPv6 peer": (("::1", 40006), 1004),
            "orphaned after send and close: listed as root's": (("127.0.0.1", 40004), "FIN_WAIT2"),
            "in TIME_WAIT": (("127.0.0.1", 40001), "TIME_WAIT"),
            "half-closed by the server": (("127.0.0.1", 40005), "CLOSE_WAIT"),
            "no such connection": (("127.0.0.1", 40009), "no such connection"),
            "the server's own end is not the peer's": (("127.0.0.1", 7779), "no such connection"),
        }
        reader = peer_accounts_linux.PeerAccounts(diag=False, tables=peer_accounts_linux.ProcTables(("tcp", "tcp6")),
                                                  own=OWN)
        with stand_in_tables():
            for name, (peer, expected) in cases.items():
                server = ("::1", 7779) if ":" in peer[0] else SERVER
                with self.subTest(name):
                    if isinstance(expected, int):
                        self.assertEqual(reader.owner(server, peer), expected)
                    else:
                        with self.assertRaisesRegex(peer_accounts.Unowned, expected):
                            reader.owner(server, peer)

    def test_only_its_own_account_and_root_are_trusted_and_each_is_named(self):
        names = {OWN: "operator", ROOT: "root"}
        reader = peer_accounts_linux.PeerAccounts(diag=False, own=OWN, names=names.get)
        self.assertEqual([reader.trusted(uid) for uid in (OWN, ROOT, OTHER, None)], [True, True, False, False])
        self.assertEqual([reader.describe(uid) for uid in (OWN, OTHER)], ["uid 1000 (operator)", "uid 1001"])

    @unittest.skipUnless(sys.platform.startswith("linux"), "asks the Linux kernel")
    def test_a_real_connection_is_found_with_this_account_and_an_abandoned_one_is_not(self):
        for name, reader in (("sock_diag", peer_accounts_linux.PeerAccounts()),
                             ("/proc", peer_accounts_linux.PeerAccounts(diag=False))):
            self.addCleanup(reader.close)
            for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::ffff:127.0.0.1")):
                with self.subTest(f"{name}, {host}"), socket.create_server(("127.0.0.1", 0)) as listener:
                    with socket.socket(family, socket.SOCK_STREAM) as client:
                        client.connect((host, listener.getsockname()[1]))
                        accepted, peer = listener.accept()
                        with accepted:
                            self.assertEqual(reader.owner(accepted.getsockname(), peer), os.geteuid())
                    # Sent and closed while it waited to be accepted.
                    with socket.socket(family, socket.SOCK_STREAM) as client:
                        client.connect((host, listener.getsockname()[1]))
                        client.sendall(b'{"cmd":"stats"}\n')
                    accepted, peer = listener.accept()
                    with accepted, self.assertRaises(peer_accounts.Unowned):
                        reader.owner(accepted.getsockname(), peer)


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


OWN_SID, OTHER_SID = "S-1-5-21-1-2-3-1000", "S-1-5-21-1-2-3-1001"
RELAY_PID, HOST_PID = 4242, 4100


class StandInWindowsCalls:
    """The system calls replaced: tables by family, users by pid (an exception is raised)."""

    def __init__(self, tables, users):
        self.tables, self.users = tables, users
        self.asked = []

    def tcp_table(self, family):
        table = self.tables.get(family, windows_table([], family))
        if isinstance(table, Exception):
            raise table
        return table

    def process_user(self, pid):
        self.asked.append(pid)
        user = OWN_SID if pid is None else self.users[pid]
        if isinstance(user, Exception):
            raise user
        return user


class StandInWin32:
    """The DLL functions SystemCalls calls, replaced: a connection of 127.0.0.1:40000 owned by
    process 101 of OTHER_SID, this process OWN_SID's, and the calls named in failing failing with
    their error code."""

    CURRENT_PROCESS, PEER_PROCESS = 0xFFFF, 0x1234

    def __init__(self, failing):
        self.failing = failing
        self.table = windows_table([(("127.0.0.1", 40000), SERVER, 5, 101)], 2)
        self.table_sizes = []
        self.last_error = 0
        dll = mock.Mock()
        self.token = None
        dll.GetCurrentProcess = mock.Mock(return_value=self.CURRENT_PROCESS)
        for function in ("GetExtendedTcpTable", "OpenProcess", "CloseHandle", "LocalFree",
                         "OpenProcessToken", "GetTokenInformation", "ConvertSidToStringSidW"):
            setattr(dll, function, getattr(self, function, mock.Mock(return_value=1)))
        self.calls = peer_accounts_windows.SystemCalls(libraries=(dll, dll, dll))
        # ctypes has get_last_error on Windows only.
        self._patch = mock.patch.object(peer_accounts_windows.ctypes, "get_last_error", lambda: self.last_error,
                                        create=True)

    def __enter__(self):
        self._patch.start()
        return self

    def __exit__(self, *_):
        self._patch.stop()

    def _fails(self, function):
        self.last_error = self.failing.get(function, 0)
        return function in self.failing

    def GetExtendedTcpTable(self, buffer, size, _order, family, table_class, _reserved):
        assert table_class == peer_accounts_windows.TCP_TABLE_OWNER_PID_CONNECTIONS
        if "GetExtendedTcpTable" in self.failing and self.failing["GetExtendedTcpTable"] != 122:
            return self.failing["GetExtendedTcpTable"]
        table = self.table if family == 2 else windows_table([], family)
        self.table_sizes.append(size._obj.value)
        if size._obj.value < len(table) or "GetExtendedTcpTable" in self.failing:
            size._obj.value = len(table) + 24 * len(self.table_sizes)  # a table that grows meanwhile
            return peer_accounts_windows.ERROR_INSUFFICIENT_BUFFER
        ctypes.memmove(buffer, table, len(table))
        return 0

    def OpenProcess(self, access, _inherit, pid):
        assert (access, pid) == (peer_accounts_windows.PROCESS_QUERY_LIMITED_INFORMATION, 101)
        return None if self._fails("OpenProcess") else self.PEER_PROCESS

    def OpenProcessToken(self, process, access, token):
        assert process in (self.CURRENT_PROCESS, self.PEER_PROCESS)
        assert access == peer_accounts_windows.TOKEN_QUERY
        token._obj.value = self.token = process + 1
        return 0 if process == self.PEER_PROCESS and self._fails("OpenProcessToken") else 1

    def GetTokenInformation(self, token, kind, buffer, length, needed):
        assert (token.value, kind) == (self.token, peer_accounts_windows.TOKEN_USER_CLASS)
        if buffer is None:  # asking for the size first fails, as documented
            needed._obj.value = 16
            self.last_error = peer_accounts_windows.ERROR_INSUFFICIENT_BUFFER
            return 0
        return 0 if self._fails("GetTokenInformation") else 1

    def ConvertSidToStringSidW(self, _sid, text):
        if self._fails("ConvertSidToStringSidW"):
            return 0
        text._obj.value = OWN_SID if self.token == self.CURRENT_PROCESS + 1 else OTHER_SID
        return 1


class WindowsReader(unittest.TestCase):
    """The Windows logic with the system calls replaced (the calls themselves are untried)."""

    def test_the_rows_as_read_match_the_documented_structures(self):
        self.assertEqual(peer_accounts_windows.ROW4.size, ctypes.sizeof(peer_accounts_windows.MibTcpRowOwnerPid))
        self.assertEqual(peer_accounts_windows.ROW6.size, ctypes.sizeof(peer_accounts_windows.MibTcp6RowOwnerPid))
        self.assertEqual((ctypes.sizeof(peer_accounts_windows.MibTcpRowOwnerPid),
                          ctypes.sizeof(peer_accounts_windows.MibTcp6RowOwnerPid)), (24, 56))

    def test_the_user_of_the_process_owning_the_peers_end(self):
        tables = {
            2: windows_table([(SERVER, ("0.0.0.0", 0), 2, 4),
                              (("127.0.0.1", 40000), SERVER, 5, 101),
                              (SERVER, ("127.0.0.1", 40000), 5, RELAY_PID),
                              (("127.0.0.1", 40001), SERVER, 11, 0),
                              (("127.0.0.1", 40004), SERVER, 7, 0),
                              (("127.0.0.1", 40005), SERVER, 5, 0),
                              (("127.0.0.1", 40006), SERVER, 5, HOST_PID),
                              (("127.0.0.1", 40007), SERVER, 5, RELAY_PID),
                              (("127.0.0.1", 40008), SERVER, 5, 102),
                              (("127.0.0.1", 40011), SERVER, 5, 104)], 2),
            23: windows_table([(("::ffff:127.0.0.1", 40003), ("::ffff:127.0.0.1", 7779), 5, 103),
                               (("::1", 40010), ("::1", 7779), 5, 101)], 23),
        }
        users = {101: OTHER_SID, 103: "S-1-5-18", HOST_PID: OWN_SID,
                 102: peer_accounts_windows.HIDDEN,
                 104: peer_accounts.Unowned("the process 104 that held the client's end has ended")}
        reader = peer_accounts_windows.PeerAccounts(StandInWindowsCalls(tables, users), own_pid=RELAY_PID)
        cases = {
            "another user's process": (("127.0.0.1", 40000), OTHER_SID, False),
            "LocalSystem over IPv6": (("127.0.0.1", 40003), "S-1-5-18", True),
            "the host's own process": (("127.0.0.1", 40006), OWN_SID, True),
            "the relay's own process": (("127.0.0.1", 40007), OWN_SID, True),
            "a process it may not open": (("127.0.0.1", 40008), peer_accounts_windows.HIDDEN, False),
            "IPv6 from another user": (("::1", 40010), OTHER_SID, False),
            "in TIME_WAIT": (("127.0.0.1", 40001), "TIME_WAIT", None),
            "sent and closed before it was accepted": (("127.0.0.1", 40004), "FIN_WAIT2", None),
            "held by no process": (("127.0.0.1", 40005), "no process", None),
            "its process has ended": (("127.0.0.1", 40011), "has ended", None),
            "no such connection": (("127.0.0.1", 40009), "no such connection", None),
        }
        for name, (peer, account, trusted) in cases.items():
            server = ("::1", 7779) if ":" in peer[0] else SERVER
            with self.subTest(name):
                if trusted is None:
                    with self.assertRaisesRegex(peer_accounts.Unowned, account):
                        reader.owner(server, peer)
                    continue
                found = reader.owner(server, peer)
                self.assertEqual(found, account)
                self.assertEqual(reader.trusted(found), trusted)
        self.assertNotIn(RELAY_PID, reader.calls.asked, "its own process is not opened")

    def test_a_failing_call_is_a_failed_lookup_that_names_it(self):
        failing = peer_accounts.LookupFailed("GetExtendedTcpTable", 87)
        tables = {2: windows_table([(("127.0.0.1", 40000), SERVER, 5, 101)], 2)}
        cases = {
            "the table": (StandInWindowsCalls({2: failing}, {}), "GetExtendedTcpTable failed with error 87"),
            "the peer's process": (StandInWindowsCalls(tables, {101: peer_accounts.LookupFailed("OpenProcess", 1450)}),
                                   "OpenProcess failed with error 1450"),
        }
        for name, (calls, message) in cases.items():
            with self.subTest(name):
                with self.assertRaises(peer_accounts.LookupFailed) as raised:
                    peer_accounts_windows.PeerAccounts(calls, own_pid=RELAY_PID).owner(SERVER, ("127.0.0.1", 40000))
                self.assertEqual(str(raised.exception), message)

    def test_a_table_shorter_than_its_count_is_a_failed_lookup(self):
        table = windows_table([(("127.0.0.1", 40000), SERVER, 5, 101)], 2)[:-4]
        with self.assertRaisesRegex(peer_accounts.LookupFailed, "GetExtendedTcpTable"):
            peer_accounts_windows.find_row(table, 2, peer_accounts.endpoint(("127.0.0.1", 40000)),
                                           peer_accounts.endpoint(SERVER))

    def test_the_system_calls_report_each_failure_by_name_and_code(self):
        cases = {
            "the table": ({"GetExtendedTcpTable": 87}, 101, peer_accounts.LookupFailed,
                          "GetExtendedTcpTable failed with error 87"),
            "a table that keeps growing": ({"GetExtendedTcpTable": 122}, 101, peer_accounts.LookupFailed,
                                           "GetExtendedTcpTable failed with error 122"),
            "opening the process": ({"OpenProcess": 1450}, 101, peer_accounts.LookupFailed,
                                    "OpenProcess failed with error 1450"),
            "the process's token": ({"OpenProcessToken": 1300}, 101, peer_accounts.LookupFailed,
                                    "OpenProcessToken failed with error 1300"),
            "the token's user": ({"GetTokenInformation": 6}, 101, peer_accounts.LookupFailed,
                                 "GetTokenInformation failed with error 6"),
            "the SID's text": ({"ConvertSidToStringSidW": 1337}, 101, peer_accounts.LookupFailed,
                               "ConvertSidToStringSidW failed with error 1337"),
            "a process that has ended": ({"OpenProcess": 87}, 101, peer_accounts.Unowned, "has ended"),
        }
        for name, (failing, pid, raised, message) in cases.items():
            with self.subTest(name), StandInWin32(failing) as win32:
                with self.assertRaisesRegex(raised, message):
                    peer_accounts_windows.PeerAccounts(win32.calls, own_pid=RELAY_PID).owner(
                        SERVER, ("127.0.0.1", 40000))

    def test_the_system_calls_find_the_user(self):
        for name, failing, expected in (("its user's SID", {}, OTHER_SID),
                                        ("another user's process", {"OpenProcess": 5}, peer_accounts_windows.HIDDEN),
                                        ("another user's token", {"OpenProcessToken": 5},
                                         peer_accounts_windows.HIDDEN)):
            with self.subTest(name), StandInWin32(failing) as win32:
                reader = peer_accounts_windows.PeerAccounts(win32.calls, own_pid=RELAY_PID)
                self.assertEqual(reader.owner(SERVER, ("127.0.0.1", 40000)), expected)
                self.assertFalse(reader.trusted(expected))
                self.assertTrue(reader.trusted(OWN_SID), "this process's own user")
                self.assertEqual(win32.table_sizes, [4, len(win32.table) + 24], "asked again with the size it was told")

    def test_each_platform_gets_its_reader(self):
        self.assertIsInstance(peer_accounts.for_platform("linux"), peer_accounts_linux.PeerAccounts)
        self.assertIsInstance(peer_accounts.for_platform("win32"), peer_accounts_windows.PeerAccounts)
        self.assertIsNone(peer_accounts.for_platform("darwin"))


NAMES = {OWN: "operator", ROOT: "root", OTHER: "mallory"}


class AccountsByPort:
    """Stands in for the platform's reader: the account of each client is set by its port; an
    exception set in its place is raised."""

    def __init__(self):
        self.by_port = {}
        self.asked = 0

    def owner(self, _server_address, peer_address):
        self.asked += 1
        account = self.by_port.get(peer_address[1], peer_accounts.Unowned("no such connection"))
        if isinstance(account, Exception):
            raise account
        return account

    def trusted(self, account):
        return account in (OWN, ROOT)

    def describe(self, account):
        return f"uid {account} ({NAMES[account]})"


class RecordingCommands:
    def __init__(self):
        self.requests = []

    def handle(self, request):
        self.requests.append(request)
        return success(data={"n": len(self.requests)})


class AdminServerThread:
    """An admin server on its own event loop in a thread, with a stand-in account reader."""

    def __init__(self, clock=time.monotonic, accounts=None, platform=None, **options):
        """With a platform, that platform's own reader of accounts instead of the stand-in."""
        self.accounts = accounts if accounts is not None else AccountsByPort()
        self.commands = RecordingCommands()
        self.loop = asyncio.new_event_loop()
        if platform is None:
            self.server = AdminServer(self.commands, 0, accounts=self.accounts, clock=clock, **options)
        else:
            self.server = AdminServer(self.commands, 0, platform=platform, clock=clock, **options)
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
            return reply_lines(client)

    def places_held(self):
        async def count():
            return self.server.places_held()

        return asyncio.run_coroutine_threadsafe(count(), self.loop).result(30)

    def close(self):
        async def shut_down():
            await self.server.stop()
            # Connections still waiting for a request end here, not with the loop.
            pending = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
            for task in pending:
                task.cancel()
            await asyncio.gather(*pending, return_exceptions=True)

        # The summaries of refusals that stop writes belong to the tests that caused them.
        with mock.patch.object(logging.getLogger("kestrava"), "disabled", True):
            asyncio.run_coroutine_threadsafe(shut_down(), self.loop).result(30)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(30)
        self.loop.close()


def reply_lines(client):
    """The reply lines until the server closed or reset the connection."""
    return read_to_end(client).splitlines()


class FrozenClock:
    """Time that moves only when a test moves it: refusal budgets refill by the test's word."""

    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


# Idle connections of the trusted accounts must outlast the test's own exchanges.
IDLE_SECONDS = 120.0
# A platform for which the relay has no reader of peer accounts.
NO_READER_PLATFORM = "darwin"


class ChannelForItsOwnAccount(unittest.TestCase):
    def setUp(self):
        self.clock = FrozenClock()
        self.server = self.start_server()
        self.held = []
        self.addCleanup(lambda: [client.close() for client in self.held])

    def start_server(self, **options):
        server = AdminServerThread(self.clock, request_timeout=IDLE_SECONDS, **options)
        self.addCleanup(server.close)
        return server

    def assert_refused(self, lines, error=admin_server.REFUSED_ACCOUNT):
        self.assertEqual(len(lines), 1, lines)
        self.assertEqual(json.loads(lines[0]), {"ok": False, "error": error})

    def test_each_account_is_answered_or_refused_and_each_refusal_is_logged(self):
        abandoned = peer_accounts.Unowned("the client's end is FIN_WAIT2, held by no process")
        cases = (("its own account", OWN, None), ("root", ROOT, None),
                 ("another account", OTHER, "from uid 1001 (mallory): only the account that runs the server"),
                 ("an account not found", peer_accounts.Unowned("no such connection"), "no such connection"),
                 ("sent and closed before it was accepted", abandoned, "FIN_WAIT2, held by no process; a request "
                                                                       "waiting in it is not obeyed"))
        for name, account, logged in cases:
            with self.subTest(name):
                request = b'{"cmd":"unban","ip":"192.0.2.1"}\n'
                if logged is None:
                    self.assertIs(json.loads(self.server.request(account, request)[0])["ok"], True)
                    continue
                with self.assertLogs("kestrava", "WARNING") as log:
                    self.assert_refused(self.server.request(account, request))
                self.assertEqual(len(log.output), 1)
                self.assertIn(logged, log.output[0])
        self.assertEqual(len(self.server.commands.requests), 2, "refused requests never reach a command")

    def test_a_failing_lookup_is_one_error_line_naming_the_call(self):
        failed = peer_accounts.LookupFailed("GetExtendedTcpTable", 87)
        with self.assertLogs("kestrava", "WARNING") as log:
            for _ in range(5):
                self.assert_refused(self.server.request(failed),
                                    f"{admin_server.LOOKUP_FAILED}: GetExtendedTcpTable failed with error 87")
        self.assertEqual(log.output, ["ERROR:kestrava:The account of an admin connection could not be found, so it "
                                      "was refused: GetExtendedTcpTable failed with error 87"])

    def test_a_fault_in_the_reader_refuses(self):
        with self.assertLogs("kestrava", "ERROR"):
            self.assert_refused(self.server.request(RuntimeError("a fault")), admin_server.LOOKUP_FAILED)

    def test_refusals_are_limited_per_account(self):
        burst = admin_server.REFUSAL_BURST
        with self.assertLogs("kestrava", "WARNING") as log:
            answered = [bool(self.server.request(OTHER)) for _ in range(burst + 10)]
            self.assertEqual(answered, [True] * burst + [False] * 10, "past its budget: closed without a reply")
            self.assertTrue(self.server.request(peer_accounts.Unowned("no such connection")),
                            "another account's budget is its own")
            self.clock.now += 0.25
            refilled = int(admin_server.REFUSALS_PER_SECOND * 0.25)
            answered = [bool(self.server.request(OTHER)) for _ in range(refilled + 1)]
            self.assertEqual(answered, [True] * refilled + [False], "the budget refills at its rate")
        self.assertEqual(len(log.output), quietlog.LINES_PER_WINDOW + 1, "a few lines per account and window")
        self.assertIs(json.loads(self.server.request(OWN)[0])["ok"], True)

    def test_refused_connections_hold_no_place(self):
        # More idle connections than there are places: each is refused at once and closed,
        # without a byte sent, while the client keeps its end open.
        with self.assertLogs("kestrava", "WARNING"):
            for _ in range(admin_server.MAX_CONNECTIONS + 10):
                self.held.append(self.server.connect(OTHER))
            for client in self.held:
                self.assertLessEqual(len(reply_lines(client)), 1)
        self.assertIs(json.loads(self.server.request(OWN)[0])["ok"], True)

    def test_the_operators_poll_gets_through_when_every_place_is_held(self):
        # Root and the server's own account hold every place with connections that never send
        # their request; the newest connection of each is served, the account's oldest goes.
        share = admin_server.MAX_CONNECTIONS_PER_ACCOUNT
        for account in (ROOT, OWN):
            for _ in range(share):
                self.held.append(self.server.connect(account))
        wait_until(lambda: self.server.places_held() == admin_server.MAX_CONNECTIONS, 30, "every place held",
                   interval=0.01)
        for account, oldest in ((OWN, self.held[share]), (ROOT, self.held[0])):
            with self.subTest(account):
                self.assertIs(json.loads(self.server.request(account)[0])["ok"], True)
                self.assert_refused(reply_lines(oldest), admin_server.TOO_MANY)
        self.assertEqual(self.server.places_held(), admin_server.MAX_CONNECTIONS - 2)

    def test_without_accounts_the_oldest_waiting_connection_gives_its_place(self):
        # Where no reader tells accounts apart, every connection counts as one account's.
        self.assertIsNone(peer_accounts.for_platform(NO_READER_PLATFORM))
        self.server = self.start_server(platform=NO_READER_PLATFORM)
        for _ in range(admin_server.MAX_CONNECTIONS):
            self.held.append(socket.create_connection(("127.0.0.1", self.server.port), timeout=30))
        wait_until(lambda: self.server.places_held() == admin_server.MAX_CONNECTIONS, 30, "every place held",
                   interval=0.01)
        self.assertIs(json.loads(self.server.request(OWN)[0])["ok"], True)
        self.assert_refused(reply_lines(self.held[0]), admin_server.TOO_MANY)


@unittest.skipUnless(sys.platform.startswith("linux"), "asks the Linux kernel")
class AbandonedRequests(unittest.TestCase):
    def test_a_request_left_in_a_connection_closed_before_it_was_accepted_is_not_obeyed(self):
        server = AdminServerThread(accounts=peer_accounts_linux.PeerAccounts())
        self.addCleanup(server.close)
        # The relay busy elsewhere: the connection waits to be accepted while its client sends
        # the request and closes, as this test's own account (which the relay trusts).
        busy, release = threading.Event(), threading.Event()
        server.loop.call_soon_threadsafe(lambda: (busy.set(), release.wait(30)))
        self.assertTrue(busy.wait(30))
        with socket.create_connection(("127.0.0.1", server.port), timeout=30) as client:
            client.sendall(b'{"cmd":"unban","ip":"192.0.2.1"}\n')
        with self.assertLogs("kestrava", "WARNING") as log:
            release.set()
            wait_until(lambda: log.output, 30, "a line in the log", interval=0.01)
        self.assertRegex(log.output[0], "Refused an admin connection from 127.0.0.1:[0-9]+: the client's end is "
                                        "FIN_WAIT[12], held by no process")
        self.assertEqual(server.commands.requests, [], "the abandoned request never reached a command")
        with socket.create_connection(("127.0.0.1", server.port), timeout=30) as client:
            client.sendall(b'{"cmd":"stats"}\n')
            self.assertIs(json.loads(reply_lines(client)[0])["ok"], True, "a live connection of the account is served")


class RefusalBudgets(unittest.TestCase):
    def test_a_bucket_per_account(self):
        clock = FrozenClock()
        budget = admin_server.RefusalBudget(per_second=2.0, burst=3, clock=clock)
        self.assertEqual([budget.spend("a") for _ in range(4)], [True, True, True, False])
        self.assertTrue(budget.spend("b"))
        clock.now += 0.5
        self.assertEqual([budget.spend("a") for _ in range(2)], [True, False])
        clock.now += 100
        self.assertEqual([budget.spend("a") for _ in range(4)], [True, True, True, False], "never above the burst")


class RealServerAnswersItsOwnAccount(unittest.TestCase):
    def test_the_relay_answers_the_account_that_started_it(self):
        with ServerProcess() as server:
            self.assertIs(admin_request(server.admin_port, {"cmd": "stats"})["ok"], True)


if __name__ == "__main__":
    unittest.main()
