#!/usr/bin/env bash
# Installs the Debian packages that a target needs, only when some are missing.
#   scripts/deps.sh run | test
set -euo pipefail

common=(build-essential cmake ninja-build pkg-config qt6-base-dev libgl-dev fonts-dejavu-core)
run=(qt6-multimedia-dev libqt6multimedia6 libpulse0)
test=(googletest libgtest-dev libgmock-dev libssl-dev iproute2 util-linux nftables xvfb
      clang libclang-rt-14-dev qt6-multimedia-dev libqt6multimedia6 libpulse0
      pulseaudio pulseaudio-utils espeak-ng sox x11-utils xdotool dbus-daemon)

case "${1:-}" in
  run) wanted=("${common[@]}" "${run[@]}") ;;
  test) wanted=("${common[@]}" "${test[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
