#!/bin/sh
# Runs a Windows program of the cross build under Wine, in a Wine prefix of the build's own
# (QOR_WINEPREFIX, else wineprefix/ beside the program's build folder), made on first use. The
# prefix's windows are drawn nowhere (Wine's null graphics driver), as Qt's offscreen platform
# does for the Linux tests: the tests need no display. The program's exit status passes
# through. Each program is started by the Wine loader of its own architecture, read from its
# header: a 32-bit program by 32-bit Wine, in a 32-bit prefix (a 32-bit Windows) when its
# prefix is made for it; anything else as a 64-bit one, in a 64-bit prefix. QOR_WINEARCH
# (win64) makes the prefix for a 32-bit program a 64-bit Windows, where it runs as on one.
#   wine-run.sh program.exe [arguments...]
#   wine-run.sh --stop            ends the prefix's Wine server and services
# A Wine server stays up a few seconds after the last program has ended, so that the next one
# starts in a fraction of a second; --stop ends it at once.
#
# The script uses, and may remove, only a prefix it made itself: it marks the folder before it
# makes it, and a marked folder that is not yet whole (a making cut short) is made afresh. A
# folder it did not make (a person's own ~/.wine, say) it refuses to use and leaves as it is.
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

# The program's architecture: the machine field of its PE header (0x14c: x86).
arch=64
if [ -f "${1:-}" ] && [ "$(od -An -tx1 -N2 "$1" 2>/dev/null | tr -d ' ')" = 4d5a ]; then
    header=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
    if [ "$(od -An -tx2 -j$((header + 4)) -N2 "$1" | tr -d ' ')" = 014c ]; then arch=32; fi
fi
# Each program is started by the loader of its own architecture (QOR_WINE names another, as
# the runner's own test does): where 32-bit Wine is installed too, Debian's wine script starts
# every program through the 32-bit loader, which runs a 64-bit one as a process of its own.
if [ -n "${QOR_WINE:-}" ]; then
    wine=$QOR_WINE
elif [ "$arch" = 32 ]; then
    wine=/usr/lib/wine/wine
    [ -x "$wine" ] || { echo "wine-run.sh: 32-bit Wine is missing: run scripts/build-windows.sh" >&2; exit 2; }
elif [ -x /usr/lib/wine/wine64 ]; then
    wine=/usr/lib/wine/wine64
else
    wine=wine
fi
export WINELOADER="$wine"
export WINEDEBUG="${WINEDEBUG:--all}"
# Never offer to install .NET or a browser engine: the tests need neither.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

# Markers inside the prefix: the first is written before the making starts, and holds its
# output; the second once the prefix is whole.
MADE=.qor-wine-run.log
READY=.ready

refuse() {
    echo "wine-run.sh: $prefix exists and was not made by this script: it is left as it is." >&2
    echo "wine-run.sh: set QOR_WINEPREFIX to a folder that does not exist yet." >&2
    exit 2
}

if [ "${1:-}" = "--stop" ]; then
    if [ -e "$prefix/$READY" ] || [ -e "$prefix/$MADE" ]; then
        wineserver -k >/dev/null 2>&1 || true
    fi
    exit 0
fi

# The prefix is made once, under a lock on the folder that holds it (no file is made beside
# the prefix): tests that start together wait for the first.
if [ ! -e "$prefix/$READY" ]; then
    parent=$(dirname "$prefix")
    mkdir -p "$parent"
    exec 9<"$parent"
    flock 9
    if [ ! -e "$prefix/$READY" ]; then
        if [ -e "$prefix" ] || [ -L "$prefix" ]; then
            # Ours and half made: a making cut short. Anything else is not ours to remove.
            [ -e "$prefix/$MADE" ] || refuse
            rm -rf "$prefix"
        fi
        mkdir "$prefix"
        log=$prefix/$MADE
        echo "Made by wine-run.sh" >"$log"
        # The prefix's architecture is chosen at its making, by the program it is made for;
        # a 32-bit program runs in a 64-bit prefix too, as on a 64-bit Windows.
        env -u DISPLAY WINEARCH="${QOR_WINEARCH:-win$arch}" "$wine" wineboot --init \
            >>"$log" 2>&1 || true
        env -u DISPLAY "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
            >>"$log" 2>&1 || true
        wineserver -w
        if [ ! -f "$prefix/system.reg" ]; then
            echo "wine-run.sh: the Wine prefix $prefix could not be made:" >&2
            cat "$log" >&2
            exit 1
        fi
        touch "$prefix/$READY"
    fi
    exec 9<&-
fi

# The Wine server and services are started here with nothing attached to their output: a
# program's caller (CTest) would otherwise wait for them to let go of its pipe.
if wineserver -p"${QOR_WINE_PERSIST:-5}" </dev/null >/dev/null 2>&1; then
    env -u DISPLAY "$wine" wineboot </dev/null >/dev/null 2>&1 || true
fi
exec env -u DISPLAY "$wine" "$@"
