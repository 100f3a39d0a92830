#!/usr/bin/env bash
# Set-up shared by the two quick-start commands: installs the Debian packages the project needs
# (only those missing), then configures and builds into build/. Warnings are shown; with
# --werror (the test command's, as CI's) they are errors. A person who only runs the program
# is not stopped by a warning that a newer compiler finds.
#   scripts/setup.sh [--werror]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WERROR=OFF
case "${1:-}" in
  --werror) WERROR=ON ;;
  "") ;;
  *) echo "usage: $0 [--werror]" >&2; exit 2 ;;
esac

PACKAGES=(
  cmake g++ make pkg-config            # the build
  qt6-base-dev libgtest-dev            # the window toolkit and the test framework
  fonts-liberation fonts-dejavu-core   # the window's font
  xvfb x11vnc xdotool x11-utils        # a virtual display, and driving the real window in tests
  imagemagick                          # screenshots of the virtual display
  curl python3 chromium                # real clients in the end-to-end tests
  clang libclang-rt-14-dev             # the fuzz target and sanitizer runtimes
)

"$ROOT/scripts/install-packages.sh" "${PACKAGES[@]}"

cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_WERROR="$WERROR"
cmake --build "$ROOT/build" -j"$(nproc)"
