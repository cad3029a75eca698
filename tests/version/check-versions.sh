#!/usr/bin/env bash
# check-versions.sh SOURCE BUILD
# The version has one home, project(VERSION) in the top CMakeLists.txt, and
# everything a user sees must say the same: each program's --version, the
# newest entry of CHANGELOG.md and of the Debian changelog made from it, the
# package version CPack writes, the manual pages and the AppStream metadata's
# newest release (with the changelog's date, once released).
set -euo pipefail

fail() {
    echo "check-versions: FAIL: $*" >&2
    exit 1
}
[[ $# -eq 2 ]] || fail "usage: $0 SOURCE BUILD"
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)

version=$(sed -nE 's/^project\(zervalo VERSION ([^ )]+).*/\1/p' "$src/CMakeLists.txt")
[[ -n $version ]] || fail "no project(zervalo VERSION ...) line in $src/CMakeLists.txt"
echo "check-versions: project version $version"

# same WHAT FOUND: FOUND must be the project version.
same() {
    [[ $2 == "$version" ]] || fail "$1 says '$2', the project is $version"
}

same "the build's CMakeCache.txt (configured before the last change?)" \
    "$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"

# The programs this tree builds, as packaging/ lists them.
mapfile -t programs < <(cat "$build/packaging/programs.txt" "$build/packaging/daemons.txt")
[[ ${#programs[@]} -ge 2 ]] || fail "no program list in $build/packaging"
for prog in "${programs[@]}"; do
    [[ -x $build/$prog ]] || fail "$build/$prog not built"
    out=$(QT_QPA_PLATFORM=offscreen "$build/$prog" --version 2>&1) || fail "$prog --version failed: $out"
    [[ $out == "$prog "* ]] || fail "$prog --version printed '$out'"
    same "$prog --version" "${out#"$prog "}"
done

# The newest release of CHANGELOG.md: "## VERSION (DATE)" or "(unreleased)".
heading=$(grep -m1 '^## ' "$src/CHANGELOG.md") || fail "CHANGELOG.md has no release"
[[ $heading =~ ^##\ ([^ ]+)\ \((unreleased|[0-9]{4}-[0-9]{2}-[0-9]{2})\)$ ]] ||
    fail "CHANGELOG.md: bad heading '$heading'"
same "CHANGELOG.md's newest entry" "${BASH_REMATCH[1]}"
date=${BASH_REMATCH[2]}

top=$(zcat "$build/packaging/changelog.gz" | head -1)
[[ $top =~ ^zervalo\ \(([^\)]+)\)\ ([A-Za-z]+)\; ]] || fail "Debian changelog starts '$top'"
same "the Debian changelog's newest entry" "${BASH_REMATCH[1]}"
if [[ $date == unreleased ]]; then
    [[ ${BASH_REMATCH[2]} == UNRELEASED ]] || fail "Debian changelog: $top, CHANGELOG.md: unreleased"
else
    [[ ${BASH_REMATCH[2]} != UNRELEASED ]] || fail "Debian changelog: $top, CHANGELOG.md: $date"
fi

same "CPack's package version" \
    "$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
if grep -q '^set(CPACK_DEBIAN_[A-Z]*_*PACKAGE_VERSION ' "$build/CPackConfig.cmake"; then
    fail "CPackConfig.cmake sets a package version of its own"
fi

shopt -s nullglob
pages=("$build"/packaging/man/*.[1-8])
[[ ${#pages[@]} -eq ${#programs[@]} ]] || fail "${#pages[@]} manual pages for ${#programs[@]} programs"
for page in "${pages[@]}"; do
    th=$(grep -m1 '^\.TH ' "$page")
    [[ $th =~ \"Zervalo\ ([^\"]+)\" ]] || fail "${page##*/}: no version in '$th'"
    same "${page##*/}" "${BASH_REMATCH[1]}"
done

metainfo=$src/packaging/org.zervalo.Zervalo.metainfo.xml
release=$(grep -m1 '<release ' "$metainfo") || fail "metainfo has no release"
[[ $release =~ version=\"([^\"]+)\" ]] || fail "metainfo: $release"
if [[ $date == unreleased ]]; then
    # Not out yet: the metainfo lists only what was released.
    [[ ${BASH_REMATCH[1]} != "$version" ]] || fail "metainfo lists $version, which CHANGELOG.md has unreleased"
else
    same "the metainfo's newest release" "${BASH_REMATCH[1]}"
    [[ $release == *"date=\"$date\""* ]] || fail "metainfo's $version is not dated $date: $release"
fi

echo "check-versions: ${programs[*]}, CHANGELOG.md ($date), Debian changelog, package," \
     "${#pages[@]} manual pages and metainfo all say $version"
