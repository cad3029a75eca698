#!/usr/bin/env bash
# check-install.sh BUILD [deb]
# Installs the built tree into a temporary prefix and checks the desktop
# integration; with "deb", also builds the Debian package (into a temporary
# folder, never the source or build tree) and checks what it holds.
# Needs: cmake, desktop-file-validate (desktop-file-utils); for deb also cpack,
# dpkg-deb and dpkg-shlibdeps (dpkg-dev).
set -euo pipefail

fail() {
    echo "check-install: FAIL: $*" >&2
    exit 1
}

[[ $# -ge 1 && $# -le 2 ]] || fail "usage: $0 BUILD [deb]"
build=$(cd "$1" && pwd) || fail "no build folder $1"
mode=${2:-}
[[ -z $mode || $mode == deb ]] || fail "unknown mode '$mode' (only 'deb')"
[[ -f $build/cmake_install.cmake ]] || fail "$build is not a configured build folder"

need() { command -v "$1" >/dev/null || fail "$1 not found (install $2)"; }
need cmake cmake
need desktop-file-validate desktop-file-utils

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zervalo-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root

cmake --install "$build" --prefix "$root" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }

app_id=org.zervalo.Zervalo
desktop=$root/share/applications/$app_id.desktop
icon=$root/share/icons/hicolor/32x32/apps/$app_id.png

for prog in zervalo zervalo-box; do
    [[ -x $root/bin/$prog ]] || fail "bin/$prog missing or not executable"
done
for f in "$desktop" "$icon" \
         "$root/share/icons/hicolor/128x128/apps/$app_id.png" \
         "$root/share/zervalo/name.txt" \
         "$root/share/zervalo/red_g.gif" \
         "$root/share/zervalo/red_wb.gif"; do
    [[ -s $f ]] || fail "${f#"$root"/} missing or empty"
done

# PNG width and height are the big-endian words at bytes 16 and 20 of the header.
png_size() {
    [[ $(od -An -tx1 -N8 "$1" | tr -d ' \n') == 89504e470d0a1a0a ]] || { echo "not-png"; return; }
    local w h
    w=$(od -An -tu1 -j16 -N4 "$1" | awk '{print $1*16777216+$2*65536+$3*256+$4}')
    h=$(od -An -tu1 -j20 -N4 "$1" | awk '{print $1*16777216+$2*65536+$3*256+$4}')
    echo "${w}x${h}"
}
[[ $(png_size "$icon") == 32x32 ]] || fail "32x32 icon is $(png_size "$icon")"
[[ $(png_size "$root/share/icons/hicolor/128x128/apps/$app_id.png") == 128x128 ]] ||
    fail "128x128 icon has the wrong size"

# Warnings count as failures too: desktops may ignore an entry with one.
if ! out=$(desktop-file-validate "$desktop" 2>&1) || grep -qiE 'error|warning' <<<"$out"; then
    echo "$out" >&2
    fail "desktop-file-validate rejects $app_id.desktop"
fi
[[ -n $out ]] && echo "$out"
grep -qx "Icon=$app_id" "$desktop" || fail "desktop entry does not name icon $app_id"
grep -qx "Exec=zervalo" "$desktop" || fail "desktop entry does not start zervalo"

echo "check-install: install tree OK"
[[ $mode == deb ]] || exit 0

need cpack cmake
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
[[ -f $build/CPackConfig.cmake ]] || fail "$build/CPackConfig.cmake missing (packaging/ not added?)"

# -B keeps the package and cpack's staging tree out of the build folder.
(cd "$build" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg") \
    >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log" >&2; fail "cpack -G DEB failed"; }

shopt -s nullglob
debs=("$tmp"/pkg/zervalo_*_*.deb)
[[ ${#debs[@]} -eq 1 ]] || { ls -l "$tmp/pkg" >&2; fail "expected one zervalo_<version>_<arch>.deb"; }
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
[[ $(basename "$deb") == "zervalo_${version}_${arch}.deb" ]] || fail "package file name $(basename "$deb")"
[[ $(dpkg-deb -f "$deb" Package) == zervalo ]] || fail "package name is not zervalo"

contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
for path in ./usr/bin/zervalo ./usr/bin/zervalo-box \
            ./usr/share/applications/$app_id.desktop \
            ./usr/share/icons/hicolor/32x32/apps/$app_id.png \
            ./usr/share/zervalo/name.txt; do
    grep -qxF "$path" <<<"$contents" || fail "package lacks $path"
done

depends=$(dpkg-deb -f "$deb" Depends)
for dep in fonts-noto-cjk; do
    grep -qw -- "$dep" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
# dpkg-shlibdeps ran: the Qt libraries show up among the dependencies.
grep -q libqt6core6 <<<"$depends" || fail "Depends lacks the Qt libraries (shlibdeps off?): $depends"

echo "check-install: package $(basename "$deb") OK"
echo "  Depends: $depends"
