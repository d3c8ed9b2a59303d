#!/usr/bin/env bash
# Saves screenshots of the settings panel, the welcome window and the help
# dialog, drawn by the real widgets under Xvfb inside a network namespace of
# their own:
#   scripts/screenshots-dialogs.sh OUT_FOLDER [BUILD_DIR]
# writes OUT_FOLDER/settings-panel.png, welcome-window.png and help-dialog.png.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${1:?usage: $0 OUT_FOLDER [BUILD_DIR]}")"
build="$(realpath -m "${2:-$root/build}")"
command -v xvfb-run >/dev/null || "$root/scripts/deps.sh" test
cmake --build "$build" --target ui_tests >/dev/null
mkdir -p "$out"
rm -f "$out/settings-panel.png" "$out/welcome-window.png" "$out/help-dialog.png"
unshare --net xvfb-run -a -s "-screen 0 1280x800x24" sh -c '
  ip link set lo up
  QT_QPA_PLATFORM=xcb QVN_SCREENSHOT_DIR="$1" "$2/tests/ui_tests" \
    --gtest_filter="SettingsPanel.Screenshot:WelcomeWindow.Screenshot:HelpDialog.Screenshot" >/dev/null' \
  sh "$out" "$build"
for name in settings-panel welcome-window help-dialog; do
  test -s "$out/$name.png" || { echo "missing $out/$name.png" >&2; exit 1; }
  echo "saved $out/$name.png"
done
