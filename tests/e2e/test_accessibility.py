#!/usr/bin/env python3
"""The real program for a person who does not see its window, or uses no mouse: what a screen
reader reads of it (AT-SPI, on an accessibility bus of the test's own, read with pyatspi as
Orca reads it), where the keyboard's focus is after a message box has been closed with Enter,
and whether the focus on a push button can be seen, at 100% and at 200%."""

import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest
from pathlib import Path

import qor_e2e as e2e

HERE = Path(__file__).resolve().parent
# Debian's own interpreter, whose packages hold pyatspi (another python3 may come first on the
# PATH).
SYSTEM_PYTHON = "/usr/bin/python3"
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
REGISTRY = "/usr/libexec/at-spi2-registryd"


class AccessibilityBus:
    """A session bus of its own (dbus-daemon), the accessibility bus that at-spi-bus-launcher
    starts beside it, and AT-SPI's registry (at-spi2-registryd) on that: what a desktop starts
    for a screen reader. The screen reader's switch is then turned on (ScreenReaderEnabled), as
    Orca turns it on when it starts, and a program started afterwards serves its tree there.
    Every process that runs on this bus, those it starts included, is ended by close()."""

    def __init__(self, display, workdir):
        self.processes = []
        self.env = {k: v for k, v in display.env.items() if not k.startswith("AT_SPI")}
        read_end, write_end = os.pipe()
        try:
            self.start(["dbus-daemon", "--session", "--nofork", f"--print-address={write_end}"],
                       pass_fds=(write_end,))
        finally:
            os.close(write_end)
        try:
            self.address = e2e.read_line(read_end, 20, "the session bus to start")
        finally:
            os.close(read_end)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        try:
            self.start([BUS_LAUNCHER, "--launch-immediately"])
            e2e.wait_until(lambda: self.has_owner("org.a11y.Bus"), 20,
                           "the accessibility bus to start")
            self.a11y_address = self.send("org.a11y.Bus", "/org/a11y/bus",
                                          "org.a11y.Bus.GetAddress").split()[-1]
            self.start([REGISTRY])
            e2e.wait_until(lambda: self.has_owner("org.a11y.atspi.Registry", self.a11y_address),
                           20, "AT-SPI's registry to start")
            self.send("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set",
                      "string:org.a11y.Status", "string:ScreenReaderEnabled",
                      "variant:boolean:true")
        except BaseException:
            self.close()
            raise

    def start(self, command, **options):
        self.processes.append(e2e.start_process(command, env=self.env,
                                                stdin=subprocess.DEVNULL,
                                                stdout=subprocess.DEVNULL,
                                                stderr=subprocess.DEVNULL, **options))

    def send(self, destination, path, method, *arguments, bus=None):
        result = subprocess.run(
            ["dbus-send", f"--bus={bus or self.address}", "--print-reply=literal",
             f"--dest={destination}", path, method, *arguments],
            env=self.env, capture_output=True, timeout=20)
        if result.returncode != 0:
            raise AssertionError(f"dbus-send {method} failed: "
                                 f"{result.stderr.decode(errors='replace').strip()}")
        return result.stdout.decode()

    def has_owner(self, name, bus=None):
        reply = self.send("org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.NameHasOwner", f"string:{name}", bus=bus)
        return reply.split()[-1] == "true"

    def tree(self, pid):
        """The accessible tree of the program with this process id, as a screen reader reads
        it: a list of its applications (one, or none before it has registered)."""
        result = subprocess.run([SYSTEM_PYTHON, str(HERE / "atspi_tree.py"), str(pid)],
                                env=self.env, capture_output=True, timeout=60)
        if result.returncode != 0:
            raise AssertionError("reading the accessible tree failed: "
                                 f"{result.stderr.decode(errors='replace')[-2000:]}")
        return json.loads(result.stdout)

    def on_this_bus(self):
        """The processes that run on this session bus, by the address in their environment:
        those started here and those the buses started for them."""
        return e2e.processes_with_environment("DBUS_SESSION_BUS_ADDRESS", self.address)

    def close(self):
        for process in reversed(self.processes):
            e2e.end_process(process)
        if hasattr(self, "address"):
            for pid in self.on_this_bus():
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            e2e.wait_until(lambda: not self.on_this_bus(), 10,
                           "the processes of the test's session bus to end")


class WindowOnTheBus(e2e.Window):
    """The program started on a session bus whose screen reader is on, and with the variables
    given (a scale, say)."""

    def __init__(self, display, workdir, bus, **variables):
        self.bus = bus
        self.variables = variables
        super().__init__(display, workdir)

    def environment(self):
        return dict(self.bus.env, **self.variables)

    def raw_keys(self, *keys):
        """Keys as the keyboard sends them, to whatever window has the focus: no window is
        given the focus first."""
        self.display.xdotool("key", "--clearmodifiers", *keys)

    def raw_type(self, text):
        self.display.xdotool("type", "--delay", 4, "--", text)

    def accessible(self):
        """The program's window as a screen reader reads it, once the program has registered."""
        def frame():
            for application in self.bus.tree(self.pid):
                for child in application["children"]:
                    if child["name"] == e2e.CAPTION:
                        return child
            return None
        return e2e.wait_until(frame, 30, "the program's window on the accessibility bus",
                              interval=0.2)


def walk(node):
    yield node
    for child in node.get("children", []):
        yield from walk(child)


def of_role(tree, role):
    return [node for node in walk(tree) if node["role"] == role]


class ScreenReader(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for tool in ("dbus-daemon", "dbus-send", BUS_LAUNCHER, REGISTRY, SYSTEM_PYTHON):
            if shutil.which(tool) is None:
                raise AssertionError(f"{tool} is missing: run scripts/setup.sh")
        cls.home = Path(tempfile.mkdtemp(prefix="qor-e2e-a11y-"))
        cls.addClassCleanup(shutil.rmtree, cls.home, True)
        (cls.home / "Webpages").mkdir()
        (cls.home / "Webpages" / "index.htm").write_bytes(b"<p>QOR Server</p>\r\n")
        cls.bus = AccessibilityBus(e2e.DISPLAY, cls.home)
        cls.addClassCleanup(cls.bus.close)
        cls.window = WindowOnTheBus(e2e.DISPLAY, cls.home, cls.bus)
        cls.addClassCleanup(cls.window.close)

    def tearDown(self):
        self.window.close_stray_boxes()

    def test_every_control_is_read_by_its_label_or_caption(self):
        window = self.window.accessible()
        # The window is announced as a window (a frame), by its caption.
        self.assertEqual(window["role"], "frame", window)
        # Five editable fields, each named exactly by its label's text and labelled first by
        # that label (the group box around it may follow); which is which, by where each
        # stands.
        fields = [node for node in of_role(window, "text") if "editable" in node["states"]]
        self.assertEqual(len(fields), 5, [(f["name"], f.get("text")) for f in fields])
        # (By the corner alone: Qt gives the size in other terms.)
        at = {tuple(rectangle[:2]): field for field, rectangle in e2e.FIELDS.items()}
        named = {at.get(tuple(f["extents"][:2]), str(f["extents"])):
                 (f["name"], f.get("labelled_by", [None])[0]) for f in fields}
        self.assertEqual(named, {field: (label, label) for field, label in e2e.LABELS.items()})
        buttons = of_role(window, "push button")
        self.assertEqual(sorted(b["name"] for b in buttons),
                         sorted([e2e.START_CAPTION, e2e.STOP_CAPTION]))
        # The status text, read in the status bar.
        bars = of_role(window, "status bar")
        self.assertEqual(len(bars), 1, window)
        self.assertIn(e2e.STOPPED_STATUS, [node["name"] for node in walk(bars[0])] +
                      [node.get("text") for node in walk(bars[0])])

    def test_after_a_box_closed_with_enter_the_focus_is_back_where_it_was(self):
        """The keyboard alone: a box closed with Enter gives the window back with the focus on
        the control that had it, a field or a button, and the next keys reach that control."""
        window = self.window
        port = e2e.free_port()

        def focused():
            """The frame, and the name of the control that has the focus, as the screen reader
            reads them once the window is active again."""
            def active():
                frame = window.accessible()
                if "active" not in frame["states"]:
                    return None
                named = [node["name"] for node in walk(frame) if "focused" in node["states"]]
                return named or None
            return e2e.wait_until(active, 20, "the window to be active with a focused control",
                                  interval=0.2)

        # In the port field, a text that is not a number: Enter there shows the conversion
        # error; the focus comes back to the field, and the port typed next starts the server.
        window.settings(port="abc")
        window.raw_keys("Return")
        window.close_box(window.wait_box(e2e.APP_TITLE), "enter")
        self.assertEqual(focused(), [e2e.LABELS["port"]])
        window.raw_keys("ctrl+a")
        window.raw_type(str(port))
        window.raw_keys("Return")
        window.wait_listening(port)
        window.stop(port)

        # On the start button, a port another program holds: Enter on the button shows "Bind
        # error!"; the focus comes back to the button, and Enter, once the port is free, starts.
        with socket.socket() as other:
            other.bind(("127.0.0.1", port))
            other.listen()
            window.type_into("root", str(self.home / "Webpages"))
            window.raw_keys("shift+Tab")  # from the first field back to the start button
            window.raw_keys("Return")
            window.close_box(window.wait_box(e2e.BOX_CAPTION), "enter")
        self.assertEqual(focused(), [e2e.START_CAPTION])
        window.raw_keys("Return")
        window.wait_listening(port)
        window.stop(port)


class FocusVisible(unittest.TestCase):
    """A push button with the keyboard's focus looks different from one without it, at 100% and
    at 200%: when the window opens (the start button has the focus), and as Tab moves it."""

    def test_a_focused_button_looks_different_at_each_scale(self):
        home = Path(tempfile.mkdtemp(prefix="qor-e2e-focus-"))
        self.addCleanup(shutil.rmtree, home, True)
        # Room for the window at 200%, where it stands at twice its place.
        display = e2e.VirtualDisplay(home, screen="2200x1000x24")
        self.addCleanup(display.close)
        bus = AccessibilityBus(display, home)
        self.addCleanup(bus.close)
        for scale in (1, 2):
            with self.subTest(scale=scale):
                window = WindowOnTheBus(display, home, bus, QT_SCALE_FACTOR=str(scale))
                try:
                    self.check_focus_visible(window, scale)
                finally:
                    window.close()

    def check_focus_visible(self, window, scale):
        buttons = {e2e.START_CAPTION: e2e.START_BUTTON, e2e.STOP_CAPTION: e2e.STOP_BUTTON}

        def pictures(focused):
            """Both buttons once the screen reader says which one has the focus."""
            def has_focus():
                frame = window.accessible()
                return any(node["name"] == focused and "focused" in node["states"]
                           for node in of_role(frame, "push button"))
            e2e.wait_until(has_focus, 20, f"{focused!r} to have the focus", interval=0.2)
            return {name: window.picture(tuple(scale * n for n in rectangle))
                    for name, rectangle in buttons.items()}

        window.focus(window.id)  # the window the person looks at: the start button has the focus
        opened = pictures(e2e.START_CAPTION)
        window.raw_keys("shift+Tab")
        on_stop = pictures(e2e.STOP_CAPTION)
        window.raw_keys("Tab")
        on_start = pictures(e2e.START_CAPTION)
        window.screenshot(f"focus-on-start-{scale}x.png")

        def differing(a, b):
            return sum(1 for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3])

        alike = []
        for name, when, with_focus, without in (
                (e2e.START_CAPTION, "as the window opens", opened, on_stop),
                (e2e.START_CAPTION, "after Tab", on_start, on_stop),
                (e2e.STOP_CAPTION, "after shift+Tab", on_stop, opened),
                (e2e.STOP_CAPTION, "after shift+Tab", on_stop, on_start)):
            count = differing(with_focus[name], without[name])
            e2e.report(f"{name} at {scale}x, {when}: {count} pixels differ with the focus and "
                       "without")
            if count == 0:
                alike.append(f"{name} {when}")
        self.assertEqual(alike, [], f"at {scale}x these look the same with the focus and "
                                    "without")


if __name__ == "__main__":
    e2e.main()
