#!/usr/bin/env bash
# Reproduces zervalod's figures (docs/performance.md, "The service"): builds
# zervalod, zervalo-box and zervalo-ctl in Release into build-bench/ and
# measures, each in three rounds or more:
#   switch  a confirmed switch over HTTP beside zervalo-ctl's whole run
#   read    GET of a box with wrk, beside pdudaemon's own HTTP listener
#   idle    CPU and memory while 200 boxes are polled every second
#   abuse   peak memory under idle connections, a huge body, huge heads
# and prints a table: the least, the median and the largest of the rounds, the
# target judged on the median, and the machine's load meanwhile. Every socket
# is on 127.0.0.1, and every process started is stopped at the end. Takes
# about five minutes, --quick about two.
#   scripts/bench-service.sh                  every figure, three rounds
#   scripts/bench-service.sh --rounds 5       five rounds
#   scripts/bench-service.sh --only idle      one group (repeat --only for more)
#   scripts/bench-service.sh --quick          shorter rounds
#   scripts/bench-service.sh --build DIR      another build folder
# Exits 3 when a figure misses its target.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench"

args=()
while (($#)); do
  case $1 in
    --build) build=$(realpath -m "${2:?--build takes a folder}"); shift ;;
    # Fewer zervalo-ctl runs, shorter wrk runs, a 10-second CPU window.
    --quick) args+=(--ctl-runs 30 --wrk-seconds 2 --warmup 5 --window 10) ;;
    *) args+=("$1") ;;
  esac
  shift
done

"$here/scripts/install-deps.sh" --bench
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZERVALO_TESTS=OFF >/dev/null
nice cmake --build "$build" -j 2 --target zervalod zervalo-box zervalo-ctl

echo "machine: $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
# Debian's Python: the one the packages above are for.
/usr/bin/python3 "$here/bench/service/main.py" --build "$build" "${args[@]}" || status=$?
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
