#!/usr/bin/env bash
# Builds the project with sanitizers into its own folder and runs every test there, the
# end-to-end tests of the sanitized program included.
#   scripts/sanitize.sh address,undefined build-asan
#   scripts/sanitize.sh thread build-tsan
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SANITIZERS=$1
BUILD="$ROOT/$2"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_WERROR=ON \
  -DQOR_SANITIZE="$SANITIZERS" >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/scripts/tsan.supp"
# The thread sanitizer needs the address-space layout it was built for.
RUN=()
if [[ $SANITIZERS == *thread* ]] && command -v setarch >/dev/null; then
  RUN=(setarch "$(uname -m)" -R)
fi
"${RUN[@]}" ctest --test-dir "$BUILD" --output-on-failure -j2
