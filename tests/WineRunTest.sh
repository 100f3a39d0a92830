#!/usr/bin/env bash
# The Wine runner of the Windows build (cmake/wine-run.sh) with the prefix named by the caller:
# it makes a prefix that is not there, remakes one of its own that a cut-short making left
# half made, and uses a whole one as it is; a folder it did not make, it neither uses, nor
# changes, nor stops a Wine server in; and it makes a prefix as a Windows of the architecture of
# the program it is made for. Wine itself is stood in for by small scripts that note
# their calls: what is tested is which folders the runner touches.
#   WineRunTest.sh path/to/wine-run.sh
set -euo pipefail
RUNNER=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir "$WORK/bin"
export CALLS="$WORK/calls"
cat >"$WORK/bin/wine" <<'EOF'
#!/bin/sh
echo "wine $*" >>"$CALLS"
case "$1" in
wineboot)
    if [ "${2:-}" = --init ]; then
        echo "made as ${WINEARCH:-?}" >>"$CALLS"
        mkdir -p "$WINEPREFIX" && : >"$WINEPREFIX/system.reg"
    fi
    exit 0 ;;
reg) exit 0 ;;
*.exe) exit 0 ;;
esac
exec "$@"
EOF
cat >"$WORK/bin/wineserver" <<'EOF'
#!/bin/sh
echo "wineserver $*" >>"$CALLS"
EOF
chmod +x "$WORK/bin/wine" "$WORK/bin/wineserver"
export PATH="$WORK/bin:$PATH"
export QOR_WINE=wine # the stand-in, found on the path

failures=0
fail() {
    echo "FAILED: $case_name: $*" >&2
    failures=$((failures + 1))
}

# Each case: a name, how its folder is set up before the run, the runner's arguments, the
# status expected, and what must hold after.
# Set-ups, in a fresh folder "parent" whose only entry may be "prefix":
#   none      nothing there
#   foreign   a folder with a person's file in it
#   empty     an empty folder
#   half      one the runner began to make (its marker, no mark of being whole) and a leftover
#   ready     one the runner made whole
cases=(
    "foreign-refused   foreign  run   2"
    "empty-refused     empty    run   2"
    "foreign-not-stop  foreign  stop  0"
    "made-when-absent  none     run   7"
    "half-made-remade  half     run   7"
    "ready-used        ready    run   7"
)

for line in "${cases[@]}"; do
    read -r case_name setup action expected <<<"$line"
    parent="$WORK/$case_name"
    prefix="$parent/prefix"
    mkdir "$parent"
    case $setup in
    foreign) mkdir "$prefix" && echo "a person's settings" >"$prefix/user.reg" ;;
    empty) mkdir "$prefix" ;;
    half) mkdir "$prefix" && : >"$prefix/.qor-wine-run.log" && : >"$prefix/leftover" ;;
    ready) mkdir "$prefix" && : >"$prefix/.qor-wine-run.log" && : >"$prefix/system.reg" &&
        : >"$prefix/.ready" ;;
    esac
    : >"$CALLS"
    if [ "$action" = stop ]; then arguments=(--stop); else arguments=(sh -c 'exit 7'); fi

    status=0
    QOR_WINEPREFIX="$prefix" "$RUNNER" "${arguments[@]}" >"$WORK/out" 2>&1 || status=$?
    [ "$status" = "$expected" ] || fail "exit status $status, expected $expected: $(cat "$WORK/out")"
    [ "$(ls -A "$parent")" = prefix ] || fail "the parent holds $(ls -A "$parent" | tr '\n' ' ')"

    case $setup in
    foreign | empty)
        [ ! -s "$CALLS" ] || fail "Wine was called: $(cat "$CALLS")"
        [ "$(ls -A "$prefix")" = "$(if [ "$setup" = foreign ]; then echo user.reg; fi)" ] ||
            fail "the folder now holds $(ls -A "$prefix" | tr '\n' ' ')"
        if [ "$setup" = foreign ]; then
            [ "$(cat "$prefix/user.reg" 2>/dev/null)" = "a person's settings" ] ||
                fail "the person's file changed"
        fi
        if [ "$action" = run ]; then
            grep -q "was not made by this script" "$WORK/out" || fail "no word of the refusal"
        fi
        ;;
    none | half)
        grep -qx "wine wineboot --init" "$CALLS" || fail "the prefix was not made"
        [ -e "$prefix/.ready" ] || fail "the prefix is not marked whole"
        [ ! -e "$prefix/leftover" ] || fail "the half-made prefix was kept"
        ;;
    ready)
        ! grep -q -- "--init" "$CALLS" || fail "a whole prefix was made again"
        ;;
    esac
done

# A prefix is made as a Windows of the architecture of the program it is made for, read from
# the program's PE header (its machine field), or as QOR_WINEARCH says.
pe() { # a PE header's first bytes, for machine $2 (two bytes, little-endian, in octal)
    { printf 'MZ'; head -c 58 /dev/zero; printf '\100\000\000\000'; printf 'PE\000\000'
      printf "$2"; head -c 64 /dev/zero; } >"$1"
}
pe "$WORK/x86.exe" '\114\001'
pe "$WORK/x64.exe" '\144\206'
for line in "x86.exe - win32" "x64.exe - win64" "x86.exe win64 win64"; do
    read -r program asked made <<<"$line"
    case_name="arch-$program-$asked"
    [ "$asked" = - ] && asked=""
    : >"$CALLS"
    status=0
    QOR_WINEARCH=$asked QOR_WINEPREFIX="$WORK/$case_name/prefix" "$RUNNER" "$WORK/$program" \
        >"$WORK/out" 2>&1 || status=$?
    [ "$status" = 0 ] || fail "exit status $status: $(cat "$WORK/out")"
    grep -qx "made as $made" "$CALLS" || fail "the prefix was $(grep '^made as' "$CALLS")"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "All cases passed"
