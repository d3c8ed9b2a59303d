#!/usr/bin/env bash
# Builds the node and starts it. The node broadcasts on and sweeps the
# machine's subnets: run it only on a network where that is welcome.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" run
"$root/scripts/build.sh" "$root/build" -DQVN_BUILD_TESTS=OFF
exec "$root/build/bin/QuilvaneNode"
