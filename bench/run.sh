#!/usr/bin/env bash
# Benchmark: QOR Server beside python3 http.server, busybox httpd, lighttpd and nginx, on
# loopback, and the Windows program under Wine beside the Linux program. Installs the Debian
# packages it needs (only those missing), builds the benchmark driver for Linux (build/) and
# for Windows (build-win-bench/), then runs bench/bench.py, which writes results.md,
# results.png, syscalls.md and idle.md into build/bench/.
#
#   bench/run.sh [--rounds N] [--seconds S] [--also NAME=DRIVER]... [--only-ours]
#                [--syscalls-only | --idle-only] [--syscall-requests N] [--idle-seconds S]
#                [--no-wine] [--source DIR]
#
#   --syscalls-only  only the system calls per request of our programs (about a minute)
#   --idle-only      only our programs while idle, with no client and with 100 connections
#                    open that send nothing: CPU and system calls per second (about 2 minutes)
#   --no-wine        leave the Windows program out
#   --source DIR     measure another source tree of the program (an older commit's worktree,
#                    say): its drivers are built in DIR/build-bench and DIR/build-win-bench
#
# A full run takes about 17 minutes. Every server it starts, strace, idle client connection and
# the Wine server of the benchmark's own Wine prefix are ended, and the temporary folder
# removed, when it ends, also on Ctrl-C. The figures of a shared 2-core machine are noisy: read
# the ratios of one run, not the absolute rates.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

wine=1
source_dir=""
args=()
while (($#)); do
  case $1 in
    --no-wine) wine="" ;;
    --source) source_dir=$(cd "$2" && pwd); shift ;;
    *) args+=("$1") ;;
  esac
  shift
done

# Debian's own Python runs the tools and serves as a peer, whatever python3 comes first in PATH.
PACKAGES=(python3 python3-matplotlib busybox lighttpd nginx wrk strace cmake g++ make qt6-base-dev)
if [ -n "$wine" ]; then
  PACKAGES+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64)
fi
"$ROOT/scripts/install-packages.sh" "${PACKAGES[@]}"

# The Linux driver: in the project's own build, or over another tree as a project of its own.
if [ -z "$source_dir" ]; then
  BUILD=${QOR_BUILD_DIR:-$ROOT/build}
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  fi
  cmake --build "$BUILD" --target qor_bench_driver -j"$(nproc)"
  DRIVER=$BUILD/bench/qor_bench_driver
  OUT=$BUILD/bench
  WIN_BUILD=$ROOT/build-win-bench
else
  cmake -S "$ROOT/bench" -B "$source_dir/build-bench" -DQOR_SOURCE_DIR="$source_dir" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$source_dir/build-bench" -j"$(nproc)"
  DRIVER=$source_dir/build-bench/qor_bench_driver
  OUT=$source_dir/build-bench
  WIN_BUILD=$source_dir/build-win-bench
fi

# The Windows driver: the same source cross-built with mingw-w64 as the Windows program is,
# run under Wine in a prefix of the benchmark's own.
wine_args=()
if [ -n "$wine" ]; then
  if [ ! -f "$WIN_BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT/bench" -B "$WIN_BUILD" -DQOR_SOURCE_DIR="${source_dir:-$ROOT}" \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$WIN_BUILD" -j"$(nproc)"
  wine_args=(--wine-driver "$WIN_BUILD/qor_bench_driver.exe" --wine-runner "$ROOT/cmake/wine-run.sh"
             --wine-prefix "$WIN_BUILD/wineprefix")
fi

exec timeout --foreground --kill-after=30 1800 /usr/bin/python3 "$ROOT/bench/bench.py" \
  --driver "$DRIVER" --out "$OUT" "${wine_args[@]}" "${args[@]}"
