#!/usr/bin/env bash
# Reproduces the figures of the README's "Performance" section: builds the
# benchmarks in Release into build-bench/ and runs them, printing a table.
# Every socket is on 127.0.0.1. Takes about seven minutes; nothing runs longer
# than its own time limit.
#   scripts/bench.sh                  all figures
#   scripts/bench.sh --only startup   one group: throughput, click, startup, logmem, openloop, ctl
#   scripts/bench.sh --micro          also the per-piece micro benchmarks
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench"

micro=0
only=
args=()
while (($#)); do
  case $1 in
    --micro) micro=1 ;;
    --only) only=${2:-}; args+=("$1" "$only"); shift ;;
    *) args+=("$1") ;;
  esac
  shift
done

for tool in cmake ninja socat; do
  command -v "$tool" >/dev/null || { echo "bench.sh: $tool is needed" >&2; exit 1; }
done

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZERVALO_BENCH=ON >/dev/null
targets=(zervalo-bench zervalo-bench-start-panel zervalo-bench-start-reference zervalo-box
  zervalo-bench-ctl zervalo-bench-ctl-reference zervalo-ctl)
[[ $micro == 1 ]] && targets+=(zervalo-bench-micro)
cmake --build "$build" -j 2 --target "${targets[@]}"

export QT_QPA_PLATFORM=offscreen
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime"

echo "machine: $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
if [[ $only != ctl ]]; then
  timeout 900 "$build/bench/zervalo-bench" "${args[@]}" || status=$?
fi
if [[ -z $only || $only == ctl ]]; then
  echo "zervalo-ctl: get 1 from spawn to exit, beside a bare Qt client and socat"
  timeout 300 "$build/bench/zervalo-bench-ctl" || status=$?
fi
if [[ $micro == 1 ]]; then
  timeout 300 "$build/bench/zervalo-bench-micro" --benchmark_min_time=0.2 || status=$?
fi
exit "$status"
