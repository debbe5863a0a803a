#!/usr/bin/env bash
# Runs the soak test with N consecutive updates (default 1000) in the normal
# build and prints its figures: time, descriptors, resident memory, threads.
# Usage: scripts/soak.sh [N] [PRESET]   (PRESET: default, asan or tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
count="${1:-1000}"
preset="${2:-default}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" --target session_soak_test >/dev/null
KAVRIX_SOAK_UPDATES="$count" "build/$preset/tests/session/session_soak_test"
