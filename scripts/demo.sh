#!/usr/bin/env bash
# Builds the tools and updates the built-in simulated receiver with a sample image.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
echo "The command-line tool is not built yet." >&2
