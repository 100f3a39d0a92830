#!/usr/bin/env bash
# Quick start, second command: set up, build, and run every test through CTest: the Linux
# program's, then the Windows programs' (cross-built, under Wine): the 64-bit one under 64-bit
# Wine, the 32-bit one under 32-bit Wine. Warnings are errors here.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$ROOT/scripts/setup.sh" --werror
ctest --test-dir "$ROOT/build" --output-on-failure -j2
"$ROOT/scripts/build-windows.sh" --werror
ctest --test-dir "$ROOT/build-win" --output-on-failure -j2
ctest --test-dir "$ROOT/build-win32" --output-on-failure -j2
