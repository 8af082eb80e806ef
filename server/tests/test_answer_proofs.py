"""Answers that prove whom they answer: a join's nonce comes back in every answer to it, a notice in
a session carries a proof made from the player's token and the notice's kind, and clients heed
nothing else, so that no one who merely knows a player's address can take it out of the game."""
import asyncio
import functools
import socket
import unittest

from kestrava_testsupport.relayserver import (Bans, Clock, RecordingTransport, ServerProcess, join_in_process,
                                              relay_in_process)
import bots
from kestrava_relay import protocol
from kestrava_relay.intake import budgets
from kestrava_relay.moderation.bans import Banned
from kestrava_relay.relay import PLAYER_TIMEOUT_SECONDS, Relay
from kestrava_relay.settings import Settings
from tests.test_hostile_peers import forged_udp, raw_sockets_allowed

NONCE = "a1B2c3D4e5F6a7B8"
ADDRESS = ("198.51.100.7", 4000)


class JoinNonce(unittest.TestCase):
    def test_every_answer_to_a_join_carries_its_nonce_back(self):
        cases = {  # name -> (relay options, banned, players already in, the last answer's kind and "kind")
            "challenge and welcome": ({}, (), 0, ("welcome", None)),
            "banned": ({}, (ADDRESS[0],), 0, ("notice", "banned")),
            "server full": ({"max_players": 1}, (), 1, ("notice", "full")),
        }
        for name, (options, banned, present, (kind, notice_kind)) in cases.items():
            with self.subTest(name):
                relay, transport = relay_in_process(banned=banned, **options)
                for n in range(present):
                    join_in_process(relay, (f"10.0.0.{n + 1}", 5000))
                relay.datagram_received(protocol.padded_join("p", nonce=NONCE), ADDRESS)
                challenge = transport.to(ADDRESS)[-1]
                self.assertEqual((challenge["t"], challenge["nonce"]), ("challenge", NONCE))
                relay.datagram_received(protocol.padded_join("p", cookie=challenge["cookie"], nonce=NONCE), ADDRESS)
                answer = transport.to(ADDRESS)[-1]
                self.assertEqual((answer["t"], answer.get("kind"), answer["nonce"]), (kind, notice_kind, NONCE))
                if kind == "welcome":
                    self.assertEqual(answer["protocol"], protocol.VERSION)
                    relay.datagram_received(protocol.padded_join("p", cookie=challenge["cookie"], nonce="other123"),
                                            ADDRESS)
                    self.assertEqual(transport.to(ADDRESS)[-1]["nonce"], "other123")  # the repeated join's own

    def test_a_join_without_a_nonce_is_answered_as_before(self):
        relay, transport = relay_in_process()
        relay.datagram_received(protocol.padded_join("p"), ADDRESS)
        challenge = transport.to(ADDRESS)[-1]
        relay.datagram_received(protocol.padded_join("p", cookie=challenge["cookie"]), ADDRESS)
        welcome = transport.to(ADDRESS)[-1]
        self.assertEqual(("nonce" in challenge, welcome["t"], "nonce" in welcome), (False, "welcome", False))

    def test_a_challenge_with_the_nonce_is_never_larger_than_the_join(self):
        longest = "n" * 32
        cases = {  # join -> answered?
            "the shortest join with the longest nonce": (protocol.padded_join("p", nonce=longest), True),
            "a 64-byte join with the longest nonce": (
                b'{"t":"join","nonce":"%s","pad":"%s"}' % (longest.encode(), b"x" * 2), False),
            "a join as long as its challenge, with the shortest nonce": (
                b'{"t":"join","nonce":"12345678","pad":"%s"}' % (b"x" * 32), True),
        }
        for name, (join, answered) in cases.items():
            with self.subTest(name):
                relay, transport = relay_in_process()
                relay.datagram_received(join, ADDRESS)
                self.assertEqual(len(transport.sent), int(answered))
                for data, _ in transport.sent:
                    self.assertLessEqual(len(data), len(join))
                    self.assertIn(b'"nonce":"', data)
                self.assertEqual(relay.counters.malformed, int(not answered))

    def test_a_join_whose_nonce_reads_otherwise_once_decoded_is_dropped(self):
        relay, transport = relay_in_process()
        cookie = relay.cookies.issue(ADDRESS)
        join = b'{"t":"join","nonce":"%s","cookie":"%s","nonce":"zzzzzzzz","pad":"xxxxxxxxxxxxxxxxxxxxxxx"}' % (
            NONCE.encode(), cookie.encode())
        relay.datagram_received(join, ADDRESS)
        self.assertEqual((transport.sent, relay.players, relay.counters.malformed), ([], {}, 1))


class NoticeProofs(unittest.TestCase):
    def notices(self, transport, player):
        return [m for m in transport.to(player.address) if m["t"] == "notice"]

    def test_every_notice_in_a_session_proves_itself_with_the_players_token_and_its_kind(self):
        def kicked(relay, player):
            relay.moderation.kick(player, "")

        def banned(relay, player):
            asyncio.run(relay.moderation.ban(player, ""))  # answered once the list is saved

        def timed_out(relay, player):
            relay._clock.now += PLAYER_TIMEOUT_SECONDS + 1
            relay.drop_silent_players()

        def shutdown(relay, player):
            relay.shut_down()

        def flooded(relay, player):
            head = b'{"t":"transform","token":"%s","data":"' % player.token.encode()
            for _ in range(4 * budgets.PLAYER_DATAGRAMS_PER_SECOND * 7):
                relay._clock.now += 0.25 / budgets.PLAYER_DATAGRAMS_PER_SECOND
                player.last_seen = relay._clock.now
                relay.datagram_received(head + b"x" * 60 + b'"}', player.address)

        cases = {"kicked": kicked, "banned": banned, "timed_out": timed_out, "shutdown": shutdown,
                 "kicked for its share": flooded}
        for name, act in cases.items():
            with self.subTest(name):
                relay = Relay(Settings(), _SavingNothing(), clock=Clock())
                transport = RecordingTransport()
                transport.close = lambda: None
                relay.attach(transport)
                player = join_in_process(relay, ("10.0.0.1", 5000))
                act(relay, player)
                notice = self.notices(transport, player)[0]
                self.assertEqual(notice["kind"], name.split()[0])
                self.assertTrue(protocol.proves(notice, player.token))
                for other_kind in ("rejoin", "kicked", "shutdown"):
                    if other_kind != notice["kind"]:  # bound to its kind: not a proof for another
                        self.assertFalse(protocol.proves(dict(notice, kind=other_kind), player.token))
                self.assertFalse(protocol.proves(notice, "0123456789abcdef"))

    def test_a_rejoin_notice_after_a_restart_proves_itself_with_the_token_the_datagram_carried(self):
        token = "00112233aabbccdd"
        cases = {  # datagram -> the notice's proof is good, or no proof (None), or no notice (False)
            "a padded ping": (protocol.padded_ping(token), True),
            "an update": (b'{"t":"transform","token":"%s","data":{"pos":[1,2,3]}}' % token.encode(), True),
            "a short ping: room only for the notice without a proof": (
                b'{"t":"ping","token":"%s"}' % token.encode(), None),
            "a ping with a token not spelled as the relay spells them": (
                b'{"t":"ping","token":"NOT-A-TOKEN-AT-ALL","pad":"xxxxxxxxxxxxxxxxxxxx"}', None),
            "too short for any notice": (b'{"t":"ping","token":""}', False),
        }
        for name, (datagram, proven) in cases.items():
            with self.subTest(name):
                relay, transport = relay_in_process()  # a relay that never saw the session
                relay.datagram_received(datagram, ADDRESS)
                self.assertEqual(len(transport.sent), int(proven is not False))
                for data, _ in transport.sent:
                    self.assertLessEqual(len(data), len(datagram))
                    notice = protocol.decode(data)
                    self.assertEqual(notice["kind"], "rejoin")
                    self.assertEqual("proof" in notice, bool(proven))
                    if proven:
                        self.assertTrue(protocol.proves(notice, token))


class _SavingNothing(Bans):
    async def ban(self, ip, reason):
        self.banned.add(ip)
        return Banned(ip, reason)


class BotsHeedOnlyProofs(unittest.TestCase):
    TOKEN = "0123456789abcdef"

    def test_a_bot_ignores_answers_and_notices_that_do_not_prove_themselves(self):
        def welcomed(bot):
            bot.nonce, bot.token = NONCE, self.TOKEN
            bot.welcomed.set()

        def joining(bot):
            bot.nonce = NONCE

        def notice(kind, token=None, nonce=None):
            return protocol.encode(protocol.notice(kind, "x", token, nonce))

        proven_rejoin = protocol.REJOIN_WITH_PROOF % protocol.proof(self.TOKEN, "rejoin").encode()
        kicked_proof_as_rejoin = protocol.REJOIN_WITH_PROOF % protocol.proof(self.TOKEN, "kicked").encode()
        cases = {  # name -> (state, datagram, heeded?)
            "a kick without a proof": (welcomed, notice("kicked"), False),
            "a kick proven with another token": (welcomed, notice("kicked", "fedcba9876543210"), False),
            "a kick's proof on a rejoin": (welcomed, kicked_proof_as_rejoin, False),
            "a rejoin without a proof": (welcomed, protocol.REJOIN_NOTICE, False),
            "a kick with its proof": (welcomed, notice("kicked", self.TOKEN), True),
            "a shutdown with its proof": (welcomed, notice("shutdown", self.TOKEN), True),
            "a rejoin with its proof": (welcomed, proven_rejoin, True),
            "a welcome in a session": (welcomed, protocol.encode(
                {"t": "welcome", "player_id": 9, "token": "ffffffffffffffff", "nonce": NONCE}), False),
            "a refusal without the nonce": (joining, notice("full"), False),
            "a refusal with another nonce": (joining, notice("banned", nonce="ffffffff"), False),
            "a refusal with the nonce": (joining, notice("full", nonce=NONCE), True),
            "a welcome without the nonce": (joining, protocol.encode(
                {"t": "welcome", "player_id": 9, "token": "ffffffffffffffff"}), False),
            "a welcome with the nonce": (joining, protocol.encode(
                {"t": "welcome", "player_id": 9, "token": "ffffffffffffffff", "nonce": NONCE}), True),
            "a challenge without the nonce": (joining, protocol.encode({"t": "challenge", "cookie": "ab"}), False),
            "a challenge with the nonce": (joining, protocol.encode(
                {"t": "challenge", "cookie": "ab", "nonce": NONCE}), True),
        }

        async def fed(state, datagram):
            bot = bots.Bot("b", 1)
            sent = []
            bot.send_bytes = sent.append
            state(bot)
            before = (bot.welcomed.is_set(), bot.token, bot.done.is_set())
            bot.datagram_received(datagram, ("127.0.0.1", 7777))
            after = (bot.welcomed.is_set(), bot.token, bot.done.is_set())
            return before != after or bool(sent), bot.ignored

        for name, (state, datagram, heeded) in cases.items():
            with self.subTest(name):
                acted, ignored = asyncio.run(fed(state, datagram))
                self.assertEqual((acted, ignored), (heeded, int(not heeded)))

    @unittest.skipUnless(raw_sockets_allowed(), "forging the relay's address needs a raw socket (root on Linux)")
    def test_notices_forged_from_the_relays_address_leave_bots_playing(self):
        async def play(port):
            loop = asyncio.get_running_loop()
            bot = bots.Bot("victim", 20)
            transport, _ = await loop.create_datagram_endpoint(functools.partial(lambda b: b, bot),
                                                               remote_addr=("127.0.0.1", port))
            task = loop.create_task(bot.run(loop.time() + 60))
            await asyncio.wait_for(bot.welcomed.wait(), 10)
            local = transport.get_extra_info("sockname")
            raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
            try:
                forged = [protocol.REJOIN_NOTICE, protocol.REJOIN_WITH_PROOF % b"0123456789abcdef",
                          protocol.encode(protocol.notice("kicked", "forged")),
                          protocol.encode(protocol.notice("shutdown", "forged", "0000000000000000"))]
                for _ in range(5):
                    for data in forged:
                        raw.sendto(forged_udp_to(("127.0.0.1", port), local, data), ("127.0.0.1", 0))
                    await asyncio.sleep(0.05)
            finally:
                raw.close()
            while bot.ignored < 20:
                await asyncio.sleep(0.05)
            state = (bot.welcomed.is_set(), bot.done.is_set(), bot.rejoins, bot.ignored)
            bot.done.set()
            await task
            transport.close()
            return state

        with ServerProcess() as server:
            self.assertEqual(asyncio.run(asyncio.wait_for(play(server.port), 30)), (True, False, 0, 20))


def forged_udp_to(source, destination, payload):
    """forged_udp, to any loopback destination."""
    datagram = bytearray(forged_udp(source, destination[1], payload))
    datagram[16:20] = socket.inet_aton(destination[0])
    return bytes(datagram)
