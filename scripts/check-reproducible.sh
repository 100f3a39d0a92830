#!/usr/bin/env bash
# Checks that a build of one commit gives the same bytes wherever and whenever it is made: builds
# the work tree's commit once more, in a clean clone of its own in another folder (deeper, with
# another umask and time zone) and later than the work tree's builds, with the project's own
# scripts, and compares what ships, byte for byte, with what the work tree's builds made: both
# zips (and the programs in them) and their SHA256SUMS (build-win/, by build-windows.sh), the
# Debian package and its SHA256SUMS (build-pkg/, by package-linux.sh). The work tree must hold
# its commit unchanged (as CI's clone does), with those builds made from it (test.sh and
# package-linux.sh make them). The clone goes into build-repro/ and stays there to be looked at.
#   scripts/check-reproducible.sh
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
REPRO="$ROOT/build-repro"
CLONE="$REPRO/a-second-build-in-another-folder/qorserver"

if [ -n "$(git -C "$ROOT" status --porcelain)" ]; then
  echo "check-reproducible.sh: the work tree has changes that are not committed:" >&2
  git -C "$ROOT" status --short >&2
  exit 2
fi
FIRST=(build-win/QorServer-win64.zip build-win/QorServer-win32.zip build-win/SHA256SUMS
  build-pkg/SHA256SUMS)
DEB=$(cd "$ROOT" && ls build-pkg/*.deb 2>/dev/null | head -n 1)
for file in "${FIRST[@]}" "$DEB"; do
  if [ -z "$file" ] || [ ! -f "$ROOT/$file" ]; then
    echo "check-reproducible.sh: ${file:-build-pkg/*.deb} is missing: build with scripts/build-windows.sh and scripts/package-linux.sh first" >&2
    exit 2
  fi
done

COMMIT=$(git -C "$ROOT" rev-parse HEAD)
rm -rf "$REPRO"
mkdir -p "$(dirname "$CLONE")"
git clone --quiet "$ROOT" "$CLONE"
git -C "$CLONE" checkout --quiet --detach "$COMMIT"
began=$(date +%s)
# The second build: the programs and the zips alone, then the package, each as a person would
# make it, under another umask and in another time zone; its time comes from the commit.
(
  cd "$CLONE"
  umask 077
  export TZ=Pacific/Chatham
  unset SOURCE_DATE_EPOCH
  ./scripts/build-windows.sh --no-tests >"$REPRO/build-windows.log" 2>&1 ||
    { tail -n 30 "$REPRO/build-windows.log" >&2; exit 1; }
  ./scripts/package-linux.sh >"$REPRO/package-linux.log" 2>&1 ||
    { tail -n 30 "$REPRO/package-linux.log" >&2; exit 1; }
)
echo "Built $COMMIT again in $CLONE in $(($(date +%s) - began)) s"

failures=0
for file in "${FIRST[@]}" "$DEB"; do
  if cmp -s "$ROOT/$file" "$CLONE/$file"; then
    echo "same: $file ($(sha256sum <"$ROOT/$file" | cut -c1-16)...)"
  else
    echo "DIFFERENT: $file" >&2
    failures=$((failures + 1))
    case $file in
    *.zip)
      # Which entries differ, and how.
      mkdir -p "$REPRO/first" "$REPRO/second"
      unzip -q -o "$ROOT/$file" -d "$REPRO/first/$(basename "$file")"
      unzip -q -o "$CLONE/$file" -d "$REPRO/second/$(basename "$file")"
      diff -r "$REPRO/first/$(basename "$file")" "$REPRO/second/$(basename "$file")" >&2 || true
      diff <(zipinfo -l "$ROOT/$file") <(zipinfo -l "$CLONE/$file") >&2 || true
      ;;
    esac
  fi
done
if [ "$failures" -ne 0 ]; then
  echo "check-reproducible.sh: $failures of the shipped files differ between two builds of $COMMIT" >&2
  exit 1
fi
echo "Every shipped file is the same in both builds of $COMMIT"
