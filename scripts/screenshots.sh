#!/usr/bin/env bash
# Renders the window's pictures for the README into docs/screenshots/:
# the main window in English and in Chinese, with a receiver and without
# one, the prompt with one and with two buttons, a failure with its reason,
# and the window in the middle of a (simulated) update. Runs
# under Xvfb with Qt's X11 platform, so the system's fonts are used.
# Usage: scripts/screenshots.sh [BUILD_DIRECTORY]   (default: build/default)
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/default}"
tool="$build/tests/gui/kavrix-gui-screenshots"
if [ ! -d "$build" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target kavrix-gui-screenshots -j "$(nproc)"
command -v xvfb-run >/dev/null || { echo "screenshots: xvfb-run is missing (apt-get install xvfb xauth)" >&2; exit 1; }

out=docs/screenshots
mkdir -p "$out"
for lang in en_US.UTF-8 zh_CN.UTF-8; do
  env -u LC_ALL -u LC_MESSAGES LANG="$lang" QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1280x800x24 -dpi 96" "$tool" "$out"
done
