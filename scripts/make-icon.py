#!/usr/bin/env python3
"""Packs the program's icon pictures (resources/icons/qor-*.png) into the Windows icon
resources/windows/qorserver.ico, each picture as a PNG entry, smallest first. Run it again
whenever a picture changes; the build uses the file as it is committed."""

import struct
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    return struct.unpack(">II", data[16:24])


def main():
    pictures = sorted((png_size(p.read_bytes())[0], p.read_bytes())
                      for p in (ROOT / "resources" / "icons").glob("qor-*.png"))
    header = struct.pack("<HHH", 0, 1, len(pictures))
    offset = len(header) + 16 * len(pictures)
    directory, images = b"", b""
    for size, data in pictures:
        # A width or height of 256 is written as 0; 32 bits per pixel.
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data),
                                 offset + len(images))
        images += data
    out = ROOT / "resources" / "windows" / "qorserver.ico"
    out.write_bytes(header + directory + images)
    print(f"{out}: {', '.join(str(size) for size, _ in pictures)} px")


if __name__ == "__main__":
    sys.exit(main())
