#!/usr/bin/env python3
"""The real program against what can sit in and around its root: the log it writes is never
served, whatever name reaches it; an empty root serves nothing; a FIFO as the log neither
blocks the window nor receives a byte; files that are not regular files are never served; and
running out of descriptors does not make the accept thread spin.

Every test runs a program of its own, in a folder of its own whose Webpages/ is the program's
default root: some leave the program in a state no later test may inherit (a start stuck in
the open of a FIFO, a descriptor limit lowered)."""

import contextlib
import os
import re
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import qor_e2e as e2e

INDEX = e2e.cp("<html><body><p>Корневая страница</p></body></html>\r\n")
ANSWER_WAIT = 20  # seconds a client waits for more of an answer before calling it a hang


class WaitingWriter:
    """Another program that opens a FIFO for writing and waits there until a reader opens it."""

    def __init__(self, fifo):
        script = ("import os, sys\n"
                  "os.write(1, b'opening\\n')\n"
                  "os.open(sys.argv[1], os.O_WRONLY)\n"
                  "os.write(1, b'released\\n')\n")
        self.process = e2e.start_process([sys.executable, "-c", script, str(fifo)],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)

    def close(self):
        e2e.end_process(self.process)
        self.process.stdout.close()

    def blocked_in(self):
        """The system call the writer sleeps in (its number, as /proc shows it), or None while
        it runs or once it has ended."""
        with contextlib.suppress(OSError):
            state = Path(f"/proc/{self.process.pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
            call = Path(f"/proc/{self.process.pid}/syscall").read_text().split()[0]
            if state == "S" and call.isdigit():
                return call
        return None

    def wait_blocked(self):
        """Waits until the writer sleeps in its opening of the FIFO; returns that call."""
        line = e2e.wait_until(lambda: select.select([self.process.stdout], [], [], 0.1)[0]
                              and self.process.stdout.readline(), 20, "the writer to start")
        if line != b"opening\n":
            raise AssertionError(f"the writer said {line!r}")
        return e2e.wait_until(self.blocked_in, 20, "the writer to wait in its opening")


class HardeningTest(unittest.TestCase):

    def setUp(self):
        self.home = Path(tempfile.mkdtemp(prefix="qor-e2e-hardening-"))
        self.addCleanup(shutil.rmtree, self.home, True)
        self.root = self.home / "Webpages"  # the default root of a program started in home
        self.root.mkdir()
        (self.root / "index.htm").write_bytes(INDEX)
        self.port = e2e.free_port()

    def open_program(self):
        window = e2e.Window(e2e.DISPLAY, self.home)
        self.addCleanup(window.close)
        return window

    # -- helpers

    def get(self, target):
        request = b"GET " + target.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        try:
            return e2e.exchange(self.port, request, timeout=ANSWER_WAIT)
        except TimeoutError:
            self.fail(f"GET {target}: the answer stalled for {ANSWER_WAIT} s, the connection "
                      "hangs")

    def assert_response(self, got, expected):
        problem = e2e.match_response(got, expected)
        if problem:
            self.fail(problem)

    def assert_serves_index(self):
        self.assert_response(self.get("/"),
                             e2e.file_response(self.root / "index.htm", b"text/html"))

    def begin(self, window):
        window.start()
        window.wait_listening(self.port)
        window.wait_accepting()

    # -- the cases

    def test_the_log_being_written_is_never_served(self):
        window = self.open_program()
        log = self.root / "qorserver.log"  # the default log lies inside the default root
        window.settings(port=self.port)
        # A first run leaves entries on disk (Stop writes out what is buffered); the second
        # one writes to the same log while it is asked for.
        self.begin(window)
        self.assert_serves_index()
        window.stop(self.port)
        window.wait_closed(log)
        self.assertGreater(log.stat().st_size, 0, "the first run wrote nothing to the log")
        self.begin(window)

        (self.root / "symbolic.htm").symlink_to(log.name)
        os.link(log, self.root / "hard.htm")
        (self.root / "sub").mkdir()
        (self.root / "sub" / log.name).write_bytes(b"another file of the same name\n")
        # (target, file served or None for the 404 page): the exact answers leave no room
        # for any of the log's bytes.
        cases = [
            ("/qorserver.log", None),
            ("/./qorserver.log", None),
            ("//qorserver.log", None),
            ("/symbolic.htm", None),
            ("/hard.htm", None),  # the same file under a name that has nothing of the log's
            ("/%71orserver%2Elog", None),  # escaped: decoded before the decision
            ("/qorserver.log?x=1", None),  # a query string is no part of the name
            ("/qorserver.log%00.htm", None),
            ("/sub/qorserver.log", self.root / "sub" / log.name),
            ("/", self.root / "index.htm"),
            ("/index.htm", self.root / "index.htm"),
        ]
        for target, served in cases:
            with self.subTest(target=target):
                self.assert_response(self.get(target),
                                     e2e.file_response(served, b"text/html") if served
                                     else e2e.error_response(404))
        window.stop(self.port)

    def test_an_empty_root_serves_nothing(self):
        # Files that a root taken as "/" or as the working folder would serve.
        (self.home / "index.htm").write_bytes(b"the working folder's index\n")
        window = self.open_program()
        log = self.home / "empty-root.log"
        window.settings(log=log, port=self.port)
        # What the status bar shows while the server runs, from a start with a root.
        stopped = window.picture(e2e.STATUS_BAR)
        self.begin(window)
        running = window.picture(e2e.STATUS_BAR, unlike=stopped)
        window.stop(self.port)

        window.settings(root="")
        self.begin(window)
        self.assertEqual(window.picture(e2e.STATUS_BAR, unlike=stopped), running,
                         "the status bar does not show the server running")
        for target in ("/etc/passwd", "/", "/Webpages/index.htm"):
            with self.subTest(target=target):
                self.assert_response(self.get(target), e2e.error_response(404))
        window.stop(self.port)
        window.wait_closed(log)
        kinds = [kind for kind, _ in e2e.read_log_entries(log.read_bytes())]
        self.assertEqual(kinds, ["start", "started", "stopped", "start", "started"]
                         + ["request", 404] * 3 + ["stopped"])

    def test_a_fifo_as_the_log_blocks_nothing_and_gets_nothing(self):
        fifo = self.home / "log.fifo"
        os.mkfifo(fifo)
        for reader_kind in ("no reader", "a reader that never reads"):
            with self.subTest(reader=reader_kind):
                # A program each: one stuck in the FIFO's open would hold up the next case.
                window = self.open_program()
                try:
                    # The box of a log that cannot be written at all, to compare with.
                    window.settings(log=self.home / "no-such-folder" / "x.log",
                                    port=self.port)
                    unwritable_box = self.start_past_log_box(window)
                    window.stop(self.port)

                    window.settings(log=fifo)
                    if reader_kind == "no reader":
                        self.start_past_log_box(window, unwritable_box)
                        self.assert_serves_index()
                        window.stop(self.port)
                    else:
                        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                        try:
                            self.start_past_log_box(window, unwritable_box)
                            self.assert_serves_index()
                            window.stop(self.port)  # a log's buffered entries are written here
                            self.assertEqual(e2e.unread(reader), 0,
                                             "the FIFO's reader received bytes")
                            self.start_past_log_box(window, unwritable_box)
                        finally:
                            os.close(reader)  # the reader goes while the server runs
                        self.assert_serves_index()
                        window.stop(self.port)
                    window.assert_alive()
                finally:
                    window.close()

    def start_past_log_box(self, window, expected_face=None):
        """Starts the server, which must first show the box that the log cannot be written
        (the box of an unwritable log, when its face is given), closes it and waits for the
        server to listen. Returns the box's face: its size and what it shows above its
        button."""
        window.start()
        box = e2e.wait_until(
            lambda: (window.find(f"^{re.escape(e2e.BOX_CAPTION)}$")
                     or (self.port in window.listening() and "listening")), 20,
            "a box, or the server to listen: the window is stuck in the start")
        if box == "listening":
            self.fail("the server started without the box about the log")
        width, height = window.geometry(box)[2:]
        above_button = (0, 0, width, height - 44)
        face = (width, height), window.picture(above_button, box)
        if expected_face is not None:
            self.assertEqual(face[0], expected_face[0], "the box has another size than the "
                             "box of an unwritable log: it says something else")
            self.assertTrue(face == expected_face, "the box shows something else than the box "
                            "of an unwritable log")
        window.close_box(box, "enter")
        window.wait_listening(self.port)
        return face

    def test_files_that_are_not_regular_files_get_404(self):
        os.mkfifo(self.root / "fifo.htm")
        os.mkfifo(self.root / "pipe.htm")
        (self.root / "zero.htm").symlink_to("/dev/zero")
        (self.root / "null.htm").symlink_to("/dev/null")
        # A writer that waits in its opening of pipe.htm for a reader: were the server to open
        # the FIFO, even only to look at it, the writer would be released (and its next write
        # would fail with EPIPE).
        writer = WaitingWriter(self.root / "pipe.htm")
        self.addCleanup(writer.close)
        waiting_in = writer.wait_blocked()
        window = self.open_program()
        window.settings(log=self.home / "special.log", port=self.port)
        self.begin(window)
        running = window.descriptors(), window.threads()
        for target in ("/fifo.htm", "/pipe.htm", "/zero.htm", "/null.htm"):
            with self.subTest(target=target):
                self.assert_response(self.get(target), e2e.error_response(404))
        self.assertEqual(writer.blocked_in(), waiting_in,
                         "the writer waiting in its opening of pipe.htm was released: the "
                         "server opened the FIFO")
        self.assert_serves_index()
        # No connection thread is left behind, waiting on one of them.
        window.wait_quiet(*running, running=True)
        window.stop(self.port)

    def test_running_out_of_descriptors_does_not_make_accept_spin(self):
        window = self.open_program()
        window.settings(log=self.home / "descriptors.log", port=self.port)
        self.begin(window)
        pid = window.pid
        # The lowest free descriptor number: the count held, when they leave no gap below.
        # Any new descriptor would get this number, so the limit refuses the next accept.
        held = {int(n) for n in os.listdir(f"/proc/{pid}/fd")}
        lowest_free = next(n for n in range(len(held) + 1) if n not in held)
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        self.addCleanup(self.restore_limit, pid, soft, hard)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, hard))

        # An accept that was waiting already when the limit dropped keeps the descriptor
        # number it reserved before and gives it to the first client that comes, maybe only
        # after that client has shown in the queue (its answer is whatever the server can
        # give without another descriptor). So clients come one at a time, and only a span
        # throughout which one of them waited in the queue counts: every accept in it failed,
        # and the CPU time measured is that of the loop retrying them.
        span = None
        for _ in range(2):
            client = socket.create_connection(("127.0.0.1", self.port), timeout=ANSWER_WAIT)
            self.addCleanup(client.close)
            client.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            outcome = e2e.wait_until(
                lambda: ("waits" if e2e.pending_connections(self.port) == 1
                         else select.select([client], [], [], 0)[0] and "answered"), 10,
                "the server to answer the client or leave it waiting")
            if outcome == "waits":
                before, started = e2e.thread_cpu_seconds(pid), time.monotonic()
                time.sleep(1.0)  # the span measured, not a wait for anything
                after, elapsed = e2e.thread_cpu_seconds(pid), time.monotonic() - started
                if e2e.pending_connections(self.port) == 1:
                    span = before, after, elapsed
                    break
        if span is None:
            self.fail("two clients were taken while no descriptor was left to take them on")
        before, after, elapsed = span
        used = {tid: seconds - before.get(tid, 0.0) for tid, seconds in after.items()}
        busiest = max(used, key=used.get)
        # An accept loop that retries at once keeps a core busy. A loaded or slow machine
        # gives the program less CPU time, never more, so there it only passes more easily.
        if sum(used.values()) >= 0.2 * elapsed:
            self.fail(f"the program used {sum(used.values()):.2f} s of CPU time in "
                      f"{elapsed:.2f} s while every accept failed (thread {busiest}: "
                      f"{used[busiest]:.2f} s): the accept loop spins")

        self.restore_limit(pid, soft, hard)
        chunks = []
        try:
            while chunk := client.recv(65536):
                chunks.append(chunk)
        except TimeoutError:
            self.fail(f"the waiting client's answer stalled for {ANSWER_WAIT} s once "
                      "descriptors were there again")
        self.assert_response(b"".join(chunks),
                             e2e.file_response(self.root / "index.htm", b"text/html"))
        self.assert_serves_index()
        window.stop(self.port)

    @staticmethod
    def restore_limit(pid, soft, hard):
        with contextlib.suppress(ProcessLookupError):
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))


if __name__ == "__main__":
    e2e.main()
