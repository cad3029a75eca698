# shellcheck shell=bash
# Sourced by the scripts that start the real programs: the README's screenshot,
# the real-window test and the install check. Needs bash and an array `pids`
# that the caller kills on exit.

# start_simulator PROGRAM LOG: zervalo-box on free loopback ports, its output in
# LOG; sets `udp` to the UDP port it got. Returns 1 when it printed no ports.
start_simulator() {
  "$1" --address 127.0.0.1 --port 0 >"$2" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q '^listening udp=' "$2" && break
    sleep 0.1
  done
  udp=$(sed -n 's/^listening udp=\([0-9]*\) .*/\1/p' "$2" | head -1)
  [[ -n "$udp" ]]
}

# hold_x_server: one X client for the whole run. An X server resets itself when
# its last client leaves, and refuses connections meanwhile.
hold_x_server() {
  xprop -root -spy >/dev/null 2>&1 &
  pids+=($!)
}

# find_panel_window: waits up to 10 s for the panel's window at its design
# size, 907 x 522 below a menu bar of up to 60 pixels; sets `id`, `width` and
# `height` to the last window named Zervalo seen. Qt also makes a 1x1 helper
# window with the same name, and a window manager may show the real one
# before its final size.
find_panel_window() {
  id="" width=0 height=0
  for _ in $(seq 100); do
    id=$(xwininfo -root -tree 2>/dev/null |
      awk '/"Zervalo"/ { split($0, a, ")"); split(a[2], g, "[x+ ]+"); if (g[2] > 1) { print $1; exit } }')
    if [[ -n "$id" ]]; then
      local info
      info=$(xwininfo -id "$id" 2>/dev/null || true)
      width=$(awk '/Width:/ {print $2}' <<<"$info")
      height=$(awk '/Height:/ {print $2}' <<<"$info")
      ((width == 907 && height >= 522 && height <= 522 + 60)) && return 0
    fi
    sleep 0.1
  done
  return 1
}
