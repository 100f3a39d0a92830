"""Clients that hold the server's places or press on it: connections that never finish, one
client address that keeps opening connections beside a client of another, and steady readers
of large answers."""

import contextlib
import os
import select
import socket
import threading
import time
import zlib

from .kernel import open_at_least
from .processes import wait_until
from .wire import exchange, report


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
        open_at_least(limit + 200)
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


def ask_from_another_address(port, request, seconds=None, until=None, every=2.0, within=660):
    """A client of 127.0.0.2 asks with `request` every `every` seconds, for `seconds` or until
    until() holds (once at least; failing where it has not held within `within` seconds): the
    seconds each answer took, with the answer."""
    answers = []
    start = time.monotonic()
    ended = start + (seconds or 0)
    pause = threading.Event()  # never set: the client's rhythm, not a wait for anything
    while not answers or (until() is False if until else time.monotonic() < ended):
        if until and time.monotonic() - start > within:
            raise AssertionError(f"gave up asking from another address after {within} s")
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
    open_at_least(count + 200)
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
