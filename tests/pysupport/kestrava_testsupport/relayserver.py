"""The relay server under test: a real server process, UDP players speaking its protocol, and
stand-ins for what a Relay object is given (its transport, its event loop, its clock, its ban
list). The relay's own package (kestrava_relay) comes from server/ on the path."""
import asyncio
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from kestrava_relay import protocol
from kestrava_relay.relay import Relay
from kestrava_relay.settings import Settings

from .network import ServerEnded, admin_request, free_port, wait_until_answering

SERVER_DIR = os.path.dirname(os.path.dirname(os.path.abspath(protocol.__file__)))
CLI = os.path.join(SERVER_DIR, "consumer_server_cli.py")


class ServerProcess:
    """The relay server as the host runs it, in a temporary folder, with free ports."""

    def __init__(self, folder=None, **settings):
        self._own_folder = None
        if folder is None:
            self._own_folder = tempfile.TemporaryDirectory()
            folder = self._own_folder.name
        self.folder = folder
        self.config_path = os.path.join(folder, "kestrava-server.json")
        if settings or not os.path.exists(self.config_path):
            values = {"host": "127.0.0.1", "port": free_port(socket.SOCK_DGRAM), "admin_port": free_port()}
            values.update(settings)
            with open(self.config_path, "w", encoding="utf-8") as handle:
                json.dump(values, handle)
        with open(self.config_path, encoding="utf-8") as handle:
            self.settings = json.load(handle)
        self.port = self.settings["port"]
        self.admin_port = self.settings["admin_port"]
        self.lines = []
        self.error_lines = []
        self.process = None
        self._reader = None
        self._error_reader = None

    def start(self, env=None, read_output=True, cli=CLI, options=()):
        """Starts the server and waits until it answers. With read_output False nobody reads its
        standard output and standard error until read_output() is called."""
        if self.process is not None:  # started again: the last run's pipes are done with
            self._close_pipes()
        self.process = subprocess.Popen(
            [sys.executable, cli, "serve", "--config", self.config_path, *options],
            cwd=os.path.dirname(cli), stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
        )
        if read_output:
            self._reader = threading.Thread(target=self._read_stdout, daemon=True)
            self._reader.start()
        self.wait_until_answering()
        return self

    def read_output(self):
        """Starts reading both standard output (into lines) and standard error (error_lines)."""
        self._reader = threading.Thread(target=self._read_stdout, daemon=True)
        self._reader.start()
        self._error_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._error_reader.start()

    def _read_stderr(self):
        for raw in self.process.stderr:
            self.error_lines.append(raw.decode("utf-8").rstrip("\n"))

    def wait_until_answering(self, timeout=10.0):
        """Waits until the admin channel answers (the relay is bound before it opens)."""
        try:
            wait_until_answering(self.admin_port, timeout, self.process)
        except ServerEnded as ended:
            raise AssertionError(f"{ended}: {self.stderr()}") from None

    def wait_for_output_end(self, timeout=5.0):
        """Waits until standard output has been read to its end: every line is in lines."""
        self._reader.join(timeout)

    def _read_stdout(self):
        for raw in self.process.stdout:
            self.lines.append(raw.decode("utf-8").rstrip("\n"))

    def wait_for_line(self, fragment, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(fragment in line for line in self.lines):
                return
            if self.process.poll() is not None and not self._reader.is_alive():
                break
            time.sleep(0.02)
        raise AssertionError(f"no line with {fragment!r}; got {self.lines}, stderr {self.stderr()}")

    def stderr(self):
        if self.process.poll() is None:
            return "(still running)"
        if self._error_reader is not None:
            self._error_reader.join(5)
            return "".join(line + "\n" for line in self.error_lines)
        return self.process.stderr.read().decode("utf-8", "replace")

    def admin(self, payload):
        return admin_request(self.admin_port, payload)

    def stop(self, timeout=5.0):
        """SIGTERM, then the exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout)
        if self._reader is not None:
            self._reader.join(timeout)
        return code

    def _close_pipes(self):
        # The readers end at end of file; closing a pipe under a reader that is still in it
        # would fail the reader instead.
        for reader in (self._reader, self._error_reader):
            if reader is not None:
                reader.join(5)
        self.process.stdout.close()
        self.process.stderr.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *_):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process:
            self._close_pipes()
        if self._own_folder:
            self._own_folder.cleanup()


class Player:
    """A UDP player speaking the relay's datagram protocol: challenge, cookie, token."""

    def __init__(self, port, label="player", batch=False, source="127.0.0.1"):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.settimeout(2.0)
        self.socket.bind((source, 0))
        self.socket.connect(("127.0.0.1", port))
        self.label = label
        self.batch = batch
        self.player_id = None
        self.token = None

    def send(self, message):
        """Sends bytes as they are, or a message object with the session token once there is one."""
        if not isinstance(message, bytes):
            if self.token is not None and "token" not in message and message.get("t") != "join":
                message = dict(message, token=self.token)
            message = protocol.encode(message)
        self.socket.send(message)

    def receive(self, timeout=2.0):
        self.socket.settimeout(timeout)
        return protocol.decode(self.socket.recv(65536))

    def receive_kind(self, kind, timeout=2.0):
        """The next message of that kind, skipping relayed updates on the way."""
        deadline = time.monotonic() + timeout
        while True:
            message = self.receive(max(deadline - time.monotonic(), 0.01))
            if message["t"] == kind:
                return message

    def updates(self, count, timeout=2.0):
        """The next count relayed updates, taken out of batches where they come in batches."""
        found = []
        deadline = time.monotonic() + timeout
        while len(found) < count:
            found.extend(relayed_items([self.receive(max(deadline - time.monotonic(), 0.01))]))
        return found

    def challenge(self):
        """Asks for a cookie; returns it."""
        self.socket.send(protocol.padded_join(self.label, self.batch))
        reply = self.receive()
        assert reply["t"] == "challenge", reply
        return reply["cookie"]

    def join(self):
        """Joins as a client does (a challenge first); returns the relay's last answer."""
        self.socket.send(protocol.padded_join(self.label, self.batch, self.challenge()))
        reply = self.receive_kind_or_notice("welcome")
        if reply["t"] == "welcome":
            self.player_id = reply["player_id"]
            self.token = reply["token"]
        return reply

    def receive_kind_or_notice(self, kind, timeout=2.0):
        deadline = time.monotonic() + timeout
        while True:
            message = self.receive(max(deadline - time.monotonic(), 0.01))
            if message["t"] in (kind, "notice"):
                return message

    def close(self):
        self.socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def reply_to(commands, request):
    """The reply of an AdminCommands object to request, awaited (in an event loop of its own) when
    the command waits for the ban list."""
    async def reply():
        answer = commands.handle(request)
        return await answer if asyncio.iscoroutine(answer) else answer
    return asyncio.run(reply())


def send_join(relay, address, label="player", batch=False):
    """Hands a Relay object a join from address without a network, as a client sends it: with the
    cookie the relay would send to that address."""
    relay.datagram_received(protocol.padded_join(label, batch, relay.cookies.issue(address)), address)


def join_in_process(relay, address, label="player", batch=False):
    """Joins a player to a Relay object without a network (see send_join). Returns the Player."""
    send_join(relay, address, label, batch)
    return relay.players[address]


class Clock:
    """A clock for a Relay that moves only when told to."""

    def __init__(self, now=1000.0):
        self.now = now

    def __call__(self):
        return self.now


class FakeLoop:
    """Stands for the relay's event loop: runs what is called soon only when told, keeps what is
    called later (as (delay, callback) pairs) for the test to call, and keeps the writers watched
    for room to write by file descriptor."""

    def __init__(self):
        self.soon, self.later, self.writers = [], [], {}

    def call_soon(self, callback):
        self.soon.append(callback)

    def call_later(self, delay, callback):
        self.later.append((delay, callback))
        return _Timer()

    def add_writer(self, fd, callback):
        self.writers[fd] = callback

    def remove_writer(self, fd):
        return self.writers.pop(fd, None) is not None

    def run_one_turn(self):
        """Runs what was called soon before this turn; what that calls soon waits for the next."""
        ready, self.soon = self.soon, []
        for callback in ready:
            callback()

    def run(self):
        """Runs turns until nothing is left to call soon."""
        while self.soon:
            self.run_one_turn()


class _Timer:
    def cancel(self):
        pass


class RecordingTransport:
    """Stands for the relay's socket: keeps what is sent, (datagram, address) pairs."""

    def __init__(self):
        self.sent = []

    def sendto(self, data, address):
        self.sent.append((data, address))

    def messages(self):
        """What was sent, decoded: (message, address) pairs."""
        return [(protocol.decode(data), address) for data, address in self.sent]

    def to(self, address):
        return [protocol.decode(data) for data, to in self.sent if to == address]

    def close(self):
        pass


class Bans:
    """Stands for the relay's ban list: the addresses given are banned, no others, nothing saved."""

    def __init__(self, *banned):
        self.banned = set(banned)

    def is_banned(self, ip):
        return ip in self.banned


def relay_in_process(clock=None, max_players=16, banned=(), loop=None, sock=None, sender=None, **options):
    """A Relay without a network or files, and the recording transport it sends through: a clock
    that moves when told, the given ban list. Without a loop batches go out at flush_batches(); sock
    and sender stand for the relay's socket and its sender of many datagrams (see Relay.attach)."""
    relay = Relay(Settings(max_players=max_players), Bans(*banned), clock=clock or Clock(), **options)
    transport = RecordingTransport()
    relay.attach(transport, loop, sock, sender)
    return relay, transport


def relay_with_ban_file(test):
    """A Relay whose ban list is a file in a temporary folder that the unittest.TestCase test
    removes when it ends, and the recording transport it sends through."""
    from kestrava_relay.moderation.bans import BANS_FILE_NAME, BanList
    folder = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, folder)
    relay = Relay(Settings(), BanList(os.path.join(folder, BANS_FILE_NAME)))
    transport = RecordingTransport()
    relay.attach(transport)
    return relay, transport


def relayed_items(messages):
    """The relayed updates among decoded messages, batches opened."""
    items = []
    for message in messages:
        if message["t"] == protocol.BATCH:
            items.extend(message["items"])
        elif message["t"] in protocol.RELAYED_KINDS:
            items.append(message)
    return items
