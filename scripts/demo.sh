#!/usr/bin/env bash
# Builds the tools and updates the built-in simulated receiver with a sample image.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Only what the demo runs, optimised and without the test suite, so that a
# fresh machine gets there quickly.
out=build/demo
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DKAVRIX_BUILD_TESTS=OFF \
  -DKAVRIX_BUILD_BENCH=OFF -DKAVRIX_BUILD_GUI=OFF >/dev/null
cmake --build "$out" -j "$(nproc)" --target kavrix-update-cli kavrix-make-image
cli="$out/app/cli/kavrix-update-cli"
sample="$out/sample-v2.20.dat"
"$out/tools/kavrix-make-image" "$sample" --image-version 2.20 --section-size 65536

echo
echo "\$ kavrix-update-cli inspect $sample"
"$cli" inspect "$sample"
echo
# usb-frame: the simulated receiver answers at the pace of USB frames (1 ms),
# as a real one does, so the progress bar can be watched.
echo "\$ kavrix-update-cli --simulate=usb-frame update $sample --yes"
"$cli" --simulate=usb-frame update "$sample" --yes
