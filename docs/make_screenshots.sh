#!/bin/sh
# Takes docs/screenshot.png (after a successful update) and docs/screenshot-verify-failed.png
# (after a failed verification) from the real window against velkor-sim, on a virtual X server
# with a window manager, so that the pictures show the title bar as a desktop does.
#   make_screenshots.sh BUILD_DIR OUTPUT_DIR
set -eu
build=$1
out=$(cd "$2" && pwd)
work=$(mktemp -d)
xvfb=
wm=
cleanup() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The server picks a free display and writes its number to file descriptor 3.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
tries=0
until [ -s "$work/display" ]; do
  tries=$((tries + 1))
  [ $tries -gt 100 ] && { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
DISPLAY=:$(cat "$work/display")
export DISPLAY

openbox >"$work/openbox.log" 2>&1 &
wm=$!
tries=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
  tries=$((tries + 1))
  [ $tries -gt 100 ] && { cat "$work/openbox.log" >&2; echo "openbox did not start" >&2; exit 1; }
  sleep 0.1
done

QT_QPA_PLATFORM=xcb VELKOR_SCREENSHOT_DIR="$out" \
  "$build/tests/gui/gui_device_tests" fullUpdate failedVerificationShowsAtAGlance
echo "Written: $out/screenshot.png $out/screenshot-verify-failed.png"
