"""The Windows package under Wine in a virtual X server: unpack the zip, start kestrava-host.exe with
a stand-in interpreter first on the PATH, read the window's pixels, click Start and Stop, read the
log pane through the clipboard, and end the host with a server running. Then the installer: where
it installs and what it registers; an upgrade from an earlier version into a folder with non-ASCII
characters; the same checks of the host installed there; uninstalling and upgrading refused while
that host runs; and what uninstalling leaves once it is closed.

Run by scripts/windows.sh, with tests/pysupport on PYTHONPATH:
    python3 smoke_wine.py --zip ZIP --standin DIR --wine-prefix DIR --work DIR
        [--installer SETUP.EXE --earlier-installer SETUP.EXE --retired-file PATH --version VERSION]
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import zipfile

from kestrava_testsupport.desktop import centre, click, xdotool
from kestrava_testsupport.network import free_port
from kestrava_testsupport.screen import Screenshot, wait_for_screen
from kestrava_testsupport.xserver import VirtualScreen

START_GREEN = "#2e8b4e"
START_DISABLED = "#9cbcab"
STOP_RED = "#cc4444"
STOP_DISABLED = "#d0a0a0"
WINDOW_BACKGROUND = "#f3f3f3"
TOOL_BAR = "#e8e8e8"
STRIP = "#ececec"
ALTERNATE_ROW = "#f7f7f7"
# Wine on a loaded machine: the first window can take a while.
SLOW = 120.0

PRODUCT = "Kestrava Online \u2014 Server Host"
UNINSTALL_KEY = r"HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Uninstall\KestravaOnlineServerHost"
SETTINGS_FILE = "kestrava-server.json"
BANS_FILE = "kestrava-bans.json"
DEFAULT_FOLDER = "Kestrava Online Server Host"
# No single ANSI code page holds all of these: a path that went through one would come out with '?'.
NON_ASCII_FOLDER = "Kestrava Online \u2014 S\u00e9rv\u00e9r H\u00f8st \u03a9"
SHORTCUT_DESCRIPTION = "Start the Kestrava Online relay server and look after its players"
LICENCES = ("LICENSE.txt", "THIRD-PARTY-NOTICES.txt", "licenses/LGPL-3.txt", "licenses/GPL-3.txt",
            "licenses/qt6-base.copyright.txt", "licenses/gcc-mingw-w64.copyright.txt",
            "licenses/mingw-w64.copyright.txt")
# The installer's and uninstaller's exit codes when they refuse to touch a running host, and when
# they stop for another reason, such as a file in use.
HOST_RUNNING = 3
STOPPED = 2


def rgb(colour):
    return tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))


def windows_path(path):
    """The path as a Windows program sees it: Wine maps the Linux root to drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)
    print(f"  ok: {message}")


def find_box(shot, colour, box=None, step=2):
    """The bounding box (left, top, right, bottom) of the pixels of one colour, or None."""
    wanted = rgb(colour)
    left, top, right, bottom = box or (0, 0, shot.width, shot.height)
    found = None
    for y in range(max(top, 0), min(bottom, shot.height), step):
        for x in range(max(left, 0), min(right, shot.width), step):
            if shot._pixel(x, y) == wanted:
                if found is None:
                    found = [x, y, x + 1, y + 1]
                else:
                    found = [min(found[0], x), min(found[1], y), max(found[2], x + 1), max(found[3], y + 1)]
    return tuple(found) if found else None


def wine_programs(prefix):
    """(Linux process id, argv[0]) of every process of this Wine prefix."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as handle:
                arguments = handle.read().split(b"\0")
            with open(f"/proc/{entry}/environ", "rb") as handle:
                environment = handle.read().split(b"\0")
        except OSError:
            continue
        if f"WINEPREFIX={prefix}".encode() in environment:
            found.append((int(entry), arguments[0].decode(errors="replace")))
    return found


def program_name(argument):
    """argv[0] is the command as it was given: a path or a bare name, with or without ".exe"."""
    return argument.replace("\\", "/").rsplit("/", 1)[-1].lower().removesuffix(".exe")


def wine_processes(prefix, name):
    """Linux process ids of the Windows programs called `name` running in this Wine prefix."""
    wanted = name.lower().removesuffix(".exe")
    return [pid for pid, argument in wine_programs(prefix) if program_name(argument) == wanted]


def is_wine_service(argument):
    """Wine's own processes, which stay while the prefix is in use."""
    return argument.lower().startswith("c:\\windows\\") or program_name(argument).startswith("wineserver")


class Session:
    def __init__(self, arguments):
        self.prefix = os.path.abspath(arguments.wine_prefix)
        self.work = os.path.abspath(arguments.work)
        self.zip = os.path.abspath(arguments.zip)
        self.standin = os.path.abspath(arguments.standin)
        self.installer = os.path.abspath(arguments.installer) if arguments.installer else None
        self.earlier_installer = arguments.earlier_installer and os.path.abspath(arguments.earlier_installer)
        self.retired_file = arguments.retired_file
        self.version = arguments.version
        self.shot_prefix = "wine-"
        self.events_path = os.path.join(self.work, "standin-events.log")
        self.xvfb = None
        self.host = None
        self.host_log = None
        self.display = None

    # --- setting up ---------------------------------------------------------------------------

    def wine_environment(self):
        return dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", WINEARCH="win64",
                    WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=", WINEPATH=windows_path(self.standin),
                    KESTRAVA_STANDIN_EVENTS=windows_path(self.events_path),
                    DISPLAY=self.display or "")

    def prepare_prefix(self):
        if not os.path.exists(os.path.join(self.prefix, "system.reg")):
            print(f"  making the Wine prefix {self.prefix}")
            subprocess.run(["wineboot", "--init"], env=self.wine_environment(), check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
        subprocess.run(["wineserver", "-w"], env=self.wine_environment(), timeout=600)

    def unpack(self):
        target = os.path.join(self.work, "unpacked")
        shutil.rmtree(target, ignore_errors=True)
        with zipfile.ZipFile(self.zip) as archive:
            archive.extractall(target)
        (top,) = os.listdir(target)
        folder = os.path.join(target, top)
        for relative in LICENCES:
            check(os.path.isfile(os.path.join(folder, relative)), f"the zip carries {relative}")
        return folder

    def use_package(self, folder):
        """The checks below run the host in this folder, with settings on free ports."""
        self.package = folder
        self.settings_path = os.path.join(self.package, "server", SETTINGS_FILE)
        self.admin_port = free_port(socket.SOCK_STREAM)
        with open(self.settings_path, "w") as handle:
            json.dump({"host": "127.0.0.1", "port": free_port(socket.SOCK_DGRAM), "admin_port": self.admin_port,
                       "server_name": "Wine check"}, handle)

    def start_xvfb(self):
        self.xvfb = VirtualScreen().__enter__()
        self.display = self.xvfb.display

    def start_host(self):
        if not self.host_log:
            self.host_log = open(os.path.join(self.work, "host-wine.log"), "ab")
        self.host = subprocess.Popen(["wine", os.path.join(self.package, "kestrava-host.exe")], cwd=self.package,
                                     env=self.wine_environment(), stdout=self.host_log, stderr=self.host_log)

    def close(self):
        if self.host and self.host.poll() is None:
            for pid in wine_processes(self.prefix, "kestrava-host.exe"):
                os.kill(pid, signal.SIGKILL)
            self.host.wait(30)
        for pid in wine_processes(self.prefix, "python.exe"):
            os.kill(pid, signal.SIGKILL)
        subprocess.run(["wineserver", "-k"], env=self.wine_environment(), timeout=60)
        if self.xvfb:
            self.xvfb.stop()
        if self.host_log:
            self.host_log.close()

    # --- looking and acting -------------------------------------------------------------------

    def screen(self):
        return Screenshot.grab(self.display)

    def wait_for(self, condition, what, timeout=60.0):
        try:
            return wait_for_screen(self.display, condition, what, timeout, os.path.join(self.work, "failure.png"),
                                   interval=0.3)
        except AssertionError as timed_out:
            raise Failure(str(timed_out)) from None

    def xdotool(self, *arguments):
        return xdotool(dict(os.environ, DISPLAY=self.display), *arguments)

    def click(self, point):
        click(dict(os.environ, DISPLAY=self.display), *point)

    def log_text(self):
        """The log pane's text, copied by the program itself onto the clipboard."""
        self.click(self.log_point)
        self.xdotool("key", "ctrl+a")
        self.xdotool("key", "ctrl+c")
        deadline = time.monotonic() + 10
        while True:
            copied = subprocess.run(["xclip", "-o", "-selection", "clipboard"],
                                    env=dict(os.environ, DISPLAY=self.display), capture_output=True, text=True,
                                    timeout=30)
            if copied.returncode == 0 and copied.stdout.strip():
                return copied.stdout
            if time.monotonic() > deadline:
                raise Failure("the log pane's text did not reach the clipboard")
            time.sleep(0.3)

    def events(self):
        try:
            with open(self.events_path, encoding="utf-8", errors="replace") as handle:
                return handle.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_for_event(self, text, what, timeout=60.0, since=0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.events()[since:]
            matching = [line for line in lines if text in line]
            if matching:
                return matching
            time.sleep(0.2)
        raise Failure(f"timed out waiting for {what}; the stand-in wrote: {self.events()}")

    def wait_until_gone(self, name, what, timeout=30.0):
        deadline = time.monotonic() + timeout
        while wine_processes(self.prefix, name):
            if time.monotonic() > deadline:
                raise Failure(f"{what}: {name} is still running")
            time.sleep(0.2)

    # --- the checks ---------------------------------------------------------------------------

    def check_standin(self):
        """The test's own equipment: the stand-in answers --version and stops cleanly on Ctrl+C."""
        environment = self.wine_environment()
        version = subprocess.run(["wine", os.path.join(self.standin, "python.exe"), "--version"], env=environment,
                                 capture_output=True, text=True, timeout=120)
        check(version.returncode == 0 and version.stdout.startswith("Python 3"), "the stand-in answers --version")
        settings = os.path.join(self.work, "standin-settings.json")
        with open(settings, "w") as handle:
            json.dump({"admin_port": free_port(socket.SOCK_STREAM)}, handle)
        before = len(self.events())
        standin = subprocess.Popen(["wine", os.path.join(self.standin, "python.exe"), "consumer_server_cli.py",
                                    "serve", "--config", windows_path(settings)], env=environment,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.wait_for_event("serving", "the stand-in on its own", since=before, timeout=SLOW)
            # Wine turns SIGINT for a console program into Ctrl+C.
            for pid in wine_processes(self.prefix, "python.exe"):
                os.kill(pid, signal.SIGINT)
            stopped = self.wait_for_event("exit 0", "the stand-in's exit on Ctrl+C", since=before)
            check("Ctrl+C" in stopped[0], "the stand-in stops cleanly on Ctrl+C")
        finally:
            if standin.poll() is None:
                standin.kill()
            standin.wait(30)

    def find_layout(self, shot):
        self.start_box = find_box(shot, START_GREEN)
        # Stop sits right of Start and is about as wide.
        width = self.start_box[2] - self.start_box[0]
        self.stop_box = find_box(shot, STOP_DISABLED, (self.start_box[2], self.start_box[1] - 4,
                                                       self.start_box[2] + 2 * width, self.start_box[3] + 4))
        bands = find_box(shot, TOOL_BAR)
        self.client = (bands[0], bands[1], bands[2], bands[3])
        self.dot_area = (self.stop_box[2] + 4, self.start_box[1] - 6, self.client[2], self.start_box[3] + 6)
        strip_top = self.start_box[3] + 4
        while shot._pixel(self.client[0] + 2, strip_top) != rgb(STRIP) and strip_top < self.client[3]:
            strip_top += 1
        strip_bottom = strip_top
        while shot._pixel(self.client[0] + 2, strip_bottom) == rgb(STRIP):
            strip_bottom += 1
        self.strip = (self.client[0], strip_top, self.client[2], strip_bottom)
        middle = (self.client[1] + self.client[3]) // 2
        self.table_area = (self.client[0] + 10, strip_bottom + 4, self.client[2] - 10, middle)
        self.log_point = ((self.client[0] + self.client[2]) // 2, self.client[3] - 60)
        # Without a window manager Wine draws no frame: the window is its client area.
        self.window = self.client
        print(f"  window client area {self.client}, Start {self.start_box}, Stop {self.stop_box}, "
              f"statistics strip {self.strip}")

    def is_stopped(self, shot):
        return (shot.count(STOP_RED, *self.dot_area) > 30 and shot.count(START_GREEN, *self.start_box) > 500
                and shot.count(STOP_DISABLED, *self.stop_box) > 500)

    def is_running(self, shot):
        return (shot.count(START_GREEN, *self.dot_area) > 30 and shot.count(START_DISABLED, *self.start_box) > 500
                and shot.count(STOP_RED, *self.stop_box) > 500)

    def check_window(self):
        started = time.monotonic()
        self.start_host()
        shot = self.wait_for(lambda s: (find_box(s, START_GREEN, step=4) is not None
                                        and find_box(s, STOP_DISABLED, step=4) is not None),
                             "the window with a green Start button", timeout=SLOW)
        print(f"  start to first paint: {time.monotonic() - started:.1f} s")
        self.find_layout(shot)
        shot = self.wait_for(self.is_stopped, "the stopped window with its red indicator")
        shot.save_png(os.path.join(self.work, self.shot_prefix + "stopped.png"), self.window)
        check(shot.count(WINDOW_BACKGROUND, *self.client) > 20000, "the window background is #f3f3f3")
        check(shot.count(TOOL_BAR, *self.client) > 5000, "the tool bar and status bar are #e8e8e8")
        check(shot.count(START_GREEN, *self.start_box) > 500, "Start is green")
        check(shot.count(STOP_DISABLED, *self.stop_box) > 500, "Stop is drawn disabled")
        check(shot.count(STOP_RED, *self.dot_area) > 30, "the running indicator is red")
        check(shot.dark_pixels(*self.strip) > 100, "the statistics strip shows text")

    def check_start_and_stop(self):
        before = len(self.events())
        self.click(centre(self.start_box))
        self.wait_for_event("serving", "the stand-in to start", since=before)
        self.wait_for(self.is_running, "the running window: green indicator, Start disabled, Stop red")
        lines = self.events()[before:]
        folder = next(line.split("folder ", 1)[1] for line in lines if " folder " in line)
        # Compared as Linux paths: an installed host reports C:\..., an unpacked one Z:\...
        server_folder = os.path.realpath(os.path.join(self.package, "server"))
        check(self.unix_path(folder.rstrip("\\")).lower() == server_folder.lower(),
              f"the server runs in the package's server folder ({folder})")
        settings = next(line.split("settings ", 1)[1] for line in lines if " settings " in line)
        # Qt writes forward slashes, which Windows and Python take as well.
        check(self.unix_path(settings.replace("/", "\\")).lower() == os.path.realpath(self.settings_path).lower(),
              f"the server was given the settings file in that folder ({settings})")
        check(f"admin port {self.admin_port}" in lines[0], "the admin port comes from the settings file")

        populated = self.wait_for(lambda s: s.count(ALTERNATE_ROW, *self.table_area) > 2000,
                                  "the clients table with its two players")
        strip_before = [populated._pixel(x, y) for y in range(*self.strip[1::2])
                        for x in range(self.strip[0], self.strip[2])]
        self.wait_for_event("admin stats", "a few polls", since=before)
        time.sleep(2.5)  # a few more polls of the one-second timer, so the counters have moved on
        running = self.screen()
        running.save_png(os.path.join(self.work, self.shot_prefix + "running.png"), self.window)
        strip_after = [running._pixel(x, y) for y in range(*self.strip[1::2])
                       for x in range(self.strip[0], self.strip[2])]
        check(strip_after != strip_before, "the counters in the statistics strip move")
        polls = [line for line in self.events()[before:] if "admin stats" in line or "admin clients" in line]
        check(len(polls) >= 4, f"the host polled stats and clients ({len(polls)} requests)")
        log = self.log_text()
        check("Python not found" not in log and "Server directory not found" not in log,
              "the host found the interpreter and the server folder")
        check("Server started successfully" in log, "the log says the server started")
        check("Admin channel on 127.0.0.1" in log, "the server's standard output reaches the log")
        check("[STDERR] WARNING No players will join a stand-in" in log,
              "the server's standard error reaches the log, tagged")
        # The server writes UTF-8, which the host reads as such: the path arrives as it was sent.
        check(f"INFO Settings: {settings}\n" in log,
              f"the log shows the settings path as the server wrote it ({settings})")

        self.click(centre(self.stop_box))
        stopped = self.wait_for_event("exit 0", "the stand-in's clean exit", since=before)
        check("WM_CLOSE" in stopped[0], f"Stop asked the server to close with WM_CLOSE ({stopped[0]})")
        self.wait_for(self.is_stopped, "the stopped window after Stop")
        self.wait_until_gone("python.exe", "after Stop")
        log = self.log_text()
        check("Server exited with code 0" in log, "the host saw exit code 0")
        check("crashed" not in log, "the host did not report a crash")
        check("[GUI] Server stopped" in log, "the log says the server stopped")

    def check_host_killed(self):
        before = len(self.events())
        self.click(centre(self.start_box))
        self.wait_for_event("serving", "the stand-in to start again", since=before)
        self.wait_for(self.is_running, "the running window")
        standins = wine_processes(self.prefix, "python.exe")
        check(len(standins) == 1, f"one stand-in runs (Linux process {standins})")
        hosts = wine_processes(self.prefix, "kestrava-host.exe")
        check(len(hosts) == 1, "one host runs")
        os.kill(hosts[0], signal.SIGKILL)
        self.host.wait(60)
        deadline = time.monotonic() + 30
        while wine_processes(self.prefix, "python.exe") and time.monotonic() < deadline:
            time.sleep(0.2)
        left = wine_processes(self.prefix, "python.exe")
        check(not left, "killing the host ends the stand-in with it (the job object)")

    def start_host_and_server(self):
        """A new host with its server running; returns the number of stand-in events before."""
        self.start_host()
        self.wait_for(lambda s: find_box(s, START_GREEN, step=4) is not None, "the window again", timeout=SLOW)
        self.wait_for(self.is_stopped, "the stopped window")
        before = len(self.events())
        self.click(centre(self.start_box))
        self.wait_for_event("serving", "the stand-in to start", since=before)
        self.wait_for(self.is_running, "the running window")
        return before

    def close_window(self, before):
        """Closes the window of a host whose server runs; returns the stand-in's exit event and the
        host's exit code."""
        self.click(self.log_point)
        self.xdotool("key", "alt+F4")
        stopped = self.wait_for_event("exit 0", "the stand-in's clean exit on closing the window", since=before)
        code = self.host.wait(60)
        self.wait_until_gone("python.exe", "after closing the window")
        return stopped[0], code

    def check_window_closed(self):
        """Closing the window with a server running stops the server first, cleanly."""
        stopped, code = self.close_window(self.start_host_and_server())
        check("WM_CLOSE" in stopped, "closing the window stopped the server with WM_CLOSE")
        check(code == 0, f"the host ended with exit code 0 ({code})")

    def check_package(self):
        """The host in the folder given to use_package: window, Start and Stop, a killed host, a
        closed window."""
        self.check_window()
        self.check_start_and_stop()
        self.check_host_killed()
        self.check_window_closed()

    # --- the installer ------------------------------------------------------------------------

    def wine_run(self, *arguments, timeout=300):
        return subprocess.run(["wine", *arguments], env=self.wine_environment(), capture_output=True, text=True,
                              errors="replace", timeout=timeout)

    def run_command_line(self, folder, command_line, timeout=300):
        """A command line run by cmd in `folder`, as Windows passes it: Wine would put an argument with
        spaces in quotes, and NSIS reads /D= and _?= only when they are not. Returns cmd's exit code,
        which is the program's."""
        return subprocess.run(["wine", "cmd", "/c", command_line], cwd=folder, env=self.wine_environment(),
                              capture_output=True, timeout=timeout).returncode

    def wait_for_wine(self):
        """Until every program in the prefix has ended: the uninstaller hands over to a copy of itself
        and returns at once."""
        subprocess.run(["wineserver", "-w"], env=self.wine_environment(), timeout=600)

    def wait_for_programs_but_host(self, timeout=120.0):
        """Until every program in the prefix has ended but the host, stand-ins, Wine's own, and
        Wine's launcher of a program that runs on (start.exe)."""
        deadline = time.monotonic() + timeout
        while True:
            others = [argument for _, argument in wine_programs(self.prefix) if not is_wine_service(argument)
                      and program_name(argument) not in ("kestrava-host", "python", "start")]
            if not others:
                return
            if time.monotonic() > deadline:
                raise Failure(f"still running: {others}")
            time.sleep(0.2)

    def unix_path(self, windows):
        return os.path.realpath(subprocess.run(["winepath", "-u", windows], env=self.wine_environment(),
                                               capture_output=True, text=True, check=True, timeout=120).stdout.strip())

    def known_folder(self, variable):
        """A folder of the user's profile, such as %LOCALAPPDATA%, as a Windows path."""
        return self.wine_run("cmd", "/c", f"echo %{variable}%").stdout.strip()

    def uninstall_entry(self):
        """The values of the entry in the installed programs list, or None when there is none."""
        exported = os.path.join(self.work, "uninstall-entry.reg")
        if os.path.exists(exported):
            os.remove(exported)
        result = self.wine_run("reg", "export", UNINSTALL_KEY, windows_path(exported), "/y")
        if result.returncode != 0 or not os.path.exists(exported):
            return None
        with open(exported, "rb") as handle:
            text = handle.read().decode("utf-16")
        values = {}
        for line in text.splitlines():
            match = re.match(r'^"([^"]+)"="(.*)"$', line)
            if match:
                values[match.group(1)] = re.sub(r"\\(.)", r"\1", match.group(2))
        return values

    def run_installer(self, installer=None, folder=None):
        """Runs an installer silently, into `folder` (a Windows path) when given; returns its exit code."""
        installer = installer or self.installer
        command_line = f"{os.path.basename(installer)} /S" + (f" /D={folder}" if folder else "")
        return self.run_command_line(os.path.dirname(installer), command_line)

    def install(self, what, installer=None, folder=None):
        code = self.run_installer(installer, folder)
        self.wait_for_wine()
        check(code == 0, f"{what}: the installer ran silently and ended with 0 ({code})")
        entry = self.uninstall_entry()
        check(entry is not None, f"{what}: the installed programs list has an entry")
        return entry

    def uninstall(self, folder, *options):
        """The uninstall that the entry's commands start. It hands over to a copy of itself, whose
        result it cannot report: wait for the copy, and check what it did."""
        result = self.wine_run(os.path.join(folder, "uninstall.exe"), "/S", *options)
        self.wait_for_wine()
        return result.returncode

    def uninstall_in_place(self, folder, windows_folder):
        """The uninstaller run where it is, which waits and ends with the uninstall's exit code."""
        return self.run_command_line(folder, f"uninstall.exe /S _?={windows_folder}")

    def uninstaller_windows(self):
        """How many windows the uninstaller shows: its own, and a message box over it."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"{PRODUCT} Uninstall"],
                               env=dict(os.environ, DISPLAY=self.display), capture_output=True, text=True,
                               timeout=30).stdout.split()
        return len(found)

    def wait_for_windows(self, count, what, timeout=SLOW):
        deadline = time.monotonic() + timeout
        while self.uninstaller_windows() != count:
            if time.monotonic() > deadline:
                raise Failure(f"timed out waiting for {what} ({self.uninstaller_windows()} windows)")
            time.sleep(0.2)

    def start_uninstaller_pages(self, folder):
        """The uninstaller as Settings › Apps starts it, by its pages, on its first page."""
        subprocess.Popen(["wine", os.path.join(folder, "uninstall.exe")], env=self.wine_environment(),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_for_windows(1, "the uninstaller's first page")

    def finish_uninstaller_pages(self, done, what):
        """Once `done` holds, with never more than the uninstaller's own window, closes its last page."""
        deadline = time.monotonic() + SLOW
        while not done():
            if self.uninstaller_windows() > 1:
                raise Failure(f"{what}: the uninstaller showed a message box")
            if time.monotonic() > deadline:
                raise Failure(f"{what}: timed out")
            time.sleep(0.2)
        self.xdotool("key", "Return")
        self.wait_for_windows(0, "the uninstaller to close")
        self.wait_for_wine()

    def remove_earlier_installation(self):
        entry = self.uninstall_entry()
        if entry:
            self.uninstall(self.unix_path(entry["InstallLocation"]), "/REMOVESETTINGS")
        for name in (DEFAULT_FOLDER, NON_ASCII_FOLDER):
            shutil.rmtree(os.path.join(self.programs, name), ignore_errors=True)
        if os.path.exists(self.shortcut):
            os.remove(self.shortcut)

    def installation(self, folder):
        """What an installation is: its files with their contents, its entry and its shortcut."""
        files = {}
        for root, _, names in os.walk(folder):
            for name in names:
                path = os.path.join(root, name)
                with open(path, "rb") as handle:
                    files[os.path.relpath(path, folder)] = hashlib.sha256(handle.read()).hexdigest()
        return files, self.uninstall_entry(), os.path.exists(self.shortcut)

    def operator_files(self, folder):
        found = {}
        for name in (SETTINGS_FILE, BANS_FILE):
            with open(os.path.join(folder, "server", name), "rb") as handle:
                found[name] = handle.read()
        return found

    def check_installer(self):
        """A silent installation into the default folder: where it goes, its files, its Start menu
        entry and its uninstall entry; then a silent uninstall, which leaves nothing."""
        with open(self.installer, "rb") as handle:
            check(b'level="asInvoker"' in handle.read(), "the installer asks for no administrator rights")
        self.programs_windows = self.known_folder("LOCALAPPDATA") + "\\Programs"
        self.programs = self.unix_path(self.programs_windows)
        start_menu = self.unix_path(self.known_folder("APPDATA") + r"\Microsoft\Windows\Start Menu\Programs")
        self.shortcut = os.path.join(start_menu, PRODUCT + ".lnk")
        self.remove_earlier_installation()

        entry = self.install("installing")
        folder = self.unix_path(entry["InstallLocation"])
        check(folder == os.path.join(self.programs, DEFAULT_FOLDER),
              f"the host is installed into the user's own programs folder ({entry['InstallLocation']})")
        for relative in ("kestrava-host.exe", "Qt6Widgets.dll", "platforms/qwindows.dll",
                         "styles/qwindowsvistastyle.dll", "server/consumer_server_cli.py", "uninstall.exe",
                         *LICENCES):
            check(os.path.isfile(os.path.join(folder, relative)), f"installed: {relative}")
        check(not os.path.exists(os.path.join(folder, "server", SETTINGS_FILE)), "no settings file is installed")
        empty = [root for root, folders, names in os.walk(folder) if not folders and not names]
        check(not empty, f"no empty folder is installed ({empty})")
        check(entry.get("DisplayName") == PRODUCT, f"the entry is named as the window ({entry.get('DisplayName')})")
        check(entry.get("DisplayVersion") == self.version, f"the entry has the version ({entry.get('DisplayVersion')})")
        # The prefix's local time may be UTC or the machine's, and the day may just have turned.
        days = {time.strftime("%Y%m%d", clock(moment)) for clock in (time.localtime, time.gmtime)
                for moment in (time.time() - 600, time.time())}
        check(entry.get("InstallDate") in days, f"the entry has today's date ({entry.get('InstallDate')})")
        uninstaller = entry["InstallLocation"] + "\\uninstall.exe"
        check(entry.get("UninstallString") == f'"{uninstaller}"', "the entry uninstalls with the installed uninstaller")
        check(entry.get("QuietUninstallString") == f'"{uninstaller}" /S', "the entry can uninstall silently")
        check(os.path.isfile(self.shortcut), f"the Start menu has the entry {PRODUCT}")
        with open(self.shortcut, "rb") as handle:
            shortcut = handle.read().lower()
        target = (entry["InstallLocation"] + "\\kestrava-host.exe").lower()
        check(target.encode("utf-16-le") in shortcut or target.encode("latin-1") in shortcut,
              "the Start menu entry starts the installed host")
        check(SHORTCUT_DESCRIPTION.lower().encode("utf-16-le") in shortcut, "the Start menu entry has a description")

        # Without the operator's files there is nothing to ask about: Uninstall goes straight on.
        self.start_uninstaller_pages(folder)
        self.xdotool("key", "Return")
        self.finish_uninstaller_pages(lambda: not os.path.exists(folder), "uninstalling by its pages")
        check(self.uninstall_entry() is None and not os.path.exists(self.shortcut),
              "the entry and the shortcut are gone")
        check(not os.path.exists(folder),
              "uninstalling by its pages asked nothing (neither operator's file exists) and left nothing of the folder")

    def check_upgrade(self):
        """An earlier version, installed into a folder with non-ASCII characters and given the
        operator's files, is upgraded silently. Returns the folder as Linux and Windows paths."""
        windows_folder = self.programs_windows + "\\" + NON_ASCII_FOLDER
        entry = self.install("installing an earlier version", self.earlier_installer, windows_folder)
        folder = self.unix_path(entry["InstallLocation"])
        check(folder == os.path.join(self.programs, NON_ASCII_FOLDER),
              f"installed into the folder with non-ASCII characters ({entry['InstallLocation']})")
        retired = os.path.join(folder, self.retired_file)
        check(os.path.isfile(retired), f"the earlier version has a file this one does not ship ({self.retired_file})")
        self.use_package(folder)
        # What the relay server writes when the operator bans an address.
        with open(os.path.join(folder, "server", BANS_FILE), "w") as handle:
            json.dump([{"ip": "192.0.2.7", "reason": "Wine check"}], handle, indent=2)
        kept = self.operator_files(folder)

        entry = self.install("upgrading")
        check(self.unix_path(entry["InstallLocation"]) == folder, "the upgrade goes into the installed folder")
        check(entry.get("DisplayVersion") == self.version,
              f"the entry has the new version ({entry.get('DisplayVersion')})")
        check(not os.path.exists(retired), "the file that only the earlier version shipped is gone")
        check(os.path.isfile(os.path.join(folder, "kestrava-host.exe")), "the upgrade installed the host")
        check(self.operator_files(folder) == kept, "the upgrade keeps the settings and the ban list")
        return folder, entry["InstallLocation"]

    def check_refused_while_running(self, folder, windows_folder):
        """With the installed host and its server running, uninstalling and upgrading change
        nothing, silently with exit code 3; the server runs on. Then, with the host closed, the
        upgrade goes through."""
        before = self.start_host_and_server()
        installed = self.installation(folder)
        check(installed[1] is not None and installed[2], "installed, with its entry and its shortcut")

        self.wine_run(os.path.join(folder, "uninstall.exe"), "/S")
        self.wait_for_programs_but_host()
        check(self.installation(folder) == installed, "uninstall.exe /S, as the entry runs it, changes nothing")
        code = self.uninstall_in_place(folder, windows_folder)
        check(code == HOST_RUNNING, f"the uninstaller refuses with exit code {HOST_RUNNING} ({code})")
        check(self.installation(folder) == installed, "the refused uninstall changes nothing")
        code = self.run_installer()
        self.wait_for_programs_but_host()
        check(code == HOST_RUNNING, f"the installer refuses to upgrade with exit code {HOST_RUNNING} ({code})")
        check(self.installation(folder) == installed, "the refused upgrade changes nothing")
        check(not [line for line in self.events()[before:] if " exit " in line], "the server runs on")
        check(self.is_running(self.screen()), "the host shows it running")

        stopped, code = self.close_window(before)
        check(code == 0, f"closed, the host ended with exit code 0 ({code})")
        kept = self.operator_files(folder)
        self.install("upgrading with the host closed")
        files, entry, shortcut = self.installation(folder)
        check(files.keys() == installed[0].keys() and entry == installed[1] and shortcut,
              "the upgrade installed the same files, entry and shortcut")
        check(self.operator_files(folder) == kept, "it kept the settings and the ban list")

    def check_uninstall_with_file_in_use(self, folder, windows_folder):
        """A file of the installation that another program holds cannot be removed: the uninstaller
        then keeps itself, its entry and the shortcut, so that the installation can still be
        uninstalled or repaired. The holder is cmd's input redirection for a stand-in."""
        server = os.path.join(folder, "server")
        held = "consumer_server_cli.py"
        settings = os.path.join(self.work, "holder-settings.json")
        with open(settings, "w") as handle:
            json.dump({"admin_port": free_port(socket.SOCK_STREAM)}, handle)
        installed = self.installation(folder)
        kept = self.operator_files(folder)
        before = len(self.events())
        command = f"python.exe {held} serve --config {windows_path(settings)} < {held}"
        holder = subprocess.Popen(["wine", "cmd", "/c", command],
                                  cwd=server, env=self.wine_environment(), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            self.wait_for_event("serving", "the stand-in that holds a file", since=before, timeout=SLOW)
            self.wine_run(os.path.join(folder, "uninstall.exe"), "/S")
            self.wait_for_programs_but_host()
            check(os.path.isfile(os.path.join(server, held)), f"the file in use stays (server/{held})")
            check(os.path.isfile(os.path.join(folder, "uninstall.exe")), "the uninstaller keeps itself")
            check(self.uninstall_entry() == installed[1] and os.path.exists(self.shortcut),
                  "it keeps its entry and the shortcut")
            check(self.operator_files(folder) == kept, "it keeps the settings and the ban list")
            code = self.uninstall_in_place(folder, windows_folder)
            check(code == STOPPED, f"run again while the file is in use, it ends with exit code {STOPPED} ({code})")
        finally:
            for pid in wine_processes(self.prefix, "python.exe"):
                os.kill(pid, signal.SIGKILL)
            holder.wait(60)
        self.install("installing over what is left")
        check(self.installation(folder)[0].keys() == installed[0].keys(), "the installation is whole again")
        check(self.operator_files(folder) == kept, "with the settings and the ban list as they were")

    def check_uninstaller(self, folder, windows_folder):
        """Uninstalling keeps the operator's settings and bans; installing again keeps them too;
        uninstalling with /REMOVESETTINGS removes them with the rest."""
        kept = self.operator_files(folder)
        code = self.uninstall(folder)
        check(code == 0, f"the uninstaller ran silently and ended with 0 ({code})")
        check(self.uninstall_entry() is None, "the entry in the installed programs list is gone")
        check(not os.path.exists(self.shortcut), "the Start menu entry is gone")
        left = sorted(os.path.relpath(os.path.join(root, name), folder)
                      for root, _, names in os.walk(folder) for name in names)
        check(left == [f"server/{BANS_FILE}", f"server/{SETTINGS_FILE}"],
              f"only the settings and the ban list stay ({', '.join(left)})")
        check(self.operator_files(folder) == kept, "they stay as they were")

        self.install("installing again", folder=windows_folder)
        check(self.operator_files(folder) == kept, "installing again keeps the settings and the ban list")
        self.check_settings_question(folder)
        self.install("installing once more", folder=windows_folder)
        code = self.uninstall(folder, "/REMOVESETTINGS")
        check(code == 0 and not os.path.exists(folder), "uninstalling with /REMOVESETTINGS removes them too")

    def check_settings_question(self, folder):
        """Uninstalling by its pages with the operator's files there: the question about them comes
        on Uninstall, before anything is removed; Cancel goes back to the page; No uninstalls and
        keeps them."""
        installed = self.installation(folder)
        kept = self.operator_files(folder)
        self.start_uninstaller_pages(folder)
        self.xdotool("key", "Return")
        self.wait_for_windows(2, "the question about the settings and the ban list")
        check(self.installation(folder) == installed, "the question comes on Uninstall, before anything is removed")
        self.xdotool("key", "Escape")
        self.wait_for_windows(1, "the first page again")
        check(self.installation(folder) == installed, "Cancel goes back to the first page and removes nothing")
        self.xdotool("key", "Return")
        self.wait_for_windows(2, "the question again")
        self.xdotool("key", "n")
        self.wait_for_windows(1, "the question to close")
        self.finish_uninstaller_pages(lambda: self.uninstall_entry() is None, "answering No")
        left = sorted(os.path.relpath(os.path.join(root, name), folder)
                      for root, _, names in os.walk(folder) for name in names)
        check(left == [f"server/{BANS_FILE}", f"server/{SETTINGS_FILE}"] and self.operator_files(folder) == kept,
              f"No uninstalls and keeps the settings and the ban list ({', '.join(left)})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zip", required=True)
    parser.add_argument("--installer")
    parser.add_argument("--earlier-installer", help="an earlier version's installer, for the upgrade")
    parser.add_argument("--retired-file", help="a file the earlier version ships and this one does not")
    parser.add_argument("--version", help="the version the installer installs")
    parser.add_argument("--standin", required=True)
    parser.add_argument("--wine-prefix", required=True)
    parser.add_argument("--work", required=True)
    arguments = parser.parse_args()
    if arguments.installer and not (arguments.earlier_installer and arguments.retired_file and arguments.version):
        parser.error("--installer needs --earlier-installer, --retired-file and --version")
    os.makedirs(arguments.work, exist_ok=True)
    session = Session(arguments)
    if os.path.exists(session.events_path):
        os.remove(session.events_path)
    started = time.monotonic()
    try:
        session.start_xvfb()
        session.prepare_prefix()
        session.check_standin()
        print("The package from the zip:")
        session.use_package(session.unpack())
        session.check_package()
        if session.installer:
            print("The installer:")
            session.check_installer()
            print("An upgrade into a folder with non-ASCII characters:")
            folder, windows_folder = session.check_upgrade()
            print("The installed host:")
            session.shot_prefix = "installed-"
            # Ports free now: those chosen before the upgrade may have been taken since.
            session.use_package(folder)
            session.check_package()
            print("Uninstalling and upgrading while the host runs, then with it closed:")
            session.check_refused_while_running(folder, windows_folder)
            print("Uninstalling while another program holds a file:")
            session.check_uninstall_with_file_in_use(folder, windows_folder)
            print("Uninstalling:")
            session.check_uninstaller(folder, windows_folder)
    except Failure as failure:
        print(f"SMOKE TEST FAILED: {failure}", file=sys.stderr)
        return 1
    finally:
        session.close()
    print(f"smoke test passed in {time.monotonic() - started:.0f} s; screenshots in {session.work}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
