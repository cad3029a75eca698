#!/usr/bin/env bash
# check-unit.sh UNIT
# The service's systemd unit: systemd-analyze must find nothing wrong in it
# (verify) and rate its exposure at 2.0 or below (security --offline, which
# judges the file alone, not a running service).
# Needs: systemd-analyze (systemd).
set -euo pipefail

fail() {
    echo "check-unit: FAIL: $*" >&2
    exit 1
}
[[ $# -eq 1 ]] || fail "usage: $0 UNIT"
unit=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[[ -f $unit ]] || fail "no unit $1"
command -v systemd-analyze >/dev/null || fail "systemd-analyze not found (install systemd)"
limit=2.0

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zervalo-unit.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
name=$(basename "$unit")

# verify wants ExecStart's program to exist; the service is not installed
# here, so the copy starts /bin/true in its place. Unknown keys and bad values
# are only warned about, so any output fails.
sed -E 's|^ExecStart=[^ ]+|ExecStart=/bin/true|' "$unit" >"$tmp/$name"
cmp -s "$unit" "$tmp/$name" && fail "$name has no ExecStart="
out=$(cd "$tmp" && systemd-analyze verify --man=no "$tmp/$name" 2>&1) || fail "systemd-analyze verify: $out"
[[ -z $out ]] || fail "systemd-analyze verify: $out"

report=$(cd "$tmp" && systemd-analyze security --offline=true --no-pager "$unit" 2>&1) ||
    { echo "$report" >&2; fail "systemd-analyze security failed"; }
level=$(sed -n 's/^.*Overall exposure level for .*: \([0-9][0-9.]*\) .*$/\1/p' <<<"$report")
[[ -n $level ]] || { echo "$report" >&2; fail "no overall exposure level in the report"; }
if ! awk -v l="$level" -v m="$limit" 'BEGIN { exit !(l + 0 <= m + 0) }'; then
    grep '✗' <<<"$report" >&2 || true
    fail "$name: exposure $level, more than $limit"
fi
echo "check-unit: $name verifies clean, exposure $level (at most $limit)"
