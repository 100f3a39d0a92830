#!/usr/bin/env bash
# Quick start, first command: install what the window needs, build the program, and open the
# QOR Server window with the repository root as the working directory (so the default root
# directory is Webpages/). Without a display, the window opens on a virtual display that only
# this machine can reach, through a VNC server on 127.0.0.1 with a one-time password (the two are
# installed then, where missing).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$ROOT/scripts/setup.sh"
cd "$ROOT"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$ROOT/build-open/qorserver"
fi

echo "No display is available here (DISPLAY is not set)."
echo "Opening the window on a virtual display, reachable only from this machine through VNC."
"$ROOT/scripts/install-packages.sh" xvfb x11vnc
RUN=$(mktemp -d)
cleanup() {
  kill "${VNC_PID:-}" "${XVFB_PID:-}" 2>/dev/null || true
  rm -rf "$RUN"
}
trap cleanup EXIT

# A display number no other X server holds.
display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >"$RUN/xvfb.log" 2>&1 &
XVFB_PID=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
export DISPLAY=":$display"

# A VNC port that is free on loopback.
port=5900
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
password=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 8)
printf '%s\n' "$password" >"$RUN/vncpass"
x11vnc -display ":$display" -localhost -rfbport "$port" -passwdfile "rm:$RUN/vncpass" \
  -forever -shared -quiet >"$RUN/x11vnc.log" 2>&1 &
VNC_PID=$!

echo
echo "  Point a VNC viewer at 127.0.0.1:$port (display :$((port - 5900))) with the password $password"
echo "  From another machine, tunnel first:  ssh -L $port:127.0.0.1:$port <this machine>"
echo "  Close the QOR Server window (or press Ctrl-C here) to end."
echo
"$ROOT/build-open/qorserver"
