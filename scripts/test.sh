#!/usr/bin/env bash
# The whole test suite: installs what it needs, then builds and tests the
# normal build, the ASan+UBSan build and the TSan build.
# Usage: scripts/test.sh [default|asan|tsan ...]   (all three by default)
set -euo pipefail
cd "$(dirname "$0")/.."

KAVRIX_EXTRA_PACKAGES="${KAVRIX_EXTRA_PACKAGES:-} $(cat tests/e2e/packages.txt 2>/dev/null || true)" \
  scripts/install-deps.sh

jobs=$(nproc)
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(default asan tsan)

export QT_QPA_PLATFORM=offscreen
status=0
for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure and build" >&2
  cmake --preset "$preset" -DKAVRIX_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: test" >&2
  # End-to-end tests run once, in the normal build.
  exclude=()
  [ "$preset" != default ] && exclude=(-LE e2e)
  if ! ctest --preset "$preset" -j "$jobs" "${exclude[@]}"; then
    status=1
  fi
done
exit $status
