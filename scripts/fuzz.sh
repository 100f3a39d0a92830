#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, address and undefined-behaviour sanitizers)
# and runs each in turn from its seed corpus (fuzz/corpus/<target>/, and the seeds the request
# path table makes), the given time shared equally between them. The targets are those fuzz/CMakeLists.txt lists. Prints each target's
# coverage when its corpus is loaded and when its run ends; a target's full output is kept in
# build-fuzz/<target>.log, and shown when it finds a fault.
#   scripts/fuzz.sh [seconds]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SECONDS_TO_RUN=${1:-60}
BUILD="$ROOT/build-fuzz"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DQOR_WERROR=ON -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_WINDOW=OFF -DQOR_FUZZ=ON \
  -DQOR_SANITIZE="address,undefined" >/dev/null
mapfile -t TARGETS <"$BUILD/fuzz/targets.txt"
NAMES=()
for line in "${TARGETS[@]}"; do NAMES+=("${line%% *}"); done
cmake --build "$BUILD" -j"$(nproc)" --target "${NAMES[@]}" fuzz_seeds

SHARE=$((SECONDS_TO_RUN / ${#TARGETS[@]}))
((SHARE > 0)) || SHARE=1
# New inputs found in this run go to a scratch folder; the kept corpus is only read.
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
ASAN_OPTIONS=detect_leaks=0 "$BUILD/fuzz/fuzz_seeds" "$WORK/seeds"

# "name: cov A -> B, ft C -> D, N runs" from a libFuzzer log: the INITED line (the corpus
# loaded) and the DONE line (the time is up).
summary() {
  awk -v name="$1" '
    function field(key,   i) { for (i = 1; i < NF; i++) if ($i == key) return $(i + 1); return "?" }
    $2 == "INITED" { cov0 = field("cov:"); ft0 = field("ft:") }
    $2 == "DONE"   { cov1 = field("cov:"); ft1 = field("ft:"); runs = substr($1, 2) }
    END { printf "%-18s cov %s -> %s   ft %s -> %s   %s runs\n", name ":", cov0, cov1, ft0, ft1, runs }
  ' "$2"
}

echo "Fuzzing ${#TARGETS[@]} targets for ${SHARE} s each"
failed=0
for line in "${TARGETS[@]}"; do
  read -r name options <<<"$line"
  mkdir -p "$WORK/$name"
  corpus=()
  if [ -d "$ROOT/fuzz/corpus/$name" ]; then corpus+=("$ROOT/fuzz/corpus/$name"); fi
  if [ -d "$WORK/seeds/$name" ]; then corpus+=("$WORK/seeds/$name"); fi
  log="$BUILD/$name.log"
  # shellcheck disable=SC2086 # the target's options are words
  if ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1 \
    "$BUILD/fuzz/$name" -max_total_time="$SHARE" $options -print_final_stats=1 \
    -artifact_prefix="$BUILD/$name-" "$WORK/$name" "${corpus[@]}" >"$log" 2>&1; then
    summary "$name" "$log"
  else
    echo "$name: FAILED, the end of $log:"
    tail -n 60 "$log"
    failed=1
  fi
done
exit "$failed"
