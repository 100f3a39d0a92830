#!/usr/bin/env bash
# Checks a built Debian package of the program as CI does (test_package.py): lintian, its
# contents, and an installation on this machine, used by an ordinary user and purged again.
# Installs what the check needs and what the package depends on (only what is missing), so
# that installing the package itself downloads nothing and adds nothing but the package.
#
# The check runs in network and process namespaces of its own: port 80 is free there whatever
# this machine runs, an ordinary user may bind only ports from 1024 up (the kernel's default,
# whatever this machine sets), and every process started in it ends with the check. One check
# at a time on a machine: each installs and purges the same package.
#   tests/package/check.sh build-pkg/qorserver_<version>_<arch>.deb
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "usage: $0 PACKAGE.deb" >&2
  exit 2
fi
DEB=$(realpath "$1")
if [ "$(id -u)" -ne 0 ]; then
  echo "The check installs the package and runs the program as another user: run it as root." >&2
  exit 1
fi

PACKAGES=(
  lintian desktop-file-utils          # the package's and the menu entry's rules
  libglib2.0-bin                      # gio, which starts a menu entry as GNOME's menu does
  hicolor-icon-theme gtk-update-icon-cache  # the icon theme and the cache its lookups read
  libcap2-bin util-linux              # getcap; setpriv and unshare
  xvfb xdotool x11-utils imagemagick python3 # the window on a virtual display
)
# The package's dependencies: the first of each set of alternatives, without versions.
mapfile -t DEPENDS < <(dpkg-deb --field "$DEB" Depends | tr ',' '\n' |
  sed -e 's/|.*//' -e 's/(.*)//' -e 's/:any//' -e 's/[[:space:]]//g' | grep .)
"$ROOT/scripts/install-packages.sh" "${PACKAGES[@]}" "${DEPENDS[@]}"

exec 9>/run/lock/qorserver-package-check.lock
if ! flock --wait 900 9; then
  echo "Another check of the package has held this machine for 15 minutes." >&2
  exit 1
fi
exec unshare --net --pid --fork --kill-child --mount-proc \
  env PYTHONDONTWRITEBYTECODE=1 python3 "$ROOT/tests/package/test_package.py" \
  --deb "$DEB" --screenshots "$(dirname "$DEB")/screenshots"
