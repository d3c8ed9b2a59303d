#!/usr/bin/env bash
# Saves screenshots of the main window with peers, a chat and transfers under
# way, drawn by the real widgets under Xvfb inside a network namespace of
# their own:
#   scripts/screenshots-main.sh OUT_FOLDER [BUILD_DIR]
# writes OUT_FOLDER/main.png, main-peer-panel.png, and the drag-over highlight
# on the group memo (main-highlight.png) and on the peer panel
# (main-peer-panel-highlight.png).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${1:?usage: $0 OUT_FOLDER [BUILD_DIR]}")"
build="$(realpath -m "${2:-$root/build}")"
command -v xvfb-run >/dev/null || "$root/scripts/deps.sh" test
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target ui_tests >/dev/null
mkdir -p "$out"
rm -f "$out/main.png" "$out/main-peer-panel.png" "$out/main-highlight.png" "$out/main-peer-panel-highlight.png"
unshare --net --mount xvfb-run -a -s "-screen 0 1280x800x24" sh -c '
  ip link set lo up
  QT_QPA_PLATFORM=xcb QVN_SCREENSHOT_DIR="$1" "$2/tests/ui_tests" \
    --gtest_filter="MainWindowScreenshot.Screenshot" >/dev/null' \
  sh "$out" "$build"
for name in main main-peer-panel main-highlight main-peer-panel-highlight; do
  test -s "$out/$name.png" || { echo "missing $out/$name.png" >&2; exit 1; }
  echo "saved $out/$name.png"
done
