"""The installed host in a real X server: install into a temporary prefix, check the tree and the
packages, then start the installed program under Xvfb, click its real buttons and read the pixels.

Run by CTest with the build folder as argument:  python3 test_installed_host.py BUILD_DIR
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

from kestrava_testsupport.desktop import centre, click, xdotool
from kestrava_testsupport.network import free_port
from kestrava_testsupport.processes import stop
from kestrava_testsupport.screen import Screenshot, wait_for_screen
from kestrava_testsupport.xserver import VirtualScreen

BUILD_DIR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.getcwd()
ARTIFACTS = os.path.join(BUILD_DIR, "artifacts")
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The window opens at (100, 100), 960 x 640; without a window manager that is where it is.
WINDOW_X, WINDOW_Y = 100, 100
WINDOW = (WINDOW_X, WINDOW_Y, WINDOW_X + 960, WINDOW_Y + 640)
START = (WINDOW_X + 8, WINDOW_Y + 6, WINDOW_X + 80, WINDOW_Y + 40)
STOP = (WINDOW_X + 86, WINDOW_Y + 6, WINDOW_X + 158, WINDOW_Y + 40)
SETTINGS_CLICK = (WINDOW_X + 204, WINDOW_Y + 22)
DOT_AREA = (WINDOW_X + 820, WINDOW_Y + 6, WINDOW_X + 960, WINDOW_Y + 40)
STRIP = (WINDOW_X, WINDOW_Y + 46, WINDOW_X + 960, WINDOW_Y + 68)
TABLE = (WINDOW_X + 10, WINDOW_Y + 145, WINDOW_X + 950, WINDOW_Y + 280)
LOG = (WINDOW_X + 10, WINDOW_Y + 320, WINDOW_X + 950, WINDOW_Y + 600)


def relay_package():
    """Every module of the relay's package, as a path below the install tree (server/kestrava_relay/...)."""
    modules = []
    for where, folders, files in os.walk(os.path.join(REPO, "server", "kestrava_relay")):
        folders[:] = [name for name in folders if name != "__pycache__"]
        modules += [os.path.relpath(os.path.join(where, name), REPO) for name in files if name.endswith(".py")]
    assert "server/kestrava_relay/relay.py" in modules, modules
    return sorted(modules)


def install(prefix):
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True, capture_output=True)


class InstallTree(unittest.TestCase):
    def test_tree_and_packages(self):
        with tempfile.TemporaryDirectory() as prefix:
            install(prefix)
            for relative in ("bin/kestrava-host", "server/consumer_server_cli.py", "server/admin_server.py",
                             "server/bots.py", "server/contract.json", "share/applications/kestrava-host.desktop",
                             "share/icons/hicolor/256x256/apps/kestrava-host.png"):
                self.assertTrue(os.path.isfile(os.path.join(prefix, relative)), relative)
            for relative in relay_package():
                self.assertTrue(os.path.isfile(os.path.join(prefix, relative)), relative)
            self.assertFalse(os.path.exists(os.path.join(prefix, "server", "tests")))
            self.assertTrue(os.access(os.path.join(prefix, "bin", "kestrava-host"), os.X_OK))

        with tempfile.TemporaryDirectory() as output:
            subprocess.run(["cpack", "-B", output], cwd=BUILD_DIR, check=True, capture_output=True)
            deb = next(os.path.join(output, name) for name in os.listdir(output) if name.endswith(".deb"))
            listing = subprocess.run(["dpkg-deb", "-c", deb], check=True, capture_output=True, text=True).stdout
            for path in ("./opt/kestrava-host/bin/kestrava-host", "./opt/kestrava-host/server/consumer_server_cli.py",
                         "./opt/kestrava-host/share/applications/kestrava-host.desktop"):
                self.assertIn(path, listing)
            for relative in relay_package():
                self.assertIn(f"./opt/kestrava-host/{relative}", listing)
            # /opt is the system's: a package that lists it removes it, or warns that it cannot.
            self.assertNotRegex(listing, r" \./opt/\n")
            depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], check=True, capture_output=True,
                                     text=True).stdout
            for package in ("libqt6widgets6", "libqt6network6", "python3", "adduser", "acl"):
                self.assertIn(package, depends)
            with tempfile.TemporaryDirectory() as control:
                subprocess.run(["dpkg-deb", "-e", deb, control], check=True)
                with open(os.path.join(control, "postinst")) as script:
                    self.assertIn("/usr/share/applications/kestrava-host.desktop", script.read())
            archive = next(os.path.join(output, name) for name in os.listdir(output) if name.endswith(".tar.gz"))
            with tarfile.open(archive) as tar:
                names = tar.getnames()
            top = names[0].split("/")[0]
            self.assertIn(f"{top}/bin/kestrava-host", names)
            self.assertIn(f"{top}/server/consumer_server_cli.py", names)
            self.assertIn(f"{top}/server/contract.json", names)
            for relative in relay_package():
                self.assertIn(f"{top}/{relative}", names)
            print(f"package sizes: {os.path.getsize(deb)} bytes (.deb), {os.path.getsize(archive)} bytes (.tar.gz)")


def missing_tools():
    return [tool for tool in ("Xvfb", "xdotool", "xwd") if shutil.which(tool) is None]


@unittest.skipIf(missing_tools(), f"not installed: {' '.join(missing_tools())}")
class RealWindow(unittest.TestCase):
    def setUp(self):
        self.prefix_holder = tempfile.TemporaryDirectory()
        self.addCleanup(self.prefix_holder.cleanup)
        self.prefix = os.path.join(self.prefix_holder.name, "kestrava-host")
        install(self.prefix)
        # Qt wants a runtime folder of the user's own; as root none is set.
        runtime = os.path.join(self.prefix_holder.name, "runtime")
        os.mkdir(runtime, 0o700)
        self.screen_server = VirtualScreen().__enter__()
        self.addCleanup(self.screen_server.stop)
        self.display = self.screen_server.display
        self.env = self.screen_server.env(dict(os.environ, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=runtime))
        self.host = None
        self.host_output = None
        self.bots = None
        os.makedirs(ARTIFACTS, exist_ok=True)

    def tearDown(self):
        for process in (self.bots, self.host):
            stop(process)
        if self.host_output:
            self.host_output.close()

    def start_host(self):
        # The plugin loader's report goes to a file, read only when the window never shows: a
        # platform plugin that fails to load says why there.
        self.host_output = open(os.path.join(ARTIFACTS, f"host-{self._testMethodName}.log"), "w+b")
        self.host = subprocess.Popen([os.path.join(self.prefix, "bin", "kestrava-host")],
                                     env=dict(self.env, QT_DEBUG_PLUGINS="1"), stdout=self.host_output,
                                     stderr=subprocess.STDOUT)

    def host_report(self):
        self.host_output.flush()
        self.host_output.seek(0)
        lines = self.host_output.read().decode(errors="replace").splitlines()
        return "\n".join(lines[-60:])

    def screen(self):
        return Screenshot.grab(self.display)

    def wait_for(self, condition, timeout=20.0, what="condition"):
        def host_still_running():
            if self.host and self.host.poll() is not None:
                raise AssertionError(f"the host ended with {self.host.returncode} while waiting for {what} "
                                     f"(Xvfb: {self.screen_server.server_log() or 'nothing'})")

        try:
            return wait_for_screen(self.display, condition, what, timeout, os.path.join(ARTIFACTS, "xvfb-failure.png"),
                                   check=host_still_running)
        except AssertionError as failure:
            self.fail(f"{failure}; the host's output:\n{self.host_report()}")

    def test_operator_session(self):
        started = time.monotonic()
        self.start_host()
        stopped = self.wait_for(lambda shot: shot.count("#cc4444", *DOT_AREA) > 30, what="the red indicator")
        print(f"cold start to first paint: {time.monotonic() - started:.2f} s")
        stopped.save_png(os.path.join(ARTIFACTS, "xvfb-stopped.png"))
        self.assertGreater(stopped.count("#2e8b4e", *START), 500, "Start is green")
        self.assertGreater(stopped.count("#d0a0a0", *STOP), 500, "Stop is drawn disabled")
        self.assertGreater(stopped.dark_pixels(*STRIP), 100, "the statistics strip shows text")

        # Settings, saved as shown: the file lands in the installed server folder.
        settings_path = os.path.join(self.prefix, "server", "kestrava-server.json")
        click(self.env, *SETTINGS_CLICK)
        xdotool(self.env, "search", "--sync", "--onlyvisible", "--name", "Server Settings")
        xdotool(self.env, "key", "Return")
        deadline = time.monotonic() + 10
        while not os.path.exists(settings_path) and time.monotonic() < deadline:
            time.sleep(0.1)
        with open(settings_path) as handle:
            self.assertEqual(json.load(handle)["server_name"], "Kestrava Online Server")

        # Free ports for this run, then a real click on Start.
        game_port = free_port(socket.SOCK_DGRAM)
        with open(settings_path, "w") as handle:
            json.dump({"host": "127.0.0.1", "port": game_port, "admin_port": free_port(socket.SOCK_STREAM),
                       "server_name": "Xvfb check"}, handle)
        click(self.env, *centre(START))
        running = self.wait_for(lambda shot: shot.count("#2e8b4e", *DOT_AREA) > 30, what="the green indicator")
        self.assertGreater(running.count("#9cbcab", *START), 500, "Start is drawn disabled")
        self.assertGreater(running.count("#cc4444", *STOP), 500, "Stop is red")

        self.bots = subprocess.Popen([sys.executable, "bots.py", "--port", str(game_port), "--count", "4",
                                      "--rate", "5", "--duration", "60"],
                                     cwd=os.path.join(self.prefix, "server"), stdout=subprocess.DEVNULL)
        populated = self.wait_for(lambda shot: shot.count("#f7f7f7", *TABLE) > 2000, what="alternate table rows")
        self.assertGreater(populated.count("#ffffff", *TABLE), 2000)
        self.assertGreater(populated.dark_pixels(*LOG), 300, "the log shows text")
        self.assertGreater(populated.dark_pixels(*TABLE), 300, "the table shows text")
        time.sleep(1.5)  # a poll or two, so the counters show traffic
        shot = self.screen()
        shot.save_png(os.path.join(ARTIFACTS, "xvfb-running.png"))
        shot.save_png(os.path.join(ARTIFACTS, "window-running.png"), WINDOW)

        click(self.env, *centre(STOP))
        self.wait_for(lambda shot: shot.count("#cc4444", *DOT_AREA) > 30, what="the red indicator after Stop")

    def test_settings_dialog_shows_arrows(self):
        self.start_host()
        self.wait_for(lambda shot: shot.count("#cc4444", *DOT_AREA) > 30, what="the red indicator")
        click(self.env, *SETTINGS_CLICK)
        dialog = xdotool(self.env, "search", "--sync", "--onlyvisible", "--name", "Server Settings").split()[0]

        def dialog_shot():
            # Without a window manager the modal dialog's content is read from its own window.
            data = subprocess.run(["xwd", "-id", dialog, "-silent", "-display", self.display], check=True,
                                  capture_output=True, timeout=30).stdout
            return Screenshot.from_xwd(data)

        deadline = time.monotonic() + 20
        shot = dialog_shot()
        while arrow_base_pixels(shot) == 0 and time.monotonic() < deadline:
            time.sleep(0.2)
            shot = dialog_shot()
        shot.save_png(os.path.join(ARTIFACTS, "xvfb-settings.png"))
        # Three spin boxes with two arrows each, every arrow's base several pixels wide.
        self.assertGreaterEqual(arrow_base_pixels(shot), 6 * 5)
        xdotool(self.env, "key", "Escape")


def arrow_base_pixels(shot, arrow="#444444", button="#ececec"):
    """Pixels of the arrow grey that have the spin box buttons' grey right above or below them: the
    flat base of an arrow drawn on a button. Text in the dialog sits on white or the window colour."""
    wanted, behind = (tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5)) for colour in (arrow, button))
    count = 0
    for y in range(1, shot.height - 1):
        for x in range(shot.width):
            if shot._pixel(x, y) == wanted and behind in (shot._pixel(x, y - 1), shot._pixel(x, y + 1)):
                count += 1
    return count


if __name__ == "__main__":
    unittest.main(verbosity=2)
