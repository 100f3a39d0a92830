#!/usr/bin/python3
"""Runs QOR Server and the servers people use instead side by side on loopback, on the same
two files, and writes a Markdown table and a PNG bar chart of the medians.

Called by bench/run.sh, which installs the tools and builds the driver first. Every server
is started here, in its own process group, with its configuration in a temporary folder, and
every one is ended (and the folder removed) however the run ends.

Load: wrk, one request per connection ("Connection: close"), so every request pays for its
connection as a browser's first visit does. The servers take turns within each round, in an
order that rotates from round to round, so that a slow spell of the shared machine falls on
all of them alike; each figure is the median over the rounds.
"""

import argparse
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
PAGE_SIZE = 1024
BIG_SIZE = 1024 * 1024
OURS = "QOR Server"

# (key, file, concurrent clients, column title)
TESTS = [
    ("page1", PAGE_NAME, 1, "1 KB page, 1 client (req/s)"),
    ("page10", PAGE_NAME, 10, "1 KB page, 10 clients (req/s)"),
    ("page50", PAGE_NAME, 50, "1 KB page, 50 clients (req/s)"),
    ("big1", BIG_NAME, 1, "1 MiB file, 1 client (MB/s)"),
]

# What our server should reach, as ratios taken in one run: (test, peer, at least).
GOALS = [
    ("page1", "python3 http.server", 4.0),
    ("page1", "nginx", 0.6),
    ("page50", "nginx", 0.45),
]
BIG_GOAL_MBPS = 60.0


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
    # The large file holds every byte value, CR, LF and Ctrl-Z included.
    (root / BIG_NAME).write_bytes(os.urandom(BIG_SIZE))
    for path in [root, *root.iterdir()]:
        path.chmod(0o755 if path.is_dir() else 0o644)


class Server:
    """One server under test: how to start it, and its process once started."""

    def __init__(self, name, port, argv, env=None, cwd=None, is_ours=False):
        self.name, self.port, self.argv = name, port, argv
        self.env, self.cwd, self.is_ours = env, cwd, is_ours
        self.process = None
        self.output = None

    def start(self, logs):
        self.output = open(logs / f"{self.name.split()[0].lower()}-{self.port}.out", "wb")
        self.process = subprocess.Popen(
            self.argv, stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT,
            env=self.env, cwd=self.cwd, start_new_session=True)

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

    def peak_memory_kib(self):
        try:
            for line in Path(f"/proc/{self.process.pid}/status").read_text().splitlines():
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        except OSError:
            pass
        return None

    def stop(self):
        if self.process is None:
            return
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
        self.process = None
        if self.output:
            self.output.close()


def make_servers(work, root, drivers):
    servers = []
    xdg = work / "xdg"
    xdg.mkdir(mode=0o700)
    for name, driver in drivers:
        port = free_port()
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=str(xdg))
        logfile = work / f"qorserver-{port}.log"
        servers.append(Server(name, port, [driver, str(root), PAGE_NAME, str(logfile), "127.0.0.1",
                                           str(port)], env=env, is_ours=True))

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


def fetch(port, name):
    """One GET, as a client that sends HTTP/1.1 and closes: the status and the body."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET /{name} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = head.split(b"\r\n", 1)[0]
    return status, body


def check_answers(servers, root):
    """Every server must hand out both files byte for byte before any figure counts."""
    for server in servers:
        for name in (PAGE_NAME, BIG_NAME):
            status, body = fetch(server.port, name)
            if b" 200 " not in status or body != (root / name).read_bytes():
                raise RuntimeError(f"{server.name} does not serve {name} intact: {status!r}, "
                                   f"{len(body)} bytes")


WRK_RATE = re.compile(r"Requests/sec:\s+([\d.]+)")
WRK_COUNT = re.compile(r"(\d+) requests in")
WRK_SOCKET = re.compile(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)")
WRK_STATUS = re.compile(r"Non-2xx or 3xx responses: (\d+)")


def run_wrk(port, name, clients, seconds):
    argv = ["wrk", "-t", str(min(2, clients)), "-c", str(clients), "-d", f"{seconds}s",
            "--timeout", "5s", "-H", "Connection: close", f"http://127.0.0.1:{port}/{name}"]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 30)
    out = done.stdout
    rate = WRK_RATE.search(out)
    if done.returncode != 0 or not rate:
        raise RuntimeError(f"wrk failed: {done.stdout}{done.stderr}")
    sockets = WRK_SOCKET.search(out)  # wrk prints the line only when some error occurred
    failed = sum(int(n) for n in sockets.groups()) if sockets else 0
    status = WRK_STATUS.search(out)
    failed += int(status.group(1)) if status else 0
    return float(rate.group(1)), failed, int(WRK_COUNT.search(out).group(1))


def measure(servers, rounds, seconds):
    results = {s.name: {t[0]: [] for t in TESTS} for s in servers}
    failures = {s.name: {t[0]: 0 for t in TESTS} for s in servers}
    log("warming up")
    for server in servers:
        run_wrk(server.port, PAGE_NAME, 10, 1)
        run_wrk(server.port, BIG_NAME, 1, 1)
    for r in range(rounds):
        for key, name, clients, _ in TESTS:
            shift = r % len(servers)
            for server in servers[shift:] + servers[:shift]:
                rate, failed, _ = run_wrk(server.port, name, clients, seconds)
                value = rate * BIG_SIZE / 1e6 if name == BIG_NAME else rate
                results[server.name][key].append(value)
                failures[server.name][key] += failed
        log(f"round {r + 1}/{rounds}: " + ", ".join(
            f"{s.name} {results[s.name]['page1'][-1]:.0f}" for s in servers) + " req/s at 1 client")
    return results, failures


def fmt(value, digits=0):
    return f"{value:,.{digits}f}".replace(",", " ")


def write_table(path, servers, medians, failures, peaks, rounds, seconds):
    names = [s.name for s in servers]
    ours = [s.name for s in servers if s.is_ours]
    peers = [s.name for s in servers if not s.is_ours]
    lines = []
    lines.append(f"Loopback, {os.cpu_count()} cores, Linux {platform.release()}; wrk, one request "
                 f"per connection; medians of {rounds} interleaved rounds of {seconds} s; "
                 f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}.")
    lines.append("")
    lines.append("| Server | " + " | ".join(t[3] for t in TESTS) + " | Failed requests |")
    lines.append("|---|" + "---:|" * (len(TESTS) + 1))
    for name in names:
        cells = [fmt(medians[name][t[0]], 1 if t[1] == BIG_NAME else 0) for t in TESTS]
        lines.append(f"| {name} | " + " | ".join(cells) + f" | {sum(failures[name].values())} |")
    for mine in ours:
        lines.append("")
        lines.append(f"| {mine} ÷ peer | " + " | ".join(t[3].split(" (")[0] for t in TESTS) + " |")
        lines.append("|---|" + "---:|" * len(TESTS))
        for peer in peers:
            cells = []
            for key, *_ in TESTS:
                theirs = medians[peer][key]
                cells.append(f"{medians[mine][key] / theirs:.2f}×" if theirs > 0 else "—")
            lines.append(f"| {peer} | " + " | ".join(cells) + " |")
    lines.append("")
    for mine in ours:
        peak = peaks.get(mine)
        detail = ", ".join(f"{t[3].split(' (')[0]}: {failures[mine][t[0]]}" for t in TESTS)
        lines.append(f"- {mine}: peak memory (VmHWM) "
                     f"{fmt(peak / 1024, 1) + ' MiB' if peak else 'unknown'}; failed requests: {detail}.")
        for key, peer, least in GOALS:
            if peer in medians:
                ratio = medians[mine][key] / medians[peer][key]
                title = next(t[3].split(" (")[0] for t in TESTS if t[0] == key)
                lines.append(f"  - {title}: {ratio:.2f}× {peer} (goal ≥ {least}×) — "
                             f"{'reached' if ratio >= least else 'missed'}")
        mbps = medians[mine]["big1"]
        lines.append(f"  - 1 MiB file, 1 client: {mbps:.1f} MB/s (goal ≈ {BIG_GOAL_MBPS:.0f} MB/s) — "
                     f"{'reached' if mbps >= BIG_GOAL_MBPS else 'missed'}")
        if failures[mine]["page50"]:
            lines.append(f"  - 1 KB page, 50 clients: {failures[mine]['page50']} failed requests (goal: none)")
    path.write_text("\n".join(lines) + "\n")
    return "\n".join(lines)


def draw_chart(path, servers, medians):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [s.name for s in servers]
    colours = ["#c0392b", "#e67e22", "#2e86c1", "#28b463", "#7d3c98", "#839192", "#d4ac0d"]
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.8), gridspec_kw={"width_ratios": [3, 1.3]})
    page_tests = [t for t in TESTS if t[1] == PAGE_NAME]
    width = 0.8 / len(names)
    for i, name in enumerate(names):
        xs = [j + (i - (len(names) - 1) / 2) * width for j in range(len(page_tests))]
        left.bar(xs, [medians[name][t[0]] for t in page_tests], width, label=name,
                 color=colours[i % len(colours)])
    left.set_xticks(range(len(page_tests)))
    left.set_xticklabels([f"{t[2]} client{'s' if t[2] > 1 else ''}" for t in page_tests])
    left.set_ylabel("requests per second (median)")
    left.set_title("1 KB page, one request per connection")
    left.legend(fontsize=8)
    left.grid(axis="y", alpha=0.3)
    right.bar(range(len(names)), [medians[n]["big1"] for n in names],
              color=[colours[i % len(colours)] for i in range(len(names))])
    right.set_xticks(range(len(names)))
    right.set_xticklabels(names, rotation=35, ha="right", fontsize=8)
    right.set_ylabel("MB/s (median)")
    right.set_title("1 MiB file, 1 client")
    right.grid(axis="y", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--driver", required=True, help="the qor_bench_driver to measure")
    parser.add_argument("--also", action="append", default=[], metavar="NAME=DRIVER",
                        help="another build of the driver to measure beside it")
    parser.add_argument("--out", required=True, help="folder for the table and the chart")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=4, help="length of each load run")
    parser.add_argument("--only-ours", action="store_true", help="leave the peers out")
    args = parser.parse_args()
    # A stop from outside ends the run through the clean-up below, like Ctrl-C does.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda received, _: sys.exit(128 + received))

    drivers = [(OURS, args.driver)] + [tuple(a.split("=", 1)) for a in args.also]
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="qor-bench-"))
    work.chmod(0o755)  # nginx's workers run as nobody and must reach the files
    servers = []
    try:
        root = work / "root"
        make_files(root)
        servers = make_servers(work, root, drivers)
        if args.only_ours:
            servers = [s for s in servers if s.is_ours]
        for server in servers:
            server.start(work)
        for server in servers:
            server.wait_ready()
        check_answers(servers, root)
        log(f"{len(servers)} servers up; {args.rounds} rounds of {len(TESTS)} runs of "
            f"{args.seconds} s each")
        results, failures = measure(servers, args.rounds, args.seconds)
        peaks = {s.name: s.peak_memory_kib() for s in servers if s.is_ours}
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)

    medians = {name: {k: statistics.median(v) for k, v in tests.items()} for name, tests in results.items()}
    (out / "results.json").write_text(json.dumps(
        {"rounds": args.rounds, "seconds": args.seconds, "samples": results, "medians": medians,
         "failed": failures, "peak_kib": peaks}, indent=1))
    table = write_table(out / "results.md", servers, medians, failures, peaks, args.rounds, args.seconds)
    draw_chart(out / "results.png", servers, medians)
    print(table)
    log(f"written: {out / 'results.md'}, {out / 'results.png'}")


if __name__ == "__main__":
    main()
