"""Shared driver for the end-to-end tests: a private virtual display, the real program in it,
a person's hands on its window (xdotool), and what a client should see on the wire and in the
log.

Everything started here is ended here: the display, the program and every client process.
Ports, display numbers and folders are chosen at run time, so runs never collide.
"""

import argparse
import contextlib
import ctypes
import datetime
import fcntl
import os
import re
import resource
import select
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
import urllib.parse
import zlib
from pathlib import Path

SKIP_CODE = 77  # CTest's SKIP_RETURN_CODE for "no X server can be started here"

# Set by main() from the command line that CTest passes.
PROGRAM = None
SCREENSHOTS = None
DISPLAY = None  # the VirtualDisplay of this run


# ---------------------------------------------------------------------------------------------
# Waiting

def wait_until(condition, timeout, what, interval=0.02):
    """Polls condition() until it returns a true value, which is returned; fails with `what`
    once the deadline has passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting: {what}")
        time.sleep(interval)


def _die_with_us():
    """Runs in a child before it starts: should this test process be killed outright (a
    runner's timeout), the kernel ends the child too instead of leaving it behind. The child
    gets the signals that end a session at their defaults, as a desktop starts a program,
    whatever the runner of the tests ignores."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, signal.SIG_DFL)


def start_process(command, **options):
    """Starts a child in a session of its own (so it can be ended with all it starts) that
    does not outlive this process."""
    return subprocess.Popen(command, start_new_session=True, preexec_fn=_die_with_us,
                            **options)


def end_process(process, grace=5.0):
    """Ends a process we started, and its process group (it was started in a session of its
    own), first politely, then for good."""
    if process is None or process.poll() is not None:
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(process.pid, sig)
        try:
            process.wait(timeout=grace)
            return
        except subprocess.TimeoutExpired:
            continue


# ---------------------------------------------------------------------------------------------
# The virtual display

class NoDisplay(Exception):
    pass


class VirtualDisplay:
    """An Xvfb of our own on the first free display number, which Xvfb picks itself and tells
    us through a pipe (-displayfd), so concurrent runs never race for a number."""

    def __init__(self, workdir, screen="1280x800x24"):
        if shutil.which("Xvfb") is None:
            raise NoDisplay("Xvfb is not installed")
        read_end, write_end = os.pipe()
        try:
            with open(Path(workdir) / "xvfb.err", "wb") as errors:
                self.process = start_process(
                    ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen,
                     "-nolisten", "tcp", "-noreset"],
                    pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=errors)
        finally:
            os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        try:
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                ready, _, _ = select.select([read_end], [], [], max(left, 0))
                chunk = os.read(read_end, 16) if ready else b""
                if not chunk:
                    end_process(self.process)
                    error = (Path(workdir) / "xvfb.err").read_text(errors="replace")[-500:]
                    raise NoDisplay(f"Xvfb did not start: {error.strip() or 'no display'}")
                number += chunk
        finally:
            os.close(read_end)
        self.name = ":" + number.decode().strip()
        runtime = Path(workdir) / "runtime"
        runtime.mkdir(mode=0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER")}
        self.env.update(DISPLAY=self.name, XDG_RUNTIME_DIR=str(runtime), QT_QPA_PLATFORM="xcb")

    def close(self):
        end_process(self.process)

    def run(self, *args, check=True, timeout=20, binary=False):
        result = subprocess.run(list(args), env=self.env, capture_output=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"{args[0]} failed ({result.returncode}): "
                                 f"{result.stderr.decode(errors='replace').strip()}")
        return result.stdout if binary else result.stdout.decode(errors="replace")

    def xdotool(self, *args, check=True):
        return self.run("xdotool", *map(str, args), check=check)

    def pointer(self):
        """Where the pointer stands on the screen: (x, y)."""
        values = dict(line.split("=", 1) for line in
                      self.xdotool("getmouselocation", "--shell").split())
        return int(values["X"]), int(values["Y"])

    def grab(self, left, top, width, height):
        """The pixels of a rectangle of the screen, as 8-bit RGB bytes, for comparing."""
        return self.run("import", "-display", self.name, "-window", "root",
                        "-crop", f"{width}x{height}+{left}+{top}", "+repage", "-depth", "8",
                        "rgb:-", timeout=60, binary=True)

    def screenshot(self, path, left, top, width, height):
        """Grabs a rectangle of the screen into a PNG, as a person's screenshot tool would."""
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        self.run("import", "-display", self.name, "-window", "root",
                 "-crop", f"{width}x{height}+{left}+{top}", "+repage", str(path), timeout=60)
        return path


# ---------------------------------------------------------------------------------------------
# The program's window, as a person sees and handles it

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
# The exception display's caption is the program file's name up to its first dot.
APP_TITLE = "qorserver"

# Connection threads that wait for the next connection once they have answered, at most.
PARKED_THREAD_LIMIT = 8


def proc_count(pid, what):
    """The entries of /proc/PID/fd or /proc/PID/task: descriptors or threads held."""
    return len(os.listdir(f"/proc/{pid}/{what}"))


def thread_cpu_seconds(pid):
    """The CPU time (user and system) each thread of a process has used so far, in seconds,
    by thread id."""
    tick = os.sysconf("SC_CLK_TCK")
    seconds = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(FileNotFoundError, ProcessLookupError):  # a thread ended
            stat = Path(f"/proc/{pid}/task/{tid}/stat").read_text()
            # The fields after the name, which may hold spaces and ends with ")": the state,
            # then ten others, then utime and stime.
            fields = stat[stat.rindex(")") + 2:].split()
            seconds[int(tid)] = (int(fields[11]) + int(fields[12])) / tick
    return seconds


def threads_in_accept(pid):
    """How many threads of the process wait in an accept, by the kernel function they sleep in."""
    count = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(FileNotFoundError, ProcessLookupError):  # a thread ended
            count += Path(f"/proc/{pid}/task/{tid}/wchan").read_text() == "inet_csk_accept"
    return count


def listening_ports(pid):
    """The TCP ports on which the process holds a listening socket, from its descriptors and
    the kernel's socket table: no connection is made to find out."""
    inodes = socket_inodes(pid)
    ports = set()
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                ports.add(int(fields[1].split(":")[1], 16))
    return ports


def socket_inodes(pid):
    """The inodes of the sockets the process holds descriptors on."""
    inodes = set()
    for entry in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):  # closed meanwhile
            target = os.readlink(f"/proc/{pid}/fd/{entry}")
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    return inodes


def tcp_address(host, port):
    """An IPv4 address as the kernel's socket table writes it."""
    return f"{socket.inet_aton(host)[::-1].hex().upper()}:{port:04X}"


def holds_connection(pids, client):
    """Whether one of the processes holds the server's end of the connection of `client` (a
    connected socket of the test): the server has accepted it."""
    local = tcp_address(*client.getpeername())
    remote = tcp_address(*client.getsockname())
    inodes = set().union(*(socket_inodes(pid) for pid in pids))
    with open("/proc/net/tcp") as table:
        next(table)
        return any(fields[1] == local and fields[2] == remote and fields[9] in inodes
                   for fields in (line.split() for line in table))


def process_holds_file(pid, path):
    """Whether the process holds a descriptor on the file at `path`, under any name."""
    wanted = os.stat(path)
    for entry in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):  # closed meanwhile
            held = os.stat(f"/proc/{pid}/fd/{entry}")
            if (held.st_dev, held.st_ino) == (wanted.st_dev, wanted.st_ino):
                return True
    return False


def pending_connections(port):
    """How many connections wait to be accepted on the socket listening on `port`, from the
    kernel's socket table (a listening socket's receive queue counts them), or None when
    nothing listens there."""
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                return int(fields[4].split(":")[1], 16)
    return None


def unread(descriptor):
    """The bytes that have arrived on a socket or pipe and wait to be read."""
    return struct.unpack("i", fcntl.ioctl(descriptor, termios.FIONREAD, b"\0" * 4))[0]


def send_delete_window(display_name, window_id):
    """Sends a window the WM_DELETE_WINDOW message that a window manager sends when its close
    box is clicked; the virtual display runs no window manager, and xdotool can only destroy
    a window. Speaks the X protocol over the display's local socket."""
    def read(x, count):
        data = b""
        while len(data) < count:
            chunk = x.recv(count - len(data))
            if not chunk:
                raise RuntimeError("the X server closed the connection")
            data += chunk
        return data

    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as x:
        x.connect("/tmp/.X11-unix/X" + display_name.lstrip(":").split(".")[0])
        x.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))  # little-endian, no auth
        head = read(x, 8)
        if head[0] != 1:
            raise RuntimeError("the X server refused the connection")
        read(x, struct.unpack("<H", head[6:8])[0] * 4)

        def intern(name):  # InternAtom; its reply also shows earlier requests are done
            data = name.encode()
            pad = -len(data) % 4
            x.sendall(struct.pack("<BBHHxx", 16, 0, 2 + (len(data) + pad) // 4, len(data))
                      + data + b"\0" * pad)
            return struct.unpack("<I", read(x, 32)[8:12])[0]

        protocols, delete = intern("WM_PROTOCOLS"), intern("WM_DELETE_WINDOW")
        event = struct.pack("<BBHII5I", 33, 32, 0, window_id, protocols, delete, 0, 0, 0, 0)
        x.sendall(struct.pack("<BBHII", 25, 0, 11, window_id, 0) + event)  # SendEvent
        intern("WM_PROTOCOLS")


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
        return [str(PROGRAM)]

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

    def stop(self):
        self.focus(self.id)
        self.click(STOP_BUTTON)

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
        with the server stopped, or (running) running with one connection thread waiting for
        the next connection. A connection thread that has answered waits for the next one
        while fewer than PARKED_THREAD_LIMIT wait, and ends otherwise; anything above that is
        a leak."""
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
        return self.display.screenshot(SCREENSHOTS / name, left, top, width, height)


# ---------------------------------------------------------------------------------------------
# The Windows program under Wine

# What every Wine process of a run is started with, beside the display's variables.
# Each program is started by the loader of its own architecture (use_wine_for): where 32-bit
# Wine is installed too, Debian's wine script starts every program through the 32-bit loader,
# which runs a 64-bit one as a process of its own, and the process started would not be the
# program.
WINE = "/usr/lib/wine/wine64" if os.access("/usr/lib/wine/wine64", os.X_OK) else "wine"

WINE_ENV = {
    "WINEARCH": "win64",
    "WINEDEBUG": "-all",
    # Never offer to install .NET or a browser engine: the program needs neither.
    "WINEDLLOVERRIDES": "mscoree,mshtml=",
    # A Russian system: Windows' ANSI code page is then windows-1251, as on the machines the
    # program is made for, and request bytes that are not UTF-8 are read in it.
    "LANG": "ru_RU.UTF-8",
    "LC_ALL": "ru_RU.UTF-8",
    "WINELOADER": WINE,
}

# The machine field of a PE header for a 32-bit x86 program.
PE_MACHINE_X86 = 0x14C


def pe_machine(path):
    """The machine a Windows program is made for, from its PE header; None for anything else."""
    with open(path, "rb") as file:
        head = file.read(4096)
    if head[:2] != b"MZ" or len(head) < 64:
        return None
    at = int.from_bytes(head[60:64], "little")
    if head[at:at + 4] != b"PE\0\0":
        return None
    return int.from_bytes(head[at + 4:at + 6], "little")


def use_wine_for(program):
    """A 32-bit program runs under 32-bit Wine, in a prefix made as a 32-bit Windows, those the
    32-bit program is made for; any other under 64-bit Wine."""
    global WINE
    if pe_machine(program) == PE_MACHINE_X86:
        WINE = "/usr/lib/wine/wine"
        if not os.access(WINE, os.X_OK):
            raise RuntimeError("32-bit Wine is missing: run scripts/build-windows.sh")
        WINE_ENV.update(WINEARCH="win32", WINELOADER=WINE)


def windows_path(path):
    """A file or folder of this machine as a Windows program names it: on Wine's drive Z:,
    which is the root of the file system."""
    return "Z:" + str(Path(path).absolute()).replace("/", "\\")


class Wine:
    """A Wine prefix of the end-to-end tests, and the Wine server of one run on one display.

    The prefix is made on first use and kept; a marker file says it is whole. The run holds
    the prefix's lock from start to end: two runs never make it at once, and never share a
    Wine server, which would draw one run's windows on the other's display. The Wine server
    is started here, on the run's display: one started without a display leaves the programs
    after it unable to make windows."""

    READY = ".qor-e2e-ready"
    LOCK_WAIT = 300  # seconds another run may hold the prefix

    def __init__(self, prefix, display, workdir):
        self.prefix = Path(prefix).resolve()
        self.server = None
        self.locked = False
        self.env = dict(display.env, WINEPREFIX=str(self.prefix), **WINE_ENV)
        for tool in ("wine", "wineserver"):
            if shutil.which(tool) is None:
                raise RuntimeError(f"{tool} is missing: run scripts/build-windows.sh")
        locales = subprocess.run(["locale", "-a"], capture_output=True, text=True,
                                 timeout=20).stdout.lower().split()
        if "ru_ru.utf8" not in locales:
            raise RuntimeError("the ru_RU.UTF-8 locale is missing: run scripts/build-windows.sh")

        self.prefix.parent.mkdir(parents=True, exist_ok=True)
        self.lock = open(self.prefix.parent / (self.prefix.name + ".lock"), "wb")
        try:
            wait_until(self._try_lock, self.LOCK_WAIT,
                       f"another run to let go of the Wine prefix {self.prefix}", interval=0.5)
            self.locked = True
            self._end_processes()  # of a run that was killed outright
            if not (self.prefix / self.READY).exists():
                self._make(Path(workdir) / "wineboot.log")
            # In the foreground, so that it is ours to wait for and to end.
            self.server = start_process(["wineserver", "--foreground", "--persistent"],
                                        env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # It makes its socket once it has the prefix's lock; a program started before
            # that would start a server of its own.
            wait_until(lambda: self.server.poll() is not None or self._server_listens(), 30,
                       "the Wine server to start")
            if self.server.poll() is not None:
                raise AssertionError(f"the Wine server ended at once ({self.server.returncode})")
        except BaseException:
            self.close()
            raise

    def _try_lock(self):
        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False

    def _server_listens(self):
        for entry in os.listdir(f"/proc/{self.server.pid}/fd"):
            with contextlib.suppress(OSError):  # closed meanwhile
                if os.readlink(f"/proc/{self.server.pid}/fd/{entry}").startswith("socket:"):
                    return True
        return False

    def processes(self):
        """The processes that run in this prefix (the Wine server, the services, programs),
        known by the WINEPREFIX they were started with."""
        mark = b"WINEPREFIX=" + os.fsencode(self.prefix)
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                with contextlib.suppress(OSError):  # ended meanwhile, or not ours to read
                    if mark in Path(f"/proc/{entry}/environ").read_bytes().split(b"\0"):
                        found.append(int(entry))
        return found

    def _end_processes(self):
        """Ends every process of the prefix: through its Wine server, and one by one those
        that have lost theirs. Wine's services outlive a server that was killed, and would
        hold on to the display of a run long gone; with the lock held, no other run has any."""
        with contextlib.suppress(subprocess.SubprocessError):
            self.wineserver("-k", check=False, timeout=20)
        if self.server is not None:
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.server.wait(timeout=10)
            end_process(self.server)
        for pid in self.processes():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not self.processes(), 10, f"the processes of {self.prefix} to end")

    def run(self, *command, timeout=60):
        """Runs a program of Wine's own in this prefix, on the run's display, to its end."""
        result = subprocess.run([WINE, *command], env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=timeout)
        if result.returncode != 0:
            raise AssertionError(f"wine {' '.join(command)} failed ({result.returncode}): "
                                 f"{result.stderr.decode(errors='replace')[-500:]}")

    def output(self, *command, timeout=60):
        """What a program run in this prefix, on the run's display, prints, as UTF-8 text."""
        result = subprocess.run([WINE, *command], env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=timeout)
        if result.returncode != 0:
            raise AssertionError(f"wine {' '.join(map(str, command))} failed "
                                 f"({result.returncode}): "
                                 f"{result.stderr.decode(errors='replace')[-500:]}")
        return result.stdout.decode()

    def wineserver(self, *args, check=True, timeout=60):
        result = subprocess.run(["wineserver", *args], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"wineserver {' '.join(args)} failed ({result.returncode})")

    def _make(self, log):
        """Makes the prefix. No display: Wine's notice that it is setting the prefix up shows
        nowhere; the Wine server of the making is waited for, so none is left without one."""
        shutil.rmtree(self.prefix, ignore_errors=True)
        env = {k: v for k, v in self.env.items() if k != "DISPLAY"}
        # Wine draws the windows' frames and captions itself, as Windows does, and closes a
        # window at once; left to a window manager (and none runs here), every closing of a
        # window would wait for one for two seconds.
        steps = ([WINE, "wineboot", "--init"],
                 [WINE, "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed",
                  "/d", "N", "/f"],
                 ["wineserver", "-w"])
        with open(log, "wb") as output:
            try:
                for step in steps:
                    # Output to a file: the Wine server and services it starts keep it open.
                    subprocess.run(step, env=env, stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, timeout=180, check=True)
            except (subprocess.SubprocessError, OSError) as error:
                raise AssertionError(f"the Wine prefix {self.prefix} could not be made "
                                     f"({error}): {log.read_text(errors='replace')[-2000:]}")
        if r'"Managed"="N"' not in (self.prefix / "user.reg").read_text(errors="replace"):
            raise AssertionError(f"the Wine prefix {self.prefix} was made without its settings")
        # The symbols of the caption's buttons come from Wine's Marlett, which Debian's Wine
        # installs where its own search does not look.
        marlett = Path("/usr/share/wine/fonts/marlett.ttf")
        if marlett.exists():
            shutil.copy(marlett, self.prefix / "drive_c" / "windows" / "Fonts")
        (self.prefix / self.READY).touch()

    def close(self):
        """Ends every process of the prefix, the Wine server last, then lets the prefix go."""
        try:
            if self.locked:
                self._end_processes()
        finally:
            self.server = None
            self.lock.close()  # and with it the lock


class WineWindow(Window):
    """The Windows program under Wine, and its main window. Wine draws the window's frame: the
    X window is the frame, with the client area inside it. The program's sockets, and the
    files it opens, are held by the Wine server on its behalf, so the program's own
    descriptors tell little; its threads are its own."""

    # Under Wine, Ctrl+A selects nothing in an edit field.
    SELECT_ALL = ("End", "shift+Home")

    def __init__(self, display, workdir, wine):
        self.wine = wine
        super().__init__(display, workdir)

    def command(self):
        # The loader replaces the wine script in the same process: its pid is the program's.
        return [WINE, str(PROGRAM)]

    def environment(self):
        return self.wine.env

    def client_origin(self, geometry):
        """Within the frame: a border of equal width left, right and below, and the caption
        above."""
        left, top, width, height = geometry
        border = (width - CLIENT_SIZE[0]) // 2
        return left + border, top + height - CLIENT_SIZE[1] - border

    def ok_button(self, width, height):
        # A single button stands centred below the text, at the same distance from the
        # bottom whatever the text.
        return width // 2 - 10, height - 32, 20, 10

    def listening(self):
        return listening_ports(self.wine.server.pid)

    def socket_holders(self):
        return [self.pid, self.wine.server.pid]

    def holds_file(self, path):
        return any(process_holds_file(pid, path) for pid in (self.pid, self.wine.server.pid))


class ServerTestCase:
    """For the test cases of one running program (self.window): each test gets a free port,
    and leaves no box open and the server stopped, also when it failed midway; and the checks
    every such test makes."""

    def setUp(self):
        self.port = free_port()

    def tearDown(self):
        if not self.window.alive():
            return
        self.window.close_stray_boxes()
        if self.window.listening():
            self.window.stop()
            self.window.wait_not_listening(self.port)

    def assert_response(self, got, expected):
        problem = match_response(got, expected)
        self.assertIsNone(problem, problem)

    def assert_log(self, path, parts):
        # A stop or a failed start closes the log after the socket: read it once it is closed.
        self.window.wait_closed(path)
        problem = match_log(Path(path).read_bytes(), parts)
        self.assertIsNone(problem, problem)

    def serve_cases(self, cases, root, shown, fetch=None):
        """Each (client, request, answer) over the running server: client "curl" (a target),
        "raw" (a request's bytes) or one that fetch(client, request) knows, giving the bytes
        sent and received; the answer is (file under root, its type) for 200, or an error
        status. Returns the log entries the cases must have written: a request entry for each
        GET, with the file's path as shown(resource) gives it, and every outcome."""
        entries = []
        for client, request, answer in cases:
            with self.subTest(client=client, request=request):
                if client == "curl":
                    sent, got = fetch_with_curl(self.port, request)
                elif client == "raw":
                    sent, got = request, exchange(self.port, request)
                else:
                    sent, got = fetch(client, request)
                served = isinstance(answer, tuple)
                self.assert_response(got, file_response(root / answer[0], answer[1])
                                     if served else error_response(answer))
                if answer != 400:  # a request that is not a GET gets no request entry
                    target = sent.split(b" ", 2)[1][1:]
                    entries.append(log_request(sent, shown(re.split(rb"[&?]", target)[0]
                                                            .decode())))
                entries.append(log_entry(200 if served else answer))
        return entries

    def check_request_lines(self, root):
        """Request lines as the network delivers them, over the running server: cut into two
        segments at every byte, written in four pieces, long ones (a query string, a Cyrillic
        path as browsers escape it) over many receives, each answered as the whole line is; a
        line longer than the server reads, and one ended by a bare LF, answered at once."""
        (root / "line.htm").write_bytes(b"<p>a line</p>\r\n")
        folders = "фотографии с отпуска/день первый — подъём/лучшие снимки дня"
        name = folders + "/вид с вершины на долину в лучах заходящего солнца.htm"
        (root / folders).mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(b"<p>a long name</p>\r\n")
        page = file_response(root / "line.htm", b"text/html")

        line = b"GET /line.htm HTTP/1.1\r\n"
        request = line + b"Host: 127.0.0.1\r\n\r\n"
        for split in range(1, len(line) + 1):
            with self.subTest(split=split):
                self.assert_response(send_in_pieces(self.port, [request[:split],
                                                                request[split:]]), page)
        self.assert_response(send_in_pieces(self.port, [b"GET ", b"/line.htm", b" HTTP/1.1",
                                                        b"\r\nHost: 127.0.0.1\r\n\r\n"]), page)

        def with_query(total):  # a request line of `total` bytes, CR LF included
            head, tail = b"GET /line.htm?utm_source=", b" HTTP/1.1\r\n"
            return head + b"q" * (total - len(head) - len(tail)) + tail
        for total in (600, 1500, 4000, 4095):
            with self.subTest(line_bytes=total):
                self.assert_response(exchange(self.port, with_query(total) + b"\r\n"), page)
        escaped = urllib.parse.quote(name)  # as Firefox and curl send it
        self.assertGreater(len(escaped), 512)
        self.assert_response(fetch_with_curl(self.port, "/" + escaped)[1],
                             file_response(root / name, b"text/html"))
        self.assert_response(exchange(self.port, (
            f"GET /{escaped} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0 (X11; "
            "Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\nAccept: text/html\r\n"
            "\r\n").encode()), file_response(root / name, b"text/html"))

        # Answered without the client's end: the answer must not wait for a time limit.
        for what, sent, status in (
                ("a line of 5000 bytes without a line end", with_query(5000)[:5000], 400),
                ("a line ended by a bare LF", b"GET /line.htm HTTP/1.1\n", 505)):
            began = time.monotonic()
            self.assert_response(exchange(self.port, sent), error_response(status))
            report(f"{what}: answered in {time.monotonic() - began:.3f} s")

    def check_taken_port_gives_bind_error_box(self, start, log, screenshot):
        """Another program listens on the port: start(log) shows "Bind error!", closed with a
        click; nothing listens, and the failed start has closed the log with its two entries."""
        with socket.socket() as other:
            other.bind(("127.0.0.1", self.port))
            other.listen()
            start(log)
            box = self.window.wait_box(BOX_CAPTION)
            self.window.screenshot(screenshot, box)
            self.window.close_box(box, "click")
        self.assertEqual(self.window.listening(), set())
        self.assert_log(log, [LOG_START, log_entry("bind")])

    def connect_idle(self, count):
        """Opens connections that have begun their request with its first byte, G, and send
        nothing more, one at a time, each once the server has taken the one before (a thread of
        its own waiting for the rest; a connection that has sent nothing takes no place)."""
        connections = []
        try:
            for _ in range(count):
                connections.append(socket.create_connection(("127.0.0.1", self.port),
                                                            timeout=60))
                connections[-1].sendall(b"G")
                self.window.wait_taken(connections[-1], 30)
        except BaseException:
            for connection in connections:
                connection.close()
            raise
        return connections

    def assert_conversion_error_then_start(self, log, screenshot):
        """After a start with a port text that is not a number: the exception display's box,
        closed with Enter; nothing started; then the window goes on as before, and a valid port
        starts and stops the server."""
        box = self.window.wait_box(APP_TITLE)
        self.window.screenshot(screenshot, box)
        self.window.close_box(box, "enter")
        self.assertFalse(Path(log).exists())  # no log opened
        self.assertEqual(self.window.listening(), set())
        self.window.settings(port=self.port)
        self.window.press("Return")
        self.window.wait_listening(self.port)
        self.window.stop()
        self.window.wait_not_listening(self.port)
        self.assert_log(log, [LOG_START, log_entry("started"), log_entry("stopped")])


def wait_all_ended(connections, timeout=30):
    """Waits until the server has ended every connection, none of which may receive a byte."""
    waiting = {connection.fileno(): connection for connection in connections}

    def forget_ended():
        ready, _, _ = select.select(list(waiting), [], [], 0.1)
        for descriptor in ready:
            try:
                data = waiting[descriptor].recv(1024)
            except ConnectionResetError:
                data = b""
            if data:
                raise AssertionError(f"an idle connection received {data!r}")
            del waiting[descriptor]
        return not waiting

    wait_until(forget_ended, timeout, "the server to end every idle connection")


# ---------------------------------------------------------------------------------------------
# A page of many pictures, as a browser loads it: over several connections at once

IMAGE_COUNT = 40
# The smallest whole GIF: one transparent pixel.
PIXEL_GIF = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00"
             b"\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")


def make_image_page(folder):
    """page.htm with IMAGE_COUNT pictures, each a file of its own, and a script that writes
    into the page how many of them the browser got once it has loaded them all."""
    folder.mkdir(parents=True)
    for number in range(IMAGE_COUNT):
        (folder / f"i{number:02}.gif").write_bytes(PIXEL_GIF)
    images = "\n".join(f'<img src="i{number:02}.gif" width="8" height="8">'
                       for number in range(IMAGE_COUNT))
    (folder / "page.htm").write_text(
        "<!DOCTYPE html>\n<html><head><title>Pictures</title></head><body>\n" + images
        + '\n<p id="loaded"></p>\n<script>\naddEventListener("load", () => {\n'
        "    const got = [...document.images].filter(i => i.complete && i.naturalWidth > 0);\n"
        '    document.getElementById("loaded").textContent =\n'
        '        "pictures loaded: " + got.length + " of " + document.images.length;\n'
        "});\n</script>\n</body></html>\n")


def listen_queue_losses():
    """The system's counts of connection requests that found a listening socket's queue full
    (TcpExt ListenOverflows) and of those dropped on the way in for any reason (ListenDrops)."""
    lines = Path("/proc/net/netstat").read_text().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            table = dict(zip(names.split()[1:], map(int, values.split()[1:])))
            return {name: table[name] for name in ("ListenOverflows", "ListenDrops")}
    raise AssertionError("/proc/net/netstat has no TcpExt counters")


def check_image_page(test, port, path, workdir, loads=5):
    """Headless Chromium loads the page of make_image_page at `path` several times, each with
    a new profile: every picture arrives every time, and no connection request of the loads is
    dropped at the listening socket (a browser opens several connections to a host at once)."""
    before = listen_queue_losses()
    for load in range(loads):
        with test.subTest(load=load):
            dom = run_chromium(workdir, "--dump-dom", url=f"http://127.0.0.1:{port}{path}")
            test.assertIn(f"pictures loaded: {IMAGE_COUNT} of {IMAGE_COUNT}", dom)
    test.assertEqual(listen_queue_losses(), before,
                     "connection requests were dropped at the listening socket while the "
                     "pages loaded: its queue was full")


# ---------------------------------------------------------------------------------------------
# Places and ports

def free_port():
    """A TCP port on the loopback that nobody listens on right now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# ---------------------------------------------------------------------------------------------
# What goes over the wire

def cp(text):
    return text.encode("cp1251")


MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")
DAYS = ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")
# The server's date text: numbers without leading zeros, always GMT.
DATE = (rb"(?:Sun|Mon|Tue|Wed|Thu|Fri|Sat), (?:[1-9]|[12]\d|3[01]) "
        rb"(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9]\d{3} "
        rb"(?:1?\d|2[0-3]):[1-5]?\d:[1-5]?\d GMT")


def check_date(text):
    """A date text must name a real day, with the weekday that day has."""
    day_name, day, month, year, clock, zone = text.decode().replace(",", "").split()
    date = datetime.date(int(year), MONTHS.index(month) + 1, int(day))
    if DAYS[date.weekday()] != day_name:
        raise AssertionError(f"date text {text!r} names the wrong weekday")


SERVER = b"Server: QOR Server version 0.1a\r\n"
HTML_1251 = b"Content-Type: text/html; charset=windows-1251\r\n"
CLOSE = b"Connection: close\r\n"


def _page(title, *paragraphs):
    return cp("<HTML><TITLE>" + title + "</TITLE><BODY><h1>"
              + "".join(f'<p align="center">{p}</p>' for p in paragraphs)
              + "</h1></BODY></HTML>")


# Each error page: the bytes before the date text, and those after it.
ERROR_PAGES = {
    404: (cp("HTTP/1.1 404 Не найдено\r\nDate: "),
          b"\r\n" + SERVER + CLOSE + HTML_1251 + b"\r\n"
          + _page("QOR Server - Ошибка 404: Невозможно открыть страницу",
                  "Невозможно открыть файл!", "Проверьте правильность введенного адреса!")),
    505: (cp("HTTP/1.1 505 Не поддерживается версия HTTP\r\nDate: "),
          b"\r\n" + SERVER + HTML_1251 + CLOSE + b"\r\n"
          + _page("QOR Server - Ошибка 505: Не поддерживается версия HTTP",
                  "Данная версия HTTP не поддерживается!")),
    400: (cp("HTTP/1.1 400 Неверный запрос\r\nDate: "),
          b"\r\n" + SERVER + HTML_1251 + CLOSE + b"\r\n"
          + _page("QOR Server - Ошибка 400: Получен неправильный запрос!",
                  "Получен неправильный запрос!")),
}


def file_response(file_path, content_type):
    """The 200 response for a file announced as `content_type`, split around the date text.
    The body is the file's bytes exactly as on disk."""
    body = Path(file_path).read_bytes()
    return (b"HTTP/1.1 200 OK \r\nDate: ",
            b"\r\n" + SERVER + CLOSE + b"Content-Type: " + content_type
            + b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def error_response(status):
    return ERROR_PAGES[status]


def match_response(got, expected):
    """Whether `got` is exactly the expected response, whatever its date text (which must be a
    real date). Returns a short description of the difference, or None."""
    head, tail = expected
    if not got.startswith(head):
        return f"starts with {got[:80]!r}, expected {head[:80]!r}"
    date = re.match(DATE, got[len(head):])
    if date is None:
        return f"no date text after the status line: {got[len(head):len(head) + 40]!r}"
    check_date(date.group())
    rest = got[len(head) + date.end():]
    if rest != tail:
        at = next((i for i, (a, b) in enumerate(zip(rest, tail)) if a != b),
                  min(len(rest), len(tail)))
        return (f"after the date: {len(rest)} bytes, expected {len(tail)}; first difference at "
                f"{at}: {rest[max(at - 20, 0):at + 20]!r} vs {tail[max(at - 20, 0):at + 20]!r}")
    return None


def fetch_with_curl(port, target):
    """curl's own request and the response bytes exactly as they arrived."""
    result = subprocess.run(
        ["curl", "--silent", "--show-error", "--include", "--raw", "--http1.1", "--noproxy", "*",
         "--path-as-is", "--user-agent", "qor-e2e", "--max-time", "30", "--verbose",
         f"http://127.0.0.1:{port}{target}"],
        capture_output=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError(f"curl failed: {result.stderr.decode(errors='replace')}")
    # The request lines curl sent, as it shows them with --verbose, up to the empty one.
    lines = []
    for line in result.stderr.split(b"\n"):
        if line.startswith(b">"):
            lines.append(line[2:].rstrip(b"\r"))
            if not lines[-1]:
                break
    request = b"\r\n".join(lines[:-1]) + b"\r\n\r\n"
    return request, result.stdout


def exchange(port, request, timeout=30, half_close=False):
    """Sends a request on a fresh connection and reads the answer to its end (the server
    closes every connection after its answer)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        connection.sendall(request)
        if half_close:
            connection.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def server_has_read(client):
    """Whether the server has read every byte `client` sent (none unacknowledged, none waiting
    at the server's end; an end the server has closed holds none), from the kernel's tables."""
    outq = struct.unpack("i", fcntl.ioctl(client.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]
    if outq:
        return False
    local = tcp_address(*client.getpeername())
    remote = tcp_address(*client.getsockname())
    with open("/proc/net/tcp") as table:
        next(table)
        return not any(fields[1] == local and fields[2] == remote
                       and int(fields[4].split(":")[1], 16) != 0
                       for fields in (line.split() for line in table))


def send_in_pieces(port, pieces, timeout=30):
    """Sends each piece as a segment of its own, each once the server has read the one
    before (so each reaches it as a receive of its own), and reads the answer to its end."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            for k, piece in enumerate(pieces):
                if k:
                    wait_until(lambda: server_has_read(connection), timeout,
                               "the server to read the piece before")
                connection.sendall(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass  # answered and closed before the last piece: what it said is read below
        chunks = []
        while chunk := connection.recv(65536):
            chunks.append(chunk)
        return b"".join(chunks)


def request_rate(port, request, count=500):
    """Requests a second, one connection after another: how a test reports that the server
    serves at its usual pace (no test asserts a time)."""
    began = time.monotonic()
    for _ in range(count):
        exchange(port, request)
    return count / (time.monotonic() - began)


def report(text):
    """A figure for the person reading the test's output (the goals of the benchmark)."""
    print(f"[figure] {text}", flush=True)


def burst(port, cases, count):
    """`count` clients at once, each sending its request (the cases in turn) as soon as it is
    connected and reading its answer as it comes. Returns the seconds until every answer had
    ended, and the clients whose answer was not the expected one, with what was wrong."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(count + 100, hard), hard))
    selector = selectors.DefaultSelector()
    answers = {}
    began = time.monotonic()
    try:
        for number in range(count):
            connection = socket.socket()
            connection.setblocking(False)
            connection.connect_ex(("127.0.0.1", port))
            selector.register(connection, selectors.EVENT_WRITE, number)
            answers[number] = []
        open_ones, deadline = count, began + 300
        while open_ones and time.monotonic() < deadline:
            for key, events in selector.select(timeout=1):
                connection, number = key.fileobj, key.data
                if events & selectors.EVENT_WRITE:
                    connection.sendall(cases[number % len(cases)][0])
                    selector.modify(connection, selectors.EVENT_READ, number)
                    continue
                try:
                    chunk = connection.recv(1 << 16)
                except ConnectionResetError:
                    chunk = b""
                if chunk:
                    answers[number].append(chunk)
                else:
                    selector.unregister(connection)
                    connection.close()
                    open_ones -= 1
    finally:
        for key in list(selector.get_map().values()):
            key.fileobj.close()
        selector.close()
    seconds = time.monotonic() - began
    problems = [(number, match_response(b"".join(chunks), cases[number % len(cases)][1]))
                for number, chunks in answers.items()]
    return seconds, [(number, problem) for number, problem in problems if problem]


# ---------------------------------------------------------------------------------------------
# Clients that never finish: each holds a place of the server's table of 100

HOLDING_KINDS = ("silent", "a byte at a time", "not reading")
TABLE_SIZE = 100


class Holders:
    """Connections that would hold places of the server, one of each kind in `kinds`, each
    taken by the server before the next comes: silent (which the server takes only once its
    time for its first bytes is up, so it is not waited for); sending a byte every 3 seconds
    and never a line end; or asking for a large file (`large_request`) and reading nothing,
    with a small receive buffer so that the server's send soon waits."""

    DRIP_SECONDS = 3.0

    def __init__(self, window, port, kinds, large_request):
        self.connections = []
        self.kinds = list(kinds)
        self.ended = threading.Event()
        self.dripper = None
        try:
            for kind in self.kinds:
                connection = socket.socket()
                if kind == "not reading":
                    connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                connection.settimeout(60)
                connection.connect(("127.0.0.1", port))
                self.connections.append(connection)
                if kind == "not reading":
                    connection.sendall(large_request)
                elif kind == "a byte at a time":
                    connection.sendall(b"G")
                if kind != "silent":
                    window.wait_taken(connection, 30)
        except BaseException:
            self.close()
            raise
        if "a byte at a time" in self.kinds:
            self.dripper = threading.Thread(target=self._drip, daemon=True)
            self.dripper.start()

    def of_kind(self, *kinds):
        return [c for c, kind in zip(self.connections, self.kinds) if kind in kinds]

    def _drip(self):
        dripping = self.of_kind("a byte at a time")
        while not self.ended.wait(self.DRIP_SECONDS):
            for connection in dripping:
                try:
                    connection.send(b"E", socket.MSG_DONTWAIT)
                except OSError:
                    pass  # ended by the server

    def close(self):
        self.ended.set()
        if self.dripper is not None:
            self.dripper.join(timeout=30)
        for connection in self.connections:
            connection.close()


# ---------------------------------------------------------------------------------------------
# One client address that keeps opening connections, and a client of another address

ATTACK_KINDS = ("slow reader", "silent", "not reading")
# How long each kind of attack lasts in a run: short in CI, the minute of the goals when set.
ATTACK_SECONDS = float(os.environ.get("QOR_E2E_ATTACK_SECONDS", "15"))
OTHER_ADDRESS = "127.0.0.2"  # a loopback address of its own, for a client of another machine


class Attack:
    """Connections from 127.0.0.1, up to `limit` at a time, opened at `rate` a second and
    opened again whenever the server closes one, all of one kind: slow readers (the slow read
    attack: a large file asked for, then 32 bytes read every 3 s through a 1 KiB receive
    window), silent ones, or ones that ask for the large file and never read. Runs on a thread
    of its own from its start to close(); a context manager."""

    def __init__(self, port, kind, large_request, limit=1000, rate=200):
        assert kind in ATTACK_KINDS
        self.port, self.kind, self.request = port, kind, large_request
        self.limit, self.rate = limit, rate
        self.opened = self.closed_by_server = self.peak = 0
        self.ended = threading.Event()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < limit + 200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(limit + 200, hard), hard))
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def _open(self):
        connection = socket.socket()
        try:
            if self.kind == "slow reader":
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            elif self.kind == "not reading":
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            connection.settimeout(5)
            connection.connect(("127.0.0.1", self.port))
            if self.kind != "silent":
                connection.sendall(self.request)
            connection.setblocking(False)
        except OSError:
            connection.close()
            raise
        return connection

    def _run(self):
        poller = select.poll()
        held = {}
        next_open = last_read = time.monotonic()
        try:
            while not self.ended.is_set():
                now = time.monotonic()
                while len(held) < self.limit and next_open <= now:
                    next_open += 1 / self.rate
                    try:
                        connection = self._open()
                    except OSError:
                        break  # tried again at the next turn
                    held[connection.fileno()] = connection
                    poller.register(connection, select.POLLRDHUP | select.POLLHUP)
                    self.opened += 1
                next_open = max(next_open, now - 1)  # no bursts to catch up after a pause
                self.peak = max(self.peak, len(held))
                # The server's end of a connection: opened again at the next turn.
                for descriptor, _ in poller.poll(20):
                    poller.unregister(descriptor)
                    held.pop(descriptor).close()
                    self.closed_by_server += 1
                if self.kind == "slow reader" and now - last_read >= 3:
                    last_read = now
                    for connection in held.values():
                        with contextlib.suppress(OSError):
                            connection.recv(32)
        finally:
            for connection in held.values():
                connection.close()

    def close(self):
        self.ended.set()
        self.thread.join(timeout=60)
        if self.thread.is_alive():
            raise AssertionError("the attack's clients did not end")


def ask_from_another_address(port, request, seconds=None, until=None, every=2.0):
    """A client of 127.0.0.2 asks with `request` every `every` seconds, for `seconds` or until
    until() holds (once at least): the seconds each answer took, with the answer."""
    answers = []
    ended = time.monotonic() + (seconds or 0)
    pause = threading.Event()  # never set: the client's rhythm, not a wait for anything
    while not answers or (until() is False if until else time.monotonic() < ended):
        began = time.monotonic()
        with socket.socket() as connection:
            connection.bind((OTHER_ADDRESS, 0))
            connection.settimeout(60)
            connection.connect(("127.0.0.1", port))
            connection.sendall(request)
            chunks = []
            with contextlib.suppress(OSError):  # what came before a failure is checked
                while chunk := connection.recv(65536):
                    chunks.append(chunk)
        answers.append((time.monotonic() - began, b"".join(chunks)))
        pause.wait(max(0.0, every - (time.monotonic() - began)))
    return answers


def report_answers(what, answers):
    """The figure of a client's answers' times: how many, the fastest, the slowest, and how
    many took more than 2 s."""
    times = [seconds for seconds, _ in answers]
    report(f"{what}: answered {len(times)} times, in {min(times):.3f} to {max(times):.3f} s, "
           f"{sum(t > 2 for t in times)} over 2 s")


def steady_readers(port, request, count, bytes_per_second):
    """`count` clients of 127.0.0.1 at once, each sending `request` and reading its answer at
    about `bytes_per_second`, never faster. Returns each reader's answer as its head (status
    line and headers), the length of its body and the body's CRC-32: a few hundred large
    answers are not kept whole."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 200:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(count + 200, hard), hard))
    readers = {}
    heads = [b""] * count
    bodies = [[0, 0] for _ in range(count)]  # length, CRC-32
    got = [0] * count
    tick = threading.Event()  # never set: the readers' rhythm, not a wait for anything
    try:
        for number in range(count):
            connection = socket.create_connection(("127.0.0.1", port), timeout=30)
            connection.sendall(request)
            connection.setblocking(False)
            readers[number] = connection
        began = time.monotonic()
        while readers and time.monotonic() < began + 600:
            tick.wait(0.02)
            now = time.monotonic()
            for number, connection in list(readers.items()):
                allowed = int(bytes_per_second * (now - began)) - got[number]
                if allowed <= 0:
                    continue
                try:
                    chunk = connection.recv(min(allowed, 1 << 18))
                except BlockingIOError:
                    continue
                except ConnectionResetError:
                    chunk = b""
                if not chunk:
                    connection.close()
                    del readers[number]
                    continue
                got[number] += len(chunk)
                if not heads[number].endswith(b"\r\n\r\n"):
                    head, found, chunk = (heads[number] + chunk).partition(b"\r\n\r\n")
                    heads[number] = head + found
                    if not found:
                        continue
                bodies[number][0] += len(chunk)
                bodies[number][1] = zlib.crc32(chunk, bodies[number][1])
    finally:
        for connection in readers.values():
            connection.close()
    return [(heads[n], bodies[n][0], bodies[n][1]) for n in range(count)]


def timed_exchange(port, request):
    """exchange(), and the seconds it took from the connection to the answer's end."""
    began = time.monotonic()
    answer = exchange(port, request, timeout=60)
    return time.monotonic() - began, answer


# ---------------------------------------------------------------------------------------------
# A real browser

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


def run_chromium(workdir, *arguments, url):
    """One headless Chromium run with a new empty profile of its own under `workdir`, on no
    display; returns what it printed."""
    if not os.access(CHROMIUM, os.X_OK):
        raise AssertionError(f"{CHROMIUM} is missing: run scripts/setup.sh")
    profile = Path(tempfile.mkdtemp(prefix="profile-", dir=workdir))
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["HOME"] = str(profile)
    command = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
               "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--no-proxy-server",
               "--disable-dev-shm-usage", "--hide-scrollbars", f"--user-data-dir={profile}",
               *arguments, url]
    browser = start_process(command, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = browser.communicate(timeout=120)
    finally:
        end_process(browser)
    if browser.returncode != 0:
        raise AssertionError(f"chromium failed ({browser.returncode}): "
                             f"{err.decode(errors='replace')[-2000:]}")
    return out.decode("utf-8")


def _png(width, height, rgb):
    """A PNG picture of one colour."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


# What each page of the browser's site writes into its own page once the browser has run it.
SITE_COLOUR = "colour: rgb(255, 0, 0)"
SITE_MODULE = "module ran"
SITE_LINKS = ("my page.htm: страница с пробелом", "фото.htm: страница фото",
              "style.css?v=2: p#styled { color: rgb(255, 0, 0) }")


def make_browser_site(root):
    """A small site as a person makes one by hand: a page with a stylesheet and a module
    script, a picture, and pages whose names hold a space and Cyrillic letters, linked from a
    page as they are named, with a query string on the stylesheet's link. The pages write what
    the browser did with them (the paragraph's computed colour, whether the module ran, the
    text each link reached) into themselves, for --dump-dom to show."""
    root.mkdir(parents=True)
    head = '<!DOCTYPE html>\n<html><head><meta charset="utf-8">'
    (root / "index.htm").write_text(
        head + '<title>Site</title>\n<link rel="stylesheet" href="style.css">\n'
        '<script type="module" src="app.mjs"></script></head>\n<body>\n'
        '<p id="styled">Красный текст</p>\n<p id="module">module did not run</p>\n'
        '<p id="colour"></p>\n<script>\n'
        'document.getElementById("colour").textContent = "colour: " +\n'
        '    getComputedStyle(document.getElementById("styled")).color;\n'
        '</script>\n</body></html>\n', encoding="utf-8")
    (root / "style.css").write_text("p#styled { color: rgb(255, 0, 0) }\n")
    (root / "app.mjs").write_text(
        'document.getElementById("module").textContent = "module ran";\n')
    (root / "picture.png").write_bytes(_png(8, 8, (255, 0, 0)))
    (root / "my page.htm").write_text(head + "<body><p>страница с пробелом</p></body>\n",
                                      encoding="utf-8")
    (root / "фото.htm").write_text(head + "<body><p>страница фото</p></body>\n",
                                   encoding="utf-8")
    (root / "links.htm").write_text(
        head + "</head>\n<body>\n"
        '<a href="my page.htm">my page</a> <a href="фото.htm">фото</a> '
        '<a href="style.css?v=2">style</a>\n<pre id="loaded"></pre>\n<script>\n'
        "// Each link's own address, as a click would ask for it, in a frame.\n"
        "const frames = [...document.links].map(link => {\n"
        '    const frame = document.createElement("iframe");\n'
        "    frame.src = link.href;\n"
        "    document.body.appendChild(frame);\n"
        "    return frame;\n"
        "});\n"
        'addEventListener("load", () => {\n'
        '    document.getElementById("loaded").textContent = frames.map((frame, i) =>\n'
        '        document.links[i].getAttribute("href") + ": " +\n'
        '        frame.contentDocument.body.textContent.trim()).join("\\n");\n'
        "});\n</script>\n</body></html>\n", encoding="utf-8")


def check_browser_site(test, port, workdir):
    """Headless Chromium on the site of make_browser_site, served on `port`: the stylesheet is
    applied, the module script runs, the picture opened directly is shown as an image, and
    every link reaches its page."""
    base = f"http://127.0.0.1:{port}/"
    index = run_chromium(workdir, "--dump-dom", url=base)
    with test.subTest(check="stylesheet"):
        test.assertIn(SITE_COLOUR, index, "the stylesheet is not applied")
    with test.subTest(check="module script"):
        test.assertIn(SITE_MODULE, index, "the module script did not run")
    with test.subTest(check="picture"):
        picture = run_chromium(workdir, "--dump-dom", url=base + "picture.png")
        test.assertRegex(picture, r'<body[^>]*><img [^>]*src="[^"]*/picture\.png"',
                         "the picture is not shown as an image")
    links = run_chromium(workdir, "--dump-dom", url=base + "links.htm")
    for line in SITE_LINKS:
        with test.subTest(link=line.split(":")[0]):
            test.assertIn(line, links)


# ---------------------------------------------------------------------------------------------
# What goes into the log

def on_disk(text):
    """Log text as it lands on disk: every LF is written as CR LF, CR passes unchanged."""
    if isinstance(text, str):
        text = cp(text)
    return text.replace(b"\n", b"\r\n")


def _literal(text):
    return re.escape(on_disk(text))


STARS = "*" * 32
LOG_START = (_literal("\r\n" + "-" * 37 + "\r\n") + DATE
             + _literal(" - Попытка запуска сервера\r\n"))
LOG_MESSAGES = {
    "started": " - Сервер запущен!\r\n",
    "stopped": " - Сервер остановлен!\r\n",
    "bind": " - Bind error!\r\n",
    200: " - 200 OK: Запрошенный ресурс передан!\r\n",
    404: " - Ошибка 404: Запрошенная страница не найдена!\r\n",
    505: " - Ошибка 505: Не поддерживается версия HTTP\r\n",
    400: " - Ошибка 400: Неверный запрос\r\n",
}


def log_entry(kind):
    return DATE + _literal(LOG_MESSAGES[kind])


# A request entry's pieces around the bytes received and the path asked for.
_REQUEST_HEAD = (_literal("\r\n") + DATE
                 + _literal(" - Поступил запрос:\r\n" + STARS + "\r\n"))
_REQUEST_METHOD = _literal(STARS + "\r\nМетод: GET\r\n") + _literal("Запрошенный ресурс: ")


def log_request(received, file_path):
    """The four pieces of a request entry: the head, the bytes of the receive, the method, and
    the path of the file asked for (shown in windows-1251)."""
    return (_REQUEST_HEAD + re.escape(on_disk(received)) + _REQUEST_METHOD
            + re.escape(on_disk(cp(os.fsdecode(file_path)))) + _literal("\r\n"))


def match_log(data, parts):
    """Whether the log holds exactly the given entries, in order (dates by pattern). Returns
    a short description of the first difference, or None."""
    def prefix(count):
        return re.match(b"".join(parts[:count]), data, re.DOTALL)

    if re.fullmatch(b"".join(parts), data, re.DOTALL) is None:
        matched = 0
        while matched < len(parts) and prefix(matched + 1):
            matched += 1
        end = prefix(matched).end()
        return (f"the log holds the first {matched} of the {len(parts)} entries expected, "
                f"then: {data[end:end + 300]!r}")
    for date in re.finditer(DATE, data):
        check_date(date.group())
    return None


# One entry of any kind, for reading a log whose order is not known in advance.
_ANY_ENTRY = re.compile(
    b"(?P<start>" + LOG_START + b")"
    + b"|(?P<request>" + _REQUEST_HEAD + b"(?P<received>.*?)" + _REQUEST_METHOD
    + b"(?P<path>[^\r\n]*)" + _literal("\r\n") + b")"
    + b"|" + DATE + b"(?P<message>" + b"|".join(map(_literal, LOG_MESSAGES.values())) + b")",
    re.DOTALL)
_MESSAGE_KIND = {on_disk(text): kind for kind, text in LOG_MESSAGES.items()}


def read_log_entries(data):
    """Splits a log into whole entries: (kind, details). Fails at the first byte that does not
    begin a whole entry, so an entry cut by another, or torn apart, shows up."""
    entries, at = [], 0
    while at < len(data):
        match = _ANY_ENTRY.match(data, at)
        if match is None:
            raise AssertionError(f"the log holds no whole entry at byte {at}: "
                                 f"{data[max(at - 100, 0):at + 200]!r}")
        if match.group("start"):
            entries.append(("start", None))
        elif match.group("request"):
            received = match.group("received")
            # No client here sends a date text: one among the received bytes is an entry
            # that was written into the middle of this one.
            if re.search(DATE, received):
                raise AssertionError(f"an entry stands inside a request entry: {received!r}")
            entries.append(("request", (received, match.group("path"))))
        else:
            entries.append((_MESSAGE_KIND[match.group("message")], None))
        at = match.end()
    return entries


# ---------------------------------------------------------------------------------------------
# Running a test file

def main():
    """Runs the test file's unittest cases on a display of their own; exits with SKIP_CODE,
    saying why, only where no X server can be started. In CI (CI=true) every skip is a
    failure: there it is a check that never ran."""
    global PROGRAM, SCREENSHOTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, type=Path)
    parser.add_argument("--screenshots", required=True, type=Path)
    options, rest = parser.parse_known_args()
    PROGRAM, SCREENSHOTS = options.program.resolve(), options.screenshots
    if not PROGRAM.exists():
        sys.exit(f"the program {PROGRAM} has not been built")
    if PROGRAM.suffix.lower() == ".exe":
        use_wine_for(PROGRAM)
    run_on_display(rest)


def run_on_display(arguments):
    """main() once the program is known: the unittest cases of the test file, with
    `arguments` as their command line, on a display of their own."""
    global DISPLAY
    for tool in ("xdotool", "import"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: run scripts/setup.sh")

    in_ci = os.environ.get("CI") == "true"
    workdir = Path(tempfile.mkdtemp(prefix="qor-e2e-display-"))
    try:
        try:
            DISPLAY = VirtualDisplay(workdir)
        except NoDisplay as reason:
            if in_ci:
                print(f"FAILED: no X server can be started here ({reason}), and in CI a "
                      "skip is a failure", flush=True)
                sys.exit(1)
            print(f"SKIPPED: no X server can be started here ({reason})", flush=True)
            sys.exit(SKIP_CODE)
        print(f"virtual display {DISPLAY.name}", flush=True)
        program = unittest.main(module="__main__", argv=[sys.argv[0], *arguments], exit=False,
                                verbosity=2)
        if in_ci and program.result.skipped:
            print(f"FAILED: {len(program.result.skipped)} skipped, and in CI a skip is a "
                  "failure", flush=True)
            sys.exit(1)
        sys.exit(0 if program.result.wasSuccessful() else 1)
    finally:
        if DISPLAY is not None:
            DISPLAY.close()
        shutil.rmtree(workdir, ignore_errors=True)
