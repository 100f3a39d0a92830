"""What goes over the wire: the exact bytes of every answer, whatever its date text, and the
clients that ask for them (curl, a raw connection, one that cuts its request into pieces, a
thousand at once)."""

import datetime
import fcntl
import re
import selectors
import socket
import struct
import subprocess
import termios
import time
from pathlib import Path

from .kernel import open_at_least, tcp_address, tcp_sockets
from .processes import wait_until


def free_port():
    """A TCP port on the loopback that nobody listens on right now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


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
    return not any(fields[1] == local and fields[2] == remote
                   and int(fields[4].split(":")[1], 16) != 0 for fields in tcp_sockets())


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
    open_at_least(count + 100)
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
