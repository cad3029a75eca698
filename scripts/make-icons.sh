#!/usr/bin/env bash
# Renders the application icon's hicolor PNGs in assets/icons/ from its SVG
# drawings: 16 and 24 pixels from the drawings made for those grids, every
# other size from org.zervalo.Zervalo.svg, each at its own size.
# The PNGs are committed, so a build never needs librsvg; run this after
# changing a drawing and commit the results with it.
#   scripts/make-icons.sh           write the PNGs
#   scripts/make-icons.sh --check   render into a temporary folder and fail
#                                   when a committed PNG differs
# Needs: rsvg-convert (librsvg2-bin).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
icons=$root/assets/icons
app_id=org.zervalo.Zervalo
sizes=(16 24 32 48 64 128 256)

command -v rsvg-convert >/dev/null ||
    { echo "make-icons: rsvg-convert not found (apt-get install librsvg2-bin)" >&2; exit 1; }

check=false
[[ ${1:-} == --check ]] && check=true
out=$icons
if $check; then
    out=$(mktemp -d "${TMPDIR:-/tmp}/zervalo-icons.XXXXXX")
    trap 'rm -rf "$out"' EXIT
fi

for size in "${sizes[@]}"; do
    source=$icons/$app_id.svg
    [[ -f $icons/$app_id-$size.svg ]] && source=$icons/$app_id-$size.svg
    rsvg-convert --width "$size" --height "$size" --format png \
        --output "$out/$app_id-$size.png" "$source"
done

if $check; then
    stale=()
    for size in "${sizes[@]}"; do
        cmp -s "$out/$app_id-$size.png" "$icons/$app_id-$size.png" || stale+=("$app_id-$size.png")
    done
    if [[ ${#stale[@]} -gt 0 ]]; then
        echo "make-icons: not rendered from the current drawings: ${stale[*]} (run scripts/make-icons.sh)" >&2
        exit 1
    fi
    echo "make-icons: the ${#sizes[@]} PNGs match their drawings"
else
    echo "make-icons: wrote ${sizes[*]/%/px} in $icons"
fi
