#!/usr/bin/env bash
# Quick start, second command: set up, build, and run every test through CTest.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$ROOT/scripts/setup.sh"
ctest --test-dir "$ROOT/build" --output-on-failure -j2
