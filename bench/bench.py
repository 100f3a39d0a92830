#!/usr/bin/python3
"""Runs QOR Server and the servers people use instead side by side on loopback, on the same
three files, and writes a Markdown table and a PNG bar chart of the medians.

Called by bench/run.sh, which installs the tools and builds the drivers first. Every server
is started here, in its own process group, with its configuration in a temporary folder, and
every one is ended (and the folder removed) however the run ends; the Windows program runs
under Wine in the benchmark's own Wine prefix, whose Wine server is ended too.

Beside the rates: the system calls of one 1 KB request, counted with strace on each of our
programs (--syscalls-only runs that step alone); what each of our programs costs while idle,
running with no client and with 100 connections open that send nothing: CPU as a share of one
core and system calls per second (--idle-only runs that step alone); and the peak memory of the
Linux program while 100 clients fetch the 1 MiB file at once.

Load: wrk, one request per connection ("Connection: close"), so every request pays for its
connection as a browser's first visit does; the 64 MiB file by a reader of our own that is
faster than the servers. The servers take turns within each round, in an
order that rotates from round to round, so that a slow spell of the shared machine falls on
all of them alike; each figure is the median over the rounds.
"""

import argparse
import contextlib
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PAGE_NAME = "page.html"
BIG_NAME = "big.bin"
HUGE_NAME = "huge.bin"
PAGE_SIZE = 1024
BIG_SIZE = 1024 * 1024
HUGE_SIZE = 64 * 1024 * 1024
OURS = "QOR Server"
WINE_NAME = "QOR Server (Windows, Wine)"

# (key, file, concurrent clients, column title)
TESTS = [
    ("page1", PAGE_NAME, 1, "1 KB page, 1 client (req/s)"),
    ("page10", PAGE_NAME, 10, "1 KB page, 10 clients (req/s)"),
    ("page50", PAGE_NAME, 50, "1 KB page, 50 clients (req/s)"),
    ("big1", BIG_NAME, 1, "1 MiB file, 1 client (MB/s)"),
    ("huge1", HUGE_NAME, 1, "64 MiB file, fast reader (MB/s)"),
]
# The 64 MiB file's client is not wrk, which reads in 8 KiB pieces and for a file this large
# would measure itself, but a reader of our own that is faster than the servers.

# The tests the Windows program under Wine takes part in; each of its load runs lasts at least
# WINE_MIN_SECONDS.
WINE_TESTS = ("page1", "big1", "huge1")
WINE_MIN_SECONDS = 5
# Fewer requests than this in a load run, and its rate is counted one request after another,
# for at most WINE_MAX_SECONDS.
WINE_LEAST_REQUESTS = 5
WINE_MAX_SECONDS = 120

# What our server should reach, as ratios taken in one run: (test, peer, at least); the peer
# FASTER is the faster of nginx and lighttpd in that test.
FASTER = "the faster of nginx and lighttpd"
GOALS = [
    ("page1", FASTER, 1.0),
    ("page10", FASTER, 1.05),
    ("page50", FASTER, 1.0),
    ("big1", "nginx", 1.0),
    ("huge1", FASTER, 0.9),
]
# Per request at one client, counted with perf stat on the server while wrk ran: at most.
PER_REQUEST_GOALS = {"context-switches": 2.0, "cpu-migrations": 0.1}
# CPU time per request at 50 clients: at most this many times nginx's.
CPU_TIME_GOAL = ("page50", 1.3)
# What perf stat counts on each server during the runs of the 1 KB page.
PERF_EVENTS = ("context-switches", "cpu-migrations", "task-clock")
# The Windows program under Wine takes at most this many times the Linux program's time, for
# the 1 KB page and for the large files (the inverse ratio of their rates at one client).
WINE_TIME_GOALS = {"page1": 8.0, "big1": 4.0, "huge1": 3.0}
# System calls of one 1 KB request, one request per connection, in the Linux program.
SYSCALL_GOAL = 13.0
# Peak memory (VmHWM) of the Linux program while MEMORY_CLIENTS clients fetch the 1 MiB file.
MEMORY_CLIENTS = 100
MEMORY_SECONDS = 3
MEMORY_GOAL_MIB = 48.0
# Requests counted under strace, one per connection, after a warm-up.
SYSCALL_REQUESTS = 100
SYSCALL_WARMUP = 30
# Idle: the states each of our programs is measured in, once it has settled: (key, title, idle
# connections open). CPU is measured over --idle-seconds, then the system calls over
# IDLE_TRACE_SECONDS under strace (which slows what it traces, so the two are not taken at once);
# the idle connections are held for less than the 30 s in which a request must come.
IDLE_STATES = [
    ("none", "running, no client", 0),
    ("connections", "100 idle connections", 100),
]
IDLE_SECONDS = 10
IDLE_TRACE_SECONDS = 5
IDLE_SETTLE_SECONDS = 2
# Connection threads the server keeps parked once their connections have ended, beyond the one
# that holds the intake; more park for a while after a load.
PARKED_THREADS = 101
# At most this share of one core (%) for the Windows program and its wineserver together.
IDLE_CPU_GOALS = {"none": 0.5, "connections": 1.0}
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def pin_to_two_cpus():
    """Runs this benchmark, and so every server and client it starts, on the same two CPUs, as a
    two-core machine would, where the machine has more. Returns the CPUs."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) > 2:
        cpus = cpus[:2]
        os.sched_setaffinity(0, cpus)
    return cpus


def log(message):
    print(f"[bench] {message}", file=sys.stderr, flush=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_files(root):
    root.mkdir(parents=True)
    # A small page of plain HTML, exactly PAGE_SIZE bytes.
    head = b"<html><head><title>Bench page</title></head><body><p>"
    tail = b"</p></body></html>\n"
    filler = (b"The quick brown fox jumps over the lazy dog. " * 40)[: PAGE_SIZE - len(head) - len(tail)]
    (root / PAGE_NAME).write_bytes(head + filler + tail)
    # The large files hold every byte value, CR, LF and Ctrl-Z included.
    (root / BIG_NAME).write_bytes(os.urandom(BIG_SIZE))
    (root / HUGE_NAME).write_bytes(os.urandom(HUGE_SIZE))
    for path in [root, *root.iterdir()]:
        path.chmod(0o755 if path.is_dir() else 0o644)


class Server:
    """One server under test: how to start it, and its process once started. kind is "linux"
    or "wine" for our programs (started by the benchmark driver, which runs until its standard
    input ends), "peer" for the others."""

    def __init__(self, name, port, argv, env=None, cwd=None, kind="peer", tests=None):
        self.name, self.port, self.argv = name, port, argv
        self.env, self.cwd, self.kind = env, cwd, kind
        self.tests = tests or [t[0] for t in TESTS]  # the keys of the tests it takes part in
        self.process = None
        self.output = None

    @property
    def is_ours(self):
        return self.kind != "peer"

    def start(self, logs):
        slug = re.sub(r"[^a-z0-9]+", "-", self.name.lower()).strip("-")
        self.output = open(logs / f"{slug}-{self.port}.out", "wb")
        self.process = subprocess.Popen(
            self.argv, stdin=subprocess.PIPE if self.is_ours else subprocess.DEVNULL,
            stdout=self.output, stderr=subprocess.STDOUT, env=self.env, cwd=self.cwd,
            start_new_session=True)

    def wait_ready(self, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.name} ended at its start (status {self.process.returncode})")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError(f"{self.name} does not listen on port {self.port}")

    def status_field(self, field):
        """A number of /proc/PID/status (VmHWM in KiB, Threads), or None."""
        try:
            for line in Path(f"/proc/{self.process.pid}/status").read_text().splitlines():
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        except (OSError, AttributeError):
            pass
        return None

    def peak_memory_kib(self):
        return self.status_field("VmHWM")

    def stop(self):
        if self.process is None:
            return
        if self.is_ours and self.process.poll() is None:
            # The driver's own stop: the end of its input presses Stop and ends the program.
            # An older driver that ignores its input ends on the signal below.
            try:
                self.process.stdin.close()
                self.process.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                pass
        if self.process.poll() is None:
            # The server's own process group: nginx workers, busybox's children go with it.
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(self.process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.process.wait()
        else:
            # The leader has gone; children it left in its group are ended all the same.
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        if self.process.stdin:
            try:
                self.process.stdin.close()
            except OSError:
                pass
        self.process = None
        if self.output:
            self.output.close()


class WinePrefix:
    """The benchmark's own Wine prefix, run through the project's Wine runner; stop() ends its
    Wine server and every Windows process in it, whatever is still running."""

    def __init__(self, runner, prefix):
        self.runner, self.prefix = Path(runner), Path(prefix)
        self.env = dict(os.environ, QOR_WINEPREFIX=str(self.prefix))

    def server_pid(self):
        """The prefix's wineserver: the one process whose working folder is the server folder
        Wine names after the prefix's device and inode."""
        try:
            info = self.prefix.stat()
        except OSError:
            return None
        suffix = f"/server-{info.st_dev:x}-{info.st_ino:x}"
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                if os.readlink(entry / "cwd").endswith(suffix) and \
                        "wineserver" in (entry / "comm").read_text():
                    return int(entry.name)
            except OSError:
                continue
        return None

    def stop(self):
        subprocess.run([str(self.runner), "--stop"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def windows_path(path):
    """The path as a Windows program under Wine names it: drive Z: is the Linux root."""
    return "Z:" + str(path).replace("/", "\\")


def our_servers(work, root, drivers, wine_driver=None, wine=None):
    servers = []
    xdg = work / "xdg"
    xdg.mkdir(mode=0o700, exist_ok=True)
    for name, driver in drivers:
        port = free_port()
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=str(xdg))
        logfile = work / f"qorserver-{port}.log"
        servers.append(Server(name, port, [driver, str(root), PAGE_NAME, str(logfile), "127.0.0.1",
                                           str(port)], env=env, kind="linux"))
    if wine_driver:
        port = free_port()
        logfile = work / f"qorserver-wine-{port}.log"
        servers.append(Server(WINE_NAME, port,
                              [str(wine.runner), wine_driver, windows_path(root), PAGE_NAME,
                               windows_path(logfile), "127.0.0.1", str(port)],
                              env=wine.env, cwd=work, kind="wine", tests=list(WINE_TESTS)))
    return servers


def make_servers(work, root, drivers, wine_driver=None, wine=None):
    servers = our_servers(work, root, drivers, wine_driver, wine)
    port = free_port()
    servers.append(Server("python3 http.server", port,
                          ["/usr/bin/python3", "-m", "http.server", str(port), "--bind", "127.0.0.1",
                           "--directory", str(root)]))

    port = free_port()
    servers.append(Server("busybox httpd", port,
                          ["busybox", "httpd", "-f", "-p", f"127.0.0.1:{port}", "-h", str(root)]))

    port = free_port()
    lighttpd = work / "lighttpd"
    lighttpd.mkdir()
    (lighttpd / "lighttpd.conf").write_text(f"""\
server.document-root = "{root}"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{lighttpd}/error.log"
index-file.names = ("{PAGE_NAME}")
mimetype.assign = (".html" => "text/html", "" => "application/octet-stream")
""")
    servers.append(Server("lighttpd", port, ["lighttpd", "-D", "-f", str(lighttpd / "lighttpd.conf")]))

    port = free_port()
    nginx = work / "nginx"
    nginx.mkdir()
    nginx.chmod(0o755)
    # As a distribution's default: sendfile, an access log; two workers for two cores.
    (nginx / "nginx.conf").write_text(f"""\
daemon off;
master_process on;
worker_processes 2;
pid {nginx}/nginx.pid;
error_log {nginx}/error.log;
events {{ worker_connections 1024; }}
http {{
    sendfile on;
    tcp_nopush on;
    types {{ text/html html; application/octet-stream bin; }}
    default_type application/octet-stream;
    access_log {nginx}/access.log;
    client_body_temp_path {nginx}/body;
    proxy_temp_path {nginx}/proxy;
    fastcgi_temp_path {nginx}/fastcgi;
    uwsgi_temp_path {nginx}/uwsgi;
    scgi_temp_path {nginx}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        index {PAGE_NAME};
    }}
}}
""")
    servers.append(Server("nginx", port, ["nginx", "-p", str(nginx), "-e", str(nginx / "error.log"),
                                          "-c", str(nginx / "nginx.conf")]))
    return servers


def fetch(port, name, timeout=10):
    """One GET, as a client that sends HTTP/1.1 and closes: the status and the body."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET /{name} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        data = bytearray()  # grown in place: bytes would copy the 64 MiB file's body per receive
        while chunk := s.recv(1 << 20):
            data += chunk
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    status = head.split(b"\r\n", 1)[0]
    return status, body


def check_answers(servers, root):
    """Every server must hand out every file byte for byte before any figure counts."""
    for server in servers:
        for name in (PAGE_NAME, BIG_NAME, HUGE_NAME):
            status, body = fetch(server.port, name, timeout=120)
            if b" 200 " not in status or body != (root / name).read_bytes():
                raise RuntimeError(f"{server.name} does not serve {name} intact: {status!r}, "
                                   f"{len(body)} bytes")


WRK_RATE = re.compile(r"Requests/sec:\s+([\d.]+)")
WRK_COUNT = re.compile(r"(\d+) requests in")
WRK_SOCKET = re.compile(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)")
WRK_STATUS = re.compile(r"Non-2xx or 3xx responses: (\d+)")


def run_wrk(port, name, clients, seconds, timeout=5):
    argv = ["wrk", "-t", str(min(2, clients)), "-c", str(clients), "-d", f"{seconds}s",
            "--timeout", f"{timeout}s", "-H", "Connection: close", f"http://127.0.0.1:{port}/{name}"]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + timeout + 30)
    out = done.stdout
    rate = WRK_RATE.search(out)
    if done.returncode != 0 or not rate:
        raise RuntimeError(f"wrk failed: {done.stdout}{done.stderr}")
    sockets = WRK_SOCKET.search(out)  # wrk prints the line only when some error occurred
    failed = sum(int(n) for n in sockets.groups()) if sockets else 0
    status = WRK_STATUS.search(out)
    failed += int(status.group(1)) if status else 0
    return float(rate.group(1)), failed, int(WRK_COUNT.search(out).group(1))


def load_seconds(server, seconds):
    return max(seconds, WINE_MIN_SECONDS) if server.kind == "wine" else seconds


def run_sequential(port, name, expected, least, seconds):
    """One client, one request per connection, one after another, as wrk -c1 makes them: at least
    `least` requests and `seconds`, whichever ends later (bounded by WINE_MAX_SECONDS). For a
    server so slow that wrk's run would end with hardly a request done."""
    started = time.monotonic()
    done = failed = 0
    while done + failed < least or time.monotonic() - started < seconds:
        if time.monotonic() - started > WINE_MAX_SECONDS:
            break
        try:
            status, body = fetch(port, name, timeout=60)
            ok = b" 200 " in status and body == expected
        except OSError:
            ok = False
        done, failed = done + ok, failed + (not ok)
    return done / (time.monotonic() - started), failed, done


def run_fast_reader(port, name, size, seconds, least=3):
    """The file fetched again and again, one connection each, by a reader faster than the
    servers: every receive takes up to a megabyte into one buffer, and the bytes are only
    counted. The body's rate (MB/s) over at least `least` fetches and `seconds`, whichever ends
    later (bounded by WINE_MAX_SECONDS); a fetch whose answer is not all there counts as
    failed."""
    request = f"GET /{name} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
    view = memoryview(bytearray(1 << 20))
    started = time.monotonic()
    done = failed = 0
    while done + failed < least or time.monotonic() - started < seconds:
        if time.monotonic() - started > WINE_MAX_SECONDS:
            break
        got = 0
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.sendall(request)
                while n := s.recv_into(view):
                    got += n
        except OSError:
            pass
        ok = size < got <= size + 1024  # the body, and a header of a few hundred bytes
        done, failed = done + ok, failed + (not ok)
    return done * size / 1e6 / (time.monotonic() - started), failed, done


def server_pids(server):
    """The processes of a server: its process group (nginx's master and workers)."""
    group = server.process.pid
    pids = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == group:
                pids.append(int(entry.name))
    return pids


class PerfStat:
    """perf stat attached to a server's processes (and the threads they start) while a load
    runs: the counts of PERF_EVENTS, task-clock in milliseconds. Empty where perf is missing
    or cannot count."""

    def __init__(self, server, path):
        self.server, self.path, self.process = server, Path(path), None
        self.counts = {}

    def __enter__(self):
        if shutil.which("perf") is None:
            return self
        pids = ",".join(map(str, server_pids(self.server)))
        self.path.unlink(missing_ok=True)  # the counts of the server measured before
        self.process = subprocess.Popen(
            ["perf", "stat", "-x", ",", "-e", ",".join(PERF_EVENTS), "-o", str(self.path),
             "-p", pids], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        # perf writes nothing until it ends, so there is no sign of its having attached to
        # wait for: a pause it is known to take well within.
        time.sleep(0.2)
        return self

    def __exit__(self, *exc):
        if self.process is None:
            return False
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if not self.path.exists():
            return False  # perf could not count
        for line in self.path.read_text(errors="replace").splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2] in PERF_EVENTS:
                try:
                    self.counts[fields[2]] = float(fields[0])
                except ValueError:
                    pass  # <not supported> or <not counted>
        return False


def run_load(server, name, clients, seconds, root):
    """wrk's rate, or the fast reader's for a large file; for the Windows program under Wine,
    with a long timeout, and counted one request after another when wrk completed too few to
    tell a rate."""
    if name == HUGE_NAME:
        return run_fast_reader(server.port, name, HUGE_SIZE, load_seconds(server, seconds))
    if server.kind != "wine":
        return run_wrk(server.port, name, clients, seconds)
    rate, failed, count = run_wrk(server.port, name, clients, load_seconds(server, seconds), timeout=60)
    if count >= WINE_LEAST_REQUESTS:
        return rate, failed, count
    return run_sequential(server.port, name, (root / name).read_bytes(), WINE_LEAST_REQUESTS,
                          load_seconds(server, seconds))


def measure(servers, rounds, seconds, root, work):
    results = {s.name: {k: [] for k in s.tests} for s in servers}
    failures = {s.name: {k: 0 for k in s.tests} for s in servers}
    # Per request of the 1 KB page, by server, test and event: one value per round.
    per_request = {s.name: {} for s in servers}
    log("warming up")
    for server in servers:
        if server.kind == "wine":
            run_wrk(server.port, PAGE_NAME, 1, 1, timeout=60)
            fetch(server.port, BIG_NAME, timeout=60)
        else:
            run_wrk(server.port, PAGE_NAME, 10, 1)
            run_wrk(server.port, BIG_NAME, 1, 1)
    for r in range(rounds):
        for key, name, clients, _ in TESTS:
            shift = r % len(servers)
            for server in servers[shift:] + servers[:shift]:
                if key not in server.tests:
                    continue
                counting = name == PAGE_NAME and server.kind != "wine"
                with PerfStat(server, work / "perf.txt") if counting else \
                        contextlib.nullcontext() as perf:
                    rate, failed, count = run_load(server, name, clients, seconds, root)
                if counting and count:
                    for event, total in perf.counts.items():
                        per_request[server.name].setdefault(key, {}).setdefault(
                            event, []).append(total / count)
                value = rate * BIG_SIZE / 1e6 if name == BIG_NAME else rate  # the reader: MB/s
                results[server.name][key].append(value)
                failures[server.name][key] += failed
        log(f"round {r + 1}/{rounds}: " + ", ".join(
            f"{s.name} {results[s.name]['page1'][-1]:.0f}" for s in servers) + " req/s at 1 client")
    return results, failures, per_request


# ---- System calls per request

STRACE_CALL = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>|(\w+)\()")


def count_trace(path):
    """Counts the calls of an strace -f output by thread and by name. A call counts once it has
    returned (or, like exit, never returns): one still waiting when tracing ended does not."""
    counts = {}
    for line in Path(path).read_text(errors="replace").splitlines():
        match = STRACE_CALL.match(line)
        if not match or "<unfinished ...>" in line or line.rstrip().endswith("<detached ...>"):
            continue
        tid, name = int(match.group(1)), match.group(2) or match.group(3)
        by_name = counts.setdefault(tid, {})
        by_name[name] = by_name.get(name, 0) + 1
    return counts


class Tracer:
    """strace -f attached to a running process (all its threads, and those it starts); with
    summary, strace -c, whose table of calls is written when it detaches. started and stopped
    are the monotonic times the tracing was whole and was ended. Every tracer started is listed
    in RUNNING, so that the run's clean-up ends any one left."""

    RUNNING = []

    def __init__(self, pid, path, summary=False):
        self.pid, self.path, self.summary = pid, Path(path), summary
        self.errors = Path(f"{path}.err")
        self.process = None
        self.started = self.stopped = None

    def __enter__(self):
        tasks = len(os.listdir(f"/proc/{self.pid}/task"))
        with open(self.errors, "wb") as errors:
            self.process = subprocess.Popen(
                ["strace", "-f", *(["-c"] if self.summary else []), "-o", str(self.path),
                 "-p", str(self.pid)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
        Tracer.RUNNING.append(self)
        # strace reports the threads it has attached to, each or all at once; counting starts
        # once all are.
        deadline = time.monotonic() + 20
        while not self.attached(tasks):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"strace could not attach to {self.pid}: "
                                   f"{self.errors.read_text(errors='replace')}")
            time.sleep(0.05)
        self.started = time.monotonic()
        return self

    def attached(self, tasks):
        text = self.errors.read_text(errors="replace")
        return "attached with" in text or text.count("attached") >= tasks

    def __exit__(self, *exc):
        self.stop()
        return False

    def stop(self):
        if self.process and self.process.poll() is None:
            self.stopped = time.monotonic()
            self.process.send_signal(signal.SIGINT)  # detaches and leaves the process running
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def wait_threads(pid, at_most, timeout=10.0):
    """Waits until the process has no more threads than at_most: every connection thread of the
    counted requests has ended. Bounded; returns whether it was reached."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if len(os.listdir(f"/proc/{pid}/task")) <= at_most:
            return True
        time.sleep(0.02)
    return False


def settled_threads(pid, timeout=5.0, still=0.3):
    """The process's thread count once it has not changed for `still` seconds: the connection
    threads of earlier requests have ended. Bounded; the last count if it never settles."""
    deadline = time.monotonic() + timeout
    count, since = len(os.listdir(f"/proc/{pid}/task")), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < still:
        time.sleep(0.02)
        now = len(os.listdir(f"/proc/{pid}/task"))
        if now != count:
            count, since = now, time.monotonic()
    return count


def count_syscalls(server, root, work, requests, wine=None):
    """The system calls of `requests` GETs of the 1 KB page, one request per connection, made one
    after another as wrk makes them, counted with strace on the server's process (every thread)
    and, for the Windows program, on its wineserver too. Returns {column: {call: per request}}:
    "program", "wineserver" for the Windows program, and "window thread", the calls of the
    program's main thread alone (counted in "program" too; it waits idle while nobody clicks)."""
    expected = (root / PAGE_NAME).read_bytes()

    def one_request():
        status, body = fetch(server.port, PAGE_NAME)
        if b" 200 " not in status or body != expected:
            raise RuntimeError(f"{server.name} answered {status!r} under strace")

    pid = server.process.pid
    for _ in range(SYSCALL_WARMUP):
        one_request()
    baseline = settled_threads(pid)
    slug = re.sub(r"[^a-z0-9]+", "-", server.name.lower()).strip("-")
    traces = {"program": work / f"strace-{slug}.txt"}
    server_pid = wine.server_pid() if wine else None
    if server_pid:
        traces["wineserver"] = work / f"strace-{slug}-wineserver.txt"
    elif wine:
        log(f"{server.name}: its wineserver was not found; only its own process is counted")
    with contextlib.ExitStack() as tracing:
        tracing.enter_context(Tracer(pid, traces["program"]))
        if server_pid:
            tracing.enter_context(Tracer(server_pid, traces["wineserver"]))
        for _ in range(requests):
            one_request()
        settled = wait_threads(pid, baseline)
    if not settled:
        log(f"{server.name}: connection threads still running when counting ended")

    columns = {}
    for column, path in traces.items():
        by_thread = count_trace(path)
        total = {}
        for tid, by_name in by_thread.items():
            for name, n in by_name.items():
                total[name] = total.get(name, 0) + n
        columns[column] = {name: n / requests for name, n in total.items()}
        if column == "program":
            window = by_thread.get(pid, {})
            columns["window thread"] = {name: n / requests for name, n in window.items()}
    return columns


def syscall_table(counted, requests):
    """counted: [(title, {call: per request})]. A Markdown table, the busiest calls first."""
    names = sorted({n for _, calls in counted for n in calls},
                   key=lambda n: (-max(calls.get(n, 0) for _, calls in counted), n))
    lines = [f"System calls per request: {requests} GETs of the 1 KB page, one request per "
             f"connection, counted with strace -f after a warm-up; a call counts once it has "
             f"returned.", ""]
    lines.append("| System call | " + " | ".join(title for title, _ in counted) + " |")
    lines.append("|---|" + "---:|" * len(counted))
    lines.append("| **all** | " + " | ".join(f"**{sum(c.values()):.1f}**" for _, c in counted) + " |")
    for name in names:
        lines.append(f"| {name} | " + " | ".join(
            f"{c[name]:.2f}".rstrip("0").rstrip(".") if c.get(name) else "·" for _, c in counted) + " |")
    return "\n".join(lines)


def measure_syscalls(servers, root, work, requests, wine):
    counted = []
    for server in servers:
        if not server.is_ours:
            continue
        log(f"{server.name}: counting system calls of {requests} requests")
        columns = count_syscalls(server, root, work, requests, wine if server.kind == "wine" else None)
        label = server.name + (": its process" if server.kind == "wine" else "")
        counted.append((label, columns["program"]))
        if "wineserver" in columns:
            counted.append((f"{server.name}: wineserver", columns["wineserver"]))
        if columns["window thread"]:
            log(f"{server.name}: the window thread made calls too (counted in its column): "
                f"{columns['window thread']}")
    return counted


def syscall_goal_lines(counted, servers):
    """The goal of the system calls per 1 KB request, for each Linux program counted."""
    linux = {s.name for s in servers if s.kind == "linux"}
    return [goal_line(f"System calls per 1 KB request, {title}", sum(calls.values()), SYSCALL_GOAL,
                      at_most=True, unit="", digits=1)
            for title, calls in counted if title in linux]


# ---- Idle: running with no client, and with connections open that send nothing

def cpu_seconds(pid):
    """User and system time of a whole process (all its threads, ended ones included)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime


def accept_queue(port):
    """Connections that the listening socket on 127.0.0.1:port holds not yet accepted (the
    receive queue of a listening socket in /proc/net/tcp), or None if none listens there."""
    local = f"0100007F:{port:04X}"
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[1] == local and fields[3] == "0A":
            return int(fields[4].split(":")[1], 16)
    return None


def summary_calls(path):
    """{call: count} of an strace -c table."""
    calls = {}
    for line in Path(path).read_text(errors="replace").splitlines():
        parts = line.split()
        # % time, seconds, usecs/call, calls, [errors], syscall
        if len(parts) >= 5 and parts[3].isdigit() and parts[-1] != "total":
            calls[parts[-1]] = int(parts[3])
    return calls


class IdleClients:
    """count plain TCP connections to the server that send nothing; closed on leaving."""

    def __init__(self, port, count):
        self.port, self.count = port, count
        self.sockets = []

    def __enter__(self):
        try:
            for _ in range(self.count):
                self.sockets.append(socket.create_connection(("127.0.0.1", self.port), timeout=10))
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        for s in self.sockets:
            s.close()
        self.sockets = []


def wait_accepted(server, timeout=60.0):
    """Waits until the server has taken every pending connection and its thread count has stood
    still for a second (each connection's thread is waiting in its receive). Bounded; returns
    whether it was reached."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if accept_queue(server.port) == 0:
            break
        time.sleep(0.05)
    else:
        return False
    settled_threads(server.process.pid, timeout=max(1.0, deadline - time.monotonic()), still=1.0)
    return accept_queue(server.port) == 0


def measure_idle_state(pids, seconds, trace_seconds, work, slug):
    """CPU of each process (% of one core) over `seconds`, then its system calls per second
    counted with strace -c -f over `trace_seconds`, with the processes left alone."""
    started = time.monotonic()
    before = {k: cpu_seconds(pid) for k, pid in pids.items()}
    time.sleep(seconds)
    after = {k: cpu_seconds(pid) for k, pid in pids.items()}
    elapsed = time.monotonic() - started
    cpu = {k: 100 * (after[k] - before[k]) / elapsed for k in pids}
    tracers = {}
    with contextlib.ExitStack() as tracing:
        for k, pid in pids.items():
            tracers[k] = tracing.enter_context(
                Tracer(pid, work / f"idle-{slug}-{k}.txt", summary=True))
        time.sleep(trace_seconds)
    calls = {k: summary_calls(t.path) for k, t in tracers.items()}
    rates = {k: sum(calls[k].values()) / (t.stopped - t.started) for k, t in tracers.items()}
    busiest = {k: sorted(((n / (t.stopped - t.started), name) for name, n in calls[k].items()),
                         reverse=True)[:4] for k, t in tracers.items()}
    return {"cpu_percent": cpu, "syscalls_per_second": rates,
            "busiest": {k: [[name, rate] for rate, name in v] for k, v in busiest.items()}}


def measure_idle(servers, work, wine, seconds, trace_seconds):
    """Each of our programs, one after another, in each of IDLE_STATES. Returns
    {server: {state: {"cpu_percent": {process: %}, "syscalls_per_second": {process: rate},
    "busiest": ..., "threads": n}}}, the processes being "program" and, under Wine, "wineserver"."""
    idle = {}
    for server in servers:
        if not server.is_ours:
            continue
        pid = server.process.pid
        pids = {"program": pid}
        if server.kind == "wine":
            server_pid = wine.server_pid()
            if server_pid:
                pids["wineserver"] = server_pid
            else:
                log(f"{server.name}: its wineserver was not found; only its own process is "
                    f"measured")
        slug = re.sub(r"[^a-z0-9]+", "-", server.name.lower()).strip("-")
        baseline = settled_threads(pid, timeout=10, still=1.0)
        time.sleep(IDLE_SETTLE_SECONDS)
        idle[server.name] = {}
        for key, title, connections in IDLE_STATES:
            log(f"{server.name}, idle, {title}: CPU over {seconds} s, system calls over "
                f"{trace_seconds} s")
            with IdleClients(server.port, connections):
                if connections and not wait_accepted(server):
                    log(f"{server.name}: not every one of {connections} connections was taken")
                time.sleep(IDLE_SETTLE_SECONDS if connections else 0)
                threads = len(os.listdir(f"/proc/{pid}/task"))
                state = measure_idle_state(pids, seconds, trace_seconds, work, f"{slug}-{key}")
            state["threads"] = threads
            idle[server.name][key] = state
            if connections and not wait_threads(pid, baseline + PARKED_THREADS, timeout=30):
                log(f"{server.name}: connection threads still running 30 s after their clients "
                    f"left")
    return idle


def split_cell(values, digits):
    """The sum of a process table's values; under Wine, with the program's and wineserver's."""
    total = fmt(sum(values.values()), digits)
    if len(values) == 1:
        return total
    return f"{total} ({', '.join(f'{k} {fmt(v, digits)}' for k, v in values.items())})"


def idle_section(servers, idle, seconds, trace_seconds):
    """The idle table, our programs beside one another, and the goals of the Windows program."""
    names = [s.name for s in servers if s.name in idle]
    lines = [f"Idle, each program alone once settled: CPU as a share of one core over {seconds} s "
             f"(user + system time from /proc/PID/stat), then system calls per second counted "
             f"with strace -c -f over {trace_seconds} s (strace slows what it traces: for a busy "
             f"process the count is a lower bound); idle connections are plain TCP connections "
             f"that send nothing. Under Wine: the program's process plus the wineserver of the "
             f"benchmark's own prefix, each shown in brackets.", ""]
    lines.append("| Idle | " + " | ".join(names) + " |")
    lines.append("|---|" + "---:|" * len(names))
    for key, title, _ in IDLE_STATES:
        lines.append(f"| {title}: CPU, % of one core | " + " | ".join(
            split_cell(idle[n][key]["cpu_percent"], 2) for n in names) + " |")
        lines.append(f"| {title}: system calls per second | " + " | ".join(
            split_cell(idle[n][key]["syscalls_per_second"], 0) for n in names) + " |")
        lines.append(f"| {title}: threads of the program | " + " | ".join(
            str(idle[n][key]["threads"]) for n in names) + " |")
    lines.append("")
    lines.append("Busiest system calls while idle, per second:")
    for n in names:
        for key, title, _ in IDLE_STATES:
            for process, calls in idle[n][key]["busiest"].items():
                listed = ", ".join(f"{name} {fmt(rate)}" for name, rate in calls) or "none"
                lines.append(f"- {n}, {title}, {process}: {listed}")
    lines.append("")
    lines.append("Goals of the Windows program under Wine while idle:")
    wine = [s.name for s in servers if s.kind == "wine"]
    for key, title, _ in IDLE_STATES:
        label = f"{title.capitalize()}: CPU of the Windows program + its wineserver"
        if not wine:
            lines.append(goal_line(label + " (no Wine in this run)", None, IDLE_CPU_GOALS[key],
                                   at_most=True, unit="% of a core"))
        for name in wine:
            cpu = idle.get(name, {}).get(key, {}).get("cpu_percent")
            lines.append(goal_line(label, sum(cpu.values()) if cpu else None, IDLE_CPU_GOALS[key],
                                   at_most=True, unit="% of a core"))
    return "\n".join(lines)


# ---- Peak memory under many downloads at once

def measure_memory(server):
    """VmHWM of a freshly started server after MEMORY_CLIENTS clients have fetched the 1 MiB
    file at once for MEMORY_SECONDS, and the most threads it had meanwhile."""
    threads = [server.status_field("Threads") or 0]
    argv = ["wrk", "-t", "2", "-c", str(MEMORY_CLIENTS), "-d", f"{MEMORY_SECONDS}s", "--timeout", "5s",
            "-H", "Connection: close", f"http://127.0.0.1:{server.port}/{BIG_NAME}"]
    load = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        deadline = time.monotonic() + MEMORY_SECONDS + 30
        while load.poll() is None and time.monotonic() < deadline:
            threads.append(server.status_field("Threads") or 0)
            time.sleep(0.02)
        out, _ = load.communicate(timeout=max(1, deadline - time.monotonic()))
    finally:
        if load.poll() is None:
            load.kill()
            load.wait()
    count = WRK_COUNT.search(out)
    sockets = WRK_SOCKET.search(out)
    return {"vmhwm_kib": server.peak_memory_kib(), "threads_max": max(threads),
            "requests": int(count.group(1)) if count else 0,
            "failed": sum(int(n) for n in sockets.groups()) if sockets else 0}


def fmt(value, digits=0):
    return f"{value:,.{digits}f}".replace(",", " ")


def goal_line(label, value, goal, at_most=False, unit="×", digits=2):
    """A goal printed as met or missed, with the figure measured (None: not measured)."""
    wanted = f"goal {'≤' if at_most else '≥'} {goal:g}{unit}"
    if value is None:
        return f"- {label}: not measured ({wanted})"
    met = value <= goal if at_most else value >= goal
    return f"- {label}: {value:.{digits}f}{unit} ({wanted}) — {'met' if met else 'missed'}"


def faster_peer(medians, key):
    """The median of the faster of nginx and lighttpd in the test, and which it was."""
    measured = [(medians[p][key], p) for p in ("nginx", "lighttpd") if p in medians]
    return max(measured) if measured else (None, None)


def write_table(path, servers, medians, failures, peaks, memory, rounds, seconds, counted,
                syscalls_md, idle_md, per_request, cpus):
    names = [s.name for s in servers]
    linux = [s.name for s in servers if s.kind == "linux"]
    wine = [s.name for s in servers if s.kind == "wine"]
    peers = [s.name for s in servers if not s.is_ours]
    lines = []
    pinned = (f"every server and client pinned to CPUs {', '.join(map(str, cpus))} of "
              f"{os.cpu_count()}" if len(cpus) < (os.cpu_count() or 0) else f"{len(cpus)} cores")
    lines.append(f"Loopback, {pinned}, Linux {platform.release()}; wrk, one request "
                 f"per connection; medians of {rounds} interleaved rounds of {seconds} s "
                 f"(the Windows program's of at least {WINE_MIN_SECONDS} s and "
                 f"{WINE_LEAST_REQUESTS} requests); "
                 f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}.")
    lines.append("")
    lines.append("| Server | " + " | ".join(t[3] for t in TESTS) + " | Failed requests |")
    lines.append("|---|" + "---:|" * (len(TESTS) + 1))
    for name in names:
        cells = [fmt(medians[name][t[0]], 0 if t[1] == PAGE_NAME else 1) if t[0] in medians[name]
                 else "—" for t in TESTS]
        lines.append(f"| {name} | " + " | ".join(cells) + f" | {sum(failures[name].values())} |")
    for mine in linux:
        if not peers:
            break
        lines.append("")
        lines.append(f"| {mine} ÷ peer | " + " | ".join(t[3].split(" (")[0] for t in TESTS) + " |")
        lines.append("|---|" + "---:|" * len(TESTS))
        for peer in peers:
            cells = []
            for key, *_ in TESTS:
                theirs = medians[peer][key]
                cells.append(f"{medians[mine][key] / theirs:.2f}×" if theirs > 0 else "—")
            lines.append(f"| {peer} | " + " | ".join(cells) + " |")
    page_tests = [t for t in TESTS if t[1] == PAGE_NAME]
    counted_names = [n for n in names if per_request.get(n)]
    if counted_names:
        lines.append("")
        lines.append("Per request of the 1 KB page, counted with perf stat on each server while "
                     "wrk ran (medians of the rounds): context switches, CPU migrations, CPU time "
                     "(µs).")
        lines.append("")
        lines.append("| Server | " + " | ".join(
            f"{t[2]} client{'s' if t[2] > 1 else ''}: {what}" for t in page_tests
            for what in ("switches", "migrations", "CPU µs")) + " |")
        lines.append("|---|" + "---:|" * (3 * len(page_tests)))
        for name in counted_names:
            cells = []
            for t in page_tests:
                for event, scale, digits in (("context-switches", 1, 2), ("cpu-migrations", 1, 2),
                                             ("task-clock", 1000, 1)):
                    value = per_request_median(per_request, name, t[0], event)
                    cells.append(fmt(value * scale, digits) if value is not None else "—")
            lines.append(f"| {name} | " + " | ".join(cells) + " |")
    lines.append("")
    for mine in linux:
        lines.append(f"Goals of {mine}, as ratios of this run:")
        for key, peer, least in GOALS:
            title = next(t[3].split(" (")[0] for t in TESTS if t[0] == key)
            if peer == FASTER:
                theirs, which = faster_peer(medians, key)
                label = f"{title}: {mine} ÷ {FASTER}" + (f" ({which})" if which else "")
            else:
                theirs = medians[peer][key] if peer in medians else None
                label = f"{title}: {mine} ÷ {peer}"
            ratio = medians[mine][key] / theirs if theirs else None
            lines.append(goal_line(label, ratio, least))
        for event, most in PER_REQUEST_GOALS.items():
            lines.append(goal_line(f"1 KB page, 1 client: {event} per request, {mine}",
                                   per_request_median(per_request, mine, "page1", event), most,
                                   at_most=True, unit=""))
        key, most = CPU_TIME_GOAL
        ours = per_request_median(per_request, mine, key, "task-clock")
        theirs = per_request_median(per_request, "nginx", key, "task-clock")
        lines.append(goal_line(f"1 KB page, 50 clients: CPU time per request, {mine} ÷ nginx",
                               ours / theirs if ours and theirs else None, most, at_most=True))
        lines.extend(syscall_goal_lines([c for c in counted if c[0] == mine], servers))
        for other in wine:
            for key, goal in WINE_TIME_GOALS.items():
                title = next(t[3].split(" (")[0] for t in TESTS if t[0] == key)
                theirs = medians[other][key]
                ratio = medians[mine][key] / theirs if theirs > 0 else None
                label = f"{title}: time of the Windows program under Wine ÷ {mine}'s"
                lines.append(goal_line(label, ratio, goal, at_most=True, digits=1))
        m = memory.get(mine)
        label = (f"Peak memory (VmHWM) of a fresh {mine} while {MEMORY_CLIENTS} clients fetch the "
                 f"1 MiB file at once for {MEMORY_SECONDS} s")
        if m and m["vmhwm_kib"]:
            lines.append(goal_line(label, m["vmhwm_kib"] / 1024, MEMORY_GOAL_MIB, at_most=True,
                                   unit=" MiB", digits=1) +
                         f"; {m['threads_max']} threads at most, {m['requests']} requests, "
                         f"{m['failed']} failed")
        elif mine in memory:
            lines.append(goal_line(label, None, MEMORY_GOAL_MIB, at_most=True, unit=" MiB"))
        if failures[mine]["page50"]:
            lines.append(f"- 1 KB page, 50 clients: {failures[mine]['page50']} failed requests (goal: none)")
        peak = peaks.get(mine)
        lines.append(f"- Peak memory (VmHWM) over the whole run: "
                     f"{fmt(peak / 1024, 1) + ' MiB' if peak else 'unknown'}.")
        lines.append("")
    if idle_md:
        lines.append(idle_md)
        lines.append("")
    if syscalls_md:
        lines.append(syscalls_md)
    path.write_text("\n".join(lines).rstrip() + "\n")
    return "\n".join(lines)


def per_request_median(per_request, name, key, event):
    values = per_request.get(name, {}).get(key, {}).get(event)
    return statistics.median(values) if values else None


def draw_chart(path, servers, medians, per_request):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [s.name for s in servers]
    colours = ["#c0392b", "#e67e22", "#2e86c1", "#28b463", "#7d3c98", "#839192", "#d4ac0d",
               "#1b2631", "#a93226"]
    fig, (left, right, cost) = plt.subplots(1, 3, figsize=(16, 4.8),
                                            gridspec_kw={"width_ratios": [3, 2, 3]})
    page_tests = [t for t in TESTS if t[1] == PAGE_NAME]
    width = 0.8 / len(names)
    for i, name in enumerate(names):
        xs = [j + (i - (len(names) - 1) / 2) * width for j in range(len(page_tests))]
        left.bar(xs, [medians[name].get(t[0], float("nan")) for t in page_tests], width, label=name,
                 color=colours[i % len(colours)])
    left.set_xticks(range(len(page_tests)))
    left.set_xticklabels([f"{t[2]} client{'s' if t[2] > 1 else ''}" for t in page_tests])
    left.set_ylabel("requests per second (median)")
    left.set_title("1 KB page, one request per connection")
    left.legend(fontsize=8)
    left.grid(axis="y", alpha=0.3)
    file_tests = [t for t in TESTS if t[1] != PAGE_NAME]
    for i, name in enumerate(names):
        xs = [j + (i - (len(names) - 1) / 2) * width for j in range(len(file_tests))]
        right.bar(xs, [medians[name].get(t[0], float("nan")) for t in file_tests], width,
                  color=colours[i % len(colours)])
    right.set_xticks(range(len(file_tests)))
    right.set_xticklabels([t[3].split(" (")[0].replace(", ", "\n") for t in file_tests],
                          fontsize=8)
    right.set_ylabel("MB/s (median)")
    right.set_title("Files")
    right.grid(axis="y", alpha=0.3)
    counted = [(i, n) for i, n in enumerate(names) if per_request.get(n)]
    cost_width = 0.8 / max(len(counted), 1)
    for k, (i, name) in enumerate(counted):
        xs = [j + (k - (len(counted) - 1) / 2) * cost_width for j in range(len(page_tests))]
        values = [per_request_median(per_request, name, t[0], "task-clock") for t in page_tests]
        cost.bar(xs, [v * 1000 if v is not None else float("nan") for v in values], cost_width,
                 color=colours[i % len(colours)])
        switches = [per_request_median(per_request, name, t[0], "context-switches")
                    for t in page_tests]
        for x, v, c in zip(xs, values, switches):
            if v is not None and c is not None:
                cost.annotate(f"{c:.1f}", (x, v * 1000), ha="center", va="bottom", fontsize=7)
    cost.set_xticks(range(len(page_tests)))
    cost.set_xticklabels([f"{t[2]} client{'s' if t[2] > 1 else ''}" for t in page_tests])
    cost.set_ylabel("server CPU µs per request (median)")
    cost.set_title("Cost of a 1 KB request (over each bar: context switches)")
    cost.grid(axis="y", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--driver", required=True, help="the qor_bench_driver to measure")
    parser.add_argument("--also", action="append", default=[], metavar="NAME=DRIVER",
                        help="another build of the driver to measure beside it")
    parser.add_argument("--wine-driver", help="the Windows build of the driver, run under Wine")
    parser.add_argument("--wine-runner", help="the project's Wine runner (cmake/wine-run.sh)")
    parser.add_argument("--wine-prefix", help="the benchmark's own Wine prefix")
    parser.add_argument("--out", required=True, help="folder for the table and the chart")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=4, help="length of each load run")
    parser.add_argument("--only-ours", action="store_true", help="leave the peers out")
    only = parser.add_mutually_exclusive_group()
    only.add_argument("--syscalls-only", action="store_true",
                      help="only count the system calls per request of our programs")
    only.add_argument("--idle-only", action="store_true",
                      help="only measure our programs while idle (no client; idle connections)")
    parser.add_argument("--syscall-requests", type=int, default=SYSCALL_REQUESTS)
    parser.add_argument("--idle-seconds", type=int, default=IDLE_SECONDS,
                        help="length of each idle CPU measurement")
    args = parser.parse_args()
    if args.wine_driver and not (args.wine_runner and args.wine_prefix):
        parser.error("--wine-driver needs --wine-runner and --wine-prefix")
    # A stop from outside ends the run through the clean-up below, like Ctrl-C does.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda received, _: sys.exit(128 + received))

    cpus = pin_to_two_cpus()
    drivers = [(OURS, args.driver)] + [tuple(a.split("=", 1)) for a in args.also]
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="qor-bench-"))
    work.chmod(0o755)  # nginx's workers run as nobody and must reach the files
    wine = WinePrefix(args.wine_runner, args.wine_prefix) if args.wine_driver else None
    servers = []
    memory_servers = []
    memory = {}
    try:
        root = work / "root"
        make_files(root)
        if args.syscalls_only or args.idle_only:
            servers = our_servers(work, root, drivers, args.wine_driver, wine)
        else:
            servers = make_servers(work, root, drivers, args.wine_driver, wine)
            if args.only_ours:
                servers = [s for s in servers if s.is_ours]
        for server in servers:
            server.start(work)
        for server in servers:
            # A first run under Wine makes its prefix, which takes a while.
            server.wait_ready(timeout=180 if server.kind == "wine" else 15)
        check_answers(servers, root)
        # Idle first, while our programs have served nothing but the check.
        if not args.syscalls_only:
            idle = measure_idle(servers, work, wine, args.idle_seconds, IDLE_TRACE_SECONDS)
            idle_md = idle_section(servers, idle, args.idle_seconds, IDLE_TRACE_SECONDS)
            (out / "idle.md").write_text(idle_md + "\n")
            (out / "idle.json").write_text(json.dumps(
                {"seconds": args.idle_seconds, "trace_seconds": IDLE_TRACE_SECONDS, "idle": idle},
                indent=1))
        if args.idle_only:
            print(idle_md)
            log(f"written: {out / 'idle.md'}")
            return
        counted = measure_syscalls(servers, root, work, args.syscall_requests, wine)
        syscalls_md = syscall_table(counted, args.syscall_requests)
        syscalls_goals = "\n".join(syscall_goal_lines(counted, servers))
        (out / "syscalls.md").write_text(f"{syscalls_md}\n\n{syscalls_goals}\n")
        (out / "syscalls.json").write_text(json.dumps(
            {"requests": args.syscall_requests, "counted": counted}, indent=1))
        if args.syscalls_only:
            print(f"{syscalls_md}\n\n{syscalls_goals}")
            log(f"written: {out / 'syscalls.md'}")
            return
        log(f"{len(servers)} servers up; {args.rounds} rounds of {len(TESTS)} runs of "
            f"{args.seconds} s each")
        results, failures, per_request = measure(servers, args.rounds, args.seconds, root, work)
        peaks = {s.name: s.peak_memory_kib() for s in servers if s.kind == "linux"}
        # Peak memory under many downloads, each of our Linux programs started afresh.
        memory_servers = our_servers(work, root, drivers)
        for server in memory_servers:
            server.start(work)
            server.wait_ready()
            log(f"{server.name}: {MEMORY_CLIENTS} clients fetch the 1 MiB file at once")
            memory[server.name] = measure_memory(server)
            server.stop()
    finally:
        # The clean-up runs to its end: a second Ctrl-C or a stop from outside waits for it.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        for tracer in Tracer.RUNNING:
            tracer.stop()
        for server in servers + memory_servers:
            server.stop()
        if wine:
            wine.stop()
        shutil.rmtree(work, ignore_errors=True)

    medians = {name: {k: statistics.median(v) for k, v in tests.items()} for name, tests in results.items()}
    (out / "results.json").write_text(json.dumps(
        {"rounds": args.rounds, "seconds": args.seconds, "samples": results, "medians": medians,
         "failed": failures, "peak_kib": peaks, "memory": memory,
         "syscall_requests": args.syscall_requests, "syscalls": counted, "idle": idle,
         "per_request": per_request, "cpus": cpus}, indent=1))
    table = write_table(out / "results.md", servers, medians, failures, peaks, memory, args.rounds,
                        args.seconds, counted, syscalls_md, idle_md, per_request, cpus)
    draw_chart(out / "results.png", servers, medians, per_request)
    print(table)
    log(f"written: {out / 'results.md'}, {out / 'results.png'}")


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        log("interrupted; every process the run started has been ended")
        sys.exit(130)
