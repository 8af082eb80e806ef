"""The .deb as the operators of one machine use it: install it into the system, add two throwaway
accounts to the group kestrava and one outside it, run the installed relay server and save settings
as each of them, try what one member could do to another, then remove, reinstall and purge the
package and check what stays and what goes; and upgrade to it from packages built from earlier
commits of this repository.

Needs root (it installs and purges a package and adds accounts); skipped otherwise. Several copies
may run at once on one machine: the system-wide part is serialized by a lock, and whatever the test
put into the system is taken out again, also after a failure or a run that was killed.

Run by CTest:  python3 test_package_system.py BUILD_DIR SAVE_SETTINGS_DRIVER
"""
import contextlib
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

from kestrava_testsupport.network import ServerEnded, admin_request, free_port, read_to_end, wait_until_answering
from kestrava_testsupport.processes import stop
from kestrava_testsupport.xserver import VirtualScreen

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

BUILD_DIR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.getcwd()
SAVE_SETTINGS = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""

PACKAGE = "kestrava-host"
GROUP = "kestrava"
TREE = "/opt/kestrava-host"
SERVER = TREE + "/server"
SETTINGS = SERVER + "/kestrava-server.json"
BANS = SERVER + "/kestrava-bans.json"
DATA = "/var/opt/kestrava-host"
STORED_SETTINGS = DATA + "/kestrava-server.json"
STORED_BANS = DATA + "/kestrava-bans.json"
KEPT = "/var/lib/kestrava-host"
MENU_ENTRY = "/usr/share/applications/kestrava-host.desktop"
ON_PATH = "/usr/bin/kestrava-host"
WINDOW_TITLE = "Kestrava Online — Server Host"
MEMBERS = ("kvpkgtest-first", "kvpkgtest-second")
OUTSIDER = "kvpkgtest-outsider"
ACCOUNTS = MEMBERS + (OUTSIDER,)
# What a maintainer script that trusted a planted name would move or delete: a top-level folder
# (scripts run from /), made by the test and removed by it.
DECOY = "/kvpkgtest-decoy"
DECOY_FILE = DECOY + "/keep-me"
# In /run: only root writes there, and it is emptied at boot, as the state it guards would be.
LOCK_PATH = "/run/kestrava-host-packaging-test.lock"
LOCK_WAIT_SECONDS = 2400
MARKER = b"installed by the packaging test\n"
PYTHON = "/usr/bin/python3"  # the interpreter the package depends on, not a shim on the PATH
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600"]
ADMIN_SLOTS = 64
# Earlier packages an upgrade must handle, each built from its commit: the last one that let the
# group write the server folder (with a default ACL), and the first package, which also listed /opt.
EARLIER_PACKAGES = (
    ("1ceceb3fe034d9874cdf6db97988ec1c38eab9db", "group-writable server folder with a default ACL"),
    ("e1a21c8c17ebab60fade1bb3dbc9db435d720031", "the first package: group-writable, no ACL, lists /opt"),
)
# dpkg's one warning that no package can avoid when the package it upgrades listed /opt, which the
# new one does not own (see packaging/drop_opt_entry.py): only a maintainer script that edited
# dpkg's own file lists could, which no package should.
OPT_WARNING = "dpkg: warning: unable to delete old directory '/opt': Directory not empty"
# What lintian may say of the package: only what comes of installing into /opt without owning /opt.
# dir-or-file-in-opt: every file of an /opt package is there, as the FHS has it for add-on packages.
# missing-intermediate-directory opt/: the package owns /opt/kestrava-host, not /opt itself, which
# the system provides (packaging/drop_opt_entry.py says why).
LINTIAN_ALLOWED = {"dir-or-file-in-opt", "missing-intermediate-directory [opt/]"}
# A member's process that keeps adding files to a folder of its own, working in it (so that no path
# from outside is needed), until it is stopped: it says "growing" once it has made the first ones.
GROWER = """
import os, sys
os.makedirs(sys.argv[1])
os.chdir(sys.argv[1])
count = 0
while True:
    try:
        open(f"file-{count}", "w").close()
        count += 1
    except OSError:
        pass  # the folder was taken out of reach: the process goes on trying
    if count == 100:
        print("growing", flush=True)
        count += 1
"""
SIX_GB = 6 * 1000 ** 3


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


def missing_tools():
    return [tool for tool in ("dpkg", "apt-get", "useradd", "userdel", "cpack", "getfacl") if not shutil.which(tool)]


def apt(*arguments):
    return run(APT + list(arguments), env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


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
    return apt("purge", PACKAGE)


def clean_up_the_system():
    """Whatever a run of this test put into the system goes, in the order that lets it go."""
    if package_status() != "not-installed":
        purge_package()
    remove_accounts()
    shutil.rmtree(DECOY, ignore_errors=True)


class AccountChild:
    """function(*arguments) run in a child process with an account's identity (its own groups,
    kestrava for members); its result, which must be JSON, comes back through a pipe. With hold,
    the child then waits until release(), keeping whatever it opened (connections) open."""

    def __init__(self, account, function, *arguments, hold=False):
        results_read, results_write = os.pipe()
        release_read, self._release_write = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:  # the child: never returns
            try:
                os.close(results_read)
                os.close(self._release_write)
                os.setgroups(os.getgrouplist(account.pw_name, account.pw_gid))
                os.setgid(account.pw_gid)
                os.setuid(account.pw_uid)
                outcome = {"value": function(*arguments)}
            except BaseException as error:  # reported to the parent, which fails the test
                outcome = {"error": f"{type(error).__name__}: {error}"}
            try:
                with os.fdopen(results_write, "wb") as pipe:
                    pipe.write(json.dumps(outcome).encode())
                if hold:
                    os.read(release_read, 1)  # end of file when the parent releases
            finally:
                os._exit(0)
        os.close(results_write)
        os.close(release_read)
        with os.fdopen(results_read, "rb") as pipe:
            outcome = json.loads(pipe.read() or b'{"error": "the child ended without a result"}')
        if not hold:
            self.release()
        if "error" in outcome:
            raise AssertionError(f"as {account.pw_name}: {outcome['error']}")
        self.value = outcome["value"]

    def release(self):
        if self._release_write is not None:
            os.close(self._release_write)
            self._release_write = None
            os.waitpid(self.pid, 0)


def as_account(account, function, *arguments):
    return AccountChild(account, function, *arguments).value


def attempt_all(attempts):
    """{name: "refused" | "done" | the error} for each attempt, a callable."""
    outcomes = {}
    for name, attempt in attempts.items():
        try:
            attempt()
            outcomes[name] = "done"
        except PermissionError:
            outcomes[name] = "refused"
        except OSError as error:
            outcomes[name] = str(error)
    return outcomes


def create(path):
    os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))


def make_sparse(path):
    """A file of 6 GB that takes no disk space."""
    create(path)
    os.truncate(path, SIX_GB)


def hold_admin_connections(port, count):
    """Opens count connections without sending anything and reads what each gets; keeps them."""
    connections, replies = [], []
    for _ in range(count):
        connection = socket.create_connection(("127.0.0.1", port), timeout=30)
        connections.append(connection)
    for connection in connections:
        replies.append(read_to_end(connection).decode("utf-8", "replace"))
    hold_admin_connections.kept = connections  # open until the child ends
    return replies


def abandon_requests(port, request, fillers, tries):
    """What another account tries to get a request obeyed under root's name: filler connections
    keep the relay's accept queue busy while the request is sent and its connection closed at
    once, so that the relay accepts it only after the client's end is an orphan (which the
    kernel lists as root's). Returns the number of tries."""
    line = json.dumps(request).encode() + b"\n"
    for _ in range(tries):
        fillers_held = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(fillers)]
        with socket.create_connection(("127.0.0.1", port), timeout=30) as abandoned:
            abandoned.sendall(line)
        for connection in fillers_held:
            connection.close()
    return tries


@unittest.skipIf(os.geteuid() != 0, "not run as root: this test installs the .deb into the system, adds "
                 "accounts and purges the package again; run the test command as root to include it")
@unittest.skipIf(missing_tools(), f"not installed: {' '.join(missing_tools())}")
class SharedInstall(unittest.TestCase):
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
        self.growers = []

    @contextlib.contextmanager
    def the_system(self):
        """The machine for this test alone, as it was found afterwards."""
        with SystemLock() as lock:
            if lock.marked():
                print("cleaning up after an earlier run that did not finish", flush=True)
                clean_up_the_system()
                lock.mark(False)
            self.refuse_to_touch_a_real_installation()
            remove_accounts()
            lock.mark(True)
            try:
                yield
            finally:
                self.stop_servers()
                clean_up_the_system()
                if package_status() == "not-installed":
                    lock.mark(False)

    def refuse_to_touch_a_real_installation(self):
        if package_status() != "not-installed":
            self.skipTest(f"{PACKAGE} is installed on this machine (not by this test); the test would purge "
                          f"it: run it where {PACKAGE} is not installed")
        for leftover in (TREE, DATA, KEPT, DECOY):
            if os.path.lexists(leftover):
                self.skipTest(f"{leftover} exists without the package; the test would remove it")
        if group_exists(GROUP):
            self.skipTest(f"the group {GROUP} exists without the package; a purge would delete it")

    # -- the system part ---------------------------------------------------------------------

    def test_operators_share_the_install_and_cannot_take_over_each_other(self):
        with self.the_system():
            self.install()
            first, second = (self.add_account(name, member=True) for name in MEMBERS)
            outsider = self.add_account(OUTSIDER, member=False)
            self.members_cannot_change_code(first)
            self.operators_share_the_server(first, second)
            self.admin_channel_answers_its_own_account(first, second, outsider)
            self.planted_links_are_replaced(first, second)
            self.unreadable_files_end_nothing_but_the_relay(first, second)
            self.plant_names(second)
            self.remove_keeps_the_operators_files()
            grower = self.start_growing(second, os.path.join(DATA, "growing", "deeper"))
            self.purge_leaves_nothing()
            self.assertIsNone(grower.poll(), "the member's process kept adding files through the purge")

    def test_upgrade_from_earlier_packages(self):
        for commit, layout in EARLIER_PACKAGES:
            with self.subTest(layout):
                old_deb = self.build_earlier_package(commit)
                with self.the_system():
                    self.upgrade_keeps_the_data(old_deb, commit)

    def test_an_abandoned_request_from_outside_the_group_is_not_obeyed(self):
        with self.the_system():
            self.install()
            first = self.add_account(MEMBERS[0], member=True)
            outsider = self.add_account(OUTSIDER, member=False)
            self.game_port = free_port(socket.SOCK_DGRAM)
            self.admin_port = free_port(socket.SOCK_STREAM)
            saved = self.save_settings(first, 0o077, host="127.0.0.1", port=self.game_port,
                                       admin_port=self.admin_port, server_name="Abandoned requests")
            self.assertEqual(saved.returncode, 0, saved.stderr)
            server = self.start_server(first, 0o077)
            self.ban_player("127.0.0.7")

            tries = as_account(outsider, abandon_requests, self.admin_port, {"cmd": "unban", "ip": "127.0.0.7"},
                               60, 20)
            self.assertEqual(tries, 20)
            # Answered in order: once root's request is, every abandoned one has been handled.
            bans = admin_request(self.admin_port, {"cmd": "bans"})["data"]["bans"]
            self.assertEqual([ban["ip"] for ban in bans], ["127.0.0.7"], "no abandoned request lifted the ban")

            server.send_signal(signal.SIGTERM)
            output, _ = server.communicate(timeout=30)
            self.assertEqual(server.returncode, 0, output)
            self.assertNotIn("unbanned", output)
            self.assertIn("Refused an admin connection", output)
            self.assertIn(f"({OUTSIDER})", output, "the log names the account the relay refused")

    def install(self, deb=None):
        result = apt("install", deb or self.deb)
        self.assert_no_dpkg_warning(result)
        self.assert_layout()

    def assert_layout(self):
        # Code only root can change: everything under the tree is root's and no one else may write it.
        for folder, folders, files in os.walk(TREE):
            for path in [folder] + [os.path.join(folder, name) for name in folders + files]:
                status = os.lstat(path)
                self.assertEqual((status.st_uid, status.st_gid), (0, 0), path)
                if not stat.S_ISLNK(status.st_mode):
                    self.assertEqual(stat.S_IMODE(status.st_mode) & 0o022, 0, f"{path}: {oct(status.st_mode)}")
        self.assertNotIn("default", run(["getfacl", "-c", SERVER]).stdout)
        self.assertTrue(any(name.endswith(".pyc") for name in os.listdir(os.path.join(SERVER, "__pycache__"))),
                        "byte-code compiled at installation")
        # The data folder: the group's, set-group-ID, its files the group's through the default ACL.
        status = os.lstat(DATA)
        self.assertTrue(stat.S_ISDIR(status.st_mode))
        self.assertEqual((status.st_uid, grp.getgrgid(status.st_gid).gr_name), (0, GROUP))
        self.assertEqual(stat.S_IMODE(status.st_mode), 0o2770)
        acl = run(["getfacl", "-c", DATA]).stdout.split()
        self.assertIn(f"default:group:{GROUP}:rwx", acl)
        self.assertIn("default:mask::rwx", acl)
        # The host and the relay find the files in the server folder, through root's links.
        for link, target in ((SETTINGS, STORED_SETTINGS), (BANS, STORED_BANS),
                             (ON_PATH, TREE + "/bin/kestrava-host")):
            self.assertTrue(os.path.islink(link), link)
            self.assertEqual(os.readlink(link), target)
            self.assertEqual(os.lstat(link).st_uid, 0)
        self.assertEqual(shutil.which("kestrava-host", path="/usr/local/bin:/usr/bin:/bin"), ON_PATH)
        with open(MENU_ENTRY, encoding="utf-8") as handle:
            entry = handle.read().splitlines()
        self.assertIn(f"Name={WINDOW_TITLE}", entry)
        self.assertIn("Exec=kestrava-host", entry)

    def assert_no_dpkg_warning(self, result, allowed=()):
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        warnings = [line for line in output.splitlines()
                    if ("dpkg: warning" in line or "kestrava-host:" in line) and line not in allowed]
        self.assertEqual(warnings, [], "a dpkg warning or a maintainer script's complaint")

    def add_account(self, name, member):
        groups = ["--groups", GROUP] if member else []
        result = run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group",
                      *groups, name])
        self.assertEqual(result.returncode, 0, result.stderr)
        return pwd.getpwnam(name)

    # -- as the operators --------------------------------------------------------------------

    def account_process(self, account, umask):
        environment = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "LANG": "C.UTF-8",
                       "USER": account.pw_name, "LOGNAME": account.pw_name}
        return dict(user=account.pw_uid, group=account.pw_gid,
                    extra_groups=os.getgrouplist(account.pw_name, account.pw_gid),
                    umask=umask, env=environment, cwd="/")

    def save_settings(self, account, umask, path=SETTINGS, **fields):
        """Saves through the host's writer as the account; returns the process result."""
        arguments = [f"{key}={value}" for key, value in fields.items()]
        return subprocess.run([self.driver, path, *arguments], capture_output=True, text=True, timeout=60,
                              **self.account_process(account, umask))

    def start_server(self, account, umask, server_folder=SERVER):
        server = subprocess.Popen([PYTHON, os.path.join(server_folder, "consumer_server_cli.py"), "serve", "--config",
                                   os.path.join(server_folder, "kestrava-server.json")],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  **self.account_process(account, umask))
        self.servers.append(server)
        try:
            wait_until_answering(self.admin_port, 60, server)
        except ServerEnded:
            self.fail(f"the relay server as {account.pw_name} ended with {server.returncode}:\n"
                      f"{server.stdout.read()}")
        except AssertionError:
            self.fail(f"the relay server as {account.pw_name} never answered on its admin port")
        return server

    def stop_server(self, server):
        server.send_signal(signal.SIGTERM)
        output, _ = server.communicate(timeout=30)
        self.assertEqual(server.returncode, 0, output)

    def stop_servers(self):
        for grower in self.growers:
            if grower.poll() is None:
                grower.kill()
                grower.communicate()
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

    def ban_player(self, source):
        self.join_player(source)
        clients = admin_request(self.admin_port, {"cmd": "clients"})["data"]["clients"]
        player = next(client for client in clients if client["address"].startswith(source + ":"))
        banned = admin_request(self.admin_port, {"cmd": "ban", "playerId": player["player_id"], "reason": "test"})
        self.assertTrue(banned["ok"], banned)

    def assert_group_may_rewrite(self, path, owner):
        status = os.lstat(path)
        self.assertTrue(stat.S_ISREG(status.st_mode), path)
        self.assertEqual(status.st_uid, owner.pw_uid, path)
        self.assertEqual(grp.getgrgid(status.st_gid).gr_name, GROUP, path)
        self.assertEqual(stat.S_IMODE(status.st_mode) & 0o060, 0o060, f"{path}: {oct(status.st_mode)}")

    def members_cannot_change_code(self, member):
        pycache = os.path.join(SERVER, "__pycache__")
        package = os.path.join(SERVER, "kestrava_relay")
        package_pycache = os.path.join(package, "__pycache__")
        attempts = {
            "add json.py beside the relay": lambda: create(os.path.join(SERVER, "json.py")),
            "add json.py to the relay's package": lambda: create(os.path.join(package, "json.py")),
            "rename relay.py away": lambda: os.rename(os.path.join(package, "relay.py"), os.path.join(package, "x")),
            "rewrite relay.py": lambda: open(os.path.join(package, "relay.py"), "ab").close(),
            "rewrite the entry script": lambda: open(os.path.join(SERVER, "consumer_server_cli.py"), "ab").close(),
            "add byte-code": lambda: create(os.path.join(pycache, "json.cpython-311.pyc")),
            "replace the byte-code of relay.py": lambda: os.unlink(os.path.join(
                package_pycache, next(name for name in os.listdir(package_pycache) if name.startswith("relay.")))),
            "replace the settings link": lambda: os.unlink(SETTINGS),
            "add a program": lambda: create(os.path.join(TREE, "bin", "python3")),
            "replace the program": lambda: open(os.path.join(TREE, "bin", "kestrava-host"), "ab").close(),
        }
        outcomes = as_account(member, attempt_all, attempts)
        self.assertEqual(outcomes, {name: "refused" for name in attempts})

    def operators_share_the_server(self, first, second):
        self.game_port = free_port(socket.SOCK_DGRAM)
        self.admin_port = free_port(socket.SOCK_STREAM)
        shipped = self.tree_snapshot()

        # The first operator, with the strictest umask, saves settings, runs the server and bans.
        saved = self.save_settings(first, 0o077, host="127.0.0.1", port=self.game_port,
                                   admin_port=self.admin_port, server_name="First operator")
        self.assertEqual(saved.returncode, 0, saved.stderr)
        self.assert_group_may_rewrite(STORED_SETTINGS, first)
        server = self.start_server(first, 0o077)
        self.ban_player("127.0.0.3")
        self.stop_server(server)
        self.assert_group_may_rewrite(STORED_BANS, first)

        # The second operator starts the same server: it reads the ban list, lifts the ban, saves.
        server = self.start_server(second, 0o022)
        bans = admin_request(self.admin_port, {"cmd": "bans"})
        self.assertEqual([ban["ip"] for ban in bans["data"]["bans"]], ["127.0.0.3"])
        lifted = admin_request(self.admin_port, {"cmd": "unban", "ip": "127.0.0.3"})
        self.assertTrue(lifted["ok"], lifted)
        self.assertEqual(admin_request(self.admin_port, {"cmd": "bans"})["data"]["bans"], [])
        self.stop_server(server)
        self.assert_group_may_rewrite(STORED_BANS, second)
        saved = self.save_settings(second, 0o022, server_name="Second operator")
        self.assertEqual(saved.returncode, 0, saved.stderr)
        self.assert_group_may_rewrite(STORED_SETTINGS, second)

        # And back: the first operator can still save over the second one's file.
        saved = self.save_settings(first, 0o077, server_name="First again")
        self.assertEqual(saved.returncode, 0, saved.stderr)
        with open(SETTINGS, encoding="utf-8") as handle:
            settings = json.load(handle)
        self.assertEqual((settings["server_name"], settings["port"]), ("First again", self.game_port))

        # Nothing in the tree changed: no byte-code or other file written at run time.
        self.assertEqual(self.tree_snapshot(), shipped)

    def tree_snapshot(self):
        snapshot = {}
        for folder, folders, files in os.walk(TREE):
            for name in folders + files:
                path = os.path.join(folder, name)
                status = os.lstat(path)
                snapshot[path] = (status.st_uid, status.st_mtime_ns)
        return snapshot

    def admin_channel_answers_its_own_account(self, first, second, outsider):
        server = self.start_server(first, 0o077)
        self.ban_player("127.0.0.4")
        request = {"cmd": "unban", "ip": "127.0.0.4"}
        for account in (outsider, second):
            with self.subTest(f"{account.pw_name} is refused"):
                reply = as_account(account, admin_request, self.admin_port, request)
                self.assertEqual(set(reply), {"ok", "error"})
                self.assertIs(reply["ok"], False)
        self.assertEqual([ban["ip"] for ban in admin_request(self.admin_port, {"cmd": "bans"})["data"]["bans"]],
                         ["127.0.0.4"], "the ban is still there")

        # More idle connections than the channel has slots, held open by an account outside the
        # group: each gets its refusal at once, and the operator's own poll still gets through.
        holder = AccountChild(outsider, hold_admin_connections, self.admin_port, ADMIN_SLOTS + 8, hold=True)
        try:
            self.assertEqual(len(holder.value), ADMIN_SLOTS + 8)
            for reply in holder.value:
                self.assertEqual(reply.count("\n"), 1, reply)
                self.assertIs(json.loads(reply)["ok"], False)
            polled = as_account(first, admin_request, self.admin_port, {"cmd": "stats"})
            self.assertIs(polled["ok"], True, polled)
        finally:
            holder.release()
        self.assertTrue(admin_request(self.admin_port, request)["ok"], "root may lift the ban")
        self.stop_server(server)

    def planted_links_are_replaced(self, first, second):
        # The first operator's private files, which the second one points links at.
        private = os.path.join(self.scratch, "first-private")
        os.mkdir(private, 0o700)
        secrets = {os.path.join(private, "settings.json"): b'{"server_name": "private", "max_players": 3}\n',
                   os.path.join(private, "bans.json"): b"[]\n"}
        for path, content in secrets.items():
            with open(path, "wb") as handle:
                handle.write(content)
            os.chmod(path, 0o600)
        os.chown(private, first.pw_uid, first.pw_gid)
        for path in secrets:
            os.chown(path, first.pw_uid, first.pw_gid)

        server = self.start_server(first, 0o077)

        def plant():
            for stored, secret in ((STORED_SETTINGS, "settings.json"), (STORED_BANS, "bans.json")):
                os.unlink(stored)
                os.symlink(os.path.join(private, secret), stored)
            return True

        as_account(second, plant)
        # The save reads the file first, as the dialog does: nothing is taken through the link.
        saved = self.save_settings(first, 0o077, host="127.0.0.1", port=self.game_port, admin_port=self.admin_port,
                                   server_name="Not through the link")
        self.assertEqual(saved.returncode, 0, saved.stderr)
        self.assertIn(f"Could not open {SETTINGS}; using defaults", saved.stderr)
        self.ban_player("127.0.0.5")
        self.stop_server(server)

        for stored in (STORED_SETTINGS, STORED_BANS):
            self.assertFalse(os.path.islink(stored), f"{stored}: the planted link was replaced")
            self.assert_group_may_rewrite(stored, first)
        with open(STORED_SETTINGS, encoding="utf-8") as handle:
            settings = json.load(handle)
        self.assertEqual((settings["server_name"], settings["max_players"]), ("Not through the link", 16))
        for path, content in secrets.items():
            with open(path, "rb") as handle:
                self.assertEqual(handle.read(), content, path)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)

    def start_growing(self, member, folder):
        """A member's process that keeps adding files to folder (its own) from inside it."""
        grower = subprocess.Popen([PYTHON, "-c", GROWER, folder], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, **self.account_process(member, 0o002))
        self.growers.append(grower)
        self.assertEqual(grower.stdout.readline(), "growing\n", f"the member's process never grew {folder}")
        return grower

    def unreadable_files_end_nothing_but_the_relay(self, first, second):
        """A member puts a named pipe or a huge sparse file in place of the shared settings file or
        ban list: the other member's host still opens its window, and the relay ends at once with
        one line that names the file."""
        kinds = {"named pipe": lambda path: os.mkfifo(path, 0o660),
                 "6 GB sparse file": make_sparse}
        expected = {  # file -> (the relay's exit code, the start of its last line)
            STORED_SETTINGS: (2, f"error: cannot read {SETTINGS}: "),
            STORED_BANS: (1, f"ERROR cannot read the ban list {BANS}: "),
        }
        originals = {}
        for stored in expected:
            with open(stored, "rb") as handle:
                originals[stored] = handle.read()
        for stored, (exit_code, line) in expected.items():
            for kind, make in kinds.items():
                with self.subTest(file=os.path.basename(stored), kind=kind):
                    def replace():
                        os.unlink(stored)
                        make(stored)
                        return True

                    as_account(second, replace)
                    self.host_window_opens(first)
                    relay = subprocess.run([PYTHON, os.path.join(SERVER, "consumer_server_cli.py"), "serve",
                                            "--config", SETTINGS], capture_output=True, text=True, timeout=60,
                                           **self.account_process(first, 0o077))
                    output = relay.stdout + relay.stderr
                    self.assertEqual(relay.returncode, exit_code, output)
                    self.assertNotIn("Traceback", output)
                    self.assertTrue(relay.stderr.splitlines()[-1].startswith(line), output)
                    os.unlink(stored)
                    with open(stored, "wb") as handle:
                        handle.write(originals[stored])
                    os.chown(stored, second.pw_uid, grp.getgrnam(GROUP).gr_gid)
                    os.chmod(stored, 0o660)

    def host_window_opens(self, account):
        """The installed host, run as the account, shows its main window."""
        if not shutil.which("Xvfb") or not shutil.which("xdotool"):
            return self.skipTest("Xvfb and xdotool are needed to see the host's window")
        runtime = tempfile.mkdtemp(prefix="kestrava-runtime-")
        os.chown(runtime, account.pw_uid, account.pw_gid)
        os.chmod(runtime, 0o700)
        self.addCleanup(shutil.rmtree, runtime, ignore_errors=True)
        with VirtualScreen() as screen:
            options = self.account_process(account, 0o077)
            options["env"] = screen.env(dict(options["env"], QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=runtime))
            host = subprocess.Popen([ON_PATH], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **options)
            try:
                found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", WINDOW_TITLE],
                                       env=screen.env(dict(os.environ)), capture_output=True, text=True, timeout=60)
                self.assertTrue(found.stdout.split(), "the host's window")
            except subprocess.TimeoutExpired:
                self.fail("the host's window never opened")
            finally:
                stop(host)
                host.communicate()

    # -- remove and purge --------------------------------------------------------------------

    def plant_names(self, member):
        """Names that a script reading them line by line, or passing them to a command, would turn
        against the decoy folder: in every folder of the package that a member may write."""
        os.mkdir(DECOY, 0o755)
        with open(DECOY_FILE, "w", encoding="utf-8") as handle:
            handle.write("decoy\n")
        # Maintainer scripts run from /, where the decoy's bare name is the decoy.
        decoy = DECOY.lstrip("/")
        names = ["relay.py\n" + decoy, "kestrava-server.json\n" + decoy, "-rf", "--no-preserve-root",
                 "..\n" + decoy, "...", "-\n..", " "]

        def plant():
            planted = []
            for folder in (DATA, SERVER, TREE):
                for name in names:
                    try:
                        create(os.path.join(folder, name))
                        planted.append(os.path.join(folder, name))
                    except PermissionError:
                        pass
            for name, target in (("decoy-link", DECOY), ("decoy-file-link", DECOY_FILE)):
                os.symlink(target, os.path.join(DATA, name))
            os.mkdir(os.path.join(DATA, "sub\n" + decoy))
            os.symlink(DECOY, os.path.join(DATA, "sub\n" + decoy, "-rf"))
            return planted

        planted = as_account(member, plant)
        self.assertEqual(sorted(os.path.dirname(path) for path in planted), [DATA] * len(names),
                         "only the data folder takes names from members")

    def assert_decoy_untouched(self):
        self.assertTrue(os.path.isdir(DECOY), "the decoy folder is where it was")
        with open(DECOY_FILE, encoding="utf-8") as handle:
            self.assertEqual(handle.read(), "decoy\n")

    def remove_keeps_the_operators_files(self):
        with open(STORED_SETTINGS, "rb") as handle:
            settings = handle.read()
        with open(STORED_BANS, "rb") as handle:
            bans = handle.read()
        result = apt("remove", PACKAGE)
        self.assert_no_dpkg_warning(result)
        self.assert_decoy_untouched()
        self.assertEqual(package_status(), "config-files")
        self.assertFalse(os.path.exists(TREE), "the tree goes with the package")
        for path in (MENU_ENTRY, ON_PATH):
            self.assertFalse(os.path.lexists(path), path)
        self.assertTrue(group_exists(GROUP), "the group stays until the purge")

        # Installed again, the package finds the operators' settings and bans where they were.
        self.install()
        for path, content in ((SETTINGS, settings), (BANS, bans)):
            with open(path, "rb") as handle:
                self.assertEqual(handle.read(), content, path)
        self.assertFalse(os.path.exists(KEPT))

    def purge_leaves_nothing(self):
        """Also while a member's process keeps adding to a folder of its own in the data folder."""
        result = purge_package()
        self.assert_no_dpkg_warning(result)
        self.assert_decoy_untouched()
        self.assertEqual(package_status(), "not-installed")
        for path in (TREE, DATA, KEPT, MENU_ENTRY, ON_PATH):
            self.assertFalse(os.path.lexists(path), f"{path} left behind")
        self.assertFalse(group_exists(GROUP), "the group goes with the purge")

    # -- upgrade -----------------------------------------------------------------------------

    def build_earlier_package(self, commit):
        """The .deb built from an earlier commit of this repository, built once per run."""
        if not shutil.which("git") or run(["git", "-C", REPOSITORY, "cat-file", "-e", commit + "^{commit}"]).returncode:
            self.skipTest(f"the upgrade is built from commit {commit[:12]}, which this checkout does not have "
                          f"(no git, a shallow clone or an exported tree): not tested here")
        folder = os.path.join(self.scratch, "earlier-" + commit[:12])
        output = os.path.join(folder, "package")
        if not os.path.isdir(output):
            source, build = os.path.join(folder, "source"), os.path.join(folder, "build")
            os.makedirs(source)
            archive = subprocess.run(["git", "-C", REPOSITORY, "archive", commit], check=True, capture_output=True)
            subprocess.run(["tar", "-x", "-C", source], input=archive.stdout, check=True, capture_output=True)
            jobs = str(min(3, len(os.sched_getaffinity(0))))
            for command in (["cmake", "-S", source, "-B", build, "-DKESTRAVA_BUILD_TESTS=OFF",
                             "-DKESTRAVA_BUILD_BENCH=OFF", "-DCMAKE_INSTALL_PREFIX=" + TREE],
                            ["cmake", "--build", build, "-j", jobs],
                            ["cpack", "-G", "DEB", "-B", output]):
                result = run(command, cwd=build if command[0] == "cpack" else None)
                self.assertEqual(result.returncode, 0, f"{' '.join(command)}:\n{result.stdout}{result.stderr}")
        return next(os.path.join(output, name) for name in os.listdir(output) if name.endswith(".deb"))

    def upgrade_keeps_the_data(self, old_deb, commit):
        result = apt("install", old_deb)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(SERVER).st_mode) & 0o020, 0o020, "the earlier group-writable folder")
        first, second = (self.add_account(name, member=True) for name in MEMBERS)
        self.game_port = free_port(socket.SOCK_DGRAM)
        self.admin_port = free_port(socket.SOCK_STREAM)

        # The first operator saves and bans with the earlier package's relay; then leaves the files
        # with mode 0644, as a save under umask 022 without the group's ACL did, and puts a module
        # of its own and a link beside the code.
        saved = self.save_settings(first, 0o022, host="127.0.0.1", port=self.game_port,
                                   admin_port=self.admin_port, server_name="Before the upgrade")
        self.assertEqual(saved.returncode, 0, saved.stderr)
        server = self.start_server(first, 0o022)
        self.ban_player("127.0.0.6")
        self.stop_server(server)
        with open(SETTINGS, "rb") as handle:
            settings = handle.read()
        with open(BANS, "rb") as handle:
            bans = handle.read()

        def tamper():
            for path in (SETTINGS, BANS):
                os.chmod(path, 0o644)
            create(os.path.join(SERVER, "json.py"))
            os.symlink(DECOY, os.path.join(SERVER, "decoy-link"))
            return True

        os.mkdir(DECOY, 0o755)
        with open(DECOY_FILE, "w", encoding="utf-8") as handle:
            handle.write("decoy\n")
        as_account(first, tamper)
        # And, as the upgrade runs, a process of the other member keeps adding to a folder of its own
        # beside the code.
        grower = self.start_growing(second, os.path.join(SERVER, "growing", "deeper"))
        # What a stopped attempt at this upgrade could leave: the old server folder set aside beside
        # the tree's code, holding a folder that a member still owns.
        leftover = os.path.join(TREE, ".server-before-upgrade", "members")
        os.makedirs(leftover)
        os.chown(leftover, second.pw_uid, second.pw_gid)

        result = apt("install", self.deb)
        allowed = (OPT_WARNING,) if commit == EARLIER_PACKAGES[1][0] else ()
        self.assert_no_dpkg_warning(result, allowed)
        self.assertIsNone(grower.poll(), "the member's process kept adding files through the upgrade")
        self.assert_layout()
        self.assert_decoy_untouched()
        self.assertFalse(os.path.lexists(os.path.join(SERVER, "json.py")), "a member's module is gone")
        self.assertFalse(os.path.lexists(os.path.join(SERVER, "decoy-link")))
        self.assertFalse(os.path.lexists(os.path.dirname(leftover)), "the leftover of a stopped attempt is gone")
        for stored, content in ((STORED_SETTINGS, settings), (STORED_BANS, bans)):
            with open(stored, "rb") as handle:
                self.assertEqual(handle.read(), content, stored)
            status = os.lstat(stored)
            self.assertEqual((status.st_uid, grp.getgrgid(status.st_gid).gr_name), (first.pw_uid, GROUP), stored)
            self.assertEqual(stat.S_IMODE(status.st_mode), 0o660, stored)

        # The other operator may now save, and runs the relay with the first one's bans.
        saved = self.save_settings(second, 0o077, server_name="After the upgrade")
        self.assertEqual(saved.returncode, 0, saved.stderr)
        server = self.start_server(second, 0o077)
        bans_now = admin_request(self.admin_port, {"cmd": "bans"})["data"]["bans"]
        self.assertEqual([ban["ip"] for ban in bans_now], ["127.0.0.6"])
        self.assertTrue(admin_request(self.admin_port, {"cmd": "unban", "ip": "127.0.0.6"})["ok"])
        self.stop_server(server)


@unittest.skipIf(not shutil.which("lintian"), "lintian is not installed")
class PackageLint(unittest.TestCase):
    def test_lintian_finds_only_what_an_opt_package_must_have(self):
        with tempfile.TemporaryDirectory() as output:
            subprocess.run(["cpack", "-G", "DEB", "-B", output], cwd=BUILD_DIR, check=True, capture_output=True)
            deb = next(os.path.join(output, name) for name in os.listdir(output) if name.endswith(".deb"))
            result = run(["lintian", "--tag-display-limit", "0", deb])
        # Errors and warnings: "E: kestrava-host: TAG [WHERE]".
        findings = [line.split(": ", 2)[2] for line in result.stdout.splitlines() if line[:3] in ("E: ", "W: ")]
        self.assertIn("dir-or-file-in-opt", " ".join(findings), f"lintian did not look at the package:\n{result}")
        unexpected = [finding for finding in findings
                      if finding not in LINTIAN_ALLOWED and finding.split(" ")[0] not in LINTIAN_ALLOWED]
        self.assertEqual(unexpected, [], result.stdout)


if __name__ == "__main__":
    outcome = unittest.main(verbosity=2, exit=False).result
    if not outcome.wasSuccessful():
        sys.exit(1)
    # Exit code 77 lets CTest show the test as skipped rather than passed.
    sys.exit(77 if outcome.skipped and len(outcome.skipped) == outcome.testsRun else 0)
