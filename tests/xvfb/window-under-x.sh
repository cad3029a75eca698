#!/usr/bin/env bash
# Runs the real panel in a real X server against the box simulator: the window
# must show at its design size, and every window of the program must bear its
# own title as the window manager reads it (_NET_WM_NAME): the main window, the
# about box, the three start-up prompts and the usage box.
# Usage (under xvfb-run): window-under-x.sh BUILD_DIR [SCREENSHOT.png]
# Needs x11-utils (xwininfo, xprop) and xdotool.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
shot=${2:-}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for log in box panel dialog; do
    echo "--- $log log"
    cat "$work/$log.log" 2>/dev/null || true
  done
  exit 1
}

# shellcheck source=scripts/panel-harness.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/panel-harness.sh"
hold_x_server
start_simulator "$build/zervalo-box" "$work/box.log" || fail "the simulator printed no ports"

# titles PID: the titles of the windows of process PID that are on screen,
# sorted, one a line.
titles() {
  local w
  for w in $(xwininfo -root -children | awk '/^ +0x/ {print $1}'); do
    xwininfo -id "$w" 2>/dev/null | grep -q 'Map State: IsViewable' || continue
    xprop -id "$w" _NET_WM_PID 2>/dev/null | grep -q " = $1\$" || continue
    LC_ALL=C.UTF-8 xprop -id "$w" _NET_WM_NAME |
      sed -n 's/^_NET_WM_NAME(UTF8_STRING) = "\(.*\)"$/\1/p'
  done | LC_ALL=C sort
}

# expect_titles PID WHAT EXPECTED: waits until the windows of PID on screen
# bear exactly the titles EXPECTED (sorted, one a line).
expect_titles() {
  local seen=""
  for _ in $(seq 100); do
    seen=$(titles "$1")
    [[ "$seen" == "$3" ]] && { echo "titles of $2: ${seen//$'\n'/, }"; return 0; }
    sleep 0.1
  done
  fail "$2: window titles '${seen//$'\n'/, }', expected '${3//$'\n'/, }'"
}

# The panel reads name.txt and the lamp pictures from the folder it starts in.
cp "$src/assets/name.txt" "$src/assets/red_g.gif" "$src/assets/red_wb.gif" "$work/"
cd "$work"

# The start-up prompts and the usage box, each shown alone, and left unanswered.
for args in "" "/ip:127.0.0.1" "/ip:127.0.0.1 /port:$udp" "/ip:127.0.0.1 /port:$udp /type:1 /help"; do
  # shellcheck disable=SC2086 # the options are words
  QT_QPA_PLATFORM=xcb "$build/zervalo" $args >"$work/dialog.log" 2>&1 &
  dialog=$!
  pids+=("$dialog")
  expect_titles "$dialog" "zervalo ${args:-(no options)}" "Zervalo"
  kill "$dialog"
  wait "$dialog" 2>/dev/null || true
done

QT_QPA_PLATFORM=xcb "$build/zervalo" /ip:127.0.0.1 /port:"$udp" /type:1 >"$work/panel.log" 2>&1 &
panel=$!
pids+=("$panel")

find_panel_window || true
[[ -n "$id" ]] || fail "no window named Zervalo appeared"
echo "window $id: ${width}x${height}"
[[ "$width" -eq 907 ]] || fail "width $width, expected 907"
(( height >= 522 && height <= 522 + 60 )) || fail "height $height, expected 522 plus a menu bar"

expect_titles "$panel" "the main window" "Zervalo"

if [[ -n "$shot" ]]; then
  sleep 0.5
  if command -v import >/dev/null; then
    import -window "$id" "$shot" 2>/dev/null || true
  else
    xwd -silent -id "$id" >"$work/window.xwd" && convert "$work/window.xwd" "$shot" 2>/dev/null || true
  fi
fi

# The menu item 帮助, first on the menu bar, opens the about box. A click that
# comes before the window takes input is lost, so it is repeated until the box
# is there; a second click only raises it.
both=$(printf 'Zervalo\n关于')
for _ in $(seq 5); do
  xdotool mousemove --window "$id" 12 10 click 1
  for _ in $(seq 20); do
    [[ "$(titles "$panel")" == "$both" ]] && break 2
    sleep 0.1
  done
done
expect_titles "$panel" "the main window and the about box" "$both"
echo "PASS"
