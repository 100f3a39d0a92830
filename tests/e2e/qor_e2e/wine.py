"""The Windows program under Wine: a Wine prefix of the tests' own and its server on the run's
display, and the program's window there."""

import contextlib
import fcntl
import os
import shutil
import signal
import subprocess
from pathlib import Path

import qor_e2e

from .kernel import listening_ports, process_holds_file, socket_inodes
from .processes import end_process, processes_with_environment, start_process, wait_until
from .window import CLIENT_SIZE, Window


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
        return bool(socket_inodes(self.server.pid))

    def processes(self):
        """The processes that run in this prefix (the Wine server, the services, programs),
        known by the WINEPREFIX they were started with."""
        return processes_with_environment("WINEPREFIX", os.fsdecode(self.prefix))

    def _end_processes(self):
        """Ends every process of the prefix: through its Wine server, and one by one those
        that have lost theirs. Wine's services outlive a server that was killed, and would
        hold on to the display of a run long gone; with the lock held, no other run has any."""
        with contextlib.suppress(subprocess.SubprocessError):
            self.wineserver("-k", timeout=20)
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
        self.output(*command, timeout=timeout)

    def output(self, *command, timeout=60):
        """What a program run in this prefix, on the run's display, prints, as UTF-8 text."""
        result = subprocess.run([WINE, *command], env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=timeout)
        if result.returncode != 0:
            raise AssertionError(f"wine {' '.join(map(str, command))} failed "
                                 f"({result.returncode}): "
                                 f"{result.stderr.decode(errors='replace')[-500:]}")
        return result.stdout.decode()

    def wineserver(self, *args, timeout=60):
        """Tells the prefix's Wine server something; whether it was still there does not
        matter to the callers."""
        subprocess.run(["wineserver", *args], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout)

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
        return [WINE, str(qor_e2e.PROGRAM)]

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
        return any(process_holds_file(pid, path) for pid in self.socket_holders())
