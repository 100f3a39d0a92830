#!/usr/bin/env bash
# Set-up shared by the two quick-start commands: installs the Debian packages the project needs
# (only those missing), then configures and builds. With --werror (the test command's, as CI's)
# warnings are errors and the build goes into build/; without, they are only shown, so that a
# newer compiler's warning never keeps a person from running the program, and the build goes
# into build-open/. Each command keeps a folder of its own: running one after the other builds
# nothing again that has not changed.
#   scripts/setup.sh [--werror]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WERROR=OFF
BUILD="$ROOT/build-open"
case "${1:-}" in
  --werror) WERROR=ON; BUILD="$ROOT/build" ;;
  "") ;;
  *) echo "usage: $0 [--werror]" >&2; exit 2 ;;
esac

PACKAGES=(
  cmake g++ make pkg-config            # the build
  qt6-base-dev libgtest-dev            # the window toolkit and the test framework
  fonts-liberation fonts-dejavu-core   # the window's font
  xvfb x11vnc xdotool x11-utils        # a virtual display, and driving the real window in tests
  dbus-daemon dbus-bin at-spi2-core    # a session bus and an accessibility bus of the tests' own,
  python3-pyatspi                      # and what a screen reader reads of the window there
  imagemagick                          # screenshots of the virtual display
  curl python3 chromium                # real clients in the end-to-end tests
  clang libclang-rt-14-dev             # the fuzz target and sanitizer runtimes
)

"$ROOT/scripts/install-packages.sh" "${PACKAGES[@]}"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_WERROR="$WERROR"
cmake --build "$BUILD" -j"$(nproc)"
