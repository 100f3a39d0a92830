#!/usr/bin/env python3
"""The real program in a real X window, used as a person uses it: the five settings typed into
its fields, Start and Stop pressed, pages fetched with curl and Python's http.client, the
message boxes of a failed start found and closed, and the program ended while the server runs:
its window closed, or the session ended by a signal or by the loss of the display. The
scenarios that the Windows program goes through too are written once, in scenarios.py."""

import http.client
import os
import shutil
import signal
import socket
import tempfile
import time
import unittest
from pathlib import Path

import qor_e2e as e2e
import scenarios

CTRL_Z = b"\x1a"


def make_site(home):
    """A root with files that exercise every content type and every byte a text mode would
    spoil, and a file beside the root that must never be served."""
    root = home / "site"
    (root / "sub").mkdir(parents=True)
    start_page = e2e.cp("<html><body>\r\n<p>Стартовая страница</p>\r\n") + CTRL_Z + b"\r\nend\n"
    every_byte = bytes(range(256)) * 40
    files = {
        "start.htm": start_page,           # the index file of this run
        "index.htm": b"not the index of this run\r\n",
        "photo.jpeg": every_byte,
        "photo.jpg": every_byte,
        "pic.bmp": every_byte[:255],
        "LOGO.GIF": every_byte[:128],
        "empty.htm": b"",
        "a": b"the file a\n",
        "page.htm": b"page\n",
        "sub/start.htm": b"the index is never looked for in a folder\n",
    }
    for name, data in files.items():
        (root / name).write_bytes(data)
    (home / "secret.htm").write_bytes(b"outside the root\n")
    return root


class RecordingConnection(http.client.HTTPConnection):
    """http.client as it is, keeping the bytes it sends, which the log shows."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.sent = b""

    def send(self, data):
        self.sent += data
        super().send(data)


class WindowTest(e2e.ServerTestCase, scenarios.Requests, unittest.TestCase):
    SCREENSHOT_SUFFIX = ""

    @classmethod
    def setUpClass(cls):
        cls.home = Path(tempfile.mkdtemp(prefix="qor-e2e-window-"))
        cls.addClassCleanup(shutil.rmtree, cls.home, True)
        cls.root = make_site(cls.home)
        (cls.home / "logs").mkdir()
        cls.window = e2e.Window(e2e.DISPLAY, cls.home)
        cls.addClassCleanup(cls.window.close)

    def begin_serving(self, log, port=None, by="enter"):
        """Types the five settings and starts the server: Enter in a field, or the button."""
        self.window.settings(root=self.root, index="start.htm", log=log, address="127.0.0.1",
                             port=self.port if port is None else port)
        if by == "enter":
            self.window.press("Return")
        else:
            self.window.start()

    def test_window_opens_as_laid_out(self):
        self.assertEqual(self.window.geometry(self.window.id),
                         (*e2e.SCREEN_POSITION, *e2e.CLIENT_SIZE))
        self.assertEqual(e2e.DISPLAY.xdotool("getwindowname", self.window.id).strip(),
                         e2e.CAPTION)
        self.assertEqual(self.window.listening(), set(), "nothing listens before Start")

    def test_serves_files_and_logs_every_request(self):
        log = self.home / "logs" / "serve.log"
        self.begin_serving(log)  # Enter in an edit field starts the server
        self.window.wait_listening(self.port)

        # (client, request, answer): the answer is the file served with 200 and the type it is
        # announced as, or an error page.
        cases = [
            ("curl", "/", ("start.htm", b"text/html")),
            ("http.client", "/photo.jpeg", ("photo.jpeg", b"image/jpeg")),
            ("curl", "/photo.jpg", ("photo.jpg", b"image/jpeg")),
            ("http.client", "/pic.bmp", ("pic.bmp", b"image/bmp")),
            ("curl", "/LOGO.GIF", ("LOGO.GIF", b"image/gif")),  # in any case
            ("http.client", "/empty.htm", ("empty.htm", b"text/html")),
            ("curl", "/a&b=1", ("a", b"text/html")),             # the path ends at "&"
            ("http.client", "/&", ("start.htm", b"text/html")),  # an empty path: the index
            ("http.client", "/missing.htm", 404),
            ("curl", "/../secret.htm", 404),     # never outside the root
            ("http.client", "/sub/", 404),       # a folder is not a file
            ("curl", "/sub", 404),
            ("raw", b"GET /page.htm?x=1 HTTP/1.1\r\n\r\n", ("page.htm", b"text/html")),
            ("raw", b"GET /start.htm HTTP/1.0\r\nHost: x\r\n\r\n", 505),
            ("raw", b"GET /missing.htm HTTP/1.0\r\n\r\n", 505),  # the version decides first
            ("raw", b"get / HTTP/1.1\r\n\r\n", 400),
            ("raw", b"HEAD / HTTP/1.1\r\n\r\n", 400),
            ("raw", b"\r\nGET / HTTP/1.1\r\n\r\n", 400),
        ]
        def fetch(client, request):  # http.client, with the bytes it sent
            connection = RecordingConnection("127.0.0.1", self.port, timeout=30)
            try:
                connection.request("GET", request)
                return connection.sent, self.http_client_view(connection.getresponse())
            finally:
                connection.close()

        expected_log = [e2e.LOG_START, e2e.log_entry("started")] + self.serve_cases(
            cases, self.root, lambda resource: f"{self.root}/{resource or 'start.htm'}", fetch)

        self.window.screenshot("window.png")  # the running window, its status bar told so
        self.window.stop(self.port)
        expected_log.append(e2e.log_entry("stopped"))
        self.assert_log(log, expected_log)

        # A second run appends to the same log, opened again by its own start entry.
        self.window.start()
        self.window.wait_listening(self.port)
        self.assert_response(e2e.exchange(self.port, b"GET / HTTP/1.1\r\n\r\n"),
                             e2e.file_response(self.root / "start.htm", b"text/html"))
        self.window.stop(self.port)
        self.assert_log(log, expected_log + [
            e2e.LOG_START, e2e.log_entry("started"),
            e2e.log_request(b"GET / HTTP/1.1\r\n\r\n", f"{self.root}/start.htm"),
            e2e.log_entry(200), e2e.log_entry("stopped")])


    def http_client_view(self, response):
        """What http.client made of the response, put back into wire form: http.client reads
        the status line and headers as ISO-8859-1, so encoding them back gives their bytes.
        It strips the space that the 200 status line has before its line end, so that space
        is put back here; the curl cases see the raw line as it came."""
        self.assertEqual(response.version, 11)
        status_line = f"HTTP/1.1 {response.status} {response.reason}".encode("latin-1")
        if response.status == 200:
            status_line += b" "
        headers = b"".join(f"{name}: {value}\r\n".encode("latin-1")
                           for name, value in response.getheaders())
        return status_line + b"\r\n" + headers + b"\r\n" + response.read()

    # -- the boxes of a failed start

    def test_unwritable_log_gives_box_and_the_server_starts(self):
        missing = self.home / "no-such-folder"
        self.begin_serving(missing / "server.log")
        box = self.window.wait_box(e2e.BOX_CAPTION)
        self.window.screenshot("box-no-log.png", box)
        self.window.close_box(box, "enter")
        self.window.wait_listening(self.port)
        self.assert_response(e2e.exchange(self.port, b"GET / HTTP/1.1\r\n\r\n"),
                             e2e.file_response(self.root / "start.htm", b"text/html"))
        self.window.stop(self.port)
        self.assertFalse(missing.exists())


def running_with_one_request(test, display, home):
    """The program on `display`, started in `home` with the server running, one request served
    and threads waiting in accept and in receive. Returns the window, the log and the entries
    it must hold when the program ends: every entry written so far, and no stop entry."""
    root = make_site(home)
    log = home / "end.log"
    port = e2e.free_port()
    window = e2e.Window(display, home)
    test.addCleanup(window.close)
    window.settings(root=root, index="start.htm", log=log, address="127.0.0.1", port=port)
    window.start()
    window.wait_listening(port)
    window.wait_accepting()
    request = b"GET / HTTP/1.1\r\n\r\n"
    e2e.exchange(port, request)
    idle = socket.create_connection(("127.0.0.1", port))
    test.addCleanup(idle.close)
    idle.sendall(b"G")  # a request begun: it takes a place and a thread
    window.wait_taken(idle)
    return window, log, [e2e.LOG_START, e2e.log_entry("started"),
                         e2e.log_request(request, root / "start.htm"), e2e.log_entry(200)]


def new_home(test, prefix):
    home = Path(tempfile.mkdtemp(prefix=prefix))
    test.addCleanup(shutil.rmtree, home, True)
    return home


class ClosingTheWindow(unittest.TestCase):
    """Closing the window while the server runs ends the program at once, with no stop."""

    def test_closing_while_running_ends_at_once_with_the_log_flushed(self):
        window, log, entries = running_with_one_request(self, e2e.DISPLAY,
                                                        new_home(self, "qor-e2e-close-"))
        window.close_window()
        e2e.assert_ended_with_the_log_flushed(self, window, log, entries)


class EndingTheSession(unittest.TestCase):
    """The session ends while the server runs (a logout, a shutdown, the terminal gone, Ctrl-C,
    the display gone): the program ends as when its window is closed, with no stop, and the
    log holds every entry written before."""

    def test_every_end_of_the_session_leaves_the_log_flushed(self):
        # (how the session ends, the program's exit status): a signal ends the program as
        # closing the window does; a lost display with the status the toolkit exits with.
        ends = [("SIGTERM", 0), ("SIGHUP", 0), ("SIGINT", 0), ("display lost", 1)]
        for how, status in ends:
            with self.subTest(how=how):
                home = new_home(self, "qor-e2e-session-")
                # A display of its own: losing it touches no other test.
                display = e2e.VirtualDisplay(home)
                self.addCleanup(display.close)
                window, log, entries = running_with_one_request(self, display, home)

                if how == "display lost":
                    display.close()
                else:
                    os.kill(window.pid, getattr(signal, how))
                e2e.assert_ended_with_the_log_flushed(self, window, log, entries, status)

    def test_a_signal_soon_after_a_request_ends_the_program_every_time(self):
        # The end of a session, again and again, a moment after a request was served (a
        # connection thread then drains and parks, another waits for a request): every time
        # the program ends within seconds, with every entry on disk.
        for run in range(12):
            how = ("SIGINT", "SIGTERM", "SIGHUP")[run % 3]
            with self.subTest(run=run, how=how):
                window, log, entries = running_with_one_request(
                    self, e2e.DISPLAY, new_home(self, "qor-e2e-again-"))
                # Not a wait for anything: the signal comes at a different moment of the
                # threads' drain and park each run.
                time.sleep(0.1 * (run % 5))
                os.kill(window.pid, getattr(signal, how))
                e2e.assert_ended_with_the_log_flushed(self, window, log, entries)


if __name__ == "__main__":
    e2e.main()
