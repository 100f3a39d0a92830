"""A virtual display of the test's own (Xvfb), the tools that drive it (xdotool, ImageMagick),
and the close box's message, which no window manager sends there."""

import os
import shutil
import socket
import struct
import subprocess
from pathlib import Path

from .processes import end_process, read_line, start_process


class NoDisplay(Exception):
    pass


class VirtualDisplay:
    """An Xvfb of our own on the first free display number, which Xvfb picks itself and tells
    us through a pipe (-displayfd), so concurrent runs never race for a number."""

    def __init__(self, workdir, screen="1280x800x24"):
        if shutil.which("Xvfb") is None:
            raise NoDisplay("Xvfb is not installed")
        read_end, write_end = os.pipe()
        try:
            with open(Path(workdir) / "xvfb.err", "wb") as errors:
                self.process = start_process(
                    ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen,
                     "-nolisten", "tcp", "-noreset"],
                    pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=errors)
        finally:
            os.close(write_end)
        try:
            number = read_line(read_end, 20, "Xvfb's display number")
        except AssertionError:
            end_process(self.process)
            error = (Path(workdir) / "xvfb.err").read_text(errors="replace")[-500:]
            raise NoDisplay(f"Xvfb did not start: {error.strip() or 'no display'}") from None
        finally:
            os.close(read_end)
        self.name = ":" + number
        runtime = Path(workdir) / "runtime"
        runtime.mkdir(mode=0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER")}
        self.env.update(DISPLAY=self.name, XDG_RUNTIME_DIR=str(runtime), QT_QPA_PLATFORM="xcb")

    def close(self):
        end_process(self.process)

    def run(self, *args, check=True, timeout=20, binary=False):
        result = subprocess.run(list(args), env=self.env, capture_output=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"{args[0]} failed ({result.returncode}): "
                                 f"{result.stderr.decode(errors='replace').strip()}")
        return result.stdout if binary else result.stdout.decode(errors="replace")

    def xdotool(self, *args, check=True):
        return self.run("xdotool", *map(str, args), check=check)

    def pointer(self):
        """Where the pointer stands on the screen: (x, y)."""
        values = dict(line.split("=", 1) for line in
                      self.xdotool("getmouselocation", "--shell").split())
        return int(values["X"]), int(values["Y"])

    def grab(self, left, top, width, height):
        """The pixels of a rectangle of the screen, as 8-bit RGB bytes, for comparing."""
        return self.run("import", "-display", self.name, "-window", "root",
                        "-crop", f"{width}x{height}+{left}+{top}", "+repage", "-depth", "8",
                        "rgb:-", timeout=60, binary=True)

    def screenshot(self, path, left, top, width, height):
        """Grabs a rectangle of the screen into a PNG, as a person's screenshot tool would."""
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        self.run("import", "-display", self.name, "-window", "root",
                 "-crop", f"{width}x{height}+{left}+{top}", "+repage", str(path), timeout=60)
        return path


def send_delete_window(display_name, window_id):
    """Sends a window the WM_DELETE_WINDOW message that a window manager sends when its close
    box is clicked; the virtual display runs no window manager, and xdotool can only destroy
    a window. Speaks the X protocol over the display's local socket."""
    def read(x, count):
        data = b""
        while len(data) < count:
            chunk = x.recv(count - len(data))
            if not chunk:
                raise RuntimeError("the X server closed the connection")
            data += chunk
        return data

    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as x:
        x.connect("/tmp/.X11-unix/X" + display_name.lstrip(":").split(".")[0])
        x.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))  # little-endian, no auth
        head = read(x, 8)
        if head[0] != 1:
            raise RuntimeError("the X server refused the connection")
        read(x, struct.unpack("<H", head[6:8])[0] * 4)

        def intern(name):  # InternAtom; its reply also shows earlier requests are done
            data = name.encode()
            pad = -len(data) % 4
            x.sendall(struct.pack("<BBHHxx", 16, 0, 2 + (len(data) + pad) // 4, len(data))
                      + data + b"\0" * pad)
            return struct.unpack("<I", read(x, 32)[8:12])[0]

        protocols, delete = intern("WM_PROTOCOLS"), intern("WM_DELETE_WINDOW")
        event = struct.pack("<BBHII5I", 33, 32, 0, window_id, protocols, delete, 0, 0, 0, 0)
        x.sendall(struct.pack("<BBHII", 25, 0, 11, window_id, 0) + event)  # SendEvent
        intern("WM_PROTOCOLS")
