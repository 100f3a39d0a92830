#!/usr/bin/env python3
"""Checks the resources a Windows program of the build carries, which both architectures' programs
share: its manifest is the shipped one, naming the processor the program is made for (x86 for
the 32-bit program, amd64 for the 64-bit one) and nothing else changed, and its version resource
says the version in VERSION. So the two programs carry the same manifest and version.

    CheckResources.py program.exe resources/windows/qorserver.manifest VERSION
"""

import re
import struct
import sys
from pathlib import Path

RT_VERSION, RT_MANIFEST = 16, 24
PROCESSORS = {0x14C: "x86", 0x8664: "amd64"}


def resources(image):
    """(machine, {(type, id): bytes}) of a PE image's resources, by their first language."""
    header = struct.unpack_from("<I", image, 0x3C)[0]
    if image[header:header + 4] != b"PE\0\0":
        raise SystemExit("not a PE image")
    machine, sections, _, _, _, optional_size = struct.unpack_from("<HHIIIH", image, header + 4)
    optional = header + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    resource_rva = struct.unpack_from("<I", image, directories + 2 * 8)[0]
    table = optional + optional_size
    spans = []
    for i in range(sections):
        size, rva, _, raw = struct.unpack_from("<IIII", image, table + 40 * i + 8)
        spans.append((rva, max(size, 1), raw))

    def at(rva):
        for start, size, raw in spans:
            if start <= rva < start + size:
                return raw + rva - start
        raise SystemExit(f"RVA {rva:#x} is in no section")

    base = at(resource_rva)

    def entries(offset):
        named, ids = struct.unpack_from("<HH", image, base + offset + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", image, base + offset + 16 + 8 * i)
            yield name, target

    found = {}
    for kind, types in entries(0):
        for name, languages in entries(types & 0x7FFFFFFF):
            _, leaf = next(entries(languages & 0x7FFFFFFF))
            rva, size = struct.unpack_from("<II", image, base + leaf)
            found[(kind, name)] = image[at(rva):at(rva) + size]
    return machine, found


def main():
    program, manifest_source, version_file = map(Path, sys.argv[1:4])
    machine, found = resources(program.read_bytes())
    processor = PROCESSORS.get(machine)
    problems = []
    if processor is None:
        problems.append(f"a program for machine {machine:#x}")
    manifest = found.get((RT_MANIFEST, 1))
    expected = re.sub(rb'(<assemblyIdentity type="win32" name="QorServer"[^>]*processorArchitecture=")'
                      rb'[^"]*', rb"\g<1>" + (processor or "?").encode(),
                      manifest_source.read_bytes())
    if manifest is None:
        problems.append("no manifest")
    elif manifest != expected:
        problems.append(f"its manifest is not the shipped one for {processor}: "
                        f"{manifest[:400]!r}")
    version = found.get((RT_VERSION, 1))
    text = version_file.read_text().split()[0]
    if version is None:
        problems.append("no version resource")
    else:
        for key in ("FileVersion", "ProductVersion"):
            pair = (key + "\0").encode("utf-16-le")
            at = version.find(pair)
            value = version[at + len(pair):].lstrip(b"\0")
            value = value[:value.find(b"\0\0") + 1].decode("utf-16-le", "replace") if at >= 0 else None
            if value != text:
                problems.append(f"its {key} is {value!r}, not {text!r}")
    for problem in problems:
        print(f"{program}: {problem}")
    if problems:
        sys.exit(1)
    print(f"{program}: the manifest for {processor}, version {text}")


if __name__ == "__main__":
    main()
