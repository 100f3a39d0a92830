"""Running a test file: its unittest cases on a display of their own, with the program the
command line names."""

import argparse
import os
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

import qor_e2e

from .display import NoDisplay, VirtualDisplay

SKIP_CODE = 77  # CTest's SKIP_RETURN_CODE for "no X server can be started here"


def main():
    """Runs the test file's unittest cases on a display of their own; exits with SKIP_CODE,
    saying why, only where no X server can be started. In CI (CI=true) every skip is a
    failure: there it is a check that never ran."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, type=Path)
    parser.add_argument("--screenshots", required=True, type=Path)
    options, rest = parser.parse_known_args()
    qor_e2e.PROGRAM, qor_e2e.SCREENSHOTS = options.program.resolve(), options.screenshots
    if not qor_e2e.PROGRAM.exists():
        sys.exit(f"the program {qor_e2e.PROGRAM} has not been built")
    if qor_e2e.PROGRAM.suffix.lower() == ".exe":
        from .wine import use_wine_for
        use_wine_for(qor_e2e.PROGRAM)
    run_on_display(rest)


def run_on_display(arguments):
    """main() once the program is known: the unittest cases of the test file, with
    `arguments` as their command line, on a display of their own."""
    for tool in ("xdotool", "import"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: run scripts/setup.sh")

    in_ci = os.environ.get("CI") == "true"
    workdir = Path(tempfile.mkdtemp(prefix="qor-e2e-display-"))
    try:
        try:
            qor_e2e.DISPLAY = VirtualDisplay(workdir)
        except NoDisplay as reason:
            if in_ci:
                print(f"FAILED: no X server can be started here ({reason}), and in CI a "
                      "skip is a failure", flush=True)
                sys.exit(1)
            print(f"SKIPPED: no X server can be started here ({reason})", flush=True)
            sys.exit(SKIP_CODE)
        print(f"virtual display {qor_e2e.DISPLAY.name}", flush=True)
        program = unittest.main(module="__main__", argv=[sys.argv[0], *arguments], exit=False,
                                verbosity=2)
        if in_ci and program.result.skipped:
            print(f"FAILED: {len(program.result.skipped)} skipped, and in CI a skip is a "
                  "failure", flush=True)
            sys.exit(1)
        sys.exit(0 if program.result.wasSuccessful() else 1)
    finally:
        if qor_e2e.DISPLAY is not None:
            qor_e2e.DISPLAY.close()
        shutil.rmtree(workdir, ignore_errors=True)
