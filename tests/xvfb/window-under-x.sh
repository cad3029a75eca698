#!/usr/bin/env bash
# Runs the real panel in a real X server against the box simulator: the window
# must show at its design size.
# Usage (under xvfb-run): window-under-x.sh BUILD_DIR [SCREENSHOT.png]
set -euo pipefail
build=$(cd "$1" && pwd)
shot=${2:-}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- box log"; cat "$work/box.log" || true; exit 1; }

"$build/zervalo-box" --address 127.0.0.1 --port 0 >"$work/box.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^listening udp=' "$work/box.log" && break
  sleep 0.1
done
udp=$(sed -n 's/^listening udp=\([0-9]*\) .*/\1/p' "$work/box.log" | head -1)
[[ -n "$udp" ]] || fail "the simulator printed no ports"

cd "$work"
QT_QPA_PLATFORM=xcb "$build/zervalo" /ip:127.0.0.1 /port:"$udp" /type:1 >"$work/panel.log" 2>&1 &
pids+=($!)

# Qt also makes a 1x1 helper window with the same name, and the window manager
# may show the real one before its final size: poll until it settles.
id="" width=0 height=0
for _ in $(seq 100); do
  id=$(xwininfo -root -tree 2>/dev/null |
    awk '/"Zervalo"/ { split($0, a, ")"); split(a[2], g, "[x+ ]+"); if (g[2] > 1) { print $1; exit } }')
  if [[ -n "$id" ]]; then
    info=$(xwininfo -id "$id" 2>/dev/null || true)
    width=$(awk '/Width:/ {print $2}' <<<"$info")
    height=$(awk '/Height:/ {print $2}' <<<"$info")
    # 907 x 522 client area, plus the menu bar above it.
    (( width == 907 && height >= 522 && height <= 522 + 60 )) && break
  fi
  sleep 0.1
done
[[ -n "$id" ]] || fail "no window named Zervalo appeared"
echo "window $id: ${width}x${height}"
[[ "$width" -eq 907 ]] || fail "width $width, expected 907"
(( height >= 522 && height <= 522 + 60 )) || fail "height $height, expected 522 plus a menu bar"

if [[ -n "$shot" ]]; then
  sleep 0.5
  xwd -silent -id "$id" >"$work/window.xwd" && convert "$work/window.xwd" "$shot" 2>/dev/null || true
fi
echo "PASS"
