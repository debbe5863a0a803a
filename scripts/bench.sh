#!/usr/bin/env bash
# Builds the normal build and runs the benchmarks that print figures: the
# engine's (bench_session, bench_gui) and the side-by-side comparison with
# the hidapi reference host in the end-to-end VM (ctest label bench, which
# the normal test run leaves out).
# Usage: scripts/bench.sh [e2e|session|gui ...]   (all by default)
# KAVRIX_BENCH_PAIRS=N: alternating pairs in the VM (default 8).
set -euo pipefail
cd "$(dirname "$0")/.."

KAVRIX_BENCH=1 \
  KAVRIX_EXTRA_PACKAGES="${KAVRIX_EXTRA_PACKAGES:-} $(cat tests/e2e/packages.txt 2>/dev/null || true)" \
  scripts/install-deps.sh

parts=("$@")
[ ${#parts[@]} -eq 0 ] && parts=(session gui e2e)
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))

cmake --preset default >/dev/null
build=build/default
status=0
for part in "${parts[@]}"; do
  case "$part" in
    session)
      cmake --build "$build" -j "$jobs" --target bench_session
      echo "=== bench_session"
      "$build/bench/session/bench_session" || status=1 ;;
    gui)
      if cmake --build "$build" -j "$jobs" --target bench_gui 2>/dev/null; then
        echo "=== bench_gui"
        QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$build/bench/gui/bench_gui" || status=1
      else
        echo "=== bench_gui: not built (no Qt?)"
      fi ;;
    e2e)
      cmake --build "$build" -j "$jobs" --target kavrix-update-cli kavrix-e2e-bridge \
        kavrix-make-image kavrix-bench-ref kavrix-bench-measure
      echo "=== CLI against the hidapi reference host, in the end-to-end VM"
      if ! ctest --test-dir "$build" -L '^bench$' --output-on-failure; then
        status=1
      fi
      table="$build/tests/e2e/results/bench/bench/table.txt"
      [ -f "$table" ] && cat "$table" ;;
    *)
      echo "bench.sh: unknown part $part (e2e, session, gui)" >&2
      exit 2 ;;
  esac
done
exit $status
