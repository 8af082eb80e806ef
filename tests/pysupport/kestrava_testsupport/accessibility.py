"""The accessibility bus as a screen reader reaches it: a private D-Bus session bus (which starts
the AT-SPI bus and registry on demand) and a reader of the accessible tree of one application.

    with SessionBus(screen.env()) as bus:
        host = subprocess.Popen([...], env=bus.env(screen.env()))
        tree = AccessibleTree.of_application("Kestrava Online Host")

Qt programs join the bus only when asked: the environment from SessionBus.env() sets
QT_LINUX_ACCESSIBILITY_ALWAYS_ON, Qt's switch for a desktop without a screen reader running. The
reader in this process (libatspi) connects once, to the bus of the first SessionBus entered: one bus
per process.
"""
import os
import subprocess
import tempfile

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402  (the version must be chosen before the import)

from . import waiting  # noqa: E402  (after the bindings, as above)

BUS_TIMEOUT = 30.0

# What reading an object that has just gone raises: the application answers "No such object path"
# for a table row removed between the listing of its parent's children and the read. The tree is
# alive; every reader here treats such an object as absent and reads again later.
VANISHED = GLib.Error


class SessionBus:
    """dbus-daemon --session for the tests' programs, ended with the context."""

    def __init__(self, base_env):
        # The address of a desktop's own accessibility bus, where inherited, would lead this process,
        # the host and the bus's own services (the registry) there instead of to this bus's.
        self._base_env = {key: value for key, value in base_env.items() if key != "AT_SPI_BUS_ADDRESS"}
        self._process = None
        self._log = None
        self.address = None

    def __enter__(self):
        self._log = tempfile.TemporaryFile()
        self._process = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                         stdout=subprocess.PIPE, stderr=self._log, env=self._base_env,
                                         text=True)
        self.address = self._process.stdout.readline().strip()
        if not self.address:
            self.__exit__()
            raise RuntimeError("dbus-daemon gave no address")
        # libatspi finds the accessibility bus through the session bus of this process.
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.address
        os.environ["DISPLAY"] = self._base_env["DISPLAY"]
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)
        return self

    def __exit__(self, *exception):
        if self._process and self._process.poll() is None:
            self._process.terminate()
            self._process.wait(10)
        if self._process:
            self._process.stdout.close()
        if self._log:
            self._log.close()
        return False

    def env(self, base):
        """base with this bus as the session bus and Qt's accessibility bridge switched on."""
        env = dict(base, DBUS_SESSION_BUS_ADDRESS=self.address, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        env.pop("AT_SPI_BUS_ADDRESS", None)
        return env


def wait_until(condition, timeout, what):
    """condition()'s first true value, polled until the deadline; AssertionError after it. A
    condition that met an object as it vanished is asked again."""
    return waiting.wait_until(condition, timeout, what, tolerated=VANISHED)


def read(getter, absent):
    """getter()'s answer, or `absent` when the object went before it could answer."""
    try:
        return getter()
    except VANISHED:
        return absent


class Node:
    """One accessible object: role, name, states and screen rectangle, read when asked. An object
    that has gone reads as one without role, name or states, and without children."""

    def __init__(self, accessible):
        self.accessible = accessible

    @property
    def role(self):
        return read(self.accessible.get_role_name, "")

    @property
    def name(self):
        return read(self.accessible.get_name, "")

    @property
    def description(self):
        return read(self.accessible.get_description, "")

    def has_state(self, state):
        return read(lambda: self.accessible.get_state_set().contains(state), False)

    @property
    def focused(self):
        return self.has_state(Atspi.StateType.FOCUSED)

    @property
    def enabled(self):
        return self.has_state(Atspi.StateType.ENABLED)

    @property
    def rectangle(self):
        """(left, top, right, bottom) on the screen."""
        extents = read(lambda: self.accessible.get_extents(Atspi.CoordType.SCREEN), None)
        if extents is None:
            return 0, 0, 0, 0
        return extents.x, extents.y, extents.x + extents.width, extents.y + extents.height

    def labelled_by(self):
        """The names of the labels that name this node (for a combo box, whose own name Qt gives
        as its current item on Linux, the one way to its label)."""
        names = []
        for relation in read(self.accessible.get_relation_set, []):
            if relation.get_relation_type() == Atspi.RelationType.LABELLED_BY:
                names += [Node(relation.get_target(i)).name for i in range(relation.get_n_targets())]
        return names

    def children(self):
        found = []
        for index in range(read(self.accessible.get_child_count, 0)):
            child = read(lambda: self.accessible.get_child_at_index(index), None)
            if child is not None:
                found.append(Node(child))
        return found

    def __repr__(self):
        return f"<{self.role} {self.name!r}>"


class AccessibleTree:
    """The accessible objects of one application, read afresh on every question."""

    def __init__(self, application):
        self.application = application

    @classmethod
    def of_application(cls, name, timeout=BUS_TIMEOUT, alive=None):
        """The tree of the application of that name once it is on the bus; None when alive() says
        that its process has ended before that."""
        ended = object()

        def find():
            if alive and not alive():
                return ended
            desktop = Node(Atspi.get_desktop(0))
            return next((child.accessible for child in desktop.children() if child.name == name), None)

        found = wait_until(find, timeout, f"the application {name!r} on the accessibility bus")
        return None if found is ended else cls(found)

    def nodes(self, root=None):
        """Every node below root (default: the application), depth first, in the tree's order."""
        if root is None:
            # The library caches what it read; the host changes names and states all the time.
            read(self.application.clear_cache, None)
            root = Node(self.application)
        found = []
        stack = [root]
        while stack:
            node = stack.pop()
            found.append(node)
            stack.extend(reversed(node.children()))
        return found

    def find(self, role, name, root=None):
        return next((node for node in self.nodes(root) if node.role == role and node.name == name), None)

    def wait_for(self, role, name, timeout=BUS_TIMEOUT):
        return wait_until(lambda: self.find(role, name), timeout, f"a {role} named {name!r}")

    def focused(self):
        """The node that has the keyboard focus, or None."""
        return focused_node(self.nodes())

    def uptime(self):
        """The uptime as the host's statistics strip says it ("Uptime: 12s"), or None. The strip is
        read whole, as one sentence, its description; its labels are not offered one by one."""
        strip = self.find("panel", "Statistics")
        said = strip.description if strip else ""
        return next((part for part in said.split(", ") if part.startswith("Uptime: ")), None)

    def wait_for_polls(self, count, timeout=BUS_TIMEOUT):
        """Until the uptime in the host's statistics strip has moved on `count` times: as many
        status polls, one a second, have come back."""
        seen = []

        def moved_on():
            uptime = self.uptime()
            if uptime and (not seen or seen[-1] != uptime):
                seen.append(uptime)
            return len(seen) > count

        wait_until(moved_on, timeout, f"{count} polls")


def focused_node(nodes):
    """The node of the list that has the keyboard focus. Widgets whose focus goes to another (a
    dialog's button box to its default button, a text view to its viewport) report it too, but
    only the one that takes the focus itself is focusable."""
    return next((node for node in nodes if node.focused and node.has_state(Atspi.StateType.FOCUSABLE)), None)


class FocusRecorder:
    """The objects that the application says got the keyboard focus, in order, as (role, name)
    pairs: what a screen reader hears as "object:state-changed:focused". Events are taken in by
    pump(), which runs the library's pending work."""

    EVENT = "object:state-changed:focused"

    def __init__(self):
        self.events = []
        self._listener = Atspi.EventListener.new(self._on_event)
        self._listener.register(self.EVENT)

    def close(self):
        self._listener.deregister(self.EVENT)

    def _on_event(self, event):
        if event.detail1 == 1:
            source = Node(event.source)
            self.events.append((source.role, source.name))

    def pump(self):
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)
        return self.events

    def clear(self):
        self.pump()
        self.events = []
