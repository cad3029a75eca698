#!/usr/bin/env bash
# debian-changelog.sh CHANGELOG.md VERSION "NAME <MAIL>" > changelog
# Writes the releases of CHANGELOG.md, newest first, as a Debian changelog,
# which is what dpkg tools and lintian read from a native package's
# /usr/share/doc/PACKAGE/changelog.gz.
# Releases newer than VERSION are left out: a package documents what it
# holds. VERSION itself must have an entry. An entry still marked
# "(unreleased)" goes out with the distribution UNRELEASED, dated from
# SOURCE_DATE_EPOCH when that is set. A release is stamped at midnight UTC
# of its date, or a minute after the one before it when they share a day:
# dpkg and lintian want each entry later than the one below it.
set -euo pipefail

[[ $# -eq 3 ]] || { echo "usage: $0 CHANGELOG.md VERSION 'NAME <MAIL>'" >&2; exit 2; }
changelog=$1 version=$2 maintainer=$3
package=zervalo

newer() { [[ $1 != "$2" && $(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -1) == "$1" ]]; }

# One record per release: "V<TAB>date-or-unreleased", then one line per item.
records=$(awk '
    /^## / {
        if (match($0, /^## [0-9][0-9A-Za-z.+~]* \((unreleased|[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\)$/) == 0) {
            print "bad heading: " $0 > "/dev/stderr"; exit 1
        }
        split($0, f, /[ ()]+/)
        if (item != "") print "I\t" item
        item = ""
        print "V\t" f[2] "\t" f[3]
        inside = 1
        next
    }
    /^#/ { inside = 0; next }
    !inside { next }
    /^- / { if (item != "") print "I\t" item; item = substr($0, 3); next }
    /^  +[^ ]/ && item != "" { sub(/^ +/, ""); item = item " " $0; next }
    /^$/ { next }
    { print "unexpected line in a release: " $0 > "/dev/stderr"; exit 1 }
    END { if (item != "") print "I\t" item }
' "$changelog")

if ! grep -q "^V	$(sed 's/[.]/[.]/g' <<<"$version")	" <<<"$records"; then
    echo "debian-changelog: $changelog has no entry for version $version" >&2
    exit 1
fi

# Wraps an item at 78 columns: "  * " before the first line, four blanks
# before the others. Backticks are Markdown, not text.
wrap_item() {
    tr -d '`' <<<"$1" | fold -s -w 74 | sed -e 's/ *$//' -e '1s/^/  * /' -e '2,$s/^/    /'
}

# The released entries' times in seconds, oldest first, by version.
declare -A stamp
previous=0
while IFS=$'\t' read -r a b; do
    [[ $b == unreleased ]] && continue
    t=$(date -u -d "$b 00:00:00 UTC" +%s)
    ((t > previous)) || t=$((previous + 60))
    stamp[$a]=$t
    previous=$t
done < <(sed -n 's/^V\t//p' <<<"$records" | tac)

trailer=""
skip=false
first=true
while IFS=$'\t' read -r kind a b; do
    if [[ $kind == V ]]; then
        [[ -n $trailer ]] && printf '\n%s\n' "$trailer"
        trailer=""
        skip=false
        if newer "$a" "$version"; then
            skip=true
            continue
        fi
        $first || echo
        first=false
        if [[ $b == unreleased ]]; then
            distribution=UNRELEASED
            date=$(date -u -R ${SOURCE_DATE_EPOCH:+-d "@$SOURCE_DATE_EPOCH"})
        else
            distribution=unstable
            date=$(date -u -R -d "@${stamp[$a]}")
        fi
        printf '%s (%s) %s; urgency=medium\n\n' "$package" "$a" "$distribution"
        trailer=" -- $maintainer  $date"
    elif ! $skip; then
        wrap_item "$a"
    fi
done <<<"$records"
[[ -n $trailer ]] && printf '\n%s\n' "$trailer"
exit 0
