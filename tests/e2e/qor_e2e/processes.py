"""Processes the tests start and end, and waiting on a condition with a deadline: every child
runs in a session of its own and dies with the test process, and is ended, with all it started,
when its test is done."""

import contextlib
import ctypes
import os
import select
import signal
import subprocess
import time


def wait_until(condition, timeout, what, interval=0.02):
    """Polls condition() until it returns a true value, which is returned; fails with `what`
    once the deadline has passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting: {what}")
        time.sleep(interval)


def read_line(descriptor, seconds, what):
    """A line a child writes into a pipe, within a bound; fails with `what` where none comes
    (the child ended, or the time ran out)."""
    data = b""
    deadline = time.monotonic() + seconds
    while not data.endswith(b"\n"):
        ready, _, _ = select.select([descriptor], [], [], max(deadline - time.monotonic(), 0))
        chunk = os.read(descriptor, 256) if ready else b""
        if not chunk:
            raise AssertionError(f"gave up waiting: {what}")
        data += chunk
    return data.decode().strip()


def _die_with_us():
    """Runs in a child before it starts: should this test process be killed outright (a
    runner's timeout), the kernel ends the child too instead of leaving it behind. The child
    gets the signals that end a session at their defaults, as a desktop starts a program,
    whatever the runner of the tests ignores."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, signal.SIG_DFL)


def start_process(command, **options):
    """Starts a child in a session of its own (so it can be ended with all it starts) that
    does not outlive this process."""
    return subprocess.Popen(command, start_new_session=True, preexec_fn=_die_with_us,
                            **options)


def processes_with_environment(name, value):
    """The process ids of every process we may read whose environment sets name to value:
    how the tests find what a process of theirs started behind their back."""
    mark = os.fsencode(f"{name}={value}")
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError):  # ended meanwhile, or not ours to read
                with open(f"/proc/{entry}/environ", "rb") as environ:
                    if mark in environ.read().split(b"\0"):
                        found.append(int(entry))
    return found


def end_process(process, grace=5.0):
    """Ends a process we started, and its process group (it was started in a session of its
    own), first politely, then for good."""
    if process is None or process.poll() is not None:
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(process.pid, sig)
        try:
            process.wait(timeout=grace)
            return
        except subprocess.TimeoutExpired:
            continue
