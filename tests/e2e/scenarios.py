"""The end-to-end scenarios that both programs go through, written once: the Linux program
(test_window.py, test_load.py) and the Windows program under Wine (test_wine.py) each mix them
into a test case of their own, which says how that program is started and stopped and what it
holds while it runs.

Requests needs of its test case: window, port, root, home, and begin_serving(log, port, by),
which types the settings as the program's system writes them and starts the server (by "enter"
in a field, or a click on the "button"). Holding needs: PROGRAM_NAME and RATE_REQUESTS for the
figures, index (the index file's expected answer), shown(resource) (a file's path as the log
shows it), begin() (the server started with the test's log), wait_running_quiet(timeout) and
wait_stopped_quiet() (no more threads, and on Linux descriptors, than before)."""

import random
import socket
import threading
import zlib
from collections import Counter

import qor_e2e as e2e

INDEX_REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
PAGE_REQUEST = b"GET /page.htm HTTP/1.1\r\n\r\n"
BIG_REQUEST = b"GET /big.bin HTTP/1.1\r\n\r\n"
STEADY_REQUEST = b"GET /steady.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def make_load_files(root, big_size):
    """The files the holding scenarios ask for, beside the root's index.htm: a 1 MiB page, a
    large file far more than a connection holds for a client that reads nothing, and one that a
    steady reader takes in two seconds."""
    (root / "page.htm").write_bytes(bytes(range(256)) * 4096)
    pattern = random.Random(5).randbytes(1 << 20)
    (root / "big.bin").write_bytes(pattern * (big_size // len(pattern)))
    (root / "steady.bin").write_bytes(pattern * 4)  # 4 MiB, two seconds at 2 MB/s


class Requests:
    """What a person meets at the window: request lines as the network delivers them, and the
    boxes of a start that fails."""

    def test_request_lines_as_the_network_delivers_them(self):
        self.begin_serving(self.home / "logs" / "lines.log")
        self.window.wait_listening(self.port)
        self.check_request_lines(self.root)
        self.window.stop(self.port)

    def test_taken_port_gives_bind_error_box(self):
        self.check_taken_port_gives_bind_error_box(
            lambda log: self.begin_serving(log, by="button"), self.home / "logs" / "bind.log",
            f"box-bind-error{self.SCREENSHOT_SUFFIX}.png")

    def test_invalid_port_text_gives_conversion_error_box(self):
        log = self.home / "logs" / "port.log"
        self.begin_serving(log, port="abc", by="button")
        self.assert_conversion_error_then_start(
            log, f"box-invalid-port{self.SCREENSHOT_SUFFIX}.png")


class Holding:
    """Clients that hold every place or press on the server with many connections: the stop
    still ends them all, a newcomer is still answered, and one address cannot keep the server
    from another; afterwards the program serves as before and holds no more than before."""

    def finish(self):
        """The program still serves correctly and holds no more than before; after the stop
        the log is read back whole. Returns its entries."""
        if self.port not in self.window.listening():
            self.begin()
        self.assert_response(e2e.exchange(self.port, INDEX_REQUEST), self.index)
        self.wait_running_quiet()
        self.window.stop(self.port)
        self.wait_stopped_quiet()
        self.window.wait_closed(self.log)
        return e2e.read_log_entries(self.log.read_bytes())

    def assert_requests(self, entries, expected, sent=(INDEX_REQUEST,), long_gets=0):
        """The log's request entries and outcomes: `expected` counts outcomes; the request
        entries, one for each GET (also for the `long_gets` whose line was too long, which got
        400), show what each client sent (when `sent` lists it) and ask for files under the
        root."""
        kinds = Counter(kind for kind, _ in entries)
        outcomes = {k: kinds[k] for k in (200, 404, 505, 400) if kinds[k]}
        self.assertEqual(outcomes, expected)
        self.assertEqual(kinds["request"],
                         sum(n for k, n in expected.items() if k != 400) + long_gets)
        root = e2e.on_disk(e2e.cp(self.shown("")))
        for kind, details in entries:
            if kind == "request":
                received, path = details
                if sent is not None:
                    self.assertIn(received, {e2e.on_disk(request) for request in sent})
                self.assertTrue(path.startswith(root), path)

    def test_stop_closes_one_hundred_idle_connections(self):
        self.begin()
        idle = self.connect_idle(100)  # each with a thread of its own, waiting for a request
        try:
            # All 100 places are taken: one more client waits until an idle one leaves, and
            # is then served.
            with socket.create_connection(("127.0.0.1", self.port), timeout=60) as extra:
                extra.sendall(INDEX_REQUEST)
                idle.pop().close()
                extra.settimeout(60)
                chunks = []
                while chunk := extra.recv(65536):
                    chunks.append(chunk)
            self.assert_response(b"".join(chunks), self.index)

            self.window.stop(self.port)
            # Every client sees its connection end: no answer, just the end.
            e2e.wait_all_ended(idle)
        finally:
            for connection in idle:
                connection.close()
        self.wait_stopped_quiet()
        entries = self.finish()
        self.assertEqual([kind for kind, _ in entries][:5],
                         ["start", "started", "request", 200, "stopped"])
        self.assert_requests(entries, {200: 2})

    def test_a_newcomer_is_answered_when_every_place_is_held(self):
        # With the program's own bounds: 100 connections hold every place, a byte every 3 s,
        # or not reading a large file; a newcomer is answered once one of them has held its
        # place past its grace, and the server then serves as before. 100 silent ones hold no
        # place: the newcomer is answered at once.
        self.begin()
        usual = e2e.request_rate(self.port, INDEX_REQUEST, self.RATE_REQUESTS)
        self.window.stop(self.port)
        for kind in e2e.HOLDING_KINDS:
            with self.subTest(kind=kind):
                self.begin()
                holders = e2e.Holders(self.window, self.port, [kind] * e2e.TABLE_SIZE,
                                      BIG_REQUEST)
                try:
                    seconds, answer = e2e.timed_exchange(self.port, INDEX_REQUEST)
                    self.assert_response(answer, self.index)
                    e2e.report(f"{self.PROGRAM_NAME}, 100 places held ({kind}): a newcomer "
                               f"answered in {seconds:.2f} s")
                finally:
                    holders.close()
                self.wait_running_quiet(timeout=60)
                rate = e2e.request_rate(self.port, INDEX_REQUEST, self.RATE_REQUESTS)
                e2e.report(f"{self.PROGRAM_NAME} after 100 places held ({kind}): {rate:.0f} "
                           f"requests/s, {usual:.0f} before")
                self.window.stop(self.port)
        entries = self.finish()
        # The not reading clients' answers were logged as sent; nothing of the others.
        rates = 4 * self.RATE_REQUESTS
        self.assert_requests(entries, {200: rates + 3 + e2e.TABLE_SIZE + 1},
                             sent=[INDEX_REQUEST, BIG_REQUEST])

    def test_a_burst_of_a_thousand_clients_is_answered_whole(self):
        # A thousand honest clients at once, ten times the table: places are taken only from
        # connections that hold them without use, and none of these does.
        self.begin()
        cases = [(INDEX_REQUEST, self.index),
                 (PAGE_REQUEST, e2e.file_response(self.root / "page.htm", b"text/html"))]
        seconds, problems = e2e.burst(self.port, cases, 1000)
        e2e.report(f"{self.PROGRAM_NAME}: 1000 clients at once answered whole in "
                   f"{seconds:.1f} s")
        self.assertEqual(problems, [])
        self.assert_requests(self.finish(), {200: 1000 + 1},
                             sent=[request for request, _ in cases])

    def test_one_address_cannot_keep_the_server_from_another(self):
        # From 127.0.0.1, up to 1,000 connections at a time, opened at 200 a second and again
        # whenever one is closed: slow readers, silent ones, ones that never read. A client of
        # 127.0.0.2 asks every 2 s meanwhile, and is answered every time: the places are made
        # from the address that holds more than its share. Then 300 steady readers of one
        # address and a client of another: every reader gets every byte, and the other is
        # answered as places come free.
        self.begin()
        asked = 0  # by the client of the other address
        for kind in e2e.ATTACK_KINDS:
            with self.subTest(kind=kind):
                with e2e.Attack(self.port, kind, BIG_REQUEST) as attack:
                    answers = e2e.ask_from_another_address(self.port, INDEX_REQUEST,
                                                           e2e.ATTACK_SECONDS)
                asked += len(answers)
                for _, answer in answers:
                    self.assert_response(answer, self.index)
                e2e.report_answers(
                    f"{self.PROGRAM_NAME}, {kind} connections of one address for "
                    f"{e2e.ATTACK_SECONDS:.0f} s ({attack.opened} opened, up to {attack.peak} "
                    f"at a time, {attack.closed_by_server} closed by the server), a client of "
                    f"another", answers)
                self.wait_running_quiet(timeout=120)
        expected = e2e.file_response(self.root / "steady.bin", b"text/html")
        body = (self.root / "steady.bin").read_bytes()
        done = threading.Event()
        results = []

        def read_steadily():
            try:
                results.extend(e2e.steady_readers(self.port, STEADY_REQUEST, 300, 2_000_000))
            finally:
                done.set()  # also where the readers failed: the asking client ends

        readers = threading.Thread(target=read_steadily, daemon=True)
        readers.start()
        answers = e2e.ask_from_another_address(self.port, INDEX_REQUEST, until=done.is_set)
        readers.join(timeout=600)
        self.assertEqual(len(results), 300)
        for head, length, crc in results:
            self.assert_response(head, (expected[0], expected[1][:-len(body)]))
            self.assertEqual((length, crc), (len(body), zlib.crc32(body)))
        for _, answer in answers:
            self.assert_response(answer, self.index)
        e2e.report_answers(f"{self.PROGRAM_NAME}, 300 steady readers of one address at 2 MB/s "
                           "each, a client of another", answers)
        asked += len(answers)
        # Every entry whole, and every request of the other address's client among them (and
        # the last one's, made by finish).
        entries = self.finish()
        self.assertEqual(sum(1 for kind, details in entries if kind == "request"
                             and details[0] == e2e.on_disk(INDEX_REQUEST)), asked + 1)
