"""What the Orca screen reader says to an operator who runs the host by keys alone: the host built in
BUILD_DIR runs under Xvfb over a scratch server folder (a copy of the shipped relay server, three
simulated players from server/bots.py), Orca reads it through the accessibility bus, and a fixed
key sequence goes through the window: Start, the players table and its buttons over several polls,
Kick, Ban IP, Bans… and the unban, the settings dialog with a refused Save, Stop; then a start that
fails (another program holds the game port), crashes of the relay (kill -9) with the focus on a
player's row, on the table and in the settings dialog, the last players leaving while the focus is
on a row, and the statistics read from the keyboard.

    PYTHONPATH=tests/pysupport python3 tools/orca_transcript.py BUILD_DIR [OUTPUT]

Prints (or writes to OUTPUT) each step with what Orca spoke during it, taken from Orca's debug log
("SPEECH OUTPUT: '...'"), one utterance a line with a line feed inside it written as \\n, and exits
with 1, naming them, when what an operator must hear at a step is missing (the focus after Start
and Stop, each question read whole, the outcome of Kick, Ban IP and an unban, the
combo boxes' values, a field's saved value read whole and once, an emptied field read as
empty with its suggestion, the column of each cell, why a start failed,
each crash, the players' leaving, the statistics), when one of them is said twice in its step, or
when a poll made Orca read the table while another control had the focus. Speech goes through speech-dispatcher and
espeak-ng to ALSA's null device: nothing is heard. Run as root, it installs what it needs from
Debian (orca, speech-dispatcher, espeak-ng, Xvfb, xdotool, dbus, the AT-SPI bindings for Python)
when they are missing.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from kestrava_testsupport.desktop import window_id as find_window, xdotool
from kestrava_testsupport.network import free_port

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(HERE)

# Program or file -> the Debian package that brings it.
NEEDED = {
    "orca": "orca",
    "speech-dispatcher": "speech-dispatcher",
    "/usr/lib/speech-dispatcher-modules/sd_espeak-ng": "speech-dispatcher-espeak-ng",
    "Xvfb": "xvfb",
    "xdotool": "xdotool",
    "dbus-daemon": "dbus",
    "/usr/libexec/at-spi-bus-launcher": "at-spi2-core",
    "/usr/lib/x86_64-linux-gnu/girepository-1.0/Atspi-2.0.typelib": "gir1.2-atspi-2.0",
    "/usr/lib/python3/dist-packages/gi/__init__.py": "python3-gi",
}
WINDOW_TITLE = "Kestrava Online — Server Host"
# "SPEECH OUTPUT: 'Start push button.'", then the voice's settings or name where they are given. An
# utterance may hold line feeds (a question with a blank line in it): Orca's log carries on with it
# on lines indented by CONTINUATION, and the utterance ends at the quote that ends a line.
SPEECH_OUTPUT = b"SPEECH OUTPUT: '"
CONTINUATION = b"\n" + b" " * 18  # the width of Orca's time stamp, "HH:MM:SS.ffffff - "
SPOKEN = re.compile(rb"SPEECH OUTPUT: '((?:[^\n]|\n {18})*?)'[ \t]*(?:voice=\S+[ \t]*)?(?:\{[^\n]*\})?$",
                    re.MULTILINE)
# Orca writes its debug log through a buffered file, so what it said would reach the log only a few
# kilobytes later; this module, loaded by Orca's interpreter, opens that one file line-buffered.
LINE_BUFFERED_LOG = """import builtins, os
_open, _log = builtins.open, os.environ.get("ORCA_TRANSCRIPT_LOG")
def _open_log_line_buffered(file, mode="r", buffering=-1, *args, **kwargs):
    if file == _log and "w" in mode:
        buffering = 1
    return _open(file, mode, buffering, *args, **kwargs)
builtins.open = _open_log_line_buffered
"""
QUIET_SECONDS = 2.0  # Orca has said what it will say about a key once it has been this long silent
STEP_LIMIT = 20.0


def fail(message):
    print(f"orca_transcript: {message}", file=sys.stderr)
    sys.exit(1)


def present(path_or_program):
    return os.path.exists(path_or_program) if path_or_program.startswith("/") else shutil.which(path_or_program)


def install_missing():
    missing = sorted({package for thing, package in NEEDED.items() if not present(thing)})
    if not missing:
        return
    if os.geteuid() != 0:
        fail(f"missing Debian packages (run as root to install them): {' '.join(missing)}")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update"], check=True, env=env, stdout=subprocess.DEVNULL)
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", *missing], check=True, env=env,
                   stdout=subprocess.DEVNULL)


def private_home(root):
    """A home of its own for Orca and speech-dispatcher: Orca's default settings, and
    speech-dispatcher speaking through espeak-ng into ALSA's null device."""
    config = os.path.join(root, "config")
    os.makedirs(os.path.join(config, "speech-dispatcher"))
    with open(os.path.join(config, "speech-dispatcher", "speechd.conf"), "w") as handle:
        handle.write('AudioOutputMethod "alsa"\nAudioALSADevice "null"\n'
                     'AddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"\nDefaultModule espeak-ng\n')
    runtime = os.path.join(root, "runtime")
    os.makedirs(runtime, mode=0o700)
    return {"HOME": root, "XDG_CONFIG_HOME": config, "XDG_RUNTIME_DIR": runtime, "GSETTINGS_BACKEND": "memory"}


def unfinished_utterance_left_out(complete):
    """The whole lines of the log without a last utterance whose closing quote has not been
    written yet: one that began on a line of its own and has only continuation lines after it."""
    start = complete.rfind(SPEECH_OUTPUT)
    if start < 0 or SPOKEN.search(complete, complete.rfind(b"\n", 0, start) + 1):
        return complete
    line_start = complete.rfind(b"\n", 0, start) + 1
    rest = complete[line_start:].rstrip(b"\n").split(b"\n")[1:]
    if all(line.startswith(CONTINUATION[1:]) for line in rest):
        return complete[:line_start]
    return complete  # not an utterance after all: nothing will close it


class OrcaLog:
    """Orca's debug log, read on from where the previous read left off."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.pending = []  # spoken since the last step took its share

    def size(self):
        return os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def read_on(self):
        """Takes in what Orca spoke since the last read; True when it spoke at all. A line still
        being written is left for the next read."""
        with open(self.path, "rb") as handle:
            handle.seek(self.offset)
            data = handle.read()
        complete = unfinished_utterance_left_out(data[:data.rfind(b"\n") + 1])
        self.offset += len(complete)
        spoken = [match.group(1).replace(CONTINUATION, b"\n").decode("utf-8", errors="replace")
                  for match in SPOKEN.finditer(complete)]
        self.pending += spoken
        return bool(spoken)

    def wait_until_quiet(self):
        """Until Orca has said nothing for QUIET_SECONDS. The log itself never rests while the
        players table changes (Orca logs every event), so only what is spoken counts."""
        deadline = time.monotonic() + STEP_LIMIT
        quiet_since = time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.1)
            if self.read_on():
                quiet_since = time.monotonic()
            elif time.monotonic() - quiet_since >= QUIET_SECONDS:
                return

    def spoken_since_last(self):
        self.read_on()
        spoken, self.pending = self.pending, []
        return spoken


class Session:
    def __init__(self, env, window_id, log, out):
        self.env, self.window_id, self.log, self.out = env, window_id, log, out
        self.heard = {}  # step title -> what Orca said during the step

    def xdotool(self, *arguments):
        return xdotool(self.env, *arguments)

    def focus_window(self, title=None):
        """What a window manager does when a dialog over a window closes; Xvfb has none."""
        window_id = self.window_id
        if title:
            window_id = find_window(self.env, title)
        self.xdotool("windowfocus", "--sync", window_id)

    def step(self, title, *keys, refocus=False, text=None, action=None):
        self.log.spoken_since_last()  # what came before the step is not its own
        for key in keys:
            self.xdotool("key", "--delay", "60", key)
        if text:
            self.xdotool("type", "--delay", "60", text)
        if action:
            action()
        if refocus:
            self.log.wait_until_quiet()
            self.focus_window(None if refocus is True else refocus)
        self.log.wait_until_quiet()
        self.heard[title] = self.log.spoken_since_last()
        self.out.write(f"\n## {title}\n")
        for line in self.heard[title]:
            self.out.write("    " + line.replace("\n", "\\n") + "\n")
        self.out.flush()


CRASH_SAID = "Error: Server process crashed. Server stopped."

# What a blind operator must hear at these steps, each a run of utterances in this order (not
# necessarily next to each other), and what must not be said there.
EXPECTED = [
    ("Space on Start", ["Stop push button.", "Server running."], []),
    ("Down: the first player", ["Player ID: 1.", "Address: ", "Label: ", "Connected: ", "Packets: "], []),
    ("Right, Right: along the row", ["Address: ", "Label: "], ["column header"]),
    ("Shift+Tab: Ban IP", ["Ban IP push button."], ["Player ID", "Address: "]),
    ("Shift+Tab: Kick, then three seconds of polls", ["Kick push button."], ["Player ID", "Address: "]),
    ("(after the polls)", [], ["Player ID", "Address: ", "table"]),
    # Each question read whole after its title, before the button that has the focus.
    ("Space on Kick", ["alert Kick player.", "? They can reconnect.", "Yes push button."], []),
    ("Return: Yes to the kick", ["Connected clients.", "kicked."], []),
    ("Space on Ban IP", ["alert Ban IP.", "?\n\nThey will be disconnected and cannot reconnect until unbanned.",
                         "Yes push button."], []),
    ("Return: Yes to the ban",
     ["Connected clients.", "banned (IP 127.0.0.2), and 1 other player behind that address."], []),
    ("Space on Bans…", ["Select an IP to unban: combo box.", "127.0.0.2 (1 ban)"], []),
    ("Return: OK in the chooser", ["alert Unban IP.", "Remove 127.0.0.2 from the ban list?", "Yes push button."],
     []),
    ("Return: Yes to the unban", ["Bans… push button.", "IP 127.0.0.2 unbanned."], []),
    # A field with a saved value says it whole, once, without its placeholder or its selection.
    ("Space on Settings", ["Server name text.", "Orca check."], ["Kestrava Online Server", "selected"]),
    ("Return: OK to the warning", ["Server name text.", "Server name cannot be empty."],
     ["Kestrava Online Server."]),
    ("Tab twice: Bind address, a saved value", ["Bind address text.", "127.0.0.1."],
     ["0.0.0.0", "selected"]),
    # An empty field is said to be empty, with its placeholder as a suggestion.
    ("Shift+Tab twice: the emptied server name", ["Server name text.", "Empty. Suggested: Kestrava Online Server."],
     ["selected"]),
    ("Tab six times: to Log level", ["Log level combo box.", "Info."], []),
    ("Space on Stop", ["Start push button.", "Server stopped."], ["Settings push button."]),
    # A start that fails says why, with the button the focus comes back to.
    ("Space on Start, the game port held by another program",
     ["Start push button.", "Server stopped: Cannot listen for players on UDP 127.0.0.1:"], []),
    # Back in the table, the selected row's place.
    ("Shift+Tab, Tab: back to the table", ["table with 2 rows 5 columns", "Row 1 of 2."], []),
    # A crash is heard wherever the focus is, without the focus moving.
    ("The server crashes (focus on a player's row)", [CRASH_SAID], []),
    ("The server crashes (focus on the table)", [CRASH_SAID], []),
    ("The server crashes (the settings dialog open)", [CRASH_SAID], []),
    ("The players leave (focus on a player's row)", ["No players connected."], []),
    # The counters, reached by the keyboard, in one sentence.
    ("Tab twice: past the log to the statistics",
     ["Statistics", "Bind: 127.0.0.1:"], ["^Transform: ", "^WorldState: ", "^Clients: ", "^Uptime: "]),
]


def spoken_in(phrase, line):
    """Whether the utterance holds the phrase; a phrase that begins with ^ only where it begins."""
    return line.startswith(phrase[1:]) if phrase.startswith("^") else phrase in line


def problems(heard):
    """What the transcript lacks or holds against EXPECTED, as lines of text."""
    found = []
    for step, wanted, unwanted in EXPECTED:
        said = heard.get(step, [])
        position = 0
        for phrase in wanted:
            position = next((index + 1 for index in range(position, len(said)) if said[index].startswith(phrase)
                             or said[index].endswith(phrase)), None)
            if position is None:
                found.append(f"{step}: {phrase!r} not said (heard {said})")
                break
            if sum(1 for line in said if line.startswith(phrase) or line.endswith(phrase)) > 1:
                found.append(f"{step}: {phrase!r} said more than once (heard {said})")
        found += [f"{step}: {phrase!r} said" for phrase in unwanted if any(spoken_in(phrase, line) for line in said)]
    return found


def run(build_dir, out):
    # Imported once the packages are in place (the accessibility bindings come with them).
    from kestrava_testsupport.accessibility import AccessibleTree, SessionBus, wait_until
    from kestrava_testsupport.processes import stop
    from kestrava_testsupport.xserver import VirtualScreen

    host_binary = os.path.join(os.path.abspath(build_dir), "src", "kestrava-host")
    if not os.access(host_binary, os.X_OK):
        fail(f"no host built at {host_binary}")
    processes = []
    with tempfile.TemporaryDirectory() as root, VirtualScreen() as screen:
        folder = os.path.join(root, "server")
        shutil.copytree(os.path.join(REPOSITORY, "server"), folder,
                        ignore=shutil.ignore_patterns("tests", "__pycache__", "kestrava-*.json"))
        game_port = free_port(socket.SOCK_DGRAM)
        with open(os.path.join(folder, "kestrava-server.json"), "w") as handle:
            handle.write('{"host": "127.0.0.1", "port": %d, "admin_port": %d, "server_name": "Orca check"}'
                         % (game_port, free_port(socket.SOCK_STREAM)))
        shutil.copy2(host_binary, os.path.join(root, "kestrava-host"))
        home = private_home(os.path.join(root, "home"))
        with SessionBus(screen.env(dict(os.environ, **home))) as bus:
            env = bus.env(screen.env(dict(os.environ, QT_QPA_PLATFORM="xcb", **home)))
            try:
                host = subprocess.Popen([os.path.join(root, "kestrava-host")], env=env, stderr=subprocess.DEVNULL)
                processes.append(host)
                tree = AccessibleTree.of_application("Kestrava Online Host")
                tree.wait_for("frame", WINDOW_TITLE)
                window_id = find_window(env, WINDOW_TITLE)
                log = OrcaLog(os.path.join(root, "orca-debug.out"))
                site = os.path.join(root, "orca-site")
                os.makedirs(site)
                with open(os.path.join(site, "sitecustomize.py"), "w") as handle:
                    handle.write(LINE_BUFFERED_LOG)
                orca_env = dict(env, PYTHONPATH=site, ORCA_TRANSCRIPT_LOG=log.path)
                orca = subprocess.Popen(["orca", "--replace", "-u", os.path.join(root, "orca-prefs"),
                                         "--debug-file", log.path], env=orca_env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                processes.append(orca)
                wait_until(lambda: log.size() > 0, 60, "Orca's debug log")
                session = Session(env, window_id, log, out)
                out.write(f"# What Orca {orca_version()} says, step by step (tools/orca_transcript.py; "
                          "a line feed within an utterance is written \\n)\n")
                session.step("Orca starts; the window gets the keyboard", refocus=True)

                session.step("Space on Start", "space")
                bots = subprocess.Popen([sys.executable, "bots.py", "--port", str(game_port), "--count", "3",
                                         "--rate", "5", "--duration", "600", "--source", "127.0.0.2"],
                                        cwd=folder, stdout=subprocess.DEVNULL, env=env)
                processes.append(bots)
                wait_until(lambda: len([node for node in tree.nodes(tree.find("table", "Connected clients"))
                                        if node.role == "table cell"]) == 15, 60, "three players")
                session.step("Three players have joined (the table refreshes every second)")
                session.step("Tab three times: Settings, Bans…, the players table", "Tab", "Tab", "Tab")
                session.step("Down: the first player", "Down")
                session.step("Right, Right: along the row", "Right", "Right")
                session.step("Shift+Tab: Bans…", "shift+Tab")
                session.step("Shift+Tab: Ban IP", "shift+Tab")
                session.step("Shift+Tab: Kick, then three seconds of polls", "shift+Tab")
                tree.wait_for_polls(3)
                session.step("(after the polls)")
                session.step("Space on Kick", "space")
                session.step("Return: Yes to the kick", "Return", refocus=True)
                session.step("Down: the next player", "Down")
                session.step("Shift+Tab twice: Ban IP", "shift+Tab", "shift+Tab")
                session.step("Space on Ban IP", "space")
                session.step("Return: Yes to the ban", "Return", refocus=True)
                session.step("Shift+Tab: Bans…", "shift+Tab")
                session.step("Space on Bans…", "space")
                session.step("Return: OK in the chooser", "Return")
                session.step("Return: Yes to the unban", "Return", refocus=True)
                session.step("Shift+Tab: Settings", "shift+Tab")
                session.step("Space on Settings", "space")
                session.step("Ctrl+A, BackSpace: the server name emptied", "ctrl+a", "BackSpace")
                session.step("Return: Save", "Return")
                session.step("Return: OK to the warning", "Return", refocus="Server Settings")
                session.step("Tab twice: Bind address, a saved value", "Tab", "Tab")
                session.step("Shift+Tab twice: the emptied server name", "shift+Tab", "shift+Tab")
                session.step("Tab six times: to Log level", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab")
                session.step("Escape: Cancel", "Escape", refocus=True)
                session.step("Shift+Tab: Stop", "shift+Tab")
                session.step("Space on Stop", "space")
                stop(bots)
                outcomes_wherever_the_focus_is(session, tree, folder, game_port, env, host, processes)
                return problems(session.heard)
            finally:
                for process in reversed(processes):
                    stop(process)


def outcomes_wherever_the_focus_is(session, tree, folder, game_port, env, host, processes):
    """The failed start, the crashes with the focus on a row, on the table and in the settings
    dialog, and the last players leaving while the operator is on a row. The focus is on Start."""
    from kestrava_testsupport.accessibility import wait_until
    from kestrava_testsupport.processes import relay_of, stop

    class Node:  # stands for a button not (yet) found
        enabled = False

    def players(count):
        return len([node for node in tree.nodes(tree.find("table", "Connected clients"))
                    if node.role == "table cell"]) == 5 * count

    def join_bots():
        bots = subprocess.Popen([sys.executable, "bots.py", "--port", str(game_port), "--count", "2",
                                 "--rate", "5", "--duration", "600", "--source", "127.0.0.3"],
                                cwd=folder, stdout=subprocess.DEVNULL, env=env)
        processes.append(bots)
        wait_until(lambda: players(2), 60, "two players")
        return bots

    def running():
        wait_until(lambda: relay_of(host) is not None, 60, "the relay server")
        wait_until(lambda: (tree.find("push button", "Stop") or Node()).enabled, 60, "Stop enabled")

    def crash():
        os.kill(relay_of(host), signal.SIGKILL)

    held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    held.bind(("127.0.0.1", game_port))
    try:
        session.step("Space on Start, the game port held by another program", "space")
    finally:
        held.close()

    session.step("Space on Start: the port is free again", "space", action=running)
    bots = join_bots()
    session.step("Tab three times: to the players table", "Tab", "Tab", "Tab")
    session.step("Down: a player's row", "Down")
    session.step("Shift+Tab, Tab: back to the table", "shift+Tab", "Tab")
    session.step("The server crashes (focus on a player's row)", action=crash)
    stop(bots)

    session.step("Shift+Tab twice: Start", "shift+Tab", "shift+Tab")
    session.step("Space on Start: the server runs again", "space", action=running)
    session.step("Tab three times: to the empty players table", "Tab", "Tab", "Tab")
    session.step("The server crashes (focus on the table)", action=crash)

    session.step("Shift+Tab twice: Start again", "shift+Tab", "shift+Tab")
    session.step("Space on Start: and again", "space", action=running)
    session.step("Tab, Space: Settings opened", "Tab", "space")
    session.step("The server crashes (the settings dialog open)", action=crash)
    session.step("Escape: the dialog closed", "Escape", refocus=True)

    session.step("Shift+Tab: Start once more", "shift+Tab")
    session.step("Space on Start: the server runs once more", "space", action=running)
    bots = join_bots()
    session.step("Tab three times: to the players table again", "Tab", "Tab", "Tab")
    session.step("Down: a player's row again", "Down")
    session.step("The players leave (focus on a player's row)", action=lambda: stop(bots))
    session.step("Tab twice: past the log to the statistics", "Tab", "Tab")
    session.step("Shift+Tab five times: Stop", *["shift+Tab"] * 5)
    session.step("Space on Stop: the end", "space")


def orca_version():
    return subprocess.run(["orca", "--version"], capture_output=True, text=True).stdout.strip()


def debian_python():
    """Runs this script again under Debian's own interpreter when the first python3 on PATH (a
    version manager's, say) lacks the Debian packages' Python bindings."""
    try:
        import gi  # noqa: F401  (imported only to see whether it can be)
    except ImportError:
        debian = "/usr/bin/python3"
        if os.path.realpath(sys.executable) != os.path.realpath(debian) and os.access(debian, os.X_OK):
            os.execv(debian, [debian, *sys.argv])
        raise


def end_on_terminate(*_):
    raise SystemExit(143)  # so that the host, Orca, the players and the X server are stopped


def main():
    signal.signal(signal.SIGTERM, end_on_terminate)
    if len(sys.argv) not in (2, 3):
        fail("usage: orca_transcript.py BUILD_DIR [OUTPUT]")
    install_missing()
    debian_python()
    if len(sys.argv) == 3:
        with open(sys.argv[2], "w", encoding="utf-8") as out:
            found = run(sys.argv[1], out)
    else:
        found = run(sys.argv[1], sys.stdout)
    for problem in found:
        print(f"orca_transcript: {problem}", file=sys.stderr)
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
