#!/usr/bin/env bash
# Builds the Linux program's Debian package on Debian 12 with Debian's own tools (debhelper;
# dpkg-shlibdeps finds the libraries it needs) into build-pkg/qorserver_<version>_amd64.deb,
# installing the Debian packages the build needs (only those missing). The version is the one
# in VERSION, and build-pkg/SHA256SUMS for it. A build of one commit gives the same package,
# wherever and whenever it is made (dated by the commit, SOURCE_DATE_EPOCH; Debian's build
# flags keep the build folder out of the program). With --check it then checks the package as
# CI does (tests/package/): lintian, its contents, and an installation on this machine, used by
# an ordinary user and purged again.
#   scripts/package-linux.sh [--check]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT="$ROOT/build-pkg"
CHECK=""
case "${1:-}" in
  --check) CHECK=1 ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

PACKAGES=(
  dpkg-dev debhelper            # the package's build
  cmake g++ make qt6-base-dev   # the program's
)
"$ROOT/scripts/install-packages.sh" "${PACKAGES[@]}"

VERSION=$(head -n 1 "$ROOT/VERSION")
ARCH=$(dpkg --print-architecture)
DEB="$OUT/qorserver_${VERSION}_${ARCH}.deb"

# dpkg-buildpackage works in the source tree and writes the package beside it: it builds in a
# copy of what the program is made of, so the package lands in build-pkg/ and the tree stays
# as it is.
rm -rf "$OUT"
SOURCE="$OUT/qorserver-$VERSION"
mkdir -p "$SOURCE"
cp -r "$ROOT/CMakeLists.txt" "$ROOT/VERSION" "$ROOT/src" "$ROOT/resources" "$ROOT/debian" \
  "$SOURCE/"

# The changelog holds the version from VERSION, dated by the last commit (the build's date
# outside a Git checkout), so a build of the same commit makes the same package.
WHEN=$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || date +%s)
MAINTAINER=$(sed -n 's/^Maintainer: //p' "$ROOT/debian/control")
cat >"$SOURCE/debian/changelog" <<EOF
qorserver ($VERSION) unstable; urgency=medium

  * QOR Server $VERSION.

 -- $MAINTAINER  $(LC_ALL=C date -u -R -d "@$WHEN")
EOF

(cd "$SOURCE" && SOURCE_DATE_EPOCH="$WHEN" DEB_BUILD_OPTIONS="parallel=$(nproc)" \
  dpkg-buildpackage --build=binary --no-sign)

# The checksum of what this build made, for a download to be checked against.
(cd "$OUT" && sha256sum "$(basename "$DEB")" >SHA256SUMS)

echo
echo "Built $DEB:"
dpkg-deb --info "$DEB" | sed -n '/Package:/,$p'
dpkg-deb --contents "$DEB"

if [ -n "$CHECK" ]; then
  "$ROOT/tests/package/check.sh" "$DEB"
fi
