#!/usr/bin/env bash
# Reproduces the figures of the README's "Performance" section: builds the
# benchmarks in Release into build-bench/ and runs them. Every figure is
# measured three times (--repeat N for more), spread over the run, and the
# table at the end gives the least, the median and the largest of each, the
# target judged on the median: on a shared machine one run proves little.
# Every socket is on 127.0.0.1. Takes about five minutes besides the build,
# --quick under three; nothing runs longer than its own time limit.
#   scripts/bench.sh                  all figures, three times each
#   scripts/bench.sh --quick          smaller runs of every figure, three times each
#   scripts/bench.sh --repeat 5       five times each
#   scripts/bench.sh --only startup   one group: throughput, click, startup, logmem, openloop, ctl
#   scripts/bench.sh --micro          also the per-piece micro benchmarks
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench"

micro=0
only=
repeat=3
args=()
ctlRuns=200
while (($#)); do
  case $1 in
    --micro) micro=1 ;;
    --only) only=${2:-}; args+=("$1" "$only"); shift ;;
    --repeat) repeat=${2:-}; shift ;;
    --quick)
      # Fewer replies, launches and clicks per measurement; the log still
      # reaches its limit and every rate of the open loop is tried.
      args+=(--replies 20000 --starts 7 --clicks 500 --logmem-replies 400000)
      ctlRuns=50 ;;
    *) args+=("$1") ;;
  esac
  shift
done
if ! [[ $repeat =~ ^[0-9]+$ ]] || ((repeat < 3)); then
  echo "bench.sh: --repeat takes a whole number of at least 3" >&2
  exit 2
fi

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

started=$SECONDS
echo "machine: $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
# Each program ends with its own Markdown table; they are put together at the end.
if [[ $only != ctl ]]; then
  timeout 1500 "$build/bench/zervalo-bench" --repeat "$repeat" "${args[@]}" |
    tee "$runtime/bench.out" || status=$?
fi
if [[ -z $only || $only == ctl ]]; then
  echo "zervalo-ctl: get 1 from spawn to exit, beside a bare Qt client and socat"
  timeout 600 "$build/bench/zervalo-bench-ctl" "$ctlRuns" "$repeat" |
    tee "$runtime/ctl.out" || status=$?
fi
if [[ $micro == 1 ]]; then
  timeout 300 "$build/bench/zervalo-bench-micro" --benchmark_min_time=0.2 || status=$?
fi

echo
echo "All figures, $repeat measurements each, in $(((SECONDS - started) / 60)) min; load at" \
  "the end $(cut -d' ' -f1-3 /proc/loadavg):"
echo
echo "| figure | runs | min | median | max | target | met by the median |"
echo "|---|---|---|---|---|---|---|"
cat "$runtime"/*.out 2>/dev/null | grep '^| ' | grep -v -e '^| figure |' || true
exit "$status"
