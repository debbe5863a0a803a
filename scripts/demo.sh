#!/usr/bin/env bash
# Builds the tools and updates the built-in simulated receiver with a sample image.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
# Only what the demo runs, so that a fresh machine gets there quickly.
cmake --build --preset default -j "$(nproc)" --target kavrix-update-cli kavrix-make-image

out=build/default
cli="$out/app/cli/kavrix-update-cli"
sample="$out/demo/sample-v2.20.dat"
mkdir -p "$(dirname "$sample")"
"$out/tools/kavrix-make-image" "$sample" --image-version 2.20 --section-size 65536

echo
echo "\$ kavrix-update-cli inspect $sample"
"$cli" inspect "$sample"
echo
# usb-frame: the simulated receiver answers at the pace of USB frames (1 ms),
# as a real one does, so the progress bar can be watched.
echo "\$ kavrix-update-cli --simulate=usb-frame update $sample --yes"
"$cli" --simulate=usb-frame update "$sample" --yes
