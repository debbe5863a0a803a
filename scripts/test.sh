#!/usr/bin/env bash
# The whole test suite: installs what it needs, then builds and tests the
# normal build, the ASan+UBSan build, the TSan build and the Windows build
# (mingw-w64, tests under wine), then runs every fuzz target for 30 s.
# Usage: scripts/test.sh [default|asan|tsan|mingw|fuzz ...]   (all five by default)
set -euo pipefail
cd "$(dirname "$0")/.."

KAVRIX_WINDOWS=1 \
KAVRIX_EXTRA_PACKAGES="${KAVRIX_EXTRA_PACKAGES:-} $(cat tests/e2e/packages.txt 2>/dev/null || true)" \
  scripts/install-deps.sh

jobs=$(nproc)
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(default asan tsan mingw fuzz)

# The mingw pass runs its tests under wine, in a fresh prefix of its own
# and with one wine server kept up for the whole run (a cold start costs
# seconds per test program).
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)
start_wine() {
  export WINEPREFIX="$PWD/build/mingw/wineprefix"
  export WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
  export KAVRIX_WINESERVER_PERSISTENT=1
  rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"
  mkdir -p "$WINEPREFIX"
  "$wineserver" -p </dev/null >/dev/null 2>&1
  trap stop_wine EXIT
  build/mingw/wine-run.sh cmd /c exit 0 >/dev/null 2>&1 || true  # makes the prefix
}
stop_wine() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  trap - EXIT
}

export QT_QPA_PLATFORM=offscreen
status=0
failed=()   # the passes that failed, named in the last line
started=$SECONDS
for preset in "${presets[@]}"; do
  # The fuzz pass: the targets run; their corpus replays in every preset.
  if [ "$preset" = fuzz ]; then
    echo "=== fuzz: every target for 30 s" >&2
    scripts/fuzz.sh 30 || { status=1; failed+=(fuzz); }
    continue
  fi
  echo "=== ${preset}: configure and build" >&2
  if ! cmake --preset "$preset" -DKAVRIX_WERROR=ON >/dev/null ||
     ! cmake --build --preset "$preset" -j "$jobs"; then
    status=1; failed+=("$preset (build)")
    continue
  fi
  echo "=== ${preset}: test" >&2
  # End-to-end tests run once, in the normal build.
  exclude=()
  [ "$preset" != default ] && exclude=(-LE e2e)
  if [ "$preset" = mingw ]; then start_wine; fi
  if ! ctest --preset "$preset" -j "$jobs" "${exclude[@]}"; then
    status=1
    # ctest keeps the failed tests' names ("N:name" per line).
    log=build/$preset/Testing/Temporary/LastTestsFailed.log
    names=$( [ -f "$log" ] && cut -d: -f2- "$log" | head -n 8 | paste -sd' ' - || true)
    failed+=("$preset${names:+ [$names]}")
  fi
  if [ "$preset" = mingw ]; then stop_wine; fi
done
# One verdict at the very end: the failures of a pass scroll away under the
# passes after it.
minutes=$(( (SECONDS - started + 30) / 60 ))
if [ $status -eq 0 ]; then
  echo "=== verdict: every pass green (${presets[*]}) in ${minutes} min" >&2
else
  echo "=== verdict: FAILED: ${failed[*]} (of ${presets[*]}; ${minutes} min)" >&2
fi
exit $status
