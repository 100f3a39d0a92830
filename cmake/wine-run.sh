#!/bin/sh
# Runs a Windows program of the cross build under Wine, in a Wine prefix of the build's own
# (QOR_WINEPREFIX, else wineprefix/ beside the program's build folder), made on first use. The
# prefix's windows are drawn nowhere (Wine's null graphics driver), as Qt's offscreen platform
# does for the Linux tests: the tests need no display. The program's exit status passes
# through.
#   wine-run.sh program.exe [arguments...]
#   wine-run.sh --stop            ends the prefix's Wine server and services
# A Wine server stays up a few seconds after the last program has ended, so that the next one
# starts in a fraction of a second; --stop ends it at once.
set -eu

if [ -n "${QOR_WINEPREFIX:-}" ]; then
    prefix=$QOR_WINEPREFIX
else
    # The build folder: the nearest folder above the current one that holds CMakeCache.txt.
    dir=$(pwd)
    while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
    [ -f "$dir/CMakeCache.txt" ] || { echo "wine-run.sh: no build folder above $(pwd)" >&2; exit 2; }
    prefix=$dir/wineprefix
fi
export WINEPREFIX="$prefix"
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
# Never offer to install .NET or a browser engine: the tests need neither.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

if [ "${1:-}" = "--stop" ]; then
    [ -d "$prefix" ] && wineserver -k >/dev/null 2>&1 || true
    exit 0
fi

# The prefix is made once, under a lock: tests that start together wait for the first.
if [ ! -e "$prefix/.ready" ]; then
    mkdir -p "$(dirname "$prefix")"
    exec 9>"$prefix.lock"
    flock 9
    if [ ! -e "$prefix/.ready" ]; then
        rm -rf "$prefix"
        env -u DISPLAY wine wineboot --init >"$prefix.log" 2>&1 || true
        env -u DISPLAY wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
            >>"$prefix.log" 2>&1 || true
        wineserver -w
        if [ ! -f "$prefix/system.reg" ]; then
            echo "wine-run.sh: the Wine prefix $prefix could not be made:" >&2
            cat "$prefix.log" >&2
            exit 1
        fi
        touch "$prefix/.ready"
    fi
    exec 9>&-
fi

# The Wine server and services are started here with nothing attached to their output: a
# program's caller (CTest) would otherwise wait for them to let go of its pipe.
if wineserver -p"${QOR_WINE_PERSIST:-5}" </dev/null >/dev/null 2>&1; then
    env -u DISPLAY wine wineboot </dev/null >/dev/null 2>&1 || true
fi
exec env -u DISPLAY wine "$@"
