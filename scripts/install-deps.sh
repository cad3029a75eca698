#!/usr/bin/env bash
# Installs the Debian packages the project needs, and nothing when all are there.
#   scripts/install-deps.sh          what ./run needs (build and run the panel)
#   scripts/install-deps.sh --test   plus what ./test needs
#   scripts/install-deps.sh --bench  plus what scripts/bench-service.sh needs
set -euo pipefail

packages=(cmake ninja-build g++ qt6-base-dev qt6-httpserver-dev qt6-websockets-dev libtomlplusplus-dev libgl-dev fonts-noto-cjk
          qt6-translations-l10n)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(clang-14 libclang-rt-14-dev xvfb xauth x11-utils xdotool desktop-file-utils dpkg-dev file
             libbenchmark-dev socat lintian appstream librsvg2-bin man-db python3-labgrid pdudaemon
             systemd python3 imagemagick openssl chromium chromium-driver python3-selenium prometheus)
  # npm installs axe-core for the web page's test: the machine's Node.js has
  # its own npm, Debian's comes as a package of its own.
  command -v npm >/dev/null || packages+=(nodejs npm)
elif [[ "${1:-}" == "--bench" ]]; then
  packages+=(wrk pdudaemon python3 nginx-light)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
