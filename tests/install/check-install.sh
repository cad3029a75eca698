#!/usr/bin/env bash
# check-install.sh BUILD [deb]
# Installs the built tree under a temporary DESTDIR with the prefix /usr and
# checks the desktop integration, the icons, the AppStream metadata and the
# manual pages, and the service's files when the tree has zervalod; with
# "deb", also builds the Debian packages zervalo and zervalod (into a
# temporary folder, never the source or build tree), checks what they hold,
# runs lintian on them, and starts each program from the unpacked packages:
# the panel offscreen against the simulator on loopback, so that a missing
# library or resource shows, and the service on its sample configuration.
# Needs: cmake, desktop-file-validate (desktop-file-utils), appstreamcli
# (appstream); for deb also cpack, dpkg-deb and dpkg-shlibdeps (dpkg-dev),
# lintian, python3.
set -euo pipefail

fail() {
    echo "check-install: FAIL: $*" >&2
    exit 1
}

[[ $# -ge 1 && $# -le 2 ]] || fail "usage: $0 BUILD [deb]"
build=$(cd "$1" && pwd) || fail "no build folder $1"
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
mode=${2:-}
[[ -z $mode || $mode == deb ]] || fail "unknown mode '$mode' (only 'deb')"
[[ -f $build/cmake_install.cmake ]] || fail "$build is not a configured build folder"

need() { command -v "$1" >/dev/null || fail "$1 not found (install $2)"; }
need cmake cmake
need desktop-file-validate desktop-file-utils
need appstreamcli appstream

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zervalo-install.XXXXXX")
pids=()
# shellcheck source=scripts/panel-harness.sh
source "$src/scripts/panel-harness.sh"
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
# The service's configuration and unit have absolute destinations (/etc,
# /lib), so the install goes under DESTDIR, never into the real ones.
dest=$tmp/dest
root=$dest/usr
DESTDIR=$dest cmake --install "$build" --prefix /usr >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }

app_id=org.zervalo.Zervalo
sizes=(16 24 32 48 64 128 256)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")

# The programs this tree installs, as packaging/ found them: zervalo-ctl only
# where ctl/ is part of the tree.
[[ -s $build/packaging/programs.txt ]] || fail "$build/packaging/programs.txt missing"
mapfile -t programs <"$build/packaging/programs.txt"
# The services, zervalod where daemon/ is part of the tree, each packaged on
# its own.
mapfile -t daemons <"$build/packaging/daemons.txt"
[[ ${#daemons[@]} -eq 0 || ${daemons[*]} == zervalod ]] || fail "unexpected services: ${daemons[*]}"

# PNG width and height are the big-endian words at bytes 16 and 20 of the header.
png_size() {
    [[ $(od -An -tx1 -N8 "$1" | tr -d ' \n') == 89504e470d0a1a0a ]] || { echo "not-png"; return; }
    local w h
    w=$(od -An -tu1 -j16 -N4 "$1" | awk '{print $1*16777216+$2*65536+$3*256+$4}')
    h=$(od -An -tu1 -j20 -N4 "$1" | awk '{print $1*16777216+$2*65536+$3*256+$4}')
    echo "${w}x${h}"
}

# Warnings count as failures too: desktops may ignore an entry with one.
validate_desktop() {
    local out
    if ! out=$(desktop-file-validate "$1" 2>&1) || grep -qiE 'error|warning' <<<"$out"; then
        echo "$out" >&2
        fail "desktop-file-validate rejects ${1##*/}"
    fi
    [[ -z $out ]] || echo "$out"
}

# Pedantic notes are not failures: the id has capitals because it must equal
# the desktop entry's name.
validate_metainfo() {
    local out
    out=$(appstreamcli validate --no-net "$1" 2>&1) || { echo "$out" >&2; fail "appstreamcli validate rejects ${1##*/}"; }
    grep -E '^[EWI]: ' <<<"$out" || true
}

# check_tree ROOT: the files of an installation under the prefix ROOT.
check_tree() {
    local root=$1 share=$1/share prog size icon
    for prog in "${programs[@]}"; do
        [[ -x $root/bin/$prog ]] || fail "bin/$prog missing or not executable"
        [[ -s $share/man/man1/$prog.1.gz ]] || fail "share/man/man1/$prog.1.gz missing"
        gzip -t "$share/man/man1/$prog.1.gz" || fail "$prog.1.gz is not gzip"
        if zcat "$share/man/man1/$prog.1.gz" | grep -q '@PROJECT_VERSION@'; then
            fail "$prog.1 has no version filled in"
        fi
    done
    for f in applications/$app_id.desktop metainfo/$app_id.metainfo.xml \
             icons/hicolor/scalable/apps/$app_id.svg \
             doc/zervalo/copyright doc/zervalo/changelog.gz \
             zervalo/name.txt zervalo/red_g.gif zervalo/red_wb.gif; do
        [[ -s $share/$f ]] || fail "share/$f missing or empty"
    done
    for size in "${sizes[@]}"; do
        icon=$share/icons/hicolor/${size}x${size}/apps/$app_id.png
        [[ -s $icon ]] || fail "${size}x$size icon missing"
        [[ $(png_size "$icon") == "${size}x$size" ]] || fail "${size}x$size icon is $(png_size "$icon")"
    done

    local desktop=$share/applications/$app_id.desktop metainfo=$share/metainfo/$app_id.metainfo.xml
    validate_desktop "$desktop"
    grep -qx "Icon=$app_id" "$desktop" || fail "desktop entry does not name icon $app_id"
    grep -qx "Exec=zervalo" "$desktop" || fail "desktop entry does not start zervalo"
    validate_metainfo "$metainfo"
    grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
        fail "metainfo does not launch $app_id.desktop"
    for prog in zervalo zervalo-box zervalo-ctl; do
        grep -q "<binary>$prog</binary>" "$metainfo" || fail "metainfo does not provide $prog"
    done
    # The metainfo lists releases only: while the version is being made it
    # still names the last one (version_agreement checks which).
    local release
    release=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo" | head -1)
    if ! grep -m1 '^## ' "$src/CHANGELOG.md" | grep -q '(unreleased)$'; then
        [[ $release == "$version" ]] || fail "metainfo's newest release is $release, the project is $version"
    fi

    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
        "$share/doc/zervalo/copyright" || fail "copyright is not in the machine-readable format"
    local top
    top=$(zcat "$share/doc/zervalo/changelog.gz" | head -1)
    [[ $top == "zervalo ($version) "* ]] || fail "changelog.gz does not start with version $version: $top"
}

# check_daemon_tree DEST: the service's files under the root folder DEST.
check_daemon_tree() {
    local dest=$1 f config=$1/etc/zervalo/zervalod.toml unit=$1/lib/systemd/system/zervalod.service
    [[ -x $dest/usr/sbin/zervalod ]] || fail "usr/sbin/zervalod missing or not executable"
    for f in usr/share/man/man8/zervalod.8.gz usr/share/doc/zervalod/copyright \
             usr/share/doc/zervalod/changelog.gz usr/share/doc/zervalod/examples/zervalo.rules.yml; do
        [[ -s $dest/$f ]] || fail "$f missing or empty"
    done
    if zcat "$dest/usr/share/man/man8/zervalod.8.gz" | grep -q '@PROJECT_VERSION@'; then
        fail "zervalod.8 has no version filled in"
    fi
    # What tests/install/check-unit.sh judges is what gets installed.
    cmp -s "$unit" "$src/packaging/zervalod.service" || fail "the installed unit differs from packaging/zervalod.service"
    # As shipped, the service can be reached only from this machine and
    # switches nothing: no box, no token, and loopback if it names a listener.
    [[ -s $config ]] || fail "etc/zervalo/zervalod.toml missing or empty"
    if grep -nE '^[[:space:]]*\[\[(box|token)\]\]' "$config"; then
        fail "the sample configuration names boxes or tokens"
    fi
    local listen
    listen=$(grep -E '^[[:space:]]*listen[[:space:]]*=' "$config" || true)
    if [[ -n $listen ]] && grep -oE '"[^"]*"' <<<"$listen" | grep -vE '^"(127\.[0-9.]+|\[::1\]):[0-9]+"$'; then
        fail "the sample configuration listens beyond loopback: $listen"
    fi
}

check_tree "$root"
if [[ ${#daemons[@]} -gt 0 ]]; then
    check_daemon_tree "$dest"
    # Installing again over an edited configuration keeps the edit.
    echo '# edited' >>"$dest/etc/zervalo/zervalod.toml"
    DESTDIR=$dest cmake --install "$build" --prefix /usr --component zervalod >"$tmp/install.log" 2>&1 ||
        { cat "$tmp/install.log" >&2; fail "cmake --install --component zervalod failed"; }
    [[ $(tail -1 "$dest/etc/zervalo/zervalod.toml") == '# edited' ]] ||
        fail "installing again replaced the edited etc/zervalo/zervalod.toml"
fi
echo "check-install: install tree OK"
[[ $mode == deb ]] || exit 0

need cpack cmake
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
[[ -f $build/CPackConfig.cmake ]] || fail "$build/CPackConfig.cmake missing (packaging/ not added?)"

# -B keeps the package and cpack's staging tree out of the build folder.
(cd "$build" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg") \
    >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log" >&2; fail "cpack -G DEB failed"; }

# package_file NAME: the one package NAME that cpack made, checked for its
# name, version and file name.
shopt -s nullglob
arch=$(dpkg --print-architecture)
package_file() {
    local debs=("$tmp"/pkg/"$1"_*.deb)
    [[ ${#debs[@]} -eq 1 ]] || { ls -l "$tmp/pkg" >&2; fail "expected one $1_<version>_<arch>.deb"; }
    [[ $(basename "${debs[0]}") == "$1_${version}_$arch.deb" ]] || fail "package file name $(basename "${debs[0]}")"
    [[ $(dpkg-deb -f "${debs[0]}" Package) == "$1" ]] || fail "package name is not $1"
    [[ $(dpkg-deb -f "${debs[0]}" Version) == "$version" ]] || fail "$1's version is not $version"
    echo "${debs[0]}"
}
deb=$(package_file zervalo)
all_debs=("$tmp"/pkg/*.deb)
[[ ${#all_debs[@]} -eq $((1 + ${#daemons[@]})) ]] || { ls -l "$tmp/pkg" >&2; fail "cpack made other packages"; }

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

if [[ ${#daemons[@]} -gt 0 ]]; then
    daemon_deb=$(package_file zervalod)
    daemon_depends=$(dpkg-deb -f "$daemon_deb" Depends)
    grep -q libqt6network6 <<<"$daemon_depends" ||
        fail "zervalod's Depends lacks the Qt libraries (shlibdeps off?): $daemon_depends"
    # The panel's fonts and translations are no business of a service.
    if grep -qE 'fonts-|libqt6gui6' <<<"$daemon_depends"; then
        fail "zervalod depends on more than it uses: $daemon_depends"
    fi
    [[ $(dpkg-deb -f "$daemon_deb" Source) == zervalo ]] || fail "zervalod's Source is not zervalo"
    [[ $(dpkg-deb --info "$daemon_deb" conffiles) == /etc/zervalo/zervalod.toml ]] ||
        fail "the configuration is not zervalod's only conffile"
    for script in postinst prerm postrm; do
        dpkg-deb --info "$daemon_deb" "$script" | grep -q "deb-systemd-" || fail "zervalod's $script does not handle the unit"
    done
fi

# Errors and warnings fail; info tags are only shown. Run as root, lintian
# says on stderr that it would rather not, which is all that goes there.
need lintian lintian
lintian_status=0
lintian_out=$(lintian --fail-on error,warning --display-info "${all_debs[@]}" 2>"$tmp/lintian.err") ||
    lintian_status=$?
[[ -z $lintian_out ]] || echo "$lintian_out" | sed 's/^/  lintian: /'
if [[ $lintian_status -ne 0 ]] || grep -qE '^[EW]: ' <<<"$lintian_out"; then
    cat "$tmp/lintian.err" >&2
    fail "lintian reports errors or warnings for $(basename -a "${all_debs[@]}" | tr '\n' ' ')(status $lintian_status)"
fi

# The unpacked package: same files as the install tree, then each program run.
unpacked=$tmp/unpacked
dpkg-deb -x "$deb" "$unpacked"
check_tree "$unpacked/usr"
bin=$unpacked/usr/bin
for prog in "${programs[@]}"; do
    missing=$(ldd "$bin/$prog" | grep 'not found' || true)
    [[ -z $missing ]] || fail "$prog: libraries not found: $missing"
done

"$bin/zervalo-box" --version | grep -qx "zervalo-box $version" || fail "zervalo-box --version"
start_simulator "$bin/zervalo-box" "$tmp/box.log" ||
    { cat "$tmp/box.log" >&2; fail "the unpacked zervalo-box printed no ports"; }

if [[ -x $bin/zervalo-ctl ]]; then
    (unset ZERVALO_BOX; "$bin/zervalo-ctl" --box "127.0.0.1:$udp" status) >"$tmp/ctl.log" 2>&1 ||
        { cat "$tmp/ctl.log" >&2; fail "the unpacked zervalo-ctl could not read the box's status"; }
    echo "check-install: zervalo-ctl read the status from the unpacked zervalo-box"
fi

# The panel, started in a folder holding the package's sample files, against
# the simulator. It has no way to end by itself, so it must still be running
# when timeout stops it (status 124), and must not have complained about a
# library, a plug-in or a resource.
work=$tmp/work
mkdir -p "$work"
cp "$unpacked/usr/share/zervalo/"* "$work/"
status=0
(cd "$work" && QT_QPA_PLATFORM=offscreen timeout 3 "$bin/zervalo" /ip:127.0.0.1 /port:"$udp" /type:1) \
    >"$tmp/panel.log" 2>&1 || status=$?
if [[ $status -ne 124 ]] || grep -qiE 'error while loading|cannot open shared|could not (find|load)|failed to|fatal' "$tmp/panel.log"; then
    cat "$tmp/panel.log" >&2
    fail "the unpacked zervalo ended with status $status instead of running until stopped"
fi
echo "check-install: unpacked zervalo ran offscreen against zervalo-box on udp port $udp"

echo "check-install: package $(basename "$deb") OK"
echo "  Depends: $depends"

if [[ ${#daemons[@]} -gt 0 ]]; then
    unpacked_daemon=$tmp/unpacked-daemon
    dpkg-deb -x "$daemon_deb" "$unpacked_daemon"
    check_daemon_tree "$unpacked_daemon"
    need python3 python3
    zervalod=$unpacked_daemon/usr/sbin/zervalod
    missing=$(ldd "$zervalod" | grep 'not found' || true)
    [[ -z $missing ]] || fail "zervalod: libraries not found: $missing"
    "$zervalod" --version | grep -qx "zervalod $version" || fail "zervalod --version"
    # The unit forbids memory that is writable and executable; the kernel's
    # own switch for that (Linux 6.3 and later) shows a library that needs it.
    mdwe=(python3 -c '
import ctypes, os, sys
if ctypes.CDLL(None, use_errno=True).prctl(65, 1, 0, 0, 0) != 0:  # PR_SET_MDWE, REFUSE_EXEC_GAIN
    print("check-install: this kernel cannot deny writable executable memory", file=sys.stderr)
os.execv(sys.argv[1], sys.argv[1:])' "$zervalod")
    config=$unpacked_daemon/etc/zervalo/zervalod.toml
    "${mdwe[@]}" --check --config "$config" >"$tmp/daemon.log" 2>&1 ||
        { cat "$tmp/daemon.log" >&2; fail "zervalod --check rejects the sample configuration"; }
    echo "check-install: unpacked zervalod accepts its sample configuration"
    echo "check-install: package $(basename "$daemon_deb") OK"
    echo "  Depends: $daemon_depends"
fi
