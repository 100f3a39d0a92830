"""For the test cases of one running program: a free port for each test, no box left open and
the server stopped after it, and the checks that every such test makes."""

import re
import socket
import time
import urllib.parse
from pathlib import Path

from .log import LOG_START, log_entry, log_request, match_log
from .processes import wait_until
from .window import APP_TITLE, BOX_CAPTION
from .wire import (error_response, exchange, fetch_with_curl, file_response, free_port,
                   match_response, report, send_in_pieces)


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
            self.window.stop(self.port)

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
        self.window.stop(self.port)
        self.assert_log(log, [LOG_START, log_entry("started"), log_entry("stopped")])


def assert_ended_with_the_log_flushed(test, window, log, entries, status=0):
    """The program has ended by itself, with `status`, and every entry written before is on
    disk, with nothing after them (no stop entry)."""
    wait_until(lambda: not window.alive(), 10, "the program to end")
    problem = match_log(log.read_bytes(), entries)
    test.assertIsNone(problem, problem)
    test.assertEqual(window.process.returncode, status)
