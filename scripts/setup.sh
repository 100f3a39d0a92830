#!/usr/bin/env bash
# Set-up shared by the two quick-start commands: installs the Debian packages the build needs
# (only those missing), then configures and builds. Without --werror (the open command's) it
# installs what the program and its window need and builds the program alone into build-open/,
# warnings only shown, so that a newer compiler's warning never keeps a person from running it.
# With --werror (the test command's, as CI's) it installs what the tests need too and builds
# everything into build/, warnings as errors. Each command keeps a folder of its own: running
# one after the other builds nothing again that has not changed.
#   scripts/setup.sh [--werror]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

PACKAGES=(
  cmake g++ make pkg-config            # the build
  qt6-base-dev                         # the window toolkit
  fonts-liberation fonts-dejavu-core   # the window's font
)
TEST_PACKAGES=(
  libgtest-dev                         # the test framework
  xvfb xdotool x11-utils               # a virtual display, and driving the real window in tests
  dbus-daemon dbus-bin at-spi2-core    # a session bus and an accessibility bus of the tests' own,
  python3-pyatspi                      # and what a screen reader reads of the window there
  imagemagick                          # screenshots of the virtual display
  curl python3 chromium                # real clients in the end-to-end tests
  clang libclang-rt-14-dev             # the fuzz target and sanitizer runtimes
)

case "${1:-}" in
  --werror) WERROR=ON; BUILD="$ROOT/build"; TESTS=ON; PACKAGES+=("${TEST_PACKAGES[@]}") ;;
  "") WERROR=OFF; BUILD="$ROOT/build-open"; TESTS=OFF ;;
  *) echo "usage: $0 [--werror]" >&2; exit 2 ;;
esac

"$ROOT/scripts/install-packages.sh" "${PACKAGES[@]}"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_WERROR="$WERROR" \
  -DQOR_BUILD_TESTS="$TESTS"
cmake --build "$BUILD" -j"$(nproc)"
