"""What the kernel tells of a running program, read from /proc without asking it anything: its
descriptors and threads, the ports it listens on, the connections it holds and the files it
has open, and what waits unread on a socket."""

import contextlib
import fcntl
import os
import resource
import socket
import struct
import termios
from pathlib import Path


def proc_count(pid, what):
    """The entries of /proc/PID/fd or /proc/PID/task: descriptors or threads held."""
    return len(os.listdir(f"/proc/{pid}/{what}"))


def thread_cpu_seconds(pid):
    """The CPU time (user and system) each thread of a process has used so far, in seconds,
    by thread id."""
    tick = os.sysconf("SC_CLK_TCK")
    seconds = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(FileNotFoundError, ProcessLookupError):  # a thread ended
            stat = Path(f"/proc/{pid}/task/{tid}/stat").read_text()
            # The fields after the name, which may hold spaces and ends with ")": the state,
            # then ten others, then utime and stime.
            fields = stat[stat.rindex(")") + 2:].split()
            seconds[int(tid)] = (int(fields[11]) + int(fields[12])) / tick
    return seconds


def threads_in_accept(pid):
    """How many threads of the process wait in an accept, by the kernel function they sleep in."""
    count = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(FileNotFoundError, ProcessLookupError):  # a thread ended
            count += Path(f"/proc/{pid}/task/{tid}/wchan").read_text() == "inet_csk_accept"
    return count


def tcp_sockets():
    """The kernel's IPv4 TCP socket table, a socket's fields at a time (1: local address, 2:
    remote, 3: state, 4: transmit and receive queues, 9: inode)."""
    with open("/proc/net/tcp") as table:
        next(table)  # the heading
        for line in table:
            yield line.split()


def listening_ports(pid):
    """The TCP ports on which the process holds a listening socket, from its descriptors and
    the kernel's socket table: no connection is made to find out."""
    inodes = socket_inodes(pid)
    return {int(fields[1].split(":")[1], 16) for fields in tcp_sockets()
            if fields[3] == "0A" and fields[9] in inodes}  # 0A: LISTEN


def socket_inodes(pid):
    """The inodes of the sockets the process holds descriptors on."""
    inodes = set()
    for entry in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):  # closed meanwhile
            target = os.readlink(f"/proc/{pid}/fd/{entry}")
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    return inodes


def tcp_address(host, port):
    """An IPv4 address as the kernel's socket table writes it."""
    return f"{socket.inet_aton(host)[::-1].hex().upper()}:{port:04X}"


def holds_connection(pids, client):
    """Whether one of the processes holds the server's end of the connection of `client` (a
    connected socket of the test): the server has accepted it."""
    local = tcp_address(*client.getpeername())
    remote = tcp_address(*client.getsockname())
    inodes = set().union(*(socket_inodes(pid) for pid in pids))
    return any(fields[1] == local and fields[2] == remote and fields[9] in inodes
               for fields in tcp_sockets())


def process_holds_file(pid, path):
    """Whether the process holds a descriptor on the file at `path`, under any name."""
    wanted = os.stat(path)
    for entry in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):  # closed meanwhile
            held = os.stat(f"/proc/{pid}/fd/{entry}")
            if (held.st_dev, held.st_ino) == (wanted.st_dev, wanted.st_ino):
                return True
    return False


def pending_connections(port):
    """How many connections wait to be accepted on the socket listening on `port`, from the
    kernel's socket table (a listening socket's receive queue counts them), or None when
    nothing listens there."""
    for fields in tcp_sockets():
        if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
            return int(fields[4].split(":")[1], 16)
    return None


def unread(descriptor):
    """The bytes that have arrived on a socket or pipe and wait to be read."""
    return struct.unpack("i", fcntl.ioctl(descriptor, termios.FIONREAD, b"\0" * 4))[0]


def open_at_least(descriptors):
    """Raises this process's soft limit on open descriptors to `descriptors`, as far as its
    hard limit allows: a session often starts with 1,024."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < descriptors:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(descriptors, hard), hard))
