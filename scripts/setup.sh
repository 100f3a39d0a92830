#!/usr/bin/env bash
# Set-up shared by the two quick-start commands: installs the Debian packages the project needs
# (only those missing), then configures and builds into build/.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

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

cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_WERROR=ON
cmake --build "$ROOT/build" -j"$(nproc)"
