"""The send path: many datagrams a call through sendmmsg where there is one, one sendto each wherever
it is missing or fails, and an honest account of what went."""
import ctypes
import errno
import logging
import os
import socket
import sys
import unittest
from unittest import mock

from kestrava_relay import mmsg_linux, protocol
from kestrava_relay.fanout import engine, sendmany
from kestrava_relay.fanout import sendmany_linux
from kestrava_relay.fanout import sendmany_sendto
from kestrava_testsupport.relayserver import FakeLoop, join_in_process, relay_in_process

log = logging.getLogger("kestrava.test")
ADDRESSES = [("127.0.0.1", 40000 + n) for n in range(8)]
BY_NAME = {mmsg_linux.encode_address(socket.AF_INET, address): address for address in ADDRESSES}
PER_CALL = sendmany_linux.DATAGRAMS_PER_CALL
PER_DATAGRAM_ERRORS = (errno.ENOBUFS, errno.EMSGSIZE, errno.ECONNREFUSED, errno.EPERM, errno.EACCES,
                       errno.EHOSTUNREACH, errno.ENETUNREACH, errno.EINVAL)


def fanout(count, skipped=(), addresses=None):
    """A fan-out to count slots, their addresses taken in turn: every third slot gets a datagram of its
    own, the skipped ones none, the rest the shared one (a NUL byte inside each)."""
    roster = sendmany.Roster(addresses or [ADDRESSES[n % len(ADDRESSES)] for n in range(count)])
    own = {n: b"own\x00%d" % n for n in range(0, count, 3)}
    own.update((n, None) for n in skipped)
    return sendmany.Datagrams(roster, b"shared\x00", own)


def datagrams(fan, slots):
    """What the slots get, (datagram, address), leaving out those that get none."""
    return [(fan.datagram(n), fan.roster.addresses[n]) for n in slots if fan.datagram(n) is not None]


class FakeNetwork:
    """sendmmsg and sendto replaced: each call takes the next step of its script. A sendmmsg step is
    a count (that many of the chunk go) or an errno (nothing goes); a sendto step is None (it goes)
    or an errno. What went is read back from the headers, as the kernel would read it."""

    def __init__(self, sendmmsg=(), sendto=()):
        self.sendmmsg_script = list(sendmmsg)
        self.sendto_script = list(sendto)
        self.sent = []  # (data, address, "sendmmsg" or "sendto")
        self.errors = []

    def sendmmsg(self, fd, headers_at, count, flags):
        step = self.sendmmsg_script.pop(0) if self.sendmmsg_script else count
        if isinstance(step, tuple):
            ctypes.set_errno(step[0])
            return -1
        headers = (MMSGHDR * count).from_address(headers_at)
        for header in list(headers)[:min(step, count)]:
            hdr = header.msg_hdr
            base = ctypes.cast(hdr.msg_iov, ctypes.POINTER(ctypes.c_void_p))[0]
            data = ctypes.string_at(base, hdr.msg_iov.contents.iov_len)
            address = BY_NAME[ctypes.string_at(hdr.msg_name, hdr.msg_namelen)]
            self.sent.append((data, address, "sendmmsg"))
        return min(step, count)

    def sendto(self, data, address):
        step = self.sendto_script.pop(0) if self.sendto_script else None
        if step is not None:
            raise OSError(step, os.strerror(step))  # BlockingIOError for EAGAIN, as the socket module raises
        self.sent.append((data, address, "sendto"))

    def sender(self, family=socket.AF_INET, logger=None):
        fallback = sendmany_sendto.SendtoSender(self.sendto, self.errors.append)
        return sendmany_linux.MmsgSender(3, family, self.sendmmsg, fallback, logger)


MMSGHDR = mmsg_linux.structures()[3]


def errno_step(number):
    return (number,)


class MmsgSenderTest(unittest.TestCase):
    def test_what_went_and_what_failed(self):
        eagain, enosys = errno_step(errno.EAGAIN), errno_step(errno.ENOSYS)
        cases = [
            # name, datagrams, sendmmsg script, sendto script, end, failed, ways used per datagram
            ("one call", 5, [], [], 5, [], ["sendmmsg"] * 5),
            ("a slot without a datagram splits the call", 5, [], [], 5, [], ["sendmmsg"] * 4),
            ("more than one call takes", PER_CALL + 3, [], [], PER_CALL + 3, [], ["sendmmsg"] * (PER_CALL + 3)),
            ("in part, the rest at once", 5, [2], [], 5, [], ["sendmmsg"] * 5),
            ("buffer full at once", 3, [eagain], [errno.EAGAIN], 0, [], []),
            ("in part, then the buffer full", 5, [2, eagain], [errno.EAGAIN], 2, [], ["sendmmsg"] * 2),
            ("interrupted: the first goes by sendto, the rest by sendmmsg", 4, [errno_step(errno.EINTR)], [], 4, [],
             ["sendto"] + ["sendmmsg"] * 3),
            ("an error of an earlier datagram: this one still goes", 3, [errno_step(errno.ECONNREFUSED)], [None], 3,
             [], ["sendto", "sendmmsg", "sendmmsg"]),
            ("no such call: sendto from then on", 3, [enosys], [], 3, [], ["sendto"] * 3),
        ]
        for number in PER_DATAGRAM_ERRORS:
            cases.append((f"{errno.errorcode[number]} for the second datagram", 4, [1, errno_step(number)],
                          [number], 4, [1], ["sendmmsg", "sendmmsg", "sendmmsg"]))
        for name, count, script, sendto_script, end, failed, ways in cases:
            with self.subTest(name):
                network = FakeNetwork(script, sendto_script)
                fan = fanout(count, skipped=[2] if "without a datagram" in name else [])
                self.assertEqual(network.sender().send(fan), (end, failed))
                went = [n for n in range(end) if n not in failed]
                self.assertEqual([(data, address) for data, address, _ in network.sent], datagrams(fan, went))
                self.assertEqual([way for _, _, way in network.sent], ways)
                self.assertEqual(len(network.errors), len(failed))
                for error in network.errors:
                    self.assertIsInstance(error, OSError)

    def test_an_empty_roster_or_an_empty_slice_sends_nothing_on_either_sender(self):
        for name, fan, start, stop in [("a roster of no one", fanout(0), 0, None),
                                       ("a slice of no slots", fanout(5), 3, 3)]:
            for kind in ("sendmmsg", "sendto"):
                with self.subTest(name, sender=kind):
                    network = FakeNetwork()
                    sender = network.sender() if kind == "sendmmsg" else sendmany_sendto.SendtoSender(
                        network.sendto, network.errors.append)
                    self.assertEqual(sender.send(fan, start, stop), (start, []))
                    self.assertEqual(network.sent, [])

    def test_a_chunk_is_continued_from_where_the_full_buffer_stopped_it(self):
        network = FakeNetwork([3, errno_step(errno.EWOULDBLOCK)], [errno.EWOULDBLOCK])
        sender, fan = network.sender(), fanout(6)
        end, failed = sender.send(fan)
        self.assertEqual((end, failed), (3, []))
        self.assertEqual(sender.send(fan, end), (6, []))
        self.assertEqual([(data, address) for data, address, _ in network.sent], datagrams(fan, range(6)))

    def test_sends_only_the_slots_it_is_asked_for(self):
        network = FakeNetwork()
        sender, fan = network.sender(), fanout(PER_CALL * 2)
        self.assertEqual(sender.send(fan, 5, 70), (70, []))
        self.assertEqual(sender.send(fan, 70, 71), (71, []))
        self.assertEqual([(data, address) for data, address, _ in network.sent], datagrams(fan, range(5, 71)))

    def test_a_roster_serves_fanouts_of_other_datagrams(self):
        network = FakeNetwork()
        sender, first = network.sender(), fanout(7)
        second = sendmany.Datagrams(first.roster, b"second", {1: b"own second", 4: None})
        for fan in (first, second, first):
            with self.subTest(shared=fan.shared):
                network.sent.clear()
                self.assertEqual(sender.send(fan), (7, []))
                self.assertEqual([(data, address) for data, address, _ in network.sent], datagrams(fan, range(7)))

    def test_gives_sendmmsg_up_only_when_sendto_does_what_it_would_not(self):
        for number in mmsg_linux.CALL_ERRORS:
            with self.subTest(errno.errorcode[number]):
                network = FakeNetwork([errno_step(number)])
                sender = network.sender(logger=log)
                with self.assertLogs(log, logging.WARNING) as logs:
                    self.assertEqual(sender.send(fanout(3)), (3, []))
                    self.assertEqual(sender.send(fanout(2)), (2, []))
                self.assertEqual([way for _, _, way in network.sent], ["sendto"] * 5)
                self.assertIn(errno.errorcode[number], logs.output[0])
                self.assertIn("sendmmsg", logs.output[0])
        network = FakeNetwork([errno_step(errno.EINVAL)], [errno.EINVAL])  # this datagram's own fault
        sender = network.sender()
        self.assertEqual(sender.send(fanout(3)), (3, [0]))
        self.assertIsNone(sender.given_up)
        self.assertEqual([way for _, _, way in network.sent], ["sendmmsg", "sendmmsg"])

    def test_an_address_it_cannot_encode_goes_by_sendto_alone(self):
        network = FakeNetwork()
        fan = fanout(4, addresses=ADDRESSES[:2] + [("::1", 7, 0, 0)] + ADDRESSES[3:4])  # IPv6 on an IPv4 socket
        self.assertEqual(network.sender().send(fan), (4, []))
        self.assertEqual([way for _, _, way in network.sent], ["sendmmsg", "sendmmsg", "sendto", "sendmmsg"])

    def test_ipv6_addresses_are_encoded_with_their_scope(self):
        encoded = mmsg_linux.encode_address(socket.AF_INET6, ("fe80::1%eth0", 9, 0, 3))
        self.assertEqual(len(encoded), 28)
        self.assertEqual(encoded[2:4], (9).to_bytes(2, "big"))
        self.assertEqual(encoded[8:24], socket.inet_pton(socket.AF_INET6, "fe80::1"))
        self.assertEqual(int.from_bytes(encoded[24:], sys.byteorder), 3)


class ChoosingTheSender(unittest.TestCase):
    def setUp(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.sock.close)

    def test_without_sendmmsg_every_datagram_goes_by_sendto(self):
        class LibraryWithout:
            pass

        cases = [("no sendmmsg in the C library", {"libc": LibraryWithout()}, "sendmmsg"),
                 ("no ctypes", {}, "ctypes")]
        for name, arguments, reason in cases:
            with self.subTest(name), mock.patch.dict(sys.modules, {} if arguments else {"ctypes": None}):
                fallback = object()
                with self.assertLogs(log, logging.WARNING) as logs:
                    chosen = sendmany_linux.open_sender(self.sock, fallback, log, **arguments)
                self.assertIs(chosen, fallback)
                self.assertIn(reason, logs.output[0])

    def test_a_header_layout_other_than_the_one_packed_falls_back_to_sendto(self):
        fallback = object()
        with mock.patch.object(mmsg_linux, "HEADER_FORMAT", "PIPNPNiI"), \
                self.assertLogs(log, logging.WARNING) as logs:
            chosen = sendmany_linux.open_sender(self.sock, fallback, log)
        self.assertIs(chosen, fallback)
        self.assertIn("struct mmsghdr", logs.output[0])
        self.assertIsInstance(sendmany_linux.open_sender(self.sock, fallback, log), sendmany_linux.MmsgSender)

    def test_other_platforms_send_one_datagram_per_call(self):
        for platform in ("win32", "darwin", "freebsd14"):
            with self.subTest(platform), mock.patch.object(sendmany_linux, "open_sender") as linux:
                sender = sendmany.open_sender(self.sock, [].append, platform=platform)
                self.assertIsInstance(sender, sendmany_sendto.SendtoSender)
                linux.assert_not_called()

    def test_the_sendto_sender_goes_on_after_a_refusal_and_stops_at_a_full_buffer(self):
        script = [None, errno.EMSGSIZE, None, errno.EAGAIN]
        network = FakeNetwork(sendto=script)
        sender = sendmany_sendto.SendtoSender(network.sendto, network.errors.append)
        fan = fanout(7, skipped=[2])
        self.assertEqual(sender.send(fan), (4, [1]))
        self.assertEqual([(data, address) for data, address, _ in network.sent], datagrams(fan, [0, 2, 3]))
        self.assertEqual([error.errno for error in network.errors], [errno.EMSGSIZE])


class CopiesCount(unittest.TestCase):
    def test_what_each_slot_carries_counts_when_it_went(self):
        # Six slots: the shared batch carries 2 transforms and 1 world state, slot 1 its own batch
        # of 1 and 1, slot 3 nothing.
        roster = sendmany.Roster(ADDRESSES[:6])
        copies = engine.Copies(roster, b"shared", 2, 1, {1: b"own", 3: None}, {1: (1, 1)})
        cases = [
            # start, end, failed -> (transforms, world states)
            ("everything went", 0, 6, [], (4 * 2 + 1, 4 * 1 + 1)),
            ("the own batch refused", 0, 6, [1], (4 * 2, 4 * 1)),
            ("a shared one refused", 0, 6, [2], (3 * 2 + 1, 3 * 1 + 1)),
            ("a slice around the empty slot", 2, 4, [], (2, 1)),
            ("nothing went", 3, 3, [], (0, 0)),
        ]
        for name, start, end, failed, expected in cases:
            with self.subTest(name):
                self.assertEqual(copies.counts(start, end, failed), expected)


class CountersWhenAChunkGoesInPart(unittest.TestCase):
    """A copy counts when it is handed to the network: what a full buffer holds back counts when it
    goes later, and what the system refuses never."""

    def setUp(self):
        self.network = FakeNetwork()
        self.loop = FakeLoop()
        self.relay, _ = relay_in_process(loop=self.loop, sock=mock.Mock(fileno=lambda: 99),
                                         sender=self.network.sender())
        self.sender = join_in_process(self.relay, ADDRESSES[0], "sender")
        self.plain = [join_in_process(self.relay, a, "plain") for a in ADDRESSES[1:4]]
        self.batching = [join_in_process(self.relay, a, "batching", batch=True) for a in ADDRESSES[4:]]

    def update(self):
        self.relay.datagram_received(protocol.encode({"t": "transform", "token": self.sender.token, "data": 7}),
                                     self.sender.address)

    def script(self, sendmmsg, sendto=()):
        self.network.sendmmsg_script, self.network.sendto_script = list(sendmmsg), list(sendto)

    def went_to(self):
        return sorted(address for _, address, _ in self.network.sent)

    def test_plain_copies_held_back_by_a_full_buffer_count_when_they_go(self):
        self.script([1, errno_step(errno.EAGAIN)], [errno.EAGAIN])
        self.update()
        self.assertEqual(self.relay.counters.transform_received, 1)
        self.assertEqual(self.relay.counters.transform_broadcast, 1)
        self.assertEqual(self.went_to(), [ADDRESSES[1]])
        self.update()  # while the buffer is full nothing is tried: the copies wait their turn
        self.assertEqual(len(self.network.sent), 1)
        self.assertEqual(self.relay.counters.transform_broadcast, 1)

        self.loop.writers.pop(99)()  # room again
        self.loop.run()
        self.assertEqual(self.went_to(), sorted(ADDRESSES[1:4] * 2))
        self.assertEqual(self.relay.counters.transform_broadcast, 6)
        self.assertEqual(self.loop.writers, {})

    def test_batches_count_what_went_and_never_what_was_refused(self):
        self.update()
        self.network.sent.clear()
        self.relay.counters.transform_broadcast = 0
        self.script([2, errno_step(errno.EAGAIN)], [errno.EAGAIN])
        self.loop.later.pop()[1]()  # the tick ends
        self.loop.run()
        self.assertEqual(self.went_to(), ADDRESSES[4:6])
        self.assertEqual(self.relay.counters.transform_broadcast, 2)

        self.script([errno_step(errno.EMSGSIZE)], [errno.EMSGSIZE])
        self.loop.writers.pop(99)()
        self.loop.run()
        self.assertEqual(self.went_to(), [ADDRESSES[4], ADDRESSES[5], ADDRESSES[7]])
        self.assertEqual(self.relay.counters.transform_broadcast, 3)
        self.assertEqual(self.relay.fanout.waiting(), 0)
        self.assertEqual([error.errno for error in self.network.errors], [errno.EMSGSIZE])


class RosterChangesWhileCopiesWait(CountersWhenAChunkGoesInPart):
    """Players who leave while copies for them wait (for the loop's next turn, for room in the
    buffer, for the tick) get none of them; the others get theirs; nothing fails."""

    def leave(self, *players):
        for player in players:
            self.relay.remove(player)

    def test_players_who_leave_while_the_buffer_is_full_get_none_of_the_copies_held_for_them(self):
        self.script([errno_step(errno.EAGAIN)], [errno.EAGAIN])
        self.update()  # the plain copies are held back; the batching players' item waits for the tick
        self.loop.later.pop()[1]()  # the tick ends: its batch is held back too
        self.leave(self.plain[1], self.batching[0])
        self.loop.writers.pop(99)()
        self.loop.run()
        self.assertEqual(self.went_to(), sorted([self.plain[0].address, self.plain[2].address,
                                                 *[p.address for p in self.batching[1:]]]))
        self.assertEqual(self.relay.counters.transform_broadcast, 2 + 3)
        self.assertEqual((self.relay.fanout.waiting(), self.relay.counters.faults), (0, 0))

    def test_a_batch_whose_players_all_left_goes_to_no_one(self):
        for moment in ("before the tick", "between the tick and the loop's turn"):
            with self.subTest(moment):
                self.setUp()
                self.update()
                if moment == "before the tick":
                    self.leave(*self.batching)
                self.loop.later.pop()[1]()
                self.leave(*self.batching)
                self.network.sent.clear()
                self.loop.run()
                self.assertEqual(self.network.sent, [])
                self.assertEqual((self.relay.fanout.waiting(), self.relay.counters.faults), (0, 0))
                self.relay.shut_down()

    def test_a_roster_that_empties_and_fills_again_gets_the_next_tick(self):
        self.update()
        self.leave(*self.batching)
        self.loop.later.pop()[1]()
        self.loop.run()
        newcomer = join_in_process(self.relay, ADDRESSES[4], "newcomer", batch=True)
        self.network.sent.clear()
        self.update()
        self.loop.later.pop()[1]()
        self.loop.run()
        self.assertEqual(sorted(a for _, a, _ in self.network.sent), sorted([newcomer.address] + ADDRESSES[1:4]))


class FaultsInTheLoopsCallbacks(unittest.TestCase):
    """A fault of the relay's own in a callback of the loop's is logged once with its traceback and
    counted, and the relay serves on: the next batches go, and a stop is clean."""

    def setUp(self):
        self.network = FakeNetwork()
        self.loop = FakeLoop()
        self.wrapped = mock.Mock(wraps=self.network.sender())  # a sender that can be made to fail
        self.relay, _ = relay_in_process(loop=self.loop, sock=mock.Mock(fileno=lambda: 99),
                                         sender=self.wrapped)
        self.sender = join_in_process(self.relay, ADDRESSES[0], "sender", batch=True)
        self.other = join_in_process(self.relay, ADDRESSES[1], "other", batch=True)

    def tick(self):
        self.relay.datagram_received(protocol.encode({"t": "transform", "token": self.sender.token, "data": 7}),
                                     self.sender.address)
        self.loop.later.pop()[1]()
        self.loop.run()

    def test_a_fault_in_a_tick_or_in_sending_what_waits_is_logged_once_and_the_relay_serves_on(self):
        broken = RuntimeError("broken")
        cases = {  # where -> what breaks there
            "the loop's turn that sends the batch": lambda: mock.patch.object(self.wrapped, "send", side_effect=broken),
            "the tick's timer": lambda: mock.patch.object(protocol, "batch", side_effect=broken),
        }
        for where, breaking in cases.items():
            with self.subTest(where):
                self.setUp()
                with self.assertLogs("kestrava", logging.ERROR) as logged, breaking():
                    self.tick()
                    self.tick()
                self.assertEqual(self.relay.counters.faults, 2)
                self.assertEqual(len(logged.records), 1, logged.output)  # the second is in the summary
                self.assertIn("RuntimeError: broken", logged.output[0])
                self.assertIsNotNone(logged.records[0].exc_info)
                self.network.sent.clear()
                self.tick()
                self.assertEqual([a for _, a, _ in self.network.sent], [self.other.address])
                with self.assertLogs("kestrava", logging.ERROR) as logged:
                    self.relay.shut_down()
                self.assertEqual(len(logged.records), 1)
                self.assertIn("2 faults of the relay's own", logged.output[0])

    def test_a_stop_after_a_fault_sends_what_it_can_and_ends_without_one(self):
        with mock.patch.object(self.wrapped, "send", side_effect=RuntimeError("broken")), \
                self.assertLogs("kestrava", logging.ERROR):
            self.relay.datagram_received(protocol.encode({"t": "transform", "token": self.sender.token, "data": 7}),
                                         self.sender.address)
            self.relay.shut_down()
        self.assertEqual(self.relay.counters.faults, 1)
        self.assertEqual(self.relay.players, {})


@unittest.skipUnless(sys.platform.startswith("linux"), "sendmmsg is Linux's")
class RealSendmmsg(unittest.TestCase):
    def test_delivers_every_datagram_in_order_over_ipv4_and_ipv6(self):
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            with self.subTest(host):
                try:
                    receiver = socket.socket(family, socket.SOCK_DGRAM)
                    receiver.bind((host, 0))
                except OSError:
                    self.skipTest(f"no {host} here")
                sender_socket = socket.socket(family, socket.SOCK_DGRAM)
                self.addCleanup(receiver.close)
                self.addCleanup(sender_socket.close)
                receiver.settimeout(5)
                sender = sendmany.open_sender(sender_socket, [].append)
                self.assertIsInstance(sender, sendmany_linux.MmsgSender)
                fan = fanout(100, skipped=[50], addresses=[receiver.getsockname()] * 100)
                self.assertEqual(sender.send(fan), (100, []))
                expected = [data for data, _ in datagrams(fan, range(100))]
                self.assertEqual([receiver.recv(2048) for _ in expected], expected)
                self.assertIsNone(sender.given_up)


if __name__ == "__main__":
    unittest.main()
