#!/usr/bin/env bash
# scripts/make-deb.sh [BUILD]
# Builds a Release tree in BUILD (default $ZERVALO_BUILD_DIR, else build/),
# configuring it if needed, and makes the Debian packages there: zervalo, and
# zervalod when the tree has the service. Progress goes to stderr, so stdout
# is only the packages' paths, one a line.
# Needs: cmake, ninja-build, dpkg-dev (dpkg-shlibdeps), Qt 6 development packages.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${ZERVALO_BUILD_DIR:-$root/build}}
build=$(mkdir -p "$build" && cd "$build" && pwd)

if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
fi
# A package made from a sanitizer or debug tree would ship that build to users.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
if [[ $(cache_value CMAKE_BUILD_TYPE) != Release || $(cache_value ZERVALO_SANITIZE) == ON ]]; then
    echo "make-deb: $build is not a plain Release tree (CMAKE_BUILD_TYPE=$(cache_value CMAKE_BUILD_TYPE)," \
         "ZERVALO_SANITIZE=$(cache_value ZERVALO_SANITIZE)); reconfigure it or remove it" >&2
    exit 1
fi

cmake --build "$build" -- -j"${JOBS:-2}" >&2
(cd "$build" && cpack -G DEB --config "$build/CPackConfig.cmake" >&2)

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
debs=()
for package in zervalo $(cat "$build/packaging/daemons.txt"); do
    deb=$build/${package}_${version}_$(dpkg --print-architecture).deb
    if [[ ! -f $deb ]]; then
        echo "make-deb: cpack did not produce $deb" >&2
        exit 1
    fi
    debs+=("$deb")
done
printf '%s\n' "${debs[@]}"
