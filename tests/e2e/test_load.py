#!/usr/bin/env python3
"""Faults and load against the real program on the loopback, bounded in count and time: many
requests one after another and at once, repeated starts and stops, clients that vanish in the
middle of a large file, and junk, NUL and random bytes; and the holding scenarios that the
Windows program goes through too (scenarios.py).

After each, the program must still serve correctly, hold no more descriptors and threads than
before (connection threads end right after answering), and its log must consist of whole
entries only."""

import random
import shutil
import socket
import struct
import tempfile
import threading
import time
import unittest
from collections import Counter
from pathlib import Path

import qor_e2e as e2e
import scenarios
from scenarios import BIG_REQUEST, INDEX_REQUEST

BIG_SIZE = 20 * 1024 * 1024


def read_to_end(connection):
    """Reads until the server closes the connection; returns the count of bytes."""
    count = 0
    try:
        while chunk := connection.recv(1 << 20):
            count += len(chunk)
    except ConnectionResetError:
        pass
    return count


class LoadTest(e2e.ServerTestCase, scenarios.Holding, unittest.TestCase):
    PROGRAM_NAME = "Linux program"
    RATE_REQUESTS = 500

    @classmethod
    def setUpClass(cls):
        cls.home = Path(tempfile.mkdtemp(prefix="qor-e2e-load-"))
        cls.addClassCleanup(shutil.rmtree, cls.home, True)
        cls.root = cls.home / "site"
        cls.root.mkdir()
        (cls.root / "index.htm").write_bytes(
            e2e.cp("<html><body>\r\n<p>Нагрузка</p>\r\n</body></html>\r\n") * 20)
        scenarios.make_load_files(cls.root, BIG_SIZE)
        cls.index = e2e.file_response(cls.root / "index.htm", b"text/html")
        cls.index_path = f"{cls.root}/index.htm"
        cls.port = e2e.free_port()

        cls.window = e2e.Window(e2e.DISPLAY, cls.home)
        cls.addClassCleanup(cls.window.close)
        cls.window.settings(root=cls.root, index="index.htm", log=cls.home / "warm-up.log",
                            address="127.0.0.1", port=cls.port)

        # What the program holds while it runs and has no connection, and while stopped;
        # measured before and after a few requests, so lazily made resources count as well.
        cls.window.start()
        cls.window.wait_listening(cls.port)
        cls.window.wait_accepting()
        running = cls.window.descriptors(), cls.window.threads()
        for _ in range(20):
            e2e.exchange(cls.port, INDEX_REQUEST)
        cls.window.wait_quiet(*running, running=True)
        cls.running = cls.window.descriptors(), cls.window.threads()
        cls.window.stop(cls.port)
        cls.stopped = cls.window.descriptors(), cls.window.threads()

    def setUp(self):
        self.log = self.home / f"{self._testMethodName}.log"
        self.window.settings(log=self.log)

    def tearDown(self):
        if self.window.alive() and self.window.listening():
            self.window.stop()

    # -- how the Linux program is started, stopped and measured (see scenarios.py)

    def shown(self, resource):
        return f"{self.root}/{resource}"

    def wait_running_quiet(self, timeout=30):
        self.window.wait_quiet(*self.running, timeout=timeout, running=True)

    def wait_stopped_quiet(self):
        self.window.wait_quiet(*self.stopped)

    def begin(self):
        self.window.start()
        self.window.wait_listening(self.port)

    # -- the cases

    def test_ten_thousand_requests_one_after_another(self):
        self.begin()
        for number in range(10_000):
            got = e2e.exchange(self.port, INDEX_REQUEST)
            problem = e2e.match_response(got, self.index)
            self.assertIsNone(problem, f"request {number}: {problem}")
        entries = self.finish()
        self.assert_requests(entries, {200: 10_001})
        paths = {details[1] for kind, details in entries if kind == "request"}
        self.assertEqual(paths, {e2e.on_disk(e2e.cp(self.index_path))})

    def test_fifty_clients_at_once(self):
        self.begin()
        # Each client asks for one of three answers. The 50 connections are opened one after
        # another (the listening socket queues a single pending connection), then all 50
        # clients send their requests together and read their answers side by side.
        cases = [(b"GET / HTTP/1.1\r\n\r\n", self.index),
                 (b"GET /page.htm HTTP/1.1\r\n\r\n",
                  e2e.file_response(self.root / "page.htm", b"text/html")),
                 (b"GET /missing.htm HTTP/1.1\r\n\r\n", e2e.error_response(404))]
        connections = self.connect_idle(50)
        together = threading.Barrier(50)
        problems = [None] * 50

        def client(number):
            request, expected = cases[number % 3]
            connection = connections[number]
            try:
                together.wait(timeout=60)
                connection.sendall(request[1:])  # its G is there already
                chunks = []
                while chunk := connection.recv(65536):
                    chunks.append(chunk)
                problems[number] = e2e.match_response(b"".join(chunks), expected)
            except Exception as error:  # reported below, with the client's number
                problems[number] = repr(error)

        try:
            clients = [threading.Thread(target=client, args=(n,), daemon=True)
                       for n in range(50)]
            for thread in clients:
                thread.start()
            for thread in clients:
                thread.join(timeout=120)
            self.assertFalse(any(thread.is_alive() for thread in clients), "a client hangs")
        finally:
            for connection in connections:
                connection.close()
        self.assertEqual([(n, p) for n, p in enumerate(problems) if p], [])
        # The request entry shows the latest receive: the request after its G.
        self.assert_requests(self.finish(), {200: 34 + 1, 404: 16},
                             sent=[request[1:] for request, _ in cases] + [INDEX_REQUEST])

    def test_held_places_come_back_within_the_real_bounds(self):
        # The program's own bounds, with nobody waiting for a place: requests that never come
        # end 30 s after their connection was taken, however the client trickles (a silent
        # one is taken only 30 s after it came); answers that nobody reads end once they have
        # moved nothing for 60 s.
        self.begin()
        kinds = list(e2e.HOLDING_KINDS) * 33
        holders = e2e.Holders(self.window, self.port, kinds, BIG_REQUEST)
        taken = time.monotonic()
        try:
            e2e.wait_all_ended(holders.of_kind("silent", "a byte at a time"), timeout=90)
            e2e.report(f"Linux program: 66 requests that never came ended "
                       f"{time.monotonic() - taken:.1f} s after the last was taken (bound 30 s, "
                       f"and 30 s more before a silent one is taken)")
            self.wait_running_quiet(timeout=120)
            e2e.report(f"Linux program: 33 answers nobody read ended "
                       f"{time.monotonic() - taken:.1f} s after the last was taken (bound 60 s "
                       f"without progress)")
        finally:
            holders.close()
        self.assert_requests(self.finish(), {200: 33 + 1},
                             sent=[INDEX_REQUEST, BIG_REQUEST])

    def test_twenty_start_stop_cycles_on_one_port(self):
        for _ in range(20):
            self.begin()
            self.assert_response(e2e.exchange(self.port, INDEX_REQUEST), self.index)
            self.window.stop(self.port)
            self.wait_stopped_quiet()
        run = [e2e.LOG_START, e2e.log_entry("started"),
               e2e.log_request(INDEX_REQUEST, self.index_path), e2e.log_entry(200),
               e2e.log_entry("stopped")]
        problem = e2e.match_log(self.log.read_bytes(), run * 20)
        self.assertIsNone(problem, problem)
        self.assert_requests(self.finish(), {200: 21})

    def test_clients_vanishing_in_the_middle_of_a_large_file(self):
        self.begin()
        request = BIG_REQUEST
        for number in range(10):
            # Each reads a little more of the file, then closes with most of it unread: the
            # kernel answers the server's next send with a reset.
            with socket.create_connection(("127.0.0.1", self.port), timeout=60) as connection:
                connection.sendall(request)
                received = 0
                while received < (number + 1) * 100_000:
                    chunk = connection.recv(65536)
                    self.assertTrue(chunk, "the server ended the transfer early")
                    received += len(chunk)
        for _ in range(5):
            # Gone before asking anything, with a reset instead of a goodbye.
            with socket.create_connection(("127.0.0.1", self.port), timeout=60) as connection:
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                      struct.pack("ii", 1, 0))
        # A client that stays gets the whole file, byte for byte.
        self.assert_response(e2e.exchange(self.port, request, timeout=120),
                             e2e.file_response(self.root / "big.bin", b"text/html"))
        self.assert_requests(self.finish(), {200: 12}, sent=[request, INDEX_REQUEST])

    def test_stop_ends_transfers_whose_clients_stopped_reading(self):
        self.begin()
        request = BIG_REQUEST
        stalled = self.connect_idle(3)
        try:
            for connection in stalled:
                connection.sendall(request[1:])  # its G is there already
            # The server fills what the connections can hold and then waits in its send.
            e2e.wait_until(lambda: all(e2e.unread(c) >= 1 << 15 for c in stalled), 60,
                           "the transfers to fill the clients' buffers")
            self.window.stop(self.port)
            # Each transfer ends there, well short of the file's end.
            for connection in stalled:
                connection.settimeout(30)
                self.assertLess(read_to_end(connection), BIG_SIZE)
        finally:
            for connection in stalled:
                connection.close()
        self.wait_stopped_quiet()
        entries = self.finish()
        first_run = [kind for kind, _ in entries[:entries.index(("stopped", None)) + 1]]
        # The outcome entry of a transfer cut by the stop comes too late for the closed log,
        # or just in time: either is right, as long as every entry stands whole.
        self.assertEqual([k for k in first_run if k != 200],
                         ["start", "started", "request", "request", "request", "stopped"])
        self.assertLessEqual(first_run.count(200), 3)

    def test_junk_nul_and_random_bytes(self):
        self.begin()
        rng = random.Random(1)
        junk = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz <>/=.%") for _ in range(4096))
        path_bytes = bytes(rng.choice([b for b in range(0x21, 0x100) if b != ord("&")])
                           for _ in range(200))
        # (request, answer, half-close): the answer is a status, or b"" for none at all.
        cases = [
            (junk, 400, False),  # no line end in 4,096 bytes: answered once the text is full
            (b"\r\n", 400, False),
            (b"GET /index.htm\x00 HTTP/1.1\r\n\r\n", 505, False),  # the NUL ends the text
            (b"GET / HTTP/1.1\r\n\r\n\x00\x01\x02\xff", 200, False),
            (b"\x00" * 600 + INDEX_REQUEST, b"", True),  # every receive starts with a NUL
            (b"GET /" + path_bytes + b"\r\n", 505, False),  # no version after the path
            (b"GET /" + path_bytes, b"", True),  # the line never ends: no answer
            (b"GET /" + b"a" * 400 + b" HTTP/1.1\r\n\r\n", 404, False),  # path too long
            (b"GET /" + b"a" * 600 + b" HTTP/1.1\r\n\r\n", 404, False),  # in two receives
            (b"GET /" + b"a" * 4100, 400, False),  # no line end in the text's 4,095 bytes
            (b"", b"", True),
        ]
        for request, answer, half_close in cases:
            with self.subTest(request=request[:40]):
                got = e2e.exchange(self.port, request, half_close=half_close)
                if answer == b"":
                    self.assertEqual(got, b"")
                else:
                    self.assert_response(got, self.index if answer == 200
                                         else e2e.error_response(answer))
        answered = Counter(answer for _, answer, _ in cases if answer != b"")

        # Random bytes, NULs and line ends among them: a 400 page, or nothing once the client
        # gives up, and never anything else.
        for _ in range(30):
            noise = b"x" + rng.randbytes(rng.randrange(1, 3000))
            got = e2e.exchange(self.port, noise, half_close=True)
            if got:
                self.assert_response(got, e2e.error_response(400))
                answered[400] += 1
        answered[200] += 1
        self.assert_requests(self.finish(), dict(answered), sent=None, long_gets=1)


if __name__ == "__main__":
    e2e.main()
