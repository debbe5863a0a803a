#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan+UBSan) and runs every fuzz
# target for a bounded time, several at once. Each target starts from its
# committed seeds (tests/fuzz/corpus/<target>/) and keeps what it finds in
# build/fuzz/work/<target>/; a crash is kept in build/fuzz/crashes/ and
# makes the script fail. Prints executions and coverage per target.
# Usage: scripts/fuzz.sh [SECONDS [TARGET...]]   (60 s per target by default)
#   KAVRIX_FUZZ_JOBS: targets run at once (default: half the cores, 1 to 4)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
jobs="${KAVRIX_FUZZ_JOBS:-$(( $(nproc) / 2 ))}"
[ "$jobs" -lt 1 ] && jobs=1
[ "$jobs" -gt 4 ] && jobs=4

out=build/fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

# Only the fuzz targets and what they link. Warnings stay warnings here: the
# gcc builds hold the code to -Werror, and a clang-only diagnostic in code
# the targets merely link must not stop the fuzzing.
cmake --preset fuzz -DKAVRIX_WERROR=OFF >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target $(printf 'fuzz_%s ' "${targets[@]}") >/dev/null
mkdir -p "$out/logs" "$out/crashes"

run_one() {
  local name=$1 bin="$out/tests/fuzz/fuzz_$1"
  local work="$out/work/$name"
  mkdir -p "$work"
  [ -x "$bin" ] || { echo "fuzz: no target $name" >"$out/logs/$name.log"; return 1; }
  # -timeout: one input that takes this long is a hang; the session target
  # waits for its worker, so give it room on a loaded machine.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin" "$work" "tests/fuzz/corpus/$name" -max_total_time="$seconds" -timeout=30 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/crashes/$name-" \
      >"$out/logs/$name.log" 2>&1
}
export -f run_one
export out seconds

echo "fuzz: ${#targets[@]} targets, ${seconds} s each, ${jobs} at a time" >&2
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}' || status=1

printf '%-20s %12s %10s %8s %8s  %s\n' target executions exec/s cov ft result
for name in "${targets[@]}"; do
  log="$out/logs/$name.log"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -1 | grep -o '[0-9]*' || true)
  ft=$(grep -Eo 'ft: [0-9]+' "$log" | tail -1 | grep -o '[0-9]*' || true)
  result=clean
  if grep -qE 'ERROR: (libFuzzer|AddressSanitizer|UndefinedBehaviorSanitizer)|runtime error|invariant broken' "$log"; then
    result="FAILED (see $log)"
    status=1
  fi
  printf '%-20s %12s %10s %8s %8s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit $status
