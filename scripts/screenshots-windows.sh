#!/usr/bin/env bash
# Renders the Windows window's pictures for the README into
# docs/screenshots/windows/: the flow test of the mingw build, run under
# Xvfb and wine with its screenshots kept (main window, both prompts and
# the middle of an update, in English and in Chinese), on a 96-dpi screen
# and again on a 144-dpi one (those pictures are named ...-144dpi.png).
# Usage: scripts/screenshots-windows.sh [BUILD_DIRECTORY]   (default: build/mingw)
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/mingw}"
[ -d "$build" ] || cmake --preset mingw >/dev/null
cmake --build "$build" --target kavrix-update kavrix-window-probe kavrix-make-image -j "$(nproc)"
for dpi in 96 144; do
  KAVRIX_SCREENSHOTS_DIR="$PWD/docs/screenshots/windows" KAVRIX_WINE_DPI=$dpi \
    bash tests/win32/gui_flow.sh "$build/app/win32/kavrix-update.exe" \
    "$build/tests/win32/kavrix-window-probe.exe" "$build/tools/kavrix-make-image.exe" \
    "$build/tests/win32/gui-flow"
done
