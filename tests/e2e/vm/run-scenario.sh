#!/usr/bin/env bash
# Runs one scenario inside the test VM (chrooted into the host's /usr and /etc).
# Usage: run-scenario.sh NAME
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "${KAVRIX_RUN_CONF:-/results/run.conf}"
. "$here/lib.sh"
. "$here/scenarios.sh"
. "$here/wine.sh"
# The benchmark scenario lives with the benchmarks.
bench_scenarios="$here/../../../bench/e2e/scenario.sh"
[ -f "$bench_scenarios" ] && . "$bench_scenarios"

name="${1:?scenario}"
if ! declare -F "scenario_${name//-/_}" >/dev/null; then
  echo "no such scenario: $name"
  exit 2
fi
start=$(now)
"scenario_${name//-/_}"
rc=$?
[ $rc -eq 0 ] && [ "$E2E_FAILURES" -gt 0 ] && rc=1
cleanup_all
echo "scenario $name took $(elapsed "$start") s"
known=""
[ "$E2E_KNOWN" -gt 0 ] && known=" ($E2E_KNOWN known issue(s))"
if [ $rc -eq 0 ]; then echo "SCENARIO $name: PASS$known"; else echo "SCENARIO $name: FAIL$known"; fi
exit $rc
