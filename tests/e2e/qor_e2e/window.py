"""The program's window as a person sees and handles it: where each control stands, and the
running program behind it (the Linux program; the Windows one in wine.py)."""

import re
import subprocess
from pathlib import Path

import qor_e2e

from .display import send_delete_window
from .kernel import (holds_connection, listening_ports, proc_count, process_holds_file,
                     threads_in_accept)
from .processes import end_process, start_process, wait_until


CAPTION = "QOR Server version 0.1a."
CLIENT_SIZE = (583, 249)
SCREEN_POSITION = (454, 220)

# Control rectangles in window-client coordinates (left, top, width, height); controls inside
# a group box are placed relative to the group box's corner.
GROUP1 = (6, 8)
GROUP2 = (6, 104)
FIELDS = {
    "root": (GROUP1[0] + 173, GROUP1[1] + 21, 369, 21),   # Edit1
    "index": (GROUP1[0] + 72, GROUP1[1] + 52, 121, 21),   # Edit2
    "log": (GROUP1[0] + 264, GROUP1[1] + 52, 281, 21),    # Edit5
    "address": (GROUP2[0] + 64, GROUP2[1] + 24, 161, 21),  # Edit3
    "port": (GROUP2[0] + 304, GROUP2[1] + 24, 121, 21),   # Edit4
}
START_BUTTON = (112, 184, 137, 25)
STOP_BUTTON = (320, 184, 137, 25)
STATUS_BAR = (0, CLIENT_SIZE[1] - 25, CLIENT_SIZE[0], 25)  # along the bottom, full width

BOX_CAPTION = "Ошибка!"
# The five labels, by the field each names; the buttons' captions; the status when stopped.
LABELS = {
    "root": "Корневая директория сервера:",
    "index": "Index файл:",
    "log": "Log-файл:",
    "address": "IP адрес:",
    "port": "Порт:",
}
START_CAPTION = "Запустить сервер"
STOP_CAPTION = "Остановить сервер"
STOPPED_STATUS = "Сервер остановлен"
# The exception display's caption is the program file's name up to its first dot.
APP_TITLE = "qorserver"

# Connection threads that may wait for the intake once a load has gone, at most, beyond a
# moment of the run: the program keeps four parked without a bound, and those beyond end
# after ten seconds of waiting.
PARKED_THREAD_LIMIT = 8


class Window:
    """The running program and its main window."""

    # The keys that select all of an edit field's text.
    SELECT_ALL = ("ctrl+a",)

    def __init__(self, display, workdir):
        self.display = display
        self.workdir = Path(workdir)
        self.output = open(self.workdir / "program.out", "wb")
        try:
            self.process = self.launch()
        except BaseException:
            self.output.close()
            raise
        self.pid = self.process.pid
        self.id = wait_until(lambda: self.find(f"^{re.escape(CAPTION)}$"), 30,
                             "the main window to appear")
        geometry = self.geometry(self.id)
        self.left, self.top = self.client_origin(geometry)
        self.size = geometry[2], geometry[3]

    def launch(self):
        """Starts the program in the working folder, its output going to program.out there."""
        return start_process(self.command(), cwd=self.workdir, env=self.environment(),
                             stdin=subprocess.DEVNULL, stdout=self.output,
                             stderr=subprocess.STDOUT)

    def command(self):
        return [str(qor_e2e.PROGRAM)]

    def environment(self):
        return self.display.env

    def client_origin(self, geometry):
        """Where the main window's client area begins on the screen, from the geometry of
        its X window: the toolkit's X window is the client area itself."""
        return geometry[0], geometry[1]

    def close(self):
        end_process(self.process)
        self.output.close()

    def alive(self):
        return self.process.poll() is None

    # -- finding windows

    def find(self, name_pattern):
        """The id of the program's visible window whose caption matches, or None."""
        self.assert_alive()
        ids = self.display.xdotool("search", "--all", "--onlyvisible", "--pid", self.pid,
                                   "--name", name_pattern, check=False).split()
        return ids[0] if ids else None

    def geometry(self, window_id):
        values = dict(line.split("=", 1) for line in
                      self.display.xdotool("getwindowgeometry", "--shell", window_id).split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def assert_alive(self):
        if not self.alive():
            raise AssertionError(f"the program has ended (exit status {self.process.returncode})")

    # -- hands

    def click(self, rectangle, window_id=None):
        """A left click at the middle of a control, given in client coordinates."""
        left, top = (self.left, self.top) if window_id is None else self.geometry(window_id)[:2]
        x = left + rectangle[0] + rectangle[2] // 2
        y = top + rectangle[1] + rectangle[3] // 2
        # Not `mousemove --sync`: it waits for a motion, and when the pointer stands on the
        # target already none comes, so it gives up only some 15 s later.
        if self.display.pointer() != (x, y):
            self.display.xdotool("mousemove", x, y)
            wait_until(lambda: self.display.pointer() == (x, y), 10,
                       f"the pointer to reach ({x}, {y})")
        # No pause after the click: xdotool's default one (100 ms) is meant for repeated clicks.
        self.display.xdotool("click", "--delay", "0", "1")

    def focus(self, window_id):
        # No window manager runs: give the keyboard to the window the person is looking at.
        self.display.xdotool("windowfocus", "--sync", window_id)

    def type_into(self, field, text):
        """Clicks into an edit field, selects what it holds and types the new text over it."""
        self.focus(self.id)
        self.click(FIELDS[field])
        self.display.xdotool("key", "--clearmodifiers", *self.SELECT_ALL)
        # A letter beyond ASCII takes a change of the keymap, which needs time to reach the
        # program: such letters go slowly, the rest quickly.
        for run in re.findall(r"[\x00-\x7f]+|[^\x00-\x7f]+", text):
            self.display.xdotool("type", "--delay", 4 if run.isascii() else 100, "--", run)
        if not text:
            self.display.xdotool("key", "BackSpace")

    def press(self, key, window_id=None):
        self.focus(window_id or self.id)
        self.display.xdotool("key", key)

    def settings(self, root=None, index=None, log=None, address=None, port=None):
        for field, text in (("root", root), ("index", index), ("log", log),
                            ("address", address), ("port", port)):
            if text is not None:
                self.type_into(field, str(text))

    def start(self):
        self.focus(self.id)
        self.click(START_BUTTON)

    def stop(self, port=None):
        """Clicks Stop; given the port, waits until nothing listens there any more."""
        self.focus(self.id)
        self.click(STOP_BUTTON)
        if port is not None:
            self.wait_not_listening(port)

    def close_window(self):
        """Closes the main window as its close box does, by asking it to close."""
        send_delete_window(self.display.name, int(self.id))

    # -- what the program holds

    def descriptors(self):
        return proc_count(self.pid, "fd")

    def threads(self):
        return proc_count(self.pid, "task")

    def listening(self):
        return listening_ports(self.pid)

    def socket_holders(self):
        """The processes that hold the program's sockets."""
        return [self.pid]

    def wait_taken(self, client, timeout=20):
        """Waits until the server has accepted the connection of `client`, and so handed it to
        a connection thread."""
        wait_until(lambda: holds_connection(self.socket_holders(), client), timeout,
                   "the server to take the connection")

    def wait_listening(self, port, timeout=20):
        wait_until(lambda: port in self.listening(), timeout, f"the server to listen on {port}")

    def wait_accepting(self, timeout=20):
        """Waits until the server's accept thread waits for a connection: the port listens a
        moment before that thread is made, and counting threads between the two would miss it."""
        wait_until(lambda: threads_in_accept(self.pid) == 1, timeout,
                   "the accept thread to wait for a connection")

    def wait_not_listening(self, port, timeout=20):
        wait_until(lambda: port not in self.listening(), timeout,
                   f"the server to stop listening on {port}")

    def holds_file(self, path):
        """Whether the program holds a descriptor on the file at `path`, under any name."""
        return process_holds_file(self.pid, path)

    def wait_closed(self, path, timeout=20):
        """Waits until the program has closed a file. A stop or a failed start closes the log
        only after the listening socket has gone or the box has closed, and the log is
        complete on disk only then."""
        wait_until(lambda: not self.holds_file(path), timeout, f"the program to close {path}")

    def wait_quiet(self, descriptors, threads, timeout=30, running=False):
        """Waits until the program holds no more descriptors and threads than given, taken
        with the server stopped, or (running) running, with up to PARKED_THREAD_LIMIT more
        threads parked: the threads of a load end within seconds once it has gone, beyond the
        few kept; anything above that is a leak."""
        if running:
            threads += PARKED_THREAD_LIMIT - 1
        wait_until(lambda: self.descriptors() <= descriptors and self.threads() <= threads,
                   timeout,
                   f"descriptors and threads to come back down to {descriptors} and {threads} "
                   f"(now {self.descriptors()} and {self.threads()})")

    # -- message boxes

    def wait_box(self, caption, timeout=20):
        return wait_until(lambda: self.find(f"^{re.escape(caption)}$"), timeout,
                          f"a message box titled {caption!r}")

    def close_box(self, box_id, how):
        """Closes a message box as a person would: Enter, or a click on its OK button."""
        if how == "enter":
            self.press("Return", box_id)
        else:
            width, height = self.geometry(box_id)[2:]
            self.focus(box_id)
            self.click(self.ok_button(width, height), box_id)
        wait_until(lambda: not self.box_open(box_id), 20, "the message box to close")

    def ok_button(self, width, height):
        """A box's single OK button, within its X window: at its bottom right corner."""
        return width - 90, height - 38, 80, 26

    def visible_windows(self):
        return self.display.xdotool("search", "--all", "--onlyvisible", "--pid", self.pid,
                                    "--name", ".", check=False).split()

    def box_open(self, box_id):
        return box_id in self.visible_windows()

    def close_stray_boxes(self):
        """Closes whatever box a failed test left open, so the next test gets the window."""
        for window_id in self.visible_windows():
            if window_id != self.id:
                self.press("Return", window_id)

    def picture(self, rectangle, window_id=None, unlike=None, timeout=10):
        """The pixels of a rectangle of the window (or of a box), given in its client
        coordinates, once they hold still (two grabs in a row agree) and differ from `unlike`:
        what the program has just drawn may still be on its way to the screen."""
        left, top = (self.left, self.top) if window_id is None else self.geometry(window_id)[:2]
        last = [None]

        def settled():
            grab = self.display.grab(left + rectangle[0], top + rectangle[1], *rectangle[2:])
            still, last[0] = grab == last[0], grab
            return still and grab != unlike and grab

        return wait_until(settled, timeout,
                          "the window's picture to settle" + (" and change" if unlike else ""),
                          interval=0.05)

    def screenshot(self, name, window_id=None):
        left, top, width, height = self.geometry(window_id or self.id)
        return self.display.screenshot(qor_e2e.SCREENSHOTS / name, left, top, width, height)
