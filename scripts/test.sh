#!/usr/bin/env bash
# Builds the node and its tests and runs the whole suite inside a network
# namespace of its own with only loopback up, so no datagram leaves the machine.
#   scripts/test.sh [BUILD_DIR [extra cmake arguments]]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build-test}"; [ $# -gt 0 ] && shift
"$root/scripts/deps.sh" test
"$root/scripts/build.sh" "$dir" -DQVN_BUILD_TESTS=ON "$@"

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export QT_QPA_PLATFORM=offscreen
"${sudo_cmd[@]}" env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
  LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}" \
  unshare --net --mount -- sh -c '
  ip link set lo up
  cd "$0" && ctest --output-on-failure -j "$(nproc)" --timeout 600' "$dir"
