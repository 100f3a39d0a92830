#!/usr/bin/env bash
# Builds the Windows program on Debian 12: installs the Debian packages it needs (only those
# missing), cross-builds with mingw-w64 into build-win/, and packs build-win/QorServer-win64.zip,
# which unpacks into one folder, QorServer\, with qorserver.exe and the shipped Webpages\ folder
# beside it, so that the default root directory (the current directory + \Webpages) is right
# when the program is started from Explorer. Warnings are shown; with --werror (the test
# command's, as CI's) they are errors. The build's tests run under Wine:
# ctest --test-dir build-win
#   scripts/build-windows.sh [--werror]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build-win"
WERROR=OFF
case "${1:-}" in
  --werror) WERROR=ON ;;
  "") ;;
  *) echo "usage: $0 [--werror]" >&2; exit 2 ;;
esac

PACKAGES=(
  cmake make                                                 # the build
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64       # the Windows compiler, windres
  googletest                                                 # GoogleTest's sources
  wine wine64 fonts-wine locales                             # the tests under Wine, in Russian
  xvfb xdotool x11-utils imagemagick curl python3            # driving the real window
  zip
)
"$ROOT/scripts/install-packages.sh" "${PACKAGES[@]}"

# Wine takes the system code page from the locale: the tests run it with a Russian one, a
# Western European one (windows-1252), and a Japanese and a Korean one for double-byte code
# pages (932, 949).
for LOCALE in ru_RU en_US ja_JP ko_KR; do
  if ! locale -a 2>/dev/null | grep -qix "$LOCALE.utf8"; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
    echo "Generating the $LOCALE.UTF-8 locale"
    $SUDO sed -i "s/^# *\($LOCALE.UTF-8 UTF-8\)/\1/" /etc/locale.gen
    grep -q "^$LOCALE.UTF-8 UTF-8" /etc/locale.gen || echo "$LOCALE.UTF-8 UTF-8" | $SUDO tee -a /etc/locale.gen >/dev/null
    $SUDO locale-gen >/dev/null
  fi
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQOR_WERROR="$WERROR" >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

# The zip's one folder: unpacked anywhere, it puts nothing loose beside it.
PACKAGE="$BUILD/package"
rm -rf "$PACKAGE" "$BUILD/QorServer-win64.zip"
mkdir -p "$PACKAGE/QorServer/Webpages"
cp "$BUILD/qorserver.exe" "$PACKAGE/QorServer/"
find "$ROOT/Webpages" -maxdepth 1 -type f ! -name '*.log' \
  -exec cp {} "$PACKAGE/QorServer/Webpages/" \;
(cd "$PACKAGE" && zip -q -r -X "$BUILD/QorServer-win64.zip" QorServer)
echo "Packed $BUILD/QorServer-win64.zip:"
unzip -l "$BUILD/QorServer-win64.zip" | sed -n '4,$p' | head -n -2
