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

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  echo "Installing missing Debian packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  # lighttpd and nginx would otherwise be started as system services on port 80 by their
  # installation; a policy file that refuses service starts keeps them stopped.
  POLICY=/usr/sbin/policy-rc.d
  made_policy=""
  if [ ! -e "$POLICY" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null
    $SUDO chmod 755 "$POLICY"
    made_policy=1
  fi
  remove_policy() { if [ -n "$made_policy" ]; then $SUDO rm -f "$POLICY"; fi; }
  trap remove_policy EXIT
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  remove_policy
  made_policy=""
fi

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$BUILD" --target qor_bench_driver -j"$(nproc)"

exec timeout --foreground --kill-after=30 1200 /usr/bin/python3 "$ROOT/bench/bench.py" \
  --driver "$BUILD/bench/qor_bench_driver" --out "$BUILD/bench" "$@"
