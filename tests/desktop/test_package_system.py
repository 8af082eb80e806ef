"""The .deb as two operators of one machine use it: install it into the system, add two throwaway
accounts to the group kestrava, run the installed relay server and save settings as each of them,
then remove, reinstall and purge the package and check what stays and what goes.

Needs root (it installs and purges a package and adds accounts); skipped otherwise. Several copies
may run at once on one machine: the system-wide part is serialized by a lock, and whatever the test
put into the system is taken out again, also after a failure or a run that was killed.

Run by CTest:  python3 test_package_system.py BUILD_DIR SAVE_SETTINGS_DRIVER
"""
import fcntl
import grp
import json
import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from processes import free_port

BUILD_DIR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.getcwd()
SAVE_SETTINGS = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""

PACKAGE = "kestrava-host"
GROUP = "kestrava"
TREE = "/opt/kestrava-host"
SERVER = TREE + "/server"
SETTINGS = SERVER + "/kestrava-server.json"
BANS = SERVER + "/kestrava-bans.json"
KEPT = "/var/lib/kestrava-host"
MENU_ENTRY = "/usr/share/applications/kestrava-host.desktop"
ACCOUNTS = ("kvpkgtest-first", "kvpkgtest-second")
# In /run: only root writes there, and it is emptied at boot, as the state it guards would be.
LOCK_PATH = "/run/kestrava-host-packaging-test.lock"
LOCK_WAIT_SECONDS = 1200
MARKER = b"installed by the packaging test\n"
PYTHON = "/usr/bin/python3"  # the interpreter the package depends on, not a shim on the PATH
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600"]


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)


def package_status():
    result = run(["dpkg-query", "-W", "-f=${db:Status-Status}", PACKAGE])
    return result.stdout.strip() if result.returncode == 0 else "not-installed"


def group_exists(name):
    try:
        grp.getgrnam(name)
        return True
    except KeyError:
        return False


def account_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def admin(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(json.dumps(request, separators=(",", ":")).encode() + b"\n")
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = connection.recv(65536)
            if not chunk:
                break
            reply += chunk
    return json.loads(reply)


def missing_tools():
    return [tool for tool in ("dpkg", "apt-get", "useradd", "userdel", "cpack", "getfacl") if not shutil.which(tool)]


class SystemLock:
    """flock on a root-only file: concurrent runs wait here instead of installing over each other.
    The file also records that the package now in the system was installed by this test, so that a
    run that was killed half-way is cleaned up by the next one instead of blocking it."""

    def __enter__(self):
        descriptor = os.open(LOCK_PATH, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        self.file = os.fdopen(descriptor, "r+b")
        deadline = time.monotonic() + LOCK_WAIT_SECONDS
        announced = False
        while True:
            try:
                fcntl.flock(self.file, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return self
            except BlockingIOError:
                if not announced:
                    print("another packaging test holds the system; waiting for it", flush=True)
                    announced = True
                if time.monotonic() > deadline:
                    self.file.close()
                    raise TimeoutError(f"{LOCK_PATH} stayed locked for {LOCK_WAIT_SECONDS} s")
                time.sleep(1)

    def __exit__(self, *_):
        fcntl.flock(self.file, fcntl.LOCK_UN)
        self.file.close()

    def marked(self):
        self.file.seek(0)
        return self.file.read() == MARKER

    def mark(self, installed):
        self.file.seek(0)
        self.file.truncate()
        if installed:
            self.file.write(MARKER)
        self.file.flush()
        os.fsync(self.file.fileno())


def end_processes_of(uid):
    """A run that was killed leaves its servers running as the throwaway accounts."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.stat(f"/proc/{entry}").st_uid == uid:
                    os.kill(int(entry), signal.SIGKILL)
            except (FileNotFoundError, ProcessLookupError):
                pass


def remove_accounts():
    for name in ACCOUNTS:
        if account_exists(name):
            end_processes_of(pwd.getpwnam(name).pw_uid)
            run(["userdel", name])
        if group_exists(name):  # the account's own group, where userdel does not remove it
            run(["groupdel", name])


def purge_package():
    return run(APT + ["purge", PACKAGE], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


@unittest.skipIf(os.geteuid() != 0, "not run as root: this test installs the .deb into the system, adds two "
                 "accounts and purges the package again; run the test command as root to include it")
@unittest.skipIf(missing_tools(), f"not installed: {' '.join(missing_tools())}")
class TwoOperators(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="kestrava-package-")
        os.chmod(cls.scratch, 0o755)  # the accounts run the settings driver from here
        subprocess.run(["cpack", "-G", "DEB", "-B", cls.scratch], cwd=BUILD_DIR, check=True, capture_output=True)
        cls.deb = next(os.path.join(cls.scratch, name) for name in os.listdir(cls.scratch) if name.endswith(".deb"))
        cls.driver = os.path.join(cls.scratch, "kestrava_save_settings")
        shutil.copy(SAVE_SETTINGS, cls.driver)
        os.chmod(cls.driver, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        self.servers = []

    # -- the system part ---------------------------------------------------------------------

    def test_two_operators_then_remove_and_purge(self):
        with SystemLock() as lock:
            if lock.marked():
                print("cleaning up after an earlier run that did not finish", flush=True)
                purge_package()
                remove_accounts()
                lock.mark(False)
            self.refuse_to_touch_a_real_installation()
            remove_accounts()
            lock.mark(True)
            try:
                self.install()
                first, second = (self.add_account(name) for name in ACCOUNTS)
                self.operators_share_the_server(first, second)
                self.remove_keeps_the_operators_files()
                self.purge_leaves_nothing()
            finally:
                self.stop_servers()
                if package_status() != "not-installed":
                    purge_package()
                remove_accounts()
                if package_status() == "not-installed":
                    lock.mark(False)

    def refuse_to_touch_a_real_installation(self):
        if package_status() != "not-installed":
            self.skipTest(f"{PACKAGE} is installed on this machine (not by this test); the test would purge "
                          f"it: run it where {PACKAGE} is not installed")
        for leftover in (TREE, KEPT):
            if os.path.exists(leftover):
                self.skipTest(f"{leftover} exists without the package; the test would remove it")
        if group_exists(GROUP):
            self.skipTest(f"the group {GROUP} exists without the package; a purge would delete it")

    def install(self):
        result = run(APT + ["install", self.deb], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_no_dpkg_warning(result)
        status = os.stat(SERVER)
        self.assertEqual(status.st_uid, 0)
        self.assertEqual(grp.getgrgid(status.st_gid).gr_name, GROUP)
        self.assertEqual(stat.S_IMODE(status.st_mode), 0o2775)
        acl = run(["getfacl", "-c", SERVER]).stdout.split()
        self.assertIn(f"default:group:{GROUP}:rwx", acl)
        self.assertIn("default:mask::rwx", acl)
        self.assertTrue(any(name.endswith(".pyc") for name in os.listdir(os.path.join(SERVER, "__pycache__"))),
                        "byte-code compiled at installation")

    def assert_no_dpkg_warning(self, result):
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        self.assertNotIn("dpkg: warning", output)
        self.assertNotIn("kestrava-host:", output, "a maintainer script's complaint")

    def add_account(self, name):
        result = run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group",
                      "--groups", GROUP, name])
        self.assertEqual(result.returncode, 0, result.stderr)
        return pwd.getpwnam(name)

    # -- as the operators --------------------------------------------------------------------

    def as_account(self, account, umask):
        environment = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "LANG": "C.UTF-8",
                       "USER": account.pw_name, "LOGNAME": account.pw_name}
        return dict(user=account.pw_uid, group=account.pw_gid, extra_groups=[grp.getgrnam(GROUP).gr_gid],
                    umask=umask, env=environment, cwd="/")

    def save_settings(self, account, umask, **fields):
        """Saves through the host's writer as the account; returns the process result."""
        arguments = [f"{key}={value}" for key, value in fields.items()]
        return subprocess.run([self.driver, SETTINGS, *arguments], capture_output=True, text=True, timeout=60,
                              **self.as_account(account, umask))

    def start_server(self, account, umask):
        server = subprocess.Popen([PYTHON, os.path.join(SERVER, "consumer_server_cli.py"), "serve", "--config",
                                   SETTINGS], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  **self.as_account(account, umask))
        self.servers.append(server)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if server.poll() is not None:
                self.fail(f"the relay server as {account.pw_name} ended with {server.returncode}:\n"
                          f"{server.stdout.read()}")
            try:
                if admin(self.admin_port, {"cmd": "stats"}).get("ok"):
                    return server
            except OSError:
                time.sleep(0.2)
        self.fail(f"the relay server as {account.pw_name} never answered on its admin port")

    def stop_server(self, server):
        server.send_signal(signal.SIGTERM)
        output, _ = server.communicate(timeout=30)
        self.assertEqual(server.returncode, 0, output)

    def stop_servers(self):
        for server in self.servers:
            if server.poll() is None:
                server.kill()
                server.communicate()

    def join_player(self, source):
        """A player that joins from `source`; returns its socket once the relay welcomed it."""
        player = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(player.close)
        player.bind((source, 0))
        player.settimeout(1)
        # The relay answers a first join with a challenge and takes the player once the join
        # carries its cookie; a join without one must be large enough to earn the answer.
        join = {"t": "join", "label": "pkgtest", "pad": "x" * 40}
        for _ in range(30):
            player.sendto(json.dumps(join).encode(), ("127.0.0.1", self.game_port))
            try:
                reply = json.loads(player.recv(2048))
            except socket.timeout:
                continue
            if reply.get("t") == "challenge":
                join["cookie"] = reply.get("cookie")
            elif reply.get("t") == "welcome":
                return player
        self.fail("the relay server never welcomed the player")

    def assert_group_may_rewrite(self, path, owner):
        status = os.stat(path)
        self.assertEqual(status.st_uid, owner.pw_uid, path)
        self.assertEqual(grp.getgrgid(status.st_gid).gr_name, GROUP, path)
        self.assertEqual(stat.S_IMODE(status.st_mode) & 0o060, 0o060, f"{path}: {oct(status.st_mode)}")

    def operators_share_the_server(self, first, second):
        self.game_port = free_port(socket.SOCK_DGRAM)
        self.admin_port = free_port(socket.SOCK_STREAM)
        shipped = self.tree_snapshot()

        # The first operator, with the strictest umask, saves settings, runs the server and bans.
        saved = self.save_settings(first, 0o077, host="127.0.0.1", port=self.game_port,
                                   admin_port=self.admin_port, server_name="First operator")
        self.assertEqual(saved.returncode, 0, saved.stderr)
        self.assert_group_may_rewrite(SETTINGS, first)
        server = self.start_server(first, 0o077)
        self.join_player("127.0.0.3")
        clients = admin(self.admin_port, {"cmd": "clients"})["data"]["clients"]
        self.assertEqual(len(clients), 1, clients)
        banned = admin(self.admin_port, {"cmd": "ban", "playerId": clients[0]["player_id"], "reason": "test"})
        self.assertTrue(banned["ok"], banned)
        self.stop_server(server)
        self.assert_group_may_rewrite(BANS, first)

        # The second operator starts the same server: it reads the ban list, lifts the ban, saves.
        server = self.start_server(second, 0o022)
        bans = admin(self.admin_port, {"cmd": "bans"})
        self.assertEqual([ban["ip"] for ban in bans["data"]["bans"]], ["127.0.0.3"])
        lifted = admin(self.admin_port, {"cmd": "unban", "ip": "127.0.0.3"})
        self.assertTrue(lifted["ok"], lifted)
        self.assertEqual(admin(self.admin_port, {"cmd": "bans"})["data"]["bans"], [])
        self.stop_server(server)
        self.assert_group_may_rewrite(BANS, second)
        saved = self.save_settings(second, 0o022, server_name="Second operator")
        self.assertEqual(saved.returncode, 0, saved.stderr)
        self.assert_group_may_rewrite(SETTINGS, second)

        # And back: the first operator can still save over the second one's file.
        saved = self.save_settings(first, 0o077, server_name="First again")
        self.assertEqual(saved.returncode, 0, saved.stderr)
        with open(SETTINGS, encoding="utf-8") as handle:
            settings = json.load(handle)
        self.assertEqual((settings["server_name"], settings["port"]), ("First again", self.game_port))

        # Nothing else in the tree changed: no byte-code or other file written at run time.
        after = self.tree_snapshot()
        self.assertEqual(set(after) - set(shipped), {SETTINGS, BANS})
        for path, (owner, _) in after.items():
            if path not in (SETTINGS, BANS):
                self.assertEqual(owner, 0, f"{path} written by an operator")

    def tree_snapshot(self):
        snapshot = {}
        for folder, folders, files in os.walk(TREE):
            for name in folders + files:
                path = os.path.join(folder, name)
                status = os.lstat(path)
                snapshot[path] = (status.st_uid, status.st_mtime_ns)
        return snapshot

    # -- remove and purge --------------------------------------------------------------------

    def remove_keeps_the_operators_files(self):
        with open(SETTINGS, "rb") as handle:
            settings = handle.read()
        with open(BANS, "rb") as handle:
            bans = handle.read()
        result = run(APT + ["remove", PACKAGE], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_no_dpkg_warning(result)
        self.assertEqual(package_status(), "config-files")
        self.assertFalse(os.path.exists(TREE), "the tree goes with the package")
        self.assertFalse(os.path.lexists(MENU_ENTRY))
        self.assertTrue(group_exists(GROUP), "the group stays until the purge")

        # Installed again, the package finds the operators' settings and bans where they were.
        self.install()
        for path, content in ((SETTINGS, settings), (BANS, bans)):
            with open(path, "rb") as handle:
                self.assertEqual(handle.read(), content, path)
        self.assertFalse(os.path.exists(KEPT))

    def purge_leaves_nothing(self):
        result = purge_package()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_no_dpkg_warning(result)
        self.assertEqual(package_status(), "not-installed")
        for path in (TREE, KEPT, MENU_ENTRY):
            self.assertFalse(os.path.lexists(path), f"{path} left behind")
        self.assertFalse(group_exists(GROUP), "the group goes with the purge")


if __name__ == "__main__":
    outcome = unittest.main(verbosity=2, exit=False).result
    if not outcome.wasSuccessful():
        sys.exit(1)
    # Exit code 77 lets CTest show the test as skipped rather than passed.
    sys.exit(77 if outcome.skipped and len(outcome.skipped) == outcome.testsRun else 0)
