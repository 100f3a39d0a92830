#!/usr/bin/env bash
# Builds the request fuzz target with clang (libFuzzer, address and undefined-behaviour
# sanitizers) and runs it for a bounded time from the seed corpus kept in fuzz/corpus.
#   scripts/fuzz.sh [seconds]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SECONDS_TO_RUN=${1:-60}
BUILD="$ROOT/build-fuzz"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DQOR_WERROR=ON -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_WINDOW=OFF -DQOR_FUZZ=ON \
  -DQOR_SANITIZE="address,undefined" >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target request_fuzzer

# New inputs found in this run go to a scratch folder; the kept corpus is only read.
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1 \
  "$BUILD/fuzz/request_fuzzer" -max_total_time="$SECONDS_TO_RUN" -max_len=8192 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$BUILD/" "$WORK" "$ROOT/fuzz/corpus"
