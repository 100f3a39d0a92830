#!/usr/bin/env python3
"""The Windows program (qorserver.exe) under Wine, in a real X window on a display of its own,
used as a person uses it: the settings typed as Windows paths, Start and Stop pressed, the
failure boxes found and closed, the window closed and the session ended while the server runs.
What clients get is checked to the byte, and so is the log: windows-1251, CR CR LF line ends,
backslash paths. The scenarios that the Linux program goes through too are written once, in
scenarios.py, and run here over this program.

Beside what every platform shares, the Windows dangers of a request path: device names, drive
letters and data streams, and backslashes, each of which could reach something outside the
root or something that is not a file.

    test_wine.py --program qorserver.exe --screenshots DIR --prefix WINEPREFIX
"""

import argparse
import shutil
import socket
import sys
import tempfile
import urllib.parse
import unittest
from pathlib import Path

import qor_e2e as e2e
import scenarios
from scenarios import INDEX_REQUEST

PREFIX = None  # the Wine prefix of the end-to-end tests, from the command line
PROBE = None   # the tests' accessibility probe (accessibility_probe.exe), from the command line
WINE = None    # its Wine server, for this run


def setUpModule():
    global WINE
    workdir = Path(tempfile.mkdtemp(prefix="qor-e2e-wine-"))
    unittest.addModuleCleanup(shutil.rmtree, workdir, True)
    WINE = e2e.Wine(PREFIX, e2e.DISPLAY, workdir)
    unittest.addModuleCleanup(WINE.close)


# Names that a file may have on Linux, but that on Windows name a device wherever they stand,
# with any extension and in any case.
DEVICE_NAMES = ("CON", "con.htm", "NUL.txt", "aux", "COM1", "lpt9.log", "CONIN$", "conout$")


def make_site(home):
    """A root whose name is Russian (the log shows it in windows-1251, the disk in UTF-8), the
    shipped kind of start page, a picture, and files named like devices, which must not be
    served even though they are files here; a file beside the root must never be served."""
    root = home / "сайт"
    (root / "sub" / "nul").mkdir(parents=True)
    (root / "index.htm").write_bytes(e2e.cp(
        "<html><head><title>QOR Server</title></head><body>\r\n"
        "<p>Добро пожаловать! Сервер работает.</p>\r\n</body></html>\r\n"))
    # Every byte value, so that a text-mode read or a code page conversion shows.
    (root / "picture.gif").write_bytes(b"GIF89a\x01\x00\x01\x00" + bytes(range(256)) * 8)
    (root / "sub" / "page.htm").write_bytes(b"<p>sub page</p>\r\n")
    for name in DEVICE_NAMES:
        (root / name).write_bytes(b"a file named like a device\r\n")
    (root / "sub" / "nul" / "x.htm").write_bytes(b"behind a folder named like a device\r\n")
    e2e.make_image_page(root / "pictures")
    scenarios.make_load_files(root, BIG_SIZE)
    (home / "secret.htm").write_bytes(b"outside the root\r\n")
    return root


BIG_SIZE = 16 * 1024 * 1024  # far more than a connection holds for a client that reads nothing


def request(target):
    return b"GET " + target + b" HTTP/1.1\r\n\r\n"


class WineWindowTest(e2e.ServerTestCase, scenarios.Requests, scenarios.Holding,
                     unittest.TestCase):
    PROGRAM_NAME = "Windows program under Wine"
    RATE_REQUESTS = 200
    SCREENSHOT_SUFFIX = "-wine"

    @classmethod
    def setUpClass(cls):
        cls.home = Path(tempfile.mkdtemp(prefix="qor-e2e-wine-"))
        cls.addClassCleanup(shutil.rmtree, cls.home, True)
        cls.root = make_site(cls.home)
        cls.root_path = e2e.windows_path(cls.root)
        cls.index = e2e.file_response(cls.root / "index.htm", b"text/html")
        (cls.home / "logs").mkdir()
        cls.window = e2e.WineWindow(e2e.DISPLAY, cls.home, WINE)
        cls.addClassCleanup(cls.window.close)

    def setUp(self):
        super().setUp()
        self.log = self.home / "logs" / f"{self._testMethodName}.log"

    def start(self, log, root=None, port=None):
        """Types every setting, the root and the log as Windows paths, and presses Enter."""
        self.window.settings(root=self.root_path if root is None else root, index="index.htm",
                             log=e2e.windows_path(log), address="127.0.0.1",
                             port=self.port if port is None else port)
        self.window.press("Return")  # Enter in an edit field starts the server

    # -- how the Windows program is started, stopped and measured (see scenarios.py). Its
    # sockets and files are held by the Wine server on its behalf: its threads tell what it
    # holds.

    def begin_serving(self, log, port=None, by="enter"):
        if by == "enter":
            self.start(log, port=port)
        else:
            self.window.settings(root=self.root_path, index="index.htm",
                                 log=e2e.windows_path(log), address="127.0.0.1",
                                 port=self.port if port is None else port)
            self.window.start()

    def begin(self):
        """Starts the server with the test's log; at the test's first start, takes the threads
        of the program stopped, and running with no connection yet."""
        first = not hasattr(self, "running_threads")
        if first:
            self.stopped_threads = self.window.threads()
        self.start(self.log)
        self.window.wait_listening(self.port)
        if first:
            self.running_threads = self.window.threads()

    def wait_running_quiet(self, timeout=60):
        # The threads of the connections end, and those parked beyond the few kept.
        e2e.wait_until(
            lambda: self.window.threads() <= self.running_threads + e2e.PARKED_THREAD_LIMIT,
            timeout, f"the connection threads to end ({self.window.threads()} threads, "
            f"{self.running_threads} running before)")

    def wait_stopped_quiet(self, timeout=60):
        e2e.wait_until(lambda: self.window.threads() <= self.stopped_threads, timeout,
                       f"the connection threads to end ({self.window.threads()} threads, "
                       f"{self.stopped_threads} before the start)")

    def shown(self, resource):
        """The file path that a request for `resource` opens, as the log shows it: the root,
        a backslash, then the request path as it came."""
        return self.root_path + "\\" + resource

    def test_serves_pages_and_logs_them(self):
        log = self.home / "logs" / "serve.log"
        self.start(log)
        self.window.wait_listening(self.port)
        # (client, request, answer): the file served with 200 and the type it is announced
        # as, or an error page.
        cases = [
            ("curl", "/", ("index.htm", b"text/html")),
            ("curl", "/picture.gif", ("picture.gif", b"image/gif")),
            ("curl", "/missing.htm", 404),
            ("raw", b"GET /index.htm HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 505),
        ]
        expected_log = [e2e.LOG_START, e2e.log_entry("started")] + self.serve_cases(
            cases, self.root, lambda resource: self.shown(resource or "index.htm"))

        # The running window, its status bar saying so.
        self.window.screenshot("window-wine.png")
        self.window.stop(self.port)
        self.assert_log(log, expected_log + [e2e.log_entry("stopped")])


    def test_windows_path_dangers(self):
        """Request paths that on Windows reach a device, another drive, a file's data stream
        or a folder above the root: each refused by its name with a 404, while a path that
        only spells its separators differently stays under the root and is served. The log
        being written, inside the root, is never served, however it is named."""
        log = self.root / "qorserver.log"
        index = e2e.file_response(self.root / "index.htm", b"text/html")
        cases = [(b"/" + name.encode(), 404) for name in DEVICE_NAMES] + [
            (b"/sub/nul/x.htm", 404),              # a device as a folder on the way
            (b"/index.htm::$DATA", 404),           # the file's own data, by its stream name
            (b"/C:/windows/win.ini", 404),         # another drive
            (b"/c:\\windows\\win.ini", 404),
            (b"/..\\secret.htm", 404),             # above the root, with a backslash
            (b"/\\..\\secret.htm", 404),
            (b"/%5c..%5csecret.htm", 404),         # decoded: backslashes around ".."
            (b"/%2e%2e/secret.htm", 404),
            (b"/\\index.htm", index),               # a second separator: still the root
            (b"/sub\\page.htm", e2e.file_response(self.root / "sub" / "page.htm", b"text/html")),
            (b"/qorserver.log", 404),
            (b"/QORSERVER.LOG", 404),              # the same file to Windows
            (b"/./qorserver.log", 404),
            (b"/qorserver.log.", 404),             # Windows drops a name's trailing dot
        ]
        self.start(log)
        self.window.wait_listening(self.port)
        expected_log = [e2e.LOG_START, e2e.log_entry("started")]
        for target, answer in cases:
            with self.subTest(target=target):
                got = e2e.exchange(self.port, request(target), timeout=15)
                self.assert_response(got, e2e.error_response(answer) if answer == 404
                                     else answer)
                # The log shows the path as built, from the decoded request path.
                expected_log += [
                    e2e.log_request(request(target),
                                    self.shown(urllib.parse.unquote(target[1:].decode()))),
                    e2e.log_entry(404 if answer == 404 else 200)]
        self.window.stop(self.port)
        self.assert_log(log, expected_log + [e2e.log_entry("stopped")])

    def test_site_in_a_browser(self):
        """Headless Chromium on a small site: the stylesheet applied, the module script run,
        the picture shown as one, the names with a space and in Cyrillic (sent in UTF-8, the
        files opened by their names in Unicode) and the query string all reach their
        files; the same with the root in a folder whose name holds a dot."""
        for folder in ("site", "my.site"):
            with self.subTest(root=folder):
                root = self.home / "browser" / folder
                e2e.make_browser_site(root)
                self.start(self.home / "logs" / f"browser-{folder}.log",
                           root=e2e.windows_path(root))
                self.window.wait_listening(self.port)
                try:
                    e2e.check_browser_site(self, self.port, self.home)
                finally:
                    self.window.stop(self.port)

    def test_empty_root_serves_nothing(self):
        # The path would begin at the top of the current drive.
        log = self.home / "logs" / "empty-root.log"
        self.start(log, root="")
        self.window.wait_listening(self.port)
        self.assert_response(e2e.exchange(self.port, request(b"/index.htm")),
                             e2e.error_response(404))
        self.window.stop(self.port)
        self.assert_log(log, [e2e.LOG_START, e2e.log_entry("started"),
                              e2e.log_request(request(b"/index.htm"), "\\index.htm"),
                              e2e.log_entry(404), e2e.log_entry("stopped")])

    # -- connections

    def test_a_browser_loads_a_page_of_many_pictures_without_a_dropped_connection_request(self):
        self.start(self.home / "logs" / "pictures.log")
        self.window.wait_listening(self.port)
        e2e.check_image_page(self, self.port, "/pictures/page.htm", self.home)
        self.window.stop(self.port)


class WineWindowInLocale(e2e.WineWindow):
    """The program in a system of another language: Wine takes the system's code page from the
    locale a program is started with."""

    def __init__(self, display, workdir, wine, locale):
        self.locale = locale
        super().__init__(display, workdir, wine)

    def environment(self):
        return dict(self.wine.env, LANG=self.locale, LC_ALL=self.locale)


class FolderOfAnyName(unittest.TestCase):
    """The program unpacked in a folder whose name the system's code page lacks (a Cyrillic
    account's folder on a Western European Windows, "café" on a Russian one) and started from
    there with its defaults as they stand, only the port typed: it serves that folder's pages
    and logs there, with no box, and never touches the folder whose name merely looks alike."""

    def test_started_with_its_defaults_from_a_folder_the_code_page_lacks(self):
        for locale, name in (("en_US.UTF-8", "Иван"), ("ru_RU.UTF-8", "café")):
            with self.subTest(locale=locale, folder=name):
                top = Path(tempfile.mkdtemp(prefix="qor-e2e-wine-name-"))
                self.addCleanup(shutil.rmtree, top, True)
                for folder in (name, "cafe"):
                    pages = top / folder / "QorServer" / "Webpages"
                    pages.mkdir(parents=True)
                    (pages / "index.htm").write_bytes(f"<p>{folder}</p>\r\n".encode())
                home = top / name / "QorServer"
                port = e2e.free_port()
                window = WineWindowInLocale(e2e.DISPLAY, home, WINE, locale)
                self.addCleanup(window.close)
                window.settings(port=port)
                window.start()
                window.wait_listening(port)
                self.assertEqual(window.visible_windows(), [window.id], "a box is open")
                self.assert_served(e2e.exchange(port, request(b"/")),
                                   home / "Webpages" / "index.htm")
                window.stop(port)
                log = home / "Webpages" / "qorserver.log"
                window.wait_closed(log)
                # The log shows the path in windows-1251, with "?" for what it lacks.
                shown = e2e.windows_path(home / "Webpages" / "index.htm")
                shown = shown.encode("cp1251", "replace").decode("cp1251")
                problem = e2e.match_log(log.read_bytes(), [
                    e2e.LOG_START, e2e.log_entry("started"),
                    e2e.log_request(request(b"/"), shown), e2e.log_entry(200),
                    e2e.log_entry("stopped")])
                self.assertIsNone(problem, problem)
                self.assertFalse((top / "cafe" / "QorServer" / "Webpages" / "qorserver.log")
                                 .exists())
                window.close()

    def assert_served(self, got, page):
        problem = e2e.match_response(got, e2e.file_response(page, b"text/html"))
        self.assertIsNone(problem, problem)


def running_with_one_request(test):
    """The program in a folder of its own with the server running, one request served and
    threads waiting in accept and in receive. Returns the window, the log and the entries it
    must hold when the program ends: every entry written so far, and no stop entry."""
    home = Path(tempfile.mkdtemp(prefix="qor-e2e-wine-end-"))
    test.addCleanup(shutil.rmtree, home, True)
    # The default root and log, in the folder the program starts in: only the port is typed,
    # as letters beyond ASCII typed under load sometimes reach the field without their keymap.
    root = home / "Webpages"
    root.mkdir()
    (root / "index.htm").write_bytes(b"<p>QOR Server</p>\r\n")
    log = root / "qorserver.log"
    port = e2e.free_port()
    window = e2e.WineWindow(e2e.DISPLAY, home, WINE)
    test.addCleanup(window.close)
    window.settings(port=port)
    window.start()
    window.wait_listening(port)
    e2e.exchange(port, request(b"/"))
    idle = socket.create_connection(("127.0.0.1", port))
    test.addCleanup(idle.close)
    idle.sendall(b"G")  # a request begun: it takes a place and a thread
    window.wait_taken(idle)
    return window, log, [e2e.LOG_START, e2e.log_entry("started"),
                         e2e.log_request(request(b"/"), e2e.windows_path(root / "index.htm")),
                         e2e.log_entry(200)]


class EndingTheProgram(unittest.TestCase):
    """However the program ends while the server runs, it ends at once, with no stop, and the
    log holds everything written before."""

    def test_closing_while_running(self):
        # As the close box does (the message a window manager sends), and with the keyboard.
        for how in ("close box", "alt+F4"):
            with self.subTest(how=how):
                window, log, entries = running_with_one_request(self)
                if how == "close box":
                    window.close_window()
                else:
                    window.press("alt+F4")
                e2e.assert_ended_with_the_log_flushed(self, window, log, entries)

    def test_the_end_of_the_session(self):
        # Wine's end of the session sends every window what Windows sends at a logoff or a
        # shutdown (WM_QUERYENDSESSION, then WM_ENDSESSION), then ends the process.
        window, log, entries = running_with_one_request(self)
        WINE.run("wineboot", "--end-session")
        e2e.assert_ended_with_the_log_flushed(self, window, log, entries)


# Microsoft Active Accessibility's role of an edit field (ROLE_SYSTEM_TEXT in oleacc.h). Wine's
# oleacc has proxies of their own for edit fields alone, and gives every other window the role
# of a client area: the tests tell the rest by their window class and place.
ROLE_TEXT = "42"


class ScreenReader(unittest.TestCase):
    """The window as a screen reader on Windows reads it (Microsoft Active Accessibility, asked by
    a probe of the tests' own as NVDA and JAWS ask), and where the keyboard's focus is after a
    box has been closed with Enter (GetGUIThreadInfo)."""

    @classmethod
    def setUpClass(cls):
        cls.home = Path(tempfile.mkdtemp(prefix="qor-e2e-wine-a11y-"))
        cls.addClassCleanup(shutil.rmtree, cls.home, True)
        (cls.home / "Webpages").mkdir()
        (cls.home / "Webpages" / "index.htm").write_bytes(b"<p>QOR Server</p>\r\n")
        cls.window = e2e.WineWindow(e2e.DISPLAY, cls.home, WINE)
        cls.addClassCleanup(cls.window.close)

    def tearDown(self):
        self.window.close_stray_boxes()

    def probe(self, what):
        return [line.split("\t") for line in WINE.output(str(PROBE), what).splitlines()]

    def test_every_control_is_read_by_its_label_or_caption(self):
        lines = self.probe("names")
        # The window by its caption.
        self.assertEqual([line[5] for line in lines if line[0] == "window"], [e2e.CAPTION], lines)
        children = {(line[1], int(line[2]), int(line[3])): line[4:] for line in lines
                    if line[0] == "child"}
        # Each edit field named exactly by its label's text; which is which, by where it stands.
        at = {tuple(rectangle[:2]): field for field, rectangle in e2e.FIELDS.items()}
        fields = {at.get(place[1:], place): line[:2] for place, line in children.items()
                  if place[0] == "Edit"}
        self.assertEqual(fields,
                         {field: [ROLE_TEXT, label] for field, label in e2e.LABELS.items()})
        # The buttons by their captions, the status bar by its text.
        self.assertEqual(children[("Button", *e2e.START_BUTTON[:2])][1], e2e.START_CAPTION)
        self.assertEqual(children[("Button", *e2e.STOP_BUTTON[:2])][1], e2e.STOP_CAPTION)
        bar = children[("msctls_statusbar32", *e2e.STATUS_BAR[:2])]
        self.assertIn(e2e.STOPPED_STATUS, bar[1:])

    def test_after_a_box_closed_with_enter_the_focus_is_back_where_it_was(self):
        """The keyboard alone: a box closed with Enter gives the window back, active, with the
        focus on the control that had it, a field or a button, and the next keys reach it."""
        window = self.window
        port = e2e.free_port()

        def focus():
            lines = {line[0]: line[1:] for line in self.probe("focus")}
            return lines["active"][0], lines["focus"][-1]

        # In the port field, a text that is not a number: Enter there shows the conversion
        # error; the focus comes back to the field, and the port typed next starts the server.
        window.settings(port="abc")
        window.display.xdotool("key", "Return")
        window.close_box(window.wait_box(e2e.APP_TITLE), "enter")
        self.assertEqual(focus(), ("form", e2e.LABELS["port"]))
        window.display.xdotool("key", *window.SELECT_ALL)
        window.display.xdotool("type", "--delay", 4, "--", str(port))
        window.display.xdotool("key", "Return")
        window.wait_listening(port)
        window.stop(port)

        # On the start button, a port another program holds: Enter on the button shows "Bind
        # error!"; the focus comes back to the button, and Enter, once the port is free, starts.
        with socket.socket() as other:
            other.bind(("127.0.0.1", port))
            other.listen()
            window.type_into("root", e2e.windows_path(self.home / "Webpages"))
            window.display.xdotool("key", "shift+Tab")  # from the first field to the button
            window.display.xdotool("key", "Return")
            window.close_box(window.wait_box(e2e.BOX_CAPTION), "enter")
        self.assertEqual(focus(), ("form", e2e.START_CAPTION))
        window.display.xdotool("key", "Return")
        window.wait_listening(port)
        window.stop(port)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--prefix", required=True, type=Path)
    parser.add_argument("--probe", required=True, type=Path)
    options, sys.argv[1:] = parser.parse_known_args()
    PREFIX = options.prefix.absolute()
    PROBE = options.probe.absolute()
    e2e.main()
