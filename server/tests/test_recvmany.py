"""The read path: chunks of datagrams through recvmmsg where there is one, one recvfrom each wherever
it is missing or fails, and every datagram and error handed over as recvfrom would hand it."""
import collections
import ctypes
import errno
import logging
import os
import select
import socket
import sys
import unittest
from unittest import mock

from kestrava_relay import mmsg_linux, protocol
from kestrava_relay.intake import datagrams as intake
from kestrava_relay.intake import recvmany, recvmany_linux

log = logging.getLogger("kestrava.test")
MMSGHDR = mmsg_linux.structures()[3]
READ_BYTES = protocol.MAX_DATAGRAM_BYTES + 1
IPV4 = [("127.0.0.1", 40000), ("10.1.2.3", 5), ("192.0.2.200", 65535)]
IPV6 = [("2001:db8::1", 40000, 0, 0), ("fe80::1", 7, 0x12345, 3), ("::ffff:192.0.2.1", 1, 0, 0)]


class FakeSocket:
    """A UDP socket whose waiting datagrams (data, address) and errors (an errno) are a queue, with
    recvmmsg and recvfrom replaced. recvmmsg fills the headers as the kernel does: it stops before an
    error once it has read something (the error is the next call's), and cuts a datagram to its
    buffer. refuse: an errno that every recvmmsg call fails with, recvfrom_refuse one for recvfrom."""

    def __init__(self, family=socket.AF_INET, waiting=(), refuse=None, recvfrom_refuse=None):
        self.family = family
        self.waiting = collections.deque(waiting)
        self.refuse, self.recvfrom_refuse = refuse, recvfrom_refuse
        self.calls = []  # ("recvmmsg", count asked for) or ("recvfrom", None)

    def fileno(self):
        return 3

    def recvmmsg(self, fd, headers, count, flags, timeout):
        self.calls.append(("recvmmsg", count))
        assert (fd, flags & socket.MSG_DONTWAIT, timeout) == (3, socket.MSG_DONTWAIT, None)
        if self.refuse is not None:
            return self._fail(self.refuse)
        if not self.waiting or isinstance(self.waiting[0], int):
            return self._fail(self.waiting.popleft() if self.waiting else errno.EAGAIN)
        read = 0
        for header in (MMSGHDR * count).from_address(headers.value):
            if not self.waiting or isinstance(self.waiting[0], int):
                break
            data, address = self.waiting.popleft()
            self._fill(header, data, address)
            read += 1
        return read

    def _fill(self, header, data, address):
        hdr = header.msg_hdr
        base = ctypes.cast(hdr.msg_iov, ctypes.POINTER(ctypes.c_void_p))[0]
        length = min(len(data), hdr.msg_iov.contents.iov_len)
        ctypes.memmove(base, data, length)
        header.msg_len = length
        name = mmsg_linux.encode_address(self.family, address)
        ctypes.memmove(hdr.msg_name, name, min(len(name), hdr.msg_namelen))
        hdr.msg_namelen = len(name)

    def _fail(self, number):
        ctypes.set_errno(number)
        return -1

    def recvfrom(self, size):
        self.calls.append(("recvfrom", None))
        if self.recvfrom_refuse is not None:
            raise OSError(self.recvfrom_refuse, os.strerror(self.recvfrom_refuse))
        if not self.waiting:
            raise BlockingIOError(errno.EAGAIN, os.strerror(errno.EAGAIN))
        item = self.waiting.popleft()
        if isinstance(item, int):
            raise OSError(item, os.strerror(item))  # the socket module raises ConnectionRefusedError & co.
        return item[0][:size], item[1]


class Handed:
    """A protocol that notes what it is handed; on_datagram(handed) runs after each datagram."""

    def __init__(self, on_datagram=None):
        self.datagrams = []
        self.errors = []
        self.on_datagram = on_datagram

    def datagram_received(self, data, address):
        self.datagrams.append((data, address))
        if self.on_datagram:
            self.on_datagram(self)

    def error_received(self, error):
        self.errors.append(error)


def receiver(sock, handed, logger=None):
    fallback = recvmany.RecvfromReceiver(sock, handed)
    return recvmany_linux.MmsgReceiver(sock, sock.recvmmsg, fallback, logger)


def waiting_from(addresses, count):
    """count datagrams from the addresses in turn, each different, with a NUL byte inside."""
    return [(b"datagram\x00%d" % n, addresses[n % len(addresses)]) for n in range(count)]


class MmsgReceiverTest(unittest.TestCase):
    def test_hands_each_datagram_as_recvfrom_would(self):
        big = b"{" + b"x" * (protocol.MAX_DATAGRAM_BYTES + 50)
        chunk = recvmany_linux.DATAGRAMS_PER_CALL
        cases = [
            # name, family, waiting, limit, calls (counts asked for)
            ("a mixed IPv4 batch in one call", socket.AF_INET, waiting_from(IPV4, 7) + [(b"", IPV4[1])], 256, [64]),
            ("IPv6 addresses with flow and scope", socket.AF_INET6, waiting_from(IPV6, 5), 256, [64]),
            ("one too large among others", socket.AF_INET, [(b"a", IPV4[0]), (big, IPV4[1]), (b"c", IPV4[2])],
             256, [64]),
            ("the largest allowed whole", socket.AF_INET, [(big[:protocol.MAX_DATAGRAM_BYTES], IPV4[0])], 256, [64]),
            ("more than a chunk", socket.AF_INET, waiting_from(IPV4, chunk + 5), 256, [chunk, chunk]),
            ("exactly a chunk: the next call finds none", socket.AF_INET, waiting_from(IPV4, chunk), 256,
             [chunk, chunk]),
            ("no more than the limit", socket.AF_INET, waiting_from(IPV4, 9), 4, [4]),
            ("a limit of several chunks", socket.AF_INET, waiting_from(IPV4, 3 * chunk), 2 * chunk + 1,
             [chunk, chunk, 1]),
        ]
        for name, family, waiting, limit, calls in cases:
            with self.subTest(name):
                sock, handed = FakeSocket(family, waiting), Handed()
                receiver(sock, handed).drain(limit)
                expected = [(data[:READ_BYTES], address) for data, address in waiting[:limit]]
                self.assertEqual(handed.datagrams, expected)
                for data, address in handed.datagrams:
                    self.assertIs(type(data), bytes)
                    self.assertIs(type(address), tuple)
                self.assertEqual(sock.calls, [("recvmmsg", count) for count in calls])
                self.assertEqual(list(sock.waiting), waiting[limit:])
                self.assertEqual(handed.errors, [])

    def test_the_buffers_are_read_afresh_at_every_call(self):
        sock, handed = FakeSocket(waiting=[(b"a long first datagram", IPV4[0])]), Handed()
        reader = receiver(sock, handed)
        reader.drain(256)
        sock.waiting.extend([(b"short", IPV4[1]), (b"", IPV4[2])])
        reader.drain(256)
        self.assertEqual(handed.datagrams, [(b"a long first datagram", IPV4[0]), (b"short", IPV4[1]), (b"", IPV4[2])])

    def test_errors_the_socket_reports(self):
        first, second = waiting_from(IPV4, 2)
        cases = [
            # name, waiting, handed, errors handed, calls
            ("nothing waits", [], [], [], ["recvmmsg"]),
            ("an ICMP error first: reading goes on", [errno.ECONNREFUSED, first, second], [first, second],
             [errno.ECONNREFUSED], ["recvmmsg"] * 2),
            ("an error after a datagram is the next call's", [first, errno.EHOSTUNREACH, second], [first],
             [], ["recvmmsg"]),
            ("errors in a row", [errno.ENETUNREACH, errno.EOPNOTSUPP, errno.EPROTO, first],
             [first], [errno.ENETUNREACH, errno.EOPNOTSUPP, errno.EPROTO], ["recvmmsg"] * 4),
            ("interrupted: reading goes on", [errno.EINTR, first], [first], [], ["recvmmsg"] * 2),
        ]
        for name, waiting, datagrams, errors, calls in cases:
            with self.subTest(name):
                sock, handed = FakeSocket(waiting=waiting), Handed()
                with self.assertNoLogs(log, logging.WARNING):
                    receiver(sock, handed, log).drain(256)
                self.assertEqual(handed.datagrams, datagrams)
                self.assertEqual([error.errno for error in handed.errors], errors)
                self.assertEqual([call for call, _ in sock.calls], calls)
        refused = FakeSocket(waiting=[errno.ECONNREFUSED])
        handed = Handed()
        receiver(refused, handed).drain(256)
        self.assertIsInstance(handed.errors[0], ConnectionRefusedError)  # the very class recvfrom raises

    def test_errors_count_against_the_limit(self):
        sock, handed = FakeSocket(waiting=[errno.ECONNREFUSED] * 10 + waiting_from(IPV4, 3)), Handed()
        reader = receiver(sock, handed)
        reader.drain(4)
        self.assertEqual((len(handed.errors), handed.datagrams), (4, []))
        reader.drain(8)
        self.assertEqual((len(handed.errors), len(handed.datagrams)), (10, 2))

    def test_gives_recvmmsg_up_only_when_recvfrom_does_what_it_would_not(self):
        for number in recvmany_linux.UNUSABLE_CALL_ERRORS:
            with self.subTest(errno.errorcode[number]):
                waiting = waiting_from(IPV4, 5)
                sock, handed = FakeSocket(waiting=waiting, refuse=number), Handed()
                reader = receiver(sock, handed, log)
                with self.assertLogs(log, logging.WARNING) as logs:
                    reader.drain(3)
                    reader.drain(256)
                self.assertEqual(handed.datagrams, waiting)
                self.assertEqual(sock.calls, [("recvmmsg", 3)] + [("recvfrom", None)] * 6)
                self.assertEqual(len(logs.output), 1)
                self.assertIn(errno.errorcode[number], logs.output[0])
                self.assertIn("recvmmsg", logs.output[0])
        with self.subTest("nothing waits for recvfrom either"):
            sock, handed = FakeSocket(refuse=errno.ENOSYS), Handed()
            reader = receiver(sock, handed)
            reader.drain(256)
            self.assertEqual((reader.given_up, sock.calls), ("ENOSYS", [("recvmmsg", 64), ("recvfrom", None)]))

    def test_an_error_recvfrom_meets_too_is_the_sockets_own(self):
        sock, handed = FakeSocket(refuse=errno.EBADF, recvfrom_refuse=errno.EBADF), Handed()  # closed elsewhere
        reader = receiver(sock, handed, log)
        with self.assertNoLogs(log, logging.WARNING):
            reader.drain(3)
        self.assertIsNone(reader.given_up)
        self.assertEqual([error.errno for error in handed.errors], [errno.EBADF] * 3)
        self.assertEqual(sock.calls, [("recvmmsg", 3), ("recvfrom", None), ("recvmmsg", 2), ("recvfrom", None),
                                      ("recvmmsg", 1), ("recvfrom", None)])

    def test_once_closed_it_hands_nothing_more(self):
        waiting = waiting_from(IPV4, 6)
        cases = [
            ("closed by a handler mid-chunk", FakeSocket(waiting=waiting), 2),
            ("closed after recvmmsg was given up", FakeSocket(waiting=waiting, refuse=errno.ENOSYS), 2),
        ]
        for name, sock, closing_after in cases:
            with self.subTest(name):
                reader = None

                def close_at_the_count(handed):
                    if len(handed.datagrams) == closing_after:  # as the transport closes it
                        reader.close()
                        sock.refuse = sock.recvfrom_refuse = errno.EBADF

                handed = Handed(close_at_the_count)
                reader = receiver(sock, handed)
                reader.drain(256)
                reader.drain(256)
                self.assertEqual((handed.datagrams, handed.errors), (waiting[:closing_after], []))

    def test_addresses_kept_stay_few_and_right(self):
        addresses = [("192.0.2.%d" % n, 1000 + n) for n in range(10)]
        waiting = waiting_from(addresses, 40) + waiting_from(addresses[:2], 4)
        sock, handed = FakeSocket(waiting=waiting), Handed()
        reader = receiver(sock, handed)
        with mock.patch.object(recvmany_linux, "MAX_ADDRESSES", 4):
            reader.drain(256)
        self.assertEqual(handed.datagrams, waiting)
        self.assertLessEqual(len(reader._addresses), 4)


class ChoosingTheReceiver(unittest.TestCase):
    def setUp(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.sock.close)
        self.fallback = recvmany.RecvfromReceiver(self.sock, Handed())

    def test_without_recvmmsg_every_datagram_comes_by_recvfrom(self):
        class LibraryWithout:
            pass

        local = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(local.close)
        cases = [("no recvmmsg in the C library", self.sock, {"libc": LibraryWithout()}, {}, "recvmmsg"),
                 ("no ctypes", self.sock, {}, {"ctypes": None}, "ctypes"),
                 ("a socket of another family", local, {}, {}, "family")]
        for name, sock, arguments, modules, reason in cases:
            with self.subTest(name), mock.patch.dict(sys.modules, modules):
                with self.assertLogs(log, logging.WARNING) as logs:
                    chosen = recvmany_linux.open_receiver(sock, self.fallback, log, **arguments)
                self.assertIs(chosen, self.fallback)
                self.assertIn(reason, logs.output[0])

    def test_a_header_layout_other_than_the_one_packed_falls_back_to_recvfrom(self):
        with mock.patch.object(mmsg_linux, "HEADER_FORMAT", "PIPNPNiI"), \
                self.assertLogs(log, logging.WARNING) as logs:
            chosen = recvmany_linux.open_receiver(self.sock, self.fallback, log)
        self.assertIs(chosen, self.fallback)
        self.assertIn("struct mmsghdr", logs.output[0])
        self.assertIsInstance(recvmany_linux.open_receiver(self.sock, self.fallback, log), recvmany_linux.MmsgReceiver)

    def test_other_platforms_read_one_datagram_per_call(self):
        for platform in ("win32", "darwin", "freebsd14"):
            with self.subTest(platform), mock.patch.object(recvmany_linux, "open_receiver") as linux:
                chosen = recvmany.open_receiver(self.sock, Handed(), platform=platform)
                self.assertIsInstance(chosen, recvmany.RecvfromReceiver)
                linux.assert_not_called()


@unittest.skipUnless(sys.platform.startswith("linux"), "recvmmsg is Linux's")
class RealRecvmmsg(unittest.TestCase):
    def sockets(self, family, host, senders):
        try:
            sock = socket.socket(family, socket.SOCK_DGRAM)
            self.addCleanup(sock.close)
            sock.bind((host, 0))
        except OSError:
            self.skipTest(f"no {host} here")
        sock.setblocking(False)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024 * 1024)  # for all that is sent at once
        clients = []
        for _ in range(senders):
            client = socket.socket(family, socket.SOCK_DGRAM)
            self.addCleanup(client.close)
            client.bind((host, 0))
            clients.append(client)
        return sock, clients

    def read(self, sock, reader, handed, count):
        """Drains until count datagrams were handed, waiting for the socket each time."""
        while len(handed.datagrams) < count:
            readable, _, _ = select.select([sock], [], [], 10.0)
            self.assertTrue(readable, "the datagrams reached the socket")
            reader.drain(intake.READS_PER_WAKEUP)
        return handed.datagrams

    def test_hands_what_recvfrom_hands_over_ipv4_and_ipv6(self):
        sizes = [150, 0, protocol.MAX_DATAGRAM_BYTES, protocol.MAX_DATAGRAM_BYTES + 1, 4000, 1]
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            with self.subTest(host):
                sock, clients = self.sockets(family, host, 3)
                sent = [(n % 256).to_bytes(1, "big") * size for n, size in enumerate(sizes * 4)]
                by_way = {}
                for way in ("recvmmsg", "recvfrom"):
                    handed = Handed()
                    reader = recvmany.open_receiver(sock, handed)
                    self.assertIsInstance(reader, recvmany_linux.MmsgReceiver)
                    if way == "recvfrom":
                        reader = recvmany.RecvfromReceiver(sock, handed)
                    for n, data in enumerate(sent):
                        clients[n % len(clients)].sendto(data, sock.getsockname())
                    by_way[way] = self.read(sock, reader, handed, len(sent))
                self.assertEqual(by_way["recvmmsg"], by_way["recvfrom"])
                self.assertEqual([data for data, _ in by_way["recvmmsg"]], [data[:READ_BYTES] for data in sent])
                self.assertEqual({address for _, address in by_way["recvmmsg"]},
                                 {client.getsockname() for client in clients})

    def test_a_handler_that_closes_the_transport_stops_the_drain(self):
        sock, clients = self.sockets(socket.AF_INET, "127.0.0.1", 1)
        transport = None

        def close(handed):
            transport.close()

        handed = Handed(close)
        transport = intake.SocketTransport(mock.Mock(), sock, handed)
        for n in range(5):
            clients[0].sendto(b"%d" % n, sock.getsockname())
        self.read(sock, transport._receiver, handed, 1)
        self.assertEqual((handed.datagrams, handed.errors), ([(b"0", clients[0].getsockname())], []))
        transport.read_waiting()
        self.assertEqual(len(handed.datagrams), 1)


if __name__ == "__main__":
    unittest.main()
