#!/usr/bin/env bash
# Starts the built node under Xvfb inside a network namespace of its own, in a
# fresh folder with a stored nickname, and saves a screenshot of the screen.
#   scripts/screenshot.sh OUT.png [BUILD_DIR] [SECONDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "$1")"
build="${2:-$root/build}"
wait_s="${3:-3}"
command -v import >/dev/null || { "$root/scripts/deps.sh" test; DEBIAN_FRONTEND=noninteractive apt-get install -y -qq imagemagick >/dev/null; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$build/bin/QuilvaneNode" "$work/"
python3 - "$work" <<'PY'
import struct, sys
folder = sys.argv[1]
b = bytearray(747)
b[0:3] = bytes([1, 1, 12])
b[3:11] = struct.pack('<d', 123456789.0)
def put(off, text):
    e = text.encode('utf-16-le'); b[off:off + len(e)] = e
put(11, 'Quilvane Node'); put(139, 'Alice')
b[201:203] = struct.pack('<H', 57161); b[203:205] = struct.pack('<H', 57297)
put(223, folder + '/downloads'); b[743] = 0; b[744] = 3
open(folder + '/AppSettings.dat', 'wb').write(b)
PY
unshare --net xvfb-run -a -s "-screen 0 1280x800x24" sh -c '
  ip link set lo up
  cd "$1" && HOME="$1" ./QuilvaneNode 2>/dev/null & p=$!
  sleep "$3"; import -window root "$2"; kill -TERM $p; wait $p' sh "$work" "$out" "$wait_s"
echo "saved $out"
