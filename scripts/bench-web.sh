#!/usr/bin/env bash
# zervalod's web page in headless Chromium on loopback: page load to the first
# lamps drawn, the page's own size, and a switch made at the box until the page
# shows it with the service polling every second. Builds nothing: give the
# build folder whose zervalod, zervalo-box and zervalo-ctl to measure.
#   scripts/bench-web.sh BUILD_DIR [--loads N] [--changes N]
# Exits 3 when a figure misses its target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: scripts/bench-web.sh BUILD_DIR [--loads N] [--changes N]}
shift
exec /usr/bin/python3 "$root/bench/web/bench_web.py" "$build" "$@"
