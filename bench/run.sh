#!/usr/bin/env bash
# Benchmark: QOR Server beside python3 http.server, busybox httpd, lighttpd and nginx, on
# loopback. Installs the Debian packages it needs (only those missing), builds the benchmark
# driver, then runs bench/bench.py, which writes results.md and results.png into build/bench/.
#
#   bench/run.sh [--rounds N] [--seconds S] [--also NAME=DRIVER]...
#
# A full run takes about 8 minutes. Every server it starts is ended and its temporary folder
# removed when it ends, also on Ctrl-C. The figures of a shared 2-core machine are noisy: read
# the ratios of one run, not the absolute rates.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QOR_BUILD_DIR:-$ROOT/build}

# Debian's own Python runs the tools and serves as a peer, whatever python3 comes first in PATH.
PACKAGES=(python3 python3-matplotlib busybox lighttpd nginx wrk cmake g++ make qt6-base-dev)

"$ROOT/scripts/install-packages.sh" "${PACKAGES[@]}"

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$BUILD" --target qor_bench_driver -j"$(nproc)"

exec timeout --foreground --kill-after=30 1200 /usr/bin/python3 "$ROOT/bench/bench.py" \
  --driver "$BUILD/bench/qor_bench_driver" --out "$BUILD/bench" "$@"
