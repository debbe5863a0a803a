#!/usr/bin/env bash
# Builds the release build's Debian package and installs it with apt-get,
# so the programs, the udev rule, the desktop entry, the icons and the man
# pages land where a desktop looks for them and apt-get can remove them.
# Usage: scripts/install.sh            (uses sudo when you are not root)
#        scripts/install.sh --no-install  (only builds build/release/kavrix-update_*.deb)
# KAVRIX_JOBS sets the build's parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

install=1
case "${1:-}" in
  "") ;;
  --no-install) install=0 ;;
  *) echo "usage: scripts/install.sh [--no-install]" >&2; exit 2 ;;
esac

scripts/install-deps.sh
build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVRIX_BUILD_TESTS=OFF -DKAVRIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${KAVRIX_JOBS:-$(nproc)}"
rm -f "$build"/kavrix-update_*.deb
(cd "$build" && cpack -G DEB --config CPackConfig.cmake >/dev/null)
deb=$(ls "$build"/kavrix-update_*.deb)
echo "install: built $deb" >&2
[ "$install" -eq 1 ] || exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# A path (./...) makes apt-get install the file and fetch what it depends on.
$sudo apt-get install -y "./$deb"
