"""The kernel's sock_diag answers, read from the bytes alone: answers this reader got from a Linux
kernel (6.18, x86-64), and answers built to the layout of linux/inet_diag.h where a real one is
hard to come by (another account's socket, a multi-part answer)."""
import errno
import socket
import struct
import sys
import unittest

from kestrava_relay.admin import sock_diag
from kestrava_relay.admin.sock_diag import DiagSocket

# Asked for the client end 127.0.0.1:40000 of a connection to 127.0.0.1:7779, as root:
# established, held by a process (inode 0xf033), with the attributes the kernel adds after it.
ESTABLISHED = bytes.fromhex(
    "7c00000014000000070000000f1f0000020100009c401e637f0000010000000000000000000000007f00000100000000"
    "00000000000000000000000021400000000000000000000000000000000000000000000033f0000005000800000000000"
    "8000f00000000000c00150001000000000000000600160052000000")
# The same end after the client sent a request and closed it, before the server accepted the
# connection: FIN_WAIT2, orphaned (inode 0), and listed as uid 0 whoever opened it.
ORPHANED = bytes.fromhex(
    "6000000014000000080000000f1f0000020503009c401e637f0000010000000000000000000000007f00000100000000"
    "00000000000000000000000021400000000000005cea00000000000000000000000000000000000008000f0000000000")
# A four-tuple the kernel does not know: NLMSG_ERROR with -ENOENT and the request echoed.
MISSING = bytes.fromhex(
    "5c00000002000000090000000f1f0000feffffff4800000014000100090000000000000002060000ffffffff9c411e63"
    "7f0000010000000000000000000000007f00000100000000000000000000000000000000ffffffffffffffff")
# An IPv6 client end [::1]:40002 of a connection to [::1]:7779.
IPV6 = bytes.fromhex(
    "7c000000140000000a0000000f1f00000a0100009c421e630000000000000000000000000000000100000000000000000"
    "000000000000001000000002240000000000000000000000000000000000000000000003cf000000500080000000000"
    "08000f00000000000c00150001000000000000000600160012000000")

LOOPBACK = socket.inet_aton("127.0.0.1") + bytes(12)


def message(kind, sequence, payload, flags=0):
    """A netlink message around payload, padded to four bytes as the kernel pads it."""
    header = struct.pack("=IHHII", 16 + len(payload), kind, flags, sequence, 3939)
    return header + payload + bytes(-len(payload) % 4)


def description(state, uid, inode, local_port=40000, remote_port=7779):
    """struct inet_diag_msg for an IPv4 socket between two loopback ends."""
    return (struct.pack("=BBBB", socket.AF_INET, state, 0, 0)
            + struct.pack(">HH", local_port, remote_port) + LOOPBACK + LOOPBACK
            + struct.pack("=III", 0, 0x1234, 0x5678) + struct.pack("=IIIII", 0, 0, 0, uid, inode))


class Answers(unittest.TestCase):
    def test_answers_of_a_real_kernel(self):
        cases = {
            "established": (ESTABLISHED, 7, [DiagSocket(socket.AF_INET, 1, LOOPBACK, 40000, LOOPBACK, 7779, 0, 0xF033)],
                            None),
            "orphaned": (ORPHANED, 8, [DiagSocket(socket.AF_INET, 5, LOOPBACK, 40000, LOOPBACK, 7779, 0, 0)], None),
            "missing": (MISSING, 9, [], errno.ENOENT),
            "IPv6": (IPV6, 10, [DiagSocket(socket.AF_INET6, 1, socket.inet_pton(socket.AF_INET6, "::1"), 40002,
                                           socket.inet_pton(socket.AF_INET6, "::1"), 7779, 0, 0xF03C)], None),
        }
        for name, (data, sequence, sockets, error) in cases.items():
            with self.subTest(name):
                self.assertEqual(sock_diag.parse(data, sequence), sock_diag.Answer(sockets, error, True))

    def test_built_answers(self):
        other = description(1, 1001, 77)
        cases = {
            "another account's socket": (message(20, 5, other), [(1001, 77)], None, True),
            "multi-part, not finished": (message(20, 5, other, flags=2), [(1001, 77)], None, False),
            "multi-part with its end": (message(20, 5, other, flags=2) + message(20, 5, description(5, 0, 0), flags=2)
                                        + message(3, 5, struct.pack("=i", 0), flags=2),
                                        [(1001, 77), (0, 0)], None, True),
            "an earlier request's answer is skipped": (message(20, 4, description(1, 0, 9)) + message(20, 5, other),
                                                       [(1001, 77)], None, True),
            "only an earlier request's answer": (message(20, 4, other), [], None, False),
            "an acknowledgement is no error": (message(2, 5, struct.pack("=i", 0) + bytes(16)), [], None, True),
            "permission denied": (message(2, 5, struct.pack("=i", -errno.EPERM) + bytes(16)), [], errno.EPERM, True),
        }
        for name, (data, owners, error, finished) in cases.items():
            with self.subTest(name):
                answer = sock_diag.parse(data, 5)
                self.assertEqual([(found.uid, found.inode) for found in answer.sockets], owners)
                self.assertEqual((answer.error, answer.finished), (error, finished))

    def test_malformed_answers_are_errors(self):
        cases = {
            "cut in its header's length": ESTABLISHED[:60],
            "a length shorter than the header": struct.pack("=IHHII", 8, 20, 0, 7, 0),
            "a description too short": message(20, 7, description(1, 0, 9)[:40]),
            "an error without its code": message(2, 7, b""),
        }
        for name, data in cases.items():
            with self.subTest(name), self.assertRaises(sock_diag.MalformedAnswer):
                sock_diag.parse(data, 7)

    def test_the_request_names_the_four_tuple(self):
        sent = sock_diag.request(9, socket.AF_INET, ("127.0.0.1", 40001), ("127.0.0.1", 7779))
        # The kernel echoes the request it could not answer after the error code.
        self.assertEqual(sent, MISSING[20:])
        ipv6 = sock_diag.request(3, socket.AF_INET6, ("::1", 40002), ("::1", 7779))
        self.assertEqual(len(ipv6), 72)
        self.assertEqual(ipv6[16:18], bytes([socket.AF_INET6, socket.IPPROTO_TCP]))
        self.assertEqual(ipv6[24:28], struct.pack(">HH", 40002, 7779))


class StandInNetlink:
    """A netlink socket whose answers are given: each recv hands out the next one."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.sent = []
        self.closed = False

    def settimeout(self, _seconds):
        pass

    def sendto(self, data, _address):
        self.sent.append(data)

    def recv(self, _size):
        answer = self.answers.pop(0)
        if isinstance(answer, Exception):
            raise answer
        return answer(struct.unpack_from("=I", self.sent[-1], 8)[0]) if callable(answer) else answer

    def close(self):
        self.closed = True


class Lookups(unittest.TestCase):
    def test_answers_in_several_reads_and_a_missing_socket(self):
        netlink = StandInNetlink(lambda number: message(20, number, description(1, 1001, 77), flags=2),
                                 lambda number: message(3, number, struct.pack("=i", 0), flags=2),
                                 lambda number: message(2, number, struct.pack("=i", -errno.ENOENT) + bytes(16)))
        diag = sock_diag.SockDiag(open_socket=lambda: netlink)
        found = diag.lookup(socket.AF_INET, ("127.0.0.1", 40000), ("127.0.0.1", 7779))
        self.assertEqual([(entry.uid, entry.inode) for entry in found], [(1001, 77)])
        self.assertEqual(diag.lookup(socket.AF_INET, ("127.0.0.1", 40001), ("127.0.0.1", 7779)), [])
        self.assertFalse(netlink.closed, "one socket serves every lookup")

    def test_a_failed_lookup_reports(self):
        # After a time-out or garbage the socket may still hold a late answer: the next lookup
        # opens a fresh one. An error the kernel reported leaves the socket as good as it was.
        for name, answer, expected, closed in (
                ("kernel error", lambda number: message(2, number, struct.pack("=i", -errno.EPERM) + bytes(16)),
                 OSError, False),
                ("timed out", socket.timeout("timed out"), OSError, True),
                ("garbage", b"\x01\x00\x00\x00" * 5, sock_diag.MalformedAnswer, True)):
            with self.subTest(name):
                netlink = StandInNetlink(answer)
                diag = sock_diag.SockDiag(open_socket=lambda: netlink)
                with self.assertRaises(expected) as raised:
                    diag.lookup(socket.AF_INET, ("127.0.0.1", 40000), ("127.0.0.1", 7779))
                if name == "kernel error":
                    self.assertEqual(raised.exception.errno, errno.EPERM)
                self.assertEqual(netlink.closed, closed)

    @unittest.skipUnless(sys.platform.startswith("linux"), "asks a Linux kernel")
    def test_the_kernel_describes_a_live_and_an_abandoned_connection(self):
        diag = sock_diag.SockDiag()
        self.addCleanup(diag.close)
        with socket.create_server(("127.0.0.1", 0)) as listener:
            server = listener.getsockname()
            client = socket.create_connection(server)
            local = client.getsockname()
            live = diag.lookup(socket.AF_INET, local, server)
            self.assertEqual([(entry.state, entry.inode != 0) for entry in live], [(sock_diag.ESTABLISHED, True)])
            client.sendall(b'{"cmd":"stats"}\n')
            client.close()  # before the server accepts: the request waits in an orphaned connection
            abandoned = diag.lookup(socket.AF_INET, local, server)
            self.assertEqual(len(abandoned), 1)
            self.assertNotEqual(abandoned[0].state, sock_diag.ESTABLISHED)
            self.assertEqual(abandoned[0].inode, 0)


if __name__ == "__main__":
    unittest.main()
