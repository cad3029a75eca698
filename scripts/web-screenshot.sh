#!/usr/bin/env bash
# Saves docs/web.png: zervalod's web page as an operator sees it, a rack with
# some channels on and a few events, from headless Chromium against zervalod
# and the simulator on loopback. Builds nothing.
#   scripts/web-screenshot.sh BUILD_DIR [PNG [NARROW_PNG]]
# NARROW_PNG, when given, is the same page at a phone's width (390 px).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: scripts/web-screenshot.sh BUILD_DIR [PNG [NARROW_PNG]]}
out=${2:-$root/docs/web.png}
narrow=()
[[ -n "${3:-}" ]] && narrow=(--narrow "$3")
exec /usr/bin/python3 "$root/tests/web/test_web.py" "$build/zervalod" "$build/zervalo-box" \
  "$build/zervalo-ctl" --screenshot "$out" "${narrow[@]}"
