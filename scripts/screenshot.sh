#!/usr/bin/env bash
# Takes the README's picture of the window, docs/screenshot.png: the real panel
# in a virtual X screen of its own (xvfb-run), against the box simulator on
# free loopback ports, with the labels of a small server room. The panel's own
# buttons switch the power relays of most machines on, so the lamps show both
# states, and the log shows the box's replies.
#   scripts/screenshot.sh [BUILD_DIR] [OUT.png]    (default: build/, docs/screenshot.png)
# BUILD_DIR must hold zervalo and zervalo-box (./run builds both). Nothing is
# sent anywhere but 127.0.0.1.
# Needs xvfb, xauth, x11-utils, xdotool and imagemagick: scripts/install-deps.sh --test.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [[ "${1:-}" != --in-x ]]; then
  build=$(realpath -m "${1:-$src/build}")
  out=$(realpath -m "${2:-$src/docs/screenshot.png}")
  for program in zervalo zervalo-box; do
    [[ -x "$build/$program" ]] || { echo "screenshot: no $build/$program (build it first)" >&2; exit 1; }
  done
  for tool in xvfb-run xwininfo xdotool import; do
    command -v "$tool" >/dev/null ||
      { echo "screenshot: $tool not found (scripts/install-deps.sh --test)" >&2; exit 1; }
  done
  # Never the user's own screen: the picture is the same wherever it is taken.
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --in-x "$build" "$out"
fi

build=$2
out=$3
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "screenshot: $*" >&2
  for log in box panel; do
    echo "--- $log log" >&2
    cat "$work/$log.log" >&2 2>/dev/null || true
  done
  exit 1
}

# shellcheck source=scripts/panel-harness.sh
source "$src/scripts/panel-harness.sh"
hold_x_server
start_simulator "$build/zervalo-box" "$work/box.log" || fail "the simulator printed no ports"

# Twelve machines on the paired box: channel 2u-1 is unit u's reset relay,
# channel 2u its power relay. No label ends in a digit, which would run into
# the channel number after it, and each fits the first line of its buttons.
machines=(lb-01 api-01 api-02 db-01 db-02 mq-01 kv-01 git-01 ci-01 nas-01 bak-01 fw-01)
for m in "${machines[@]}"; do
  printf '%s 复位\r\n%s 电源\r\n' "$m" "$m"
done >"$work/name.txt"
cp "$src/assets/red_g.gif" "$src/assets/red_wb.gif" "$work/"

cd "$work"
QT_QPA_PLATFORM=xcb "$build/zervalo" /ip:127.0.0.1 /port:"$udp" /type:1 >"$work/panel.log" 2>&1 &
pids+=($!)

find_panel_window || true
((width == 907 && height >= 522)) || fail "no Zervalo window of 907 x 522 appeared"
menu=$((height - 522))

# click X Y WORD: clicks the client area at X, Y until the simulator has heard
# WORD once more (a click before the window takes input is lost).
click() {
  local heard
  heard=$(grep -c "\"$3\"" "$work/box.log" || true)
  for _ in $(seq 5); do
    xdotool mousemove --window "$id" "$1" $(($2 + menu)) click 1
    for _ in $(seq 20); do
      (($(grep -c "\"$3\"" "$work/box.log" || true) > heard)) && return 0
      sleep 0.05
    done
  done
  fail "the click at $1,$2 did not send $3"
}

# The middle of channel n's force-on button (开机): frames 256 pixels apart,
# rows 40 apart, as the window's layout places them.
force_on() {
  local k=$(($1 - 1))
  click $((16 + 256 * (k / 8) + 88 + 36)) $((16 + 24 + 40 * (k % 8) + 16)) \
    "$(printf 'pwr_ch%02d_on' $(($1 / 2)))"
}

# 更新状态, the button that reads the box back
refresh() { click 848 412 get_status; }

refresh # every lamp from grey to the box's state
# Power on, all but db-02 (channel 10), ci-01 (18) and bak-01 (22).
for channel in 2 4 6 8 12 14 16 20 24; do
  force_on "$channel"
done
refresh
sleep 0.5 # the last reply's lamps and log line painted

mkdir -p "$(dirname "$out")"
import -window "$id" -strip -define png:exclude-chunks=date,time "$out" ||
  fail "import could not take the window"
echo "screenshot: wrote $out"
