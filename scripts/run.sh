#!/usr/bin/env bash
# Builds the client and runs it. With a display it opens the window and
# returns when the window is closed. Without one it starts a private Xvfb
# with a window manager, runs the client for a few seconds, saves a
# screenshot and says where.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release --target mirtelo
client="$root/build/release/src/mirtelo"

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  exec "$client"
fi

seconds=${MIRTELO_RUN_SECONDS:-5}
shot="$root/build/release/screenshot.png"
work=$(mktemp -d)
cleanup() {
  [ -n "${client_pid:-}" ] && kill "$client_pid" 2>/dev/null || true
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3<> "$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do
  number=$(head -n1 "$work/display" 2>/dev/null || true)
  [ -n "$number" ] && break
  sleep 0.1
done
[ -n "${number:-}" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$number"

openbox >"$work/openbox.log" 2>&1 &
wm_pid=$!
sleep 0.5

echo "No display found: running the client on a private Xvfb ($DISPLAY) for ${seconds} s"
"$client" &
client_pid=$!
sleep "$seconds"
import -window root "$shot"
echo "Screenshot saved to $shot"
