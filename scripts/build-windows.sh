#!/usr/bin/env bash
# Builds the Windows program on Debian 12 for 64-bit and for 32-bit Windows, from the same
# sources: installs the Debian packages it needs (only those missing; 32-bit Wine is of
# Debian's i386 architecture, which it adds to dpkg's), cross-builds with mingw-w64 into
# build-win/ (64-bit) and build-win32/ (32-bit), and packs build-win/QorServer-win64.zip and
# build-win/QorServer-win32.zip beside it, with build-win/SHA256SUMS for the two. Each zip
# unpacks into one folder, QorServer\, with qorserver.exe and the shipped Webpages\ folder
# beside it, so that the default root directory (the current directory + \Webpages) is right
# when the program is started from Explorer. Warnings are shown; with --werror (the test
# command's, as CI's) they are errors. --no-tests builds the programs and the zips alone. The
# builds' tests run under Wine, each program under the Wine of its own architecture:
#   ctest --test-dir build-win; ctest --test-dir build-win32
#   scripts/build-windows.sh [--werror] [--no-tests]
#
# Rule: a build of one commit gives the same bytes, wherever and whenever it is made (the
# toolchain files keep paths and times out of the programs; the zips' entries are dated by the
# last commit, SOURCE_DATE_EPOCH, with fixed modes, in one order).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WERROR=OFF
TESTS=ON
for option in "$@"; do
  case "$option" in
  --werror) WERROR=ON ;;
  --no-tests) TESTS=OFF ;;
  *) echo "usage: $0 [--werror] [--no-tests]" >&2; exit 2 ;;
  esac
done

PACKAGES=(
  cmake make                                                 # the build
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64       # the Windows compilers, windres:
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686           # 64-bit and 32-bit
  googletest                                                 # GoogleTest's sources
  wine wine64 wine32:i386 fonts-wine locales                 # the tests under Wine, 64-bit and
                                                             # 32-bit, in Russian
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

# The time the zips' entries carry: the last commit's (outside a Git checkout, the one given,
# else now, and then two builds differ).
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

OUT="$ROOT/build-win"
# Each architecture: its toolchain file, its build folder, its zip.
for ARCH in win64 win32; do
  case $ARCH in
  win64) TOOLCHAIN=mingw-w64-x86_64.cmake BUILD="$ROOT/build-win" ;;
  win32) TOOLCHAIN=mingw-w64-i686.cmake BUILD="$ROOT/build-win32" ;;
  esac
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DQOR_WERROR="$WERROR" -DQOR_BUILD_TESTS="$TESTS" >/dev/null
  if [ "$TESTS" = ON ]; then
    cmake --build "$BUILD" -j"$(nproc)"
  else
    cmake --build "$BUILD" -j"$(nproc)" --target qorserver
  fi

  # The zip's one folder: unpacked anywhere, it puts nothing loose beside it. Its entries in
  # one order, each with the commit's time (in UTC: a zip holds local times) and a mode of
  # its kind, and no extra fields (owners, times of the packing machine's own).
  ZIP="$OUT/QorServer-$ARCH.zip"
  PACKAGE="$BUILD/package"
  rm -rf "$PACKAGE" "$ZIP"
  mkdir -p "$PACKAGE/QorServer/Webpages"
  cp "$BUILD/qorserver.exe" "$PACKAGE/QorServer/"
  find "$ROOT/Webpages" -maxdepth 1 -type f ! -name '*.log' \
    -exec cp {} "$PACKAGE/QorServer/Webpages/" \;
  find "$PACKAGE/QorServer" -type d -exec chmod 755 {} + -o -type f -exec chmod 644 {} +
  find "$PACKAGE/QorServer" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  (cd "$PACKAGE" && find QorServer | LC_ALL=C sort | TZ=UTC zip -q -X -@ "$ZIP")
  echo "Packed $ZIP:"
  unzip -l "$ZIP" | sed -n '4,$p' | head -n -2
done

# The checksums of what this build made, for a download to be checked against.
(cd "$OUT" && sha256sum QorServer-win64.zip QorServer-win32.zip >SHA256SUMS)
echo "Wrote $OUT/SHA256SUMS:"
cat "$OUT/SHA256SUMS"
