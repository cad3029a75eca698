# Sourced by scripts that drive the real panel under an X server (the README's
# screenshot, the real-window test). Needs bash, an array `pids` that the
# caller kills on exit, and a function `fail MESSAGE`.
#
# start_simulator_under_x BUILD LOG: holds one X client for the whole run (an
# X server resets itself when its last client leaves, and refuses connections
# meanwhile), starts zervalo-box on free loopback ports with its output in LOG,
# and sets `udp` to the UDP port it got.
start_simulator_under_x() {
  xprop -root -spy >/dev/null 2>&1 &
  pids+=($!)
  "$1/zervalo-box" --address 127.0.0.1 --port 0 >"$2" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q '^listening udp=' "$2" && break
    sleep 0.1
  done
  udp=$(sed -n 's/^listening udp=\([0-9]*\) .*/\1/p' "$2" | head -1)
  [[ -n "$udp" ]] || fail "the simulator printed no ports"
}
