# The benchmark scenario of the end-to-end VM (bash, sourced by
# tests/e2e/vm/run-scenario.sh after lib.sh and scenarios.sh).
#
# One boot, one gadget, one image: kavrix-update-cli and the hidapi
# reference host (kavrix-bench-ref) take turns, in pairs whose order
# alternates, so drift in the machine's speed falls on both alike. Each run
# is measured by kavrix-bench-measure (wall, user+sys CPU, peak RSS); one
# more run of each under strace -c -f counts the system calls. The receiver
# side records what each host sent, and every run must have sent the
# image's section byte for byte.
#
# KAVRIX_BENCH_PAIRS: pairs per comparison (default 8).
# KAVRIX_BENCH_TRACE=1: also full strace logs (trace-*.txt) of one list by
# the CLI and one version query by the reference, to see which calls are
# made where.

BENCH_OUT=""

# bench_run FILE LABEL PROGRAM ARGS...: one measured run; output to LABEL.log.
bench_run() {
  local file="$1" label="$2"; shift 2
  "$KAVRIX_BENCH_MEASURE" "$BENCH_OUT/$file" "$@" >"$BENCH_OUT/$label.log" 2>&1 </dev/null
}

# bench_strace FILE PROGRAM ARGS...: the system call summary of one run.
bench_strace() {
  local file="$1"; shift
  strace -f -c -o "$BENCH_OUT/$file" "$@" >/dev/null 2>&1 </dev/null
}

# bench_update WHO N: one update by the CLI or the reference, with a bridge
# of its own so that its record holds that run alone.
bench_update() {
  local who="$1" n="$2" label="update-$1-$2"
  bridge_start "bench-$label" "version=210" || return 1
  if [ "$who" = cli ]; then
    bench_run "update-cli.txt" "$label" "$KAVRIX_UPDATE_CLI" update "$BENCH_IMAGE" --yes
  else
    bench_run "update-ref.txt" "$label" "$KAVRIX_BENCH_REF" update "$BENCH_IMAGE"
  fi
  local rc=$?
  bridge_stop
  check "$label exits 0" test $rc = 0
  check "$label: the receiver got exactly the image's section" section_matches "$BENCH_IMAGE"
  check "$label: one start and one end command" \
    test "$(record start_commands) $(record end_commands)" = "1 1"
  cp "$BRIDGE_REC/section.bin" "$BENCH_OUT/section-$who-$n.bin"
}

# bench_pair_order N: "cli ref" for even N, "ref cli" for odd.
bench_pair_order() { if [ $(($1 % 2)) = 0 ]; then echo "cli ref"; else echo "ref cli"; fi; }

# bench_stats A B: medians of A and B and the median of the paired ratios
# A/B, for wall (ms), CPU user+sys (ms) and peak RSS (MB). Lines pair up in order.
bench_stats() {
  paste -d' ' "$1" "$2" | awk '
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { n++
      aw[n] = $1 / 1000; bw[n] = $6 / 1000
      ac[n] = ($2 + $3) / 1000; bc[n] = ($7 + $8) / 1000
      ar[n] = $4 / 1024; br[n] = $9 / 1024
      rw[n] = aw[n] / bw[n]; rc[n] = (bc[n] > 0 ? ac[n] / bc[n] : 0); rr[n] = ar[n] / br[n] }
    END {
      printf "wall %.1f %.1f %.3f\n", median(aw, n), median(bw, n), median(rw, n)
      printf "cpu %.1f %.1f %.3f\n", median(ac, n), median(bc, n), median(rc, n)
      printf "rss %.2f %.2f %.3f\n", median(ar, n), median(br, n), median(rr, n)
    }'
}

# bench_calls FILE NAME...: the summed call count of those system calls in
# an strace -c summary ("total" for all of them).
bench_calls() {
  local file="$1"; shift
  awk -v names=" $* " '
    $NF == "total" && names ~ / total / { s += $4; next }
    index(names, " " $NF " ") && $1 ~ /^[0-9.]+$/ { s += $4 }
    END { print s + 0 }' "$BENCH_OUT/$file"
}

# bench_table TITLE A_NAME A_FILE B_NAME B_FILE [A_STRACE B_STRACE]
bench_table() {
  local title="$1" an="$2" af="$3" bn="$4" bf="$5" as="${6:-}" bs="${7:-}"
  echo
  echo "$title ($(wc -l <"$BENCH_OUT/$af") pairs, medians; ratio = median of the paired ratios $an/$bn)"
  printf "  %-22s %12s %12s %8s\n" "" "$an" "$bn" "ratio"
  local kind a b r
  while read -r kind a b r; do
    case "$kind" in
      wall) printf "  %-22s %12s %12s %8s\n" "wall (ms)" "$a" "$b" "$r" ;;
      cpu) printf "  %-22s %12s %12s %8s\n" "CPU user+sys (ms)" "$a" "$b" "$r" ;;
      rss) printf "  %-22s %12s %12s %8s\n" "peak RSS (MB)" "$a" "$b" "$r" ;;
    esac
  done < <(bench_stats "$BENCH_OUT/$af" "$BENCH_OUT/$bf")
  [ -n "$as" ] || return 0
  local calls
  for calls in total clock_gettime openat "poll ppoll" read write "nanosleep clock_nanosleep" futex ioctl; do
    printf "  %-22s %12s %12s\n" "syscalls: ${calls// /+}" \
      "$(bench_calls "$as" $calls)" "$(bench_calls "$bs" $calls)"
  done
}

scenario_bench() {
  local pairs="${KAVRIX_BENCH_PAIRS:-8}"
  [ -x "${KAVRIX_BENCH_REF:-}" ] && [ -x "${KAVRIX_BENCH_MEASURE:-}" ] ||
    { check "the reference host and the measuring tool are built" false; return 1; }
  command -v strace >/dev/null || { check "strace is installed" false; return 1; }
  BENCH_OUT="$RESULTS/bench"
  mkdir -p "$BENCH_OUT"
  rm -f "$BENCH_OUT"/*.txt
  hid_receiver || return 1
  BENCH_IMAGE="$RESULTS/bench-64k.dat"
  make_image "$BENCH_IMAGE" --section-size 65536 --image-version 2.30

  # One untimed run each first: the programs and libraries come over 9p,
  # and the first run of each pays for reading them.
  bench_update cli 0 || return 1
  bench_update ref 0 || return 1
  rm -f "$BENCH_OUT"/update-*.txt

  local i who
  log "updates: $pairs pairs"
  for i in $(seq 1 "$pairs"); do
    for who in $(bench_pair_order "$i"); do
      bench_update "$who" "$i" || return 1
    done
  done
  check "the CLI and the reference sent byte-identical sections" \
    same_bytes "$BENCH_OUT/section-cli-1.bin" "$BENCH_OUT/section-ref-1.bin"

  bridge_start bench-strace-update-cli "version=210" || return 1
  bench_strace strace-update-cli.txt "$KAVRIX_UPDATE_CLI" update "$BENCH_IMAGE" --yes
  bridge_stop
  check "the CLI under strace sent the section" section_matches "$BENCH_IMAGE"
  bridge_start bench-strace-update-ref "version=210" || return 1
  bench_strace strace-update-ref.txt "$KAVRIX_BENCH_REF" update "$BENCH_IMAGE"
  bridge_stop
  check "the reference under strace sent the section" section_matches "$BENCH_IMAGE"

  # list and version: one receiver answering throughout.
  log "list and version: $pairs pairs"
  bridge_start bench-queries "version=210" || return 1
  bench_run warm.txt warm-cli "$KAVRIX_UPDATE_CLI" list
  bench_run warm.txt warm-ref "$KAVRIX_BENCH_REF" version
  for i in $(seq 1 "$pairs"); do
    for who in $(bench_pair_order "$i"); do
      if [ "$who" = cli ]; then
        bench_run list-cli.txt "list-cli-$i" "$KAVRIX_UPDATE_CLI" list
        bench_run version-cli.txt "version-cli-$i" "$KAVRIX_UPDATE_CLI" version
      else
        bench_run version-ref.txt "version-ref-$i" "$KAVRIX_BENCH_REF" version
        bench_run enumerate-ref.txt "enumerate-ref-$i" "$KAVRIX_BENCH_REF" enumerate
      fi
      # The cost of starting each program at all: the CLI's --version
      # against the reference's usage line (its libraries loaded, nothing
      # done).
      if [ "$who" = cli ]; then
        bench_run startup-cli.txt "startup-cli-$i" "$KAVRIX_UPDATE_CLI" --version
      else
        bench_run startup-ref.txt "startup-ref-$i" "$KAVRIX_BENCH_REF"
      fi
    done
  done
  bench_strace strace-list-cli.txt "$KAVRIX_UPDATE_CLI" list
  if [ "${KAVRIX_BENCH_TRACE:-0}" = 1 ]; then
    strace -f -tt -o "$BENCH_OUT/trace-list-cli.txt" "$KAVRIX_UPDATE_CLI" list >/dev/null 2>&1 </dev/null
    strace -f -tt -o "$BENCH_OUT/trace-version-ref.txt" "$KAVRIX_BENCH_REF" version >/dev/null 2>&1 </dev/null
  fi
  bench_strace strace-version-cli.txt "$KAVRIX_UPDATE_CLI" version
  bench_strace strace-version-ref.txt "$KAVRIX_BENCH_REF" version
  bench_strace strace-enumerate-ref.txt "$KAVRIX_BENCH_REF" enumerate
  bench_strace strace-startup-cli.txt "$KAVRIX_UPDATE_CLI" --version
  bench_strace strace-startup-ref.txt "$KAVRIX_BENCH_REF"
  bridge_stop
  check "every measured run exited 0" \
    test -z "$(awk '$5 != 0' "$BENCH_OUT"/update-*.txt "$BENCH_OUT"/list-*.txt \
                "$BENCH_OUT"/version-*.txt "$BENCH_OUT"/enumerate-*.txt)"
  check "list found the receiver with its version" grep -q "V2.10" "$BENCH_OUT/list-cli-1.log"
  check "the reference read the version" grep -q "V2.10" "$BENCH_OUT/version-ref-1.log"

  {
    echo "=== kavrix-update-cli against the hidapi reference host (kernel $(uname -r))"
    echo "Note: this kernel's dummy_hcd runs its frame timer every 125 us (high speed), so"
    echo "neither host meets the 1 ms full-speed frame floor here; compare the ratios, not"
    echo "the absolute times. CPU is the children's user+sys (wait4); RSS is ru_maxrss."
    bench_table "update, 64 KiB section (2048 chunks)" cli update-cli.txt ref update-ref.txt \
      strace-update-cli.txt strace-update-ref.txt
    bench_table "list against enumerate + open + version" cli-list list-cli.txt ref-version \
      version-ref.txt strace-list-cli.txt strace-version-ref.txt
    bench_table "version against enumerate + open + version" cli-version version-cli.txt \
      ref-version version-ref.txt strace-version-cli.txt strace-version-ref.txt
    bench_table "list against a bare hid_enumerate" cli-list list-cli.txt ref-enum \
      enumerate-ref.txt strace-list-cli.txt strace-enumerate-ref.txt
    bench_table "process start alone: --version against the reference's usage line" \
      cli-start startup-cli.txt ref-start startup-ref.txt strace-startup-cli.txt strace-startup-ref.txt
  } | tee "$BENCH_OUT/table.txt"
}
