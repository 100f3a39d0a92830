#!/usr/bin/env bash
# Installs those of the Debian packages named on the command line that are not installed yet
# (as root, or through sudo). A name may carry an architecture (wine32:i386): a foreign one is
# added to dpkg's architectures first. A service that a package would start at its
# installation (a web server on port 80, say) is kept stopped. Another installation that holds
# dpkg's lock is waited for, up to ten minutes.
set -euo pipefail

missing=()
for package in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$package")
  fi
done
((${#missing[@]})) || exit 0

echo "Installing missing Debian packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

for package in "${missing[@]}"; do
  case $package in
  *:*)
    arch=${package##*:}
    if [ "$arch" != "$(dpkg --print-architecture)" ] && [ "$arch" != all ] &&
      ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      echo "Adding the $arch architecture to dpkg's"
      $SUDO dpkg --add-architecture "$arch"
    fi
    ;;
  esac
done

# A policy file that refuses service starts, for the time of the installation only.
POLICY=/usr/sbin/policy-rc.d
made_policy=""
if [ ! -e "$POLICY" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 755 "$POLICY"
  made_policy=1
fi
remove_policy() { if [ -n "$made_policy" ]; then $SUDO rm -f "$POLICY"; fi; }
trap remove_policy EXIT
LOCK_WAIT=(-o DPkg::Lock::Timeout=600)
$SUDO apt-get "${LOCK_WAIT[@]}" update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${LOCK_WAIT[@]}" install -y -qq \
  --no-install-recommends "${missing[@]}"
