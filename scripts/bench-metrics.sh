#!/usr/bin/env bash
# Times zervalod's GET /metrics with 200 boxes beside nginx serving the same
# text as a file, and prints a table: the median, 90th percentile and largest
# time from a request sent to the last byte of its answer, on a kept
# connection and on a new one each, and the size of the page. The target is a
# median of 20 ms at most. Builds zervalod and zervalo-box in Release into
# BUILD_DIR (default build-bench/) first; installs nginx-light through
# install-deps.sh --bench. Every socket is on 127.0.0.1. Takes about a minute.
#   scripts/bench-metrics.sh [BUILD_DIR] [--boxes N] [--requests N] [--rounds N]
# Exits 3 when the target is missed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench"
if (($#)) && [[ $1 != --* ]]; then
  build=$(realpath -m "$1")
  shift
fi

"$here/scripts/install-deps.sh" --bench
if [[ ! -x /usr/sbin/nginx ]]; then
  echo "bench-metrics: /usr/sbin/nginx is missing: install nginx-light" >&2
  exit 1
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
nice cmake --build "$build" -j 2 --target zervalod zervalo-box

echo "machine: $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg), $(/usr/sbin/nginx -v 2>&1)"
# Debian's Python: the one the packages above are for.
exec /usr/bin/python3 "$here/bench/metrics/main.py" --build "$build" "$@"
