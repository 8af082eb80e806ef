"""Whatever a player sends, the relay neither raises nor stops relaying, every datagram it drops is
counted, and the counters agree with the copies that went out. The property test throws arbitrary
bytes and arbitrary JSON, with and without the session token, at the datagram handler."""
import json
import logging
import sys
import tempfile
import unittest

try:
    import hypothesis.configuration
    from hypothesis import HealthCheck, given, settings
    from hypothesis import strategies as st
except ImportError as missing:  # say which interpreter lacks it, and what to do
    raise ImportError(f"{missing}: the relay's property tests need Hypothesis for {sys.executable} "
                      "(Debian: apt-get install python3-hypothesis, and run them with /usr/bin/python3)") from None

from kestrava_testsupport.relayserver import Clock, join_in_process, relay_in_process, relayed_items
from kestrava_relay.intake import datagrams as intake
from kestrava_relay import protocol
from kestrava_relay import quietlog

# Fixed and derandomized: the same examples on every run, so the suite's time stays bounded and a
# failure can be reproduced.
EXAMPLES = 1000
bounded = settings(max_examples=EXAMPLES, derandomize=True, database=None, deadline=None,
                   suppress_health_check=list(HealthCheck))

SENDER = ("10.0.0.1", 5000)
LISTENER = ("10.0.0.2", 5000)
BATCH_LISTENER = ("10.0.0.4", 5000)
STRANGER = ("10.0.0.3", 5000)
TOKEN = "00112233aabbccdd"  # the sender's session token, fixed so that examples can hold it
PLAYER_KINDS = ("join", "leave", "ping", "transform", "world_state")

# Hypothesis keeps a cache of Unicode tables in its home folder, by default in the working
# directory: keep it out of the source tree and the build tree.
_hypothesis_home = tempfile.TemporaryDirectory(prefix="relay-hypothesis-")
hypothesis.configuration.set_hypothesis_home_dir(_hypothesis_home.name)

# Any code point, with unpaired surrogates and plain ASCII often enough to matter.
code_points = st.integers(0, 0x10FFFF) | st.integers(0xD800, 0xDFFF) | st.integers(0x20, 0x7E)
texts = st.lists(code_points.map(chr), max_size=10).map("".join)
json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | texts,
    lambda children: st.lists(children, max_size=4) | st.dictionaries(texts, children, max_size=4),
    max_leaves=12,
)
messages = st.fixed_dictionaries(
    {"t": st.sampled_from(PLAYER_KINDS + ("welcome", "notice", "batch", "challenge")) | texts | json_values},
    optional={"data": json_values, "label": json_values, "from": json_values, "batch": json_values,
              "cookie": json_values, "pad": texts,
              "token": st.sampled_from([TOKEN, TOKEN.upper(), ""]) | json_values},
)
datagrams = st.one_of(
    st.binary(max_size=2300),
    # ensure_ascii spells every unpaired surrogate as an escape; NaN and Infinity come out bare.
    messages.map(lambda message: json.dumps(message).encode("ascii")),
    json_values.map(lambda value: json.dumps(value).encode("ascii")),
    (st.integers(intake.MAX_NESTING - 3, intake.MAX_NESTING + 1) | st.integers(1, 3000)).map(
        lambda depth: b'{"t":"transform","token":"%s","data":' % TOKEN.encode() + b"[" * depth + b"]" * depth + b"}"),
    st.lists(st.sampled_from([b"1e15", b"1", b"-0.5e-3", b"12345678901234567890"]), max_size=500).map(
        lambda numbers: b'{"t":"transform","token":"%s","data":[%s]}' % (TOKEN.encode(), b",".join(numbers))),
)


def relay_with_two_players(clock=None):
    """A sender and a listener without batches, and a listener with them."""
    relay, transport = relay_in_process(clock, max_players=8)
    for address, label, batch in ((SENDER, "sender", False), (LISTENER, "listener", False),
                                  (BATCH_LISTENER, "batch listener", True)):
        join_in_process(relay, address, label, batch)
    relay.players[SENDER].token = TOKEN
    transport.sent.clear()
    return relay, transport


def relayed(sent):
    """The relayed copies among the datagrams sent, batches opened: (item, address) pairs."""
    return [(item, address) for data, address in sent for item in relayed_items([protocol.decode(data)])]


def _not_json(constant):
    raise ValueError(constant)


def nesting(value):
    if isinstance(value, dict):
        return 1 + max(map(nesting, value.values()), default=0)
    if isinstance(value, list):
        return 1 + max(map(nesting, value), default=0)
    return 0


def starts_as(datagram, kinds):
    """True when datagram begins as an object whose first key "t" holds one of kinds."""
    return any(datagram.startswith(b'{"t":"%s"' % kind) or datagram.startswith(b'{"t": "%s"' % kind)
               for kind in kinds)


def can_be_join(datagram):
    return starts_as(datagram, [b"join"]) and \
        protocol.MIN_CHALLENGED_JOIN_BYTES <= len(datagram) <= protocol.MAX_DATAGRAM_BYTES


def acceptable(datagram, sender):
    """What PROTOCOL.md lets through: a join large enough to be challenged, from anyone (with no
    valid cookie it is not decoded: it is challenged); from a player, a UTF-8 JSON object of at
    most 2048 bytes, nested at most 32 deep, with a known kind and the player's token, holding
    nothing that strict JSON in UTF-8 could not carry on, whose copy stays within the limit.
    Nothing else from an address that has not joined."""
    if len(datagram) > protocol.MAX_DATAGRAM_BYTES:
        return False
    if can_be_join(datagram):
        return True  # no example holds a valid cookie: each is challenged
    if sender != SENDER:
        return False
    try:
        message = json.loads(datagram.decode("utf-8"), parse_constant=_not_json)
        json.dumps(message, ensure_ascii=False, allow_nan=False).encode("utf-8")
    except (ValueError, RecursionError):
        return False
    if not isinstance(message, dict) or message.get("t") not in PLAYER_KINDS or message["t"] == "join":
        return False
    try:
        if nesting(message) > intake.MAX_NESTING or message.get("token") != TOKEN:
            return False
    except RecursionError:  # deeper than this test can tell: far too deep
        return False
    copy = {"t": message["t"], "from": 1, "data": message.get("data")}
    return message["t"] not in protocol.RELAYED_KINDS or len(protocol.encode(copy)) <= protocol.MAX_DATAGRAM_BYTES


class HostileDatagrams(unittest.TestCase):
    @bounded
    @given(datagram=datagrams, sender=st.sampled_from([SENDER, STRANGER]))
    def test_never_raises_counts_every_drop_and_keeps_relaying(self, datagram, sender):
        relay, transport = relay_with_two_players()
        players_before = dict(relay.players)

        relay.datagram_received(datagram, sender)  # must not raise
        relay.flush_batches()

        dropped = relay.counters.malformed
        rejoins = [data for data, _address in transport.sent if data.startswith(protocol.REJOIN_NOTICE[:-1])]
        if rejoins:  # the one answer to a dropped datagram: to a session the relay does not know
            self.assertEqual((sender, dropped, len(transport.sent)), (STRANGER, 1, 1))
            self.assertTrue(starts_as(datagram, [b"ping", b"transform", b"world_state"]))
            self.assertLessEqual(len(rejoins[0]), len(datagram))
            notice = json.loads(rejoins[0])
            if "proof" in notice:  # made from the token the datagram carried
                self.assertTrue(protocol.proves(notice, intake.token_of(datagram)))
            transport.sent.clear()
        effect = bool(transport.sent) or relay.players != players_before
        self.assertIn(dropped, (0, 1))
        if not acceptable(datagram, sender):
            self.assertEqual(dropped, 1, "a datagram outside the protocol was not counted")
        if dropped:
            self.assertFalse(effect, "a dropped datagram still acted")
        elif sender == SENDER:
            self.assertTrue(effect, "a joined player's datagram was neither acted on nor counted")
        for data, _address in transport.sent:
            self.assertLessEqual(len(data), protocol.MAX_DATAGRAM_BYTES)
            json.loads(data.decode("utf-8"), parse_constant=_not_json)  # strict JSON in UTF-8
        counters = relay.counters
        copies = len(relayed(transport.sent))
        self.assertEqual(counters.transform_broadcast + counters.world_state_broadcast, copies)

        if SENDER not in relay.players:  # it left: join again
            join_in_process(relay, SENDER, "again")
            relay.players[SENDER].token = TOKEN
        transport.sent.clear()
        relay.datagram_received(b'{"t":"transform","token":"%s","data":{"seq":7}}' % TOKEN.encode(), SENDER)
        relay.flush_batches()
        copy = {"t": "transform", "from": relay.players[SENDER].player_id, "data": {"seq": 7}}
        self.assertEqual(sorted(relayed(transport.sent), key=lambda pair: pair[1]),
                         [(copy, address) for address in sorted(relay.players) if address != SENDER])


class SplicedCopies(unittest.TestCase):
    """An update's data that can travel on as the player wrote it reads, in the copy, exactly as the
    copy encoded from the decoded update would; whatever could read differently is decoded."""

    @bounded
    @given(data=json_values, kind=st.sampled_from(protocol.RELAYED_KINDS), ascii_only=st.booleans(),
           spaced=st.booleans(), extra=st.booleans())
    def test_a_spliced_copy_reads_as_the_encoded_one(self, data, kind, ascii_only, spaced, extra):
        message = {"t": kind, "token": TOKEN, **({"x": [1, "y"]} if extra else {}), "data": data}
        datagram = json.dumps(message, ensure_ascii=ascii_only, separators=(", ", ": ") if spaced else (",", ":"))
        try:
            datagram = datagram.encode("utf-8")
        except UnicodeEncodeError:  # an unpaired surrogate, written unescaped: not UTF-8 at all
            return
        try:
            copy = {"t": kind, "from": 5, "data": protocol.parse(datagram)["data"]}
            expected = protocol.decode(protocol.encode_checked(copy))
        except protocol.MalformedDatagram:
            expected = None
        split = protocol.split_update(datagram)
        if split is None:
            return
        self.assertIsNotNone(expected, "spliced what the relay refuses to relay")
        rest, raw = split
        self.assertEqual(protocol.decode(protocol.spliced_copy(kind, 5, raw)), expected)
        self.assertEqual(rest, {key: value for key, value in protocol.parse(datagram).items() if key != "data"})

    def test_what_could_read_differently_is_decoded_in_full(self):
        head = b'{"t":"transform","token":"%s",' % TOKEN.encode()
        cases = {  # datagram -> (split?, the data as the copy should carry it)
            "plain numbers and text": (head + b'"data":{"pos":[1.5,-0.0,12],"name":"a b"}}', True,
                                       {"pos": [1.5, -0.0, 12], "name": "a b"}),
            "an earlier data key": (b'{"t":"transform","data":0,"token":"%s","data":[1]}' % TOKEN.encode(), True, [1]),
            "an exponent, which grows when written again": (head + b'"data":[1e15]}', False, [1e15]),
            "an exponent in capitals": (head + b'"data":[2E3]}', False, [2000.0]),
            "an escape": (head + b'"data":"\\u00e9"}', False, "\u00e9"),
            "text beyond ASCII": (head + '"data":"\u00e9"}'.encode("utf-8"), False, "\u00e9"),
            "a number of 300 digits": (head + b'"data":%s}' % (b"9" * 300), False, int("9" * 300)),
            "data inside another key": (head + b'"x":{"a":1,"data":2}}', False, None),
            "data not the last key": (head + b'"data":1,"x":2}', False, 1),
            "a space before the end": (head + b'"data":1 }', False, 1),
            "a ping carrying data": (b'{"t":"ping","token":"%s","data":1}' % TOKEN.encode(), False, None),
        }
        for name, (datagram, splits, data) in cases.items():
            with self.subTest(name):
                self.assertEqual(protocol.split_update(datagram) is not None, splits)
                if datagram.startswith(b'{"t":"transform"'):
                    relay, transport = relay_with_two_players()
                    relay.datagram_received(datagram, SENDER)
                    relay.flush_batches()
                    copies = [item for item, address in relayed(transport.sent) if address == LISTENER]
                    self.assertEqual(copies, [{"t": "transform", "from": relay.players[SENDER].player_id,
                                               "data": data}])


class SurrogatesAndInfinities(unittest.TestCase):
    def test_are_dropped_and_counted_wherever_they_are(self):
        cases = {
            "transform data": rb'{"t":"transform","data":"\ud800"}',
            "world state deep inside": rb'{"t":"world_state","data":[{"a":[1,{"b":"x\udfffy"}]}]}',
            "as a key": rb'{"t":"transform","data":{"\udc00":1}}',
            "beside a transform": rb'{"t":"transform","data":1,"x":"\ud800"}',
            "join label": rb'{"t":"join","label":"\ud800","cookie":"%s","pad":"xxxxxxxxxxxxxxxxxxxxxxxxxx"}',
            "in the kind": rb'{"t":"\ud800"}',
            "beside a ping": rb'{"t":"ping","x":"\udbff"}',
            "NaN": b'{"t":"transform","data":NaN}',
            "overflowing number": b'{"t":"transform","data":1e400}',
        }
        for name, datagram in cases.items():
            with self.subTest(name):
                relay, transport = relay_with_two_players()
                if name == "join label":
                    datagram = datagram % relay.cookies.issue(SENDER).encode()
                if datagram.startswith(b'{"t":"transform"') or datagram.startswith(b'{"t":"world_state"') \
                        or b"ping" in datagram:
                    datagram = datagram[:-1] + b',"token":"%s"}' % TOKEN.encode()
                relay.datagram_received(datagram, SENDER)
                self.assertEqual(relay.counters.malformed, 1)
                self.assertEqual(transport.sent, [])
                self.assertEqual(relay.counters.transform_received + relay.counters.world_state_received, 0)

    def test_paired_surrogate_escapes_are_ordinary_text(self):
        relay, transport = relay_with_two_players()
        relay.datagram_received(rb'{"t":"transform","token":"00112233aabbccdd","data":"\ud83e\udd85"}', SENDER)
        self.assertEqual(relay.counters.malformed, 0)
        self.assertEqual(protocol.decode(transport.sent[0][0])["data"], "\U0001f985")


PING = b'{"t":"ping","token":"%s"}' % TOKEN.encode()


class FaultsOfOurOwn(unittest.TestCase):
    def test_are_counted_and_logged_at_error_once_per_kind_and_window_then_summed_up(self):
        clock = Clock()
        relay, transport = relay_with_two_players(clock)

        def broken_sendto(_data, _address):
            raise RuntimeError("send failed")

        working, transport.sendto = transport.sendto, broken_sendto
        with self.assertLogs("kestrava", logging.DEBUG) as logs:
            for _ in range(3):
                relay.datagram_received(PING, SENDER)
            transport.sendto = lambda _data, _address: 1 / 0
            relay.datagram_received(PING, SENDER)
            clock.now += quietlog.WINDOW_SECONDS
            relay.sweep()
        self.assertEqual(relay.counters.malformed, 4)
        failures = [record for record in logs.records if "failed to handle" in record.getMessage()]
        self.assertEqual([record.levelno for record in failures], [logging.ERROR] * 3)
        self.assertIn("RuntimeError: send failed", failures[0].getMessage())
        self.assertIn("ZeroDivisionError", failures[1].getMessage())
        self.assertEqual([record.exc_info[0] for record in failures[:2]], [RuntimeError, ZeroDivisionError])
        self.assertEqual(failures[2].getMessage(),
                         "3 datagrams the relay failed to handle (RuntimeError) from 1 address in the last 10 s")

        transport.sendto = working
        relay.datagram_received(PING, SENDER)
        self.assertEqual(protocol.decode(transport.sent[-1][0]), {"t": "pong"})


if __name__ == "__main__":
    unittest.main()
