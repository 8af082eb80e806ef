"""The host by keyboard alone, read through the accessibility bus as a screen reader reads it, and
its window on a small screen. The host built in the tree runs under Xvfb over a temporary server
folder holding a copy of the shipped relay server; simulated players come from server/bots.py.

Run by CTest with the build folder as argument:  python3 test_keyboard_only.py BUILD_DIR
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

from kestrava_testsupport.desktop import window_id, xdotool
from kestrava_testsupport.network import free_port
from kestrava_testsupport.processes import relay_of, stop
from kestrava_testsupport.screen import Screenshot
from kestrava_testsupport.xserver import VirtualScreen

try:  # needs python3-gi and the Atspi typelib (gir1.2-atspi-2.0)
    from kestrava_testsupport.accessibility import (AccessibleTree, FocusRecorder, SessionBus, focused_node, read,
                                                    wait_until)
    from gi.repository import Atspi, GLib
    ACCESSIBILITY_MISSING = None
except (ImportError, ValueError) as error:
    ACCESSIBILITY_MISSING = f"AT-SPI for Python ({error})"

BUILD_DIR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.getcwd()
ARTIFACTS = os.path.join(BUILD_DIR, "artifacts")
REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOST = os.path.join(BUILD_DIR, "src", "kestrava-host")
WINDOW_TITLE = "Kestrava Online — Server Host"
TIMEOUT = 30.0

# The questions' texts, as the moderation buttons ask them about players from 127.0.0.2; the ban's
# holds a blank line.
KICK_QUESTION = re.compile(r"Kick player (\d+) \(127\.0\.0\.2:\d+\)\? They can reconnect\.")
BAN_QUESTION = re.compile(r"Ban IP 127\.0\.0\.2 \(player (\d+)\)\?\n\n"
                          r"They will be disconnected and cannot reconnect until unbanned\.")
UNBAN_QUESTION = re.compile(re.escape("Remove 127.0.0.2 from the ban list?"))

# The focus rings of the theme: around white controls, and around the green Start and red Stop.
RING = "#3b79b7"
DARK_RING = "#1f1f1f"


class NotificationRecorder:
    """The notifications the application shows, in order, by their text: what Orca speaks wherever
    the focus is ("object:state-changed:showing" of an object of the notification role)."""

    EVENT = "object:state-changed:showing"

    def __init__(self):
        self.texts = []
        self._listener = Atspi.EventListener.new(self._on_event)
        self._listener.register(self.EVENT)

    def close(self):
        self._listener.deregister(self.EVENT)

    def _on_event(self, event):
        if event.detail1 == 1 and read(event.source.get_role_name, "") == "notification":
            self.texts.append(read(event.source.get_name, ""))

    def pump(self):
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)
        return self.texts


def missing_tools():
    missing = [tool for tool in ("Xvfb", "xdotool", "xwd", "dbus-daemon") if shutil.which(tool) is None]
    return missing + ([ACCESSIBILITY_MISSING] if ACCESSIBILITY_MISSING else [])


def server_folder(root, settings):
    """root/server: the shipped relay server's scripts and the given settings; the host beside it."""
    folder = os.path.join(root, "server")
    shutil.copytree(os.path.join(REPOSITORY, "server"), folder,
                    ignore=shutil.ignore_patterns("tests", "__pycache__", "kestrava-*.json"))
    with open(os.path.join(folder, "kestrava-server.json"), "w") as handle:
        json.dump(settings, handle)
    host = os.path.join(root, "kestrava-host")
    shutil.copy2(HOST, host)
    return folder, host


def ring_pixels(shot, box, colour):
    """Pixels of the ring colour in the 3 px band along the inside of box."""
    left, top, right, bottom = box
    bands = [(left, top, right, top + 3), (left, bottom - 3, right, bottom),
             (left, top + 3, left + 3, bottom - 3), (right - 3, top + 3, right, bottom - 3)]
    return sum(shot.count(colour, *band) for band in bands)


def ring_sides(shot, box, colour, width=2):
    """For each side of box (left, top, right, bottom): does the ring colour run along all of it,
    `width` pixels deep? Rows, the header and the scroll bar must not paint over any of it."""
    left, top, right, bottom = box
    inner = (left + width, top + width, right - width, bottom - width)
    bands = [(left, inner[1], inner[0], inner[3]), (inner[0], top, inner[2], inner[1]),
             (inner[2], inner[1], right, inner[3]), (inner[0], inner[3], inner[2], bottom)]
    return [shot.count(colour, *band) == (band[2] - band[0]) * (band[3] - band[1]) for band in bands]


def perimeter(box):
    return 2 * (box[2] - box[0] + box[3] - box[1])


@unittest.skipIf(missing_tools(), f"not installed: {', '.join(missing_tools())}")
class KeyboardOnly(unittest.TestCase):
    """One operator session: start, select, kick, ban, unban, save a setting, stop; keys only."""

    def setUp(self):
        root = tempfile.TemporaryDirectory()
        self.addCleanup(root.cleanup)
        self.game_port = free_port(socket.SOCK_DGRAM)
        self.folder, host = server_folder(root.name, {
            "host": "127.0.0.1", "port": self.game_port, "admin_port": free_port(socket.SOCK_STREAM),
            "server_name": "Keyboard check"})
        self.screen = self.enter(VirtualScreen())
        bus = self.enter(SessionBus(self.screen.env()))
        self.env = bus.env(self.screen.env(dict(os.environ, QT_QPA_PLATFORM="xcb")))
        self.bots = None
        self.addCleanup(lambda: stop(self.bots))
        os.makedirs(ARTIFACTS, exist_ok=True)
        self.addCleanup(lambda: Screenshot.grab(self.screen.display).save_png(
            os.path.join(ARTIFACTS, "keyboard-last.png")))  # the first cleanup to run
        self.host, self.tree = self.start_host(host)
        self.window = self.tree.wait_for("frame", WINDOW_TITLE)
        self.window_id = window_id(self.env, WINDOW_TITLE)
        self.give_keyboard_to_window()

    def start_host(self, path, attempts=3):
        """The host on the virtual screen and its tree on the bus. A host that ends before it is on
        the bus is started again: on a machine shared with other X servers, Qt's first connection
        to a display that had only just come up has been seen to fail ("could not connect to
        display"), while the next one succeeded."""
        for _ in range(attempts):
            host = subprocess.Popen([path], env=self.env)
            self.addCleanup(stop, host)
            tree = AccessibleTree.of_application("Kestrava Online Host", alive=lambda: host.poll() is None)
            if tree:
                return host, tree
        self.fail(f"the host ended {attempts} times before it reached the accessibility bus")

    def enter(self, context):
        """Enters the context and leaves it again when the test ends, however it ends."""
        entered = context.__enter__()
        self.addCleanup(context.__exit__, None, None, None)
        return entered

    def give_keyboard_to_window(self):
        """What a window manager does when the window opens or a dialog over it closes; Xvfb has
        none. The toolkit gives its own dialogs the keyboard when they open."""
        xdotool(self.env, "windowfocus", "--sync", self.window_id)

    def key(self, *keys):
        xdotool(self.env, "key", "--delay", "40", *keys)

    def focus_is(self, role, name):
        focused = self.tree.focused()
        return focused if focused and (focused.role, focused.name) == (role, name) else None

    def wait_for_focus(self, role, name):
        return self.wait_until(lambda: self.focus_is(role, name),
                               f"the focus on the {role} {name!r} (now on {self.tree.focused()})")

    def tab_to(self, role, name, backwards=False, presses=12):
        """Tab (or Shift+Tab) until the named control has the focus, as an operator would; each
        key's move is awaited before the next key."""
        for _ in range(presses):
            focused = self.tree.focused()
            if focused and (focused.role, focused.name) == (role, name):
                return focused
            before = (focused.role, focused.name) if focused else None
            self.key("shift+Tab" if backwards else "Tab")
            self.wait_until(lambda: (lambda now: now and (now.role, now.name) != before)(self.tree.focused()),
                            f"the focus to move on from {before}")
        return self.wait_for_focus(role, name)

    def wait_until(self, condition, what):
        return wait_until(condition, TIMEOUT, what)

    def table_rows(self):
        table = self.tree.find("table", "Connected clients")
        return [cell.name for cell in self.tree.nodes(table)[1:] if cell.role == "table cell"] if table else []

    def kick_enabled(self):
        kick = self.tree.find("push button", "Kick")
        return kick is not None and kick.enabled

    def status_message(self):
        bar = next((node for node in self.tree.nodes() if node.role == "status bar"), None)
        return bar.name if bar else ""

    def answer(self, title, followed_by=None):
        """Waits for the modal window of that title to have the keyboard and answers it by Return
        (its default button). Where another modal window follows it, that one gets the keyboard
        from the toolkit; otherwise the main window gets it back."""
        self.wait_until(lambda: self.focus_in_window(title), f"the focus in {title!r}")
        self.key("Return")
        if followed_by:
            self.wait_until(lambda: self.top_level(followed_by), f"{followed_by!r} after {title!r}")
            return
        self.wait_until(lambda: self.top_level(title) is None, f"{title!r} to close")
        self.give_keyboard_to_window()

    def top_level(self, title):
        """The application's window (main window, dialog or message box) of that title, or None."""
        return next((window for window in self.tree.nodes()[0].children() if window.name == title), None)

    def focus_in_window(self, title):
        window = self.top_level(title)
        return focused_node(self.tree.nodes(window)) if window else None

    def test_operator_session_by_keyboard(self):
        tree = self.tree
        self.check_names_and_order()
        self.check_focus_rings()

        # Start: the first control of the window has the focus.
        self.wait_for_focus("push button", "Start")
        self.key("space")
        tree.wait_for("label", "Server running")
        # Start, now disabled, handed the keyboard to Stop, which says the new state.
        stop = self.wait_for_focus("push button", "Stop")
        self.assertEqual(stop.description, "Server running")
        self.start_bots()
        self.check_refreshes_leave_the_focus_alone()

        # Select the first player from the keyboard and kick them, the question answered by Yes.
        table = self.tab_to("table", "Connected clients")
        self.key("Down")
        # The ring is drawn whole around the rows, the selected and the alternate ones too.
        self.wait_until(lambda: self.tree.find("table", "Connected clients") and self.kick_enabled(),
                        "a player selected")
        shot = Screenshot.grab(self.screen.display)
        shot.save_png(os.path.join(ARTIFACTS, "keyboard-table-rows-focused.png"), table.rectangle)
        self.assertEqual(ring_sides(shot, table.rectangle, RING), [True] * 4)
        kick = self.tab_to("push button", "Kick", backwards=True)
        self.assertTrue(kick.enabled)
        self.check_focus_kept_across_refreshes("Kick")
        self.key("space")
        kicked = self.check_question_read_whole("Kick player", KICK_QUESTION)
        self.check_default_button_ring("Kick player")
        self.answer("Kick player")
        self.wait_until(lambda: "kicked" in self.status_message(), "the kick's report in the status bar")
        self.assertTrue(self.status_message().startswith(f"Player {kicked.group(1)} "), self.status_message())
        self.wait_until(lambda: len(self.table_rows()) == 10, "two players left")
        # Kick has no player to act on any more: the keyboard is back in the table for the next.
        self.wait_for_focus("table", "Connected clients")

        # Ban the next one: the players share 127.0.0.2, so the ban takes them all.
        self.tab_to("table", "Connected clients")
        self.key("Down")
        self.tab_to("push button", "Ban IP", backwards=True)
        self.key("space")
        banned = self.check_question_read_whole("Ban IP", BAN_QUESTION)
        self.answer("Ban IP")
        self.wait_until(lambda: "banned" in self.status_message(), "the ban's report in the status bar")
        self.assertTrue(self.status_message().startswith(f"Player {banned.group(1)} "), self.status_message())
        self.wait_until(lambda: not self.table_rows(), "an empty table after the ban")
        table = self.wait_for_focus("table", "Connected clients")
        # The report names the one banned; the other player behind the address is counted.
        self.assertEqual(table.description, f"{self.status_message()[:-1]}, and 1 other player behind that address.")

        # Lift the ban: the chooser offers it first, then the confirmation.
        self.tab_to("push button", "Bans…")
        self.key("space")
        # The chooser's combo box says which address it offers.
        chooser = self.wait_until(lambda: self.focus_in_window("Banned IPs"), "the chooser's focus")
        self.assertEqual((chooser.role, chooser.description), ("combo box", "127.0.0.2 (1 ban)"))
        self.answer("Banned IPs", followed_by="Unban IP")
        self.check_question_read_whole("Unban IP", UNBAN_QUESTION)
        self.answer("Unban IP")
        self.wait_until(lambda: "unbanned" in self.status_message(), "the unban's report")
        with open(os.path.join(self.folder, "kestrava-bans.json")) as handle:
            self.assertNotIn("127.0.0.2", handle.read())

        # Save a setting: a new server name, Tab through the description, Save by Return.
        self.tab_to("push button", "Settings", backwards=True)
        self.key("space")
        self.wait_until(lambda: self.focus_in_window("Server Settings"), "the settings dialog's focus")
        dialog = self.top_level("Server Settings")
        level = next(node for node in tree.nodes(dialog) if node.role == "combo box")
        self.assertIn("Log level", level.labelled_by())
        self.assertEqual(level.description, "Info")  # its value, said with its name
        self.check_field_read_whole(self.focus_in_window("Server Settings"), "Server name", "Keyboard check")
        self.key("ctrl+a")
        xdotool(self.env, "type", "--delay", "40", "Keyboard saved")
        self.key("Tab")
        # The empty description says so, with its suggestion; its text takes no tab.
        description = self.wait_until(lambda: (lambda node: node if node and node.name == "Description" else None)(
            self.focus_in_window("Server Settings")), "the focus on the description")
        self.assertEqual(description.description, "Empty. Suggested: Short description shown in the server browser")
        self.key("Tab")
        self.wait_until(lambda: (lambda node: node and (node.role, node.name) == ("text", "Bind address"))(
            self.focus_in_window("Server Settings")), "the focus on the bind address")
        # Entered by Tab, the field selects its text as usual, but tells no one ("selected").
        self.check_field_read_whole(self.focus_in_window("Server Settings"), "Bind address", "127.0.0.1")
        # Return is Save; while the server runs, a note that the change waits for a restart follows.
        self.answer("Server Settings", followed_by="Settings saved")
        self.answer("Settings saved")
        with open(os.path.join(self.folder, "kestrava-server.json")) as handle:
            saved = json.load(handle)
        self.assertEqual(saved["server_name"], "Keyboard saved")
        self.assertEqual(saved["server_description"], "")
        tree.wait_for("label", "Keyboard saved")

        self.tab_to("push button", "Stop")
        self.key("space")
        tree.wait_for("label", "Server stopped")
        start = self.wait_for_focus("push button", "Start")
        self.assertEqual(start.description, "Server stopped")
        # One accessibility bus per process (see kestrava_testsupport.accessibility): the session goes on.
        self.check_outcomes_heard_wherever_the_focus_is()

    def check_field_read_whole(self, field, name, value):
        """The focused text field: its line at the caret is the value whole (a screen reader reads
        that line), its description is no placeholder beside the value, and no selection is told."""
        self.assertEqual((field.role, field.name), ("text", name))
        text = field.accessible  # its Text interface's calls are the object's own
        caret = read(text.get_caret_offset, -1)
        for offset in (caret, 0, len(value)):
            line = read(lambda: text.get_text_at_offset(offset, Atspi.TextBoundaryType.LINE_START), None)
            self.assertEqual((line.content, line.start_offset, line.end_offset) if line else None,
                             (value, 0, len(value)), f"the line at {offset}")
        # Orca reads the line by runs of text attributes: one run, up to the end.
        run = read(lambda: text.get_attribute_run(0, False), None)
        self.assertEqual(tuple(run)[-2:] if run else None, (0, len(value)))
        self.assertEqual(field.description, "")
        self.assertEqual(read(text.get_n_selections, -1), 0)

    def check_outcomes_heard_wherever_the_focus_is(self):
        """A start that fails says why; a crash and the last players leaving are said as
        notifications, the focus staying where it was; the counters are read in one sentence. The
        server is stopped and the focus on Start."""
        stop(self.bots)
        recorder = NotificationRecorder()
        self.addCleanup(recorder.close)
        held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        held.bind(("127.0.0.1", self.game_port))
        self.wait_for_focus("push button", "Start")
        self.key("space")
        self.wait_until(lambda: "Address already in use" in self.status_message(), "the failed start's reason")
        held.close()
        start = self.wait_for_focus("push button", "Start")
        self.assertTrue(self.status_message().startswith(
            f"Server stopped: Cannot listen for players on UDP 127.0.0.1:{self.game_port}: Address already in use"),
            self.status_message())
        self.assertEqual(start.description, self.status_message())

        # The crash, with the focus on a player's row.
        self.key("space")
        self.wait_for_focus("push button", "Stop")
        self.start_bots()
        self.tab_to("table", "Connected clients")
        self.key("Down")
        self.wait_until(self.kick_enabled, "a player selected")
        # Coming back to the table, the selected row's place is said with it.
        self.tab_to("push button", "Bans…", backwards=True)
        table = self.tab_to("table", "Connected clients")
        self.assertEqual(table.description, "Row 1 of 3")
        recorder.pump()
        recorder.texts.clear()
        os.kill(self.wait_until(lambda: relay_of(self.host), "the relay server"), signal.SIGKILL)
        self.wait_until(lambda: recorder.pump(), "a notification of the crash")
        self.tree.wait_for("label", "Server stopped")
        self.assertEqual(recorder.pump(), ["Error: Server process crashed. Server stopped"])
        focused = self.tree.focused()
        self.assertEqual((focused.role, focused.name) if focused else None, ("table", "Connected clients"))
        stop(self.bots)

        # The last players leave while the focus is on a row.
        self.tab_to("push button", "Start", backwards=True)
        self.key("space")
        self.wait_for_focus("push button", "Stop")
        self.start_bots()
        self.tab_to("table", "Connected clients")
        self.key("Down")
        self.wait_until(self.kick_enabled, "a player selected")
        recorder.texts.clear()
        stop(self.bots)
        self.wait_until(lambda: recorder.pump(), "a notification of the empty table")
        self.assertEqual(recorder.pump(), ["No players connected"])

        # The counters, after the log: one place, one sentence.
        strip = self.tab_to("panel", "Statistics")
        sentence = (r"^Bind: 127\.0\.0\.1:\d+, LAN: —, Clients: 0, Uptime: \d+(m \d+)?s, "
                    r"Transform: \d+ / \d+, WorldState: \d+ / \d+$")
        self.assertRegex(strip.description, sentence)
        # Read once: the labels it is made of are not offered besides, for a screen reader to read
        # some of them before the sentence.
        self.assertEqual(strip.children(), [])

    def check_refreshes_leave_the_focus_alone(self):
        """Over three polls, with a player selected, the focus stays on each control in turn: the
        table sends no focus event while another control has the focus (a screen reader would
        read its cell out at every poll and take the focus back into the table)."""
        recorder = FocusRecorder()
        self.addCleanup(recorder.close)
        self.move_focus(recorder, "table", "Connected clients")
        self.key("Down")
        self.wait_until(lambda: self.kick_enabled(), "a player selected")
        for role, name, backwards in (("table", "Connected clients", False), ("push button", "Bans…", True),
                                      ("push button", "Ban IP", True), ("push button", "Kick", True),
                                      ("text", "Server log", False)):
            with self.subTest(focus=name):
                self.move_focus(recorder, role, name, backwards)
                recorder.clear()
                self.tree.wait_for_polls(3)
                heard = recorder.pump()
                if role == "table":
                    self.assertEqual([event for event in heard if event[0] != "table cell"], [])
                else:
                    self.assertEqual(heard, [])
                # Asked which object has the focus, the tree names the control, not the current cell.
                focused = self.tree.focused()
                self.assertEqual((focused.role, focused.name) if focused else None, (role, name))
        self.move_focus(recorder, "table", "Connected clients", backwards=True)

    def start_bots(self):
        """Three players, all from 127.0.0.2, sending for five minutes."""
        self.bots = subprocess.Popen([sys.executable, "bots.py", "--port", str(self.game_port), "--count", "3",
                                      "--rate", "5", "--duration", "300", "--source", "127.0.0.2"],
                                     cwd=self.folder, stdout=subprocess.DEVNULL)
        self.wait_until(lambda: len(self.table_rows()) == 15, "three players in the table")

    def move_focus(self, recorder, role, name, backwards=False, presses=12):
        """Tab (or Shift+Tab) until the focus event of the named control is heard, as a screen
        reader follows the focus."""
        for _ in range(presses):
            if recorder.pump() and recorder.events[-1] == (role, name):
                return
            heard = len(recorder.events)
            self.key("shift+Tab" if backwards else "Tab")
            self.wait_until(lambda: len(recorder.pump()) > heard, "a focus event after Tab")
        self.fail(f"no focus event for the {role} {name!r}; heard {recorder.events[-5:]}")

    def check_names_and_order(self):
        tree = self.tree
        for role, name in (("panel", "Server controls"), ("panel", "Statistics"), ("panel", "Connected Clients"),
                           ("panel", "Server Log"), ("table", "Connected clients"), ("text", "Server log"),
                           ("label", "Server stopped")):
            self.assertIsNotNone(tree.find(role, name), f"a {role} named {name!r}")
        # Frames that only hold other widgets are named groups (the table's own parts aside).
        table_parts = {node.accessible for node in tree.nodes(tree.find("table", "Connected clients"))}
        nodes = [node for node in tree.nodes(self.window) if node.accessible not in table_parts]
        unnamed = [node for node in nodes if node.role in ("frame", "panel") and not node.name]
        self.assertEqual(unnamed, [])
        # The groups in the tree's order go down the screen, as a screen reader reads them.
        groups = [node for node in nodes if node.role == "panel"]
        self.assertEqual([group.name for group in groups],
                         ["Server controls", "Statistics", "Connected Clients", "Server Log"])
        tops = [group.rectangle[1] for group in groups]
        self.assertEqual(tops, sorted(tops))

    def check_focus_rings(self):
        """Start, the players table and the log each show a ring when focused, and none otherwise."""
        tree = self.tree
        start = tree.wait_for("push button", "Start")
        table = tree.find("table", "Connected clients")
        log = tree.find("text", "Server log")
        self.wait_for_focus("push button", "Start")
        shot = Screenshot.grab(self.screen.display)
        shot.save_png(os.path.join(ARTIFACTS, "keyboard-start-focused.png"))
        self.assertGreater(ring_pixels(shot, start.rectangle, DARK_RING), perimeter(start.rectangle))
        self.assertEqual(ring_pixels(shot, table.rectangle, RING), 0)
        self.tab_to("table", "Connected clients")
        shot = Screenshot.grab(self.screen.display)
        shot.save_png(os.path.join(ARTIFACTS, "keyboard-table-focused.png"), table.rectangle)
        self.assertGreater(ring_pixels(shot, table.rectangle, RING), perimeter(table.rectangle))
        self.assertEqual(ring_pixels(shot, start.rectangle, DARK_RING), 0)
        self.tab_to("text", "Server log")
        shot = Screenshot.grab(self.screen.display)
        self.assertGreater(ring_pixels(shot, log.rectangle, RING), perimeter(log.rectangle))
        self.assertEqual(ring_pixels(shot, table.rectangle, RING), 0)
        self.tab_to("push button", "Start")

    def check_focus_kept_across_refreshes(self, name):
        """The table is refreshed at every poll (the uptime moves on with each); the focus stays."""
        uptimes = set()

        def several_polls():
            focused = self.tree.focused()
            self.assertEqual((focused.role, focused.name) if focused else None, ("push button", name))
            uptimes.update(uptime for uptime in [self.tree.uptime()] if uptime)
            return len(uptimes) > 3

        self.wait_until(several_polls, f"several refreshes with the focus on {name}")

    def check_question_read_whole(self, title, question):
        """The question box of that title is an alert whose text, line feeds and all, is the name
        of one label that is showing and labels nothing: what a screen reader (Orca) speaks whole
        after an alert's title. The match of the question's pattern is returned."""
        box = self.wait_until(lambda: self.top_level(title), f"the question {title!r}")
        self.assertEqual(box.role, "alert")
        texts = self.wait_until(lambda: self.texts_read_with(title), f"the text of {title!r}")
        self.assertEqual(len(texts), 1, texts)
        match = question.fullmatch(texts[0])
        self.assertIsNotNone(match, f"{title!r} reads {texts[0]!r}")
        return match

    def texts_read_with(self, title):
        """The names of the showing labels in the window of that title that label nothing."""
        window = self.top_level(title)
        if window is None:
            return []
        labels = [node for node in self.tree.nodes(window)[1:] if node.role == "label" and node.name]
        return [label.name for label in labels if label.has_state(Atspi.StateType.SHOWING)
                and not read(label.accessible.get_relation_set, [None])]

    def check_default_button_ring(self, title):
        """The question's default button has the focus and shows the ring."""
        focused = self.wait_until(lambda: self.focus_in_window(title), f"the focus in {title!r}")
        self.assertEqual((focused.role, focused.name), ("push button", "Yes"))
        self.wait_until(lambda: ring_pixels(self.window_shot(title), self.local(focused, title), RING)
                        > perimeter(focused.rectangle), f"the ring on {title!r}'s Yes")

    def window_shot(self, title):
        data = subprocess.run(["xwd", "-id", window_id(self.env, title), "-silent", "-display", self.screen.display],
                              check=True, capture_output=True, timeout=TIMEOUT).stdout
        return Screenshot.from_xwd(data)

    def local(self, node, title):
        origin = self.top_level(title).rectangle
        left, top, right, bottom = node.rectangle
        return left - origin[0], top - origin[1], right - origin[0], bottom - origin[1]


@unittest.skipIf(missing_tools(), f"not installed: {', '.join(missing_tools())}")
class SmallScreen(unittest.TestCase):
    def test_window_fits_1024_by_600(self):
        with tempfile.TemporaryDirectory() as root, VirtualScreen(1024, 600) as screen:
            _, host_path = server_folder(root, {"server_name": "Small screen"})
            env = screen.env(dict(os.environ, QT_QPA_PLATFORM="xcb"))
            host = subprocess.Popen([host_path], env=env)
            try:
                geometry = xdotool(env, "getwindowgeometry", "--shell", window_id(env, WINDOW_TITLE))
                values = dict(line.split("=") for line in geometry.split())
                x, y, width, height = (int(values[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))
                self.assertGreaterEqual(x, 0)
                self.assertGreaterEqual(y, 0)
                self.assertLessEqual(x + width, 1024)
                self.assertLessEqual(y + height, 600)
                self.assertEqual((width, height), (960, 600))
                Screenshot.grab(screen.display).save_png(os.path.join(ARTIFACTS, "small-screen.png"))
            finally:
                stop(host)


if __name__ == "__main__":
    unittest.main(verbosity=2)
