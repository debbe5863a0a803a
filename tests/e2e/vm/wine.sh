# Windows programs in the test VM: wine, with its HID bus on the VM's
# hidraw nodes. Sourced by run-scenario.sh after lib.sh and scenarios.sh.
#
# What wine needs here, or nothing reaches a Windows program:
# - the VM's CPU without SMAP (run-e2e.sh starts QEMU so for wine*);
# - winebus's SDL bus off in the prefix (make-wine-prefix.sh), or winebus
#   never starts its hidraw bus;
# - systemd-udevd running before wine starts: winebus finds and follows the
#   hidraw nodes through libudev;
# - wine's PlugPlay service running before a program registers for device
#   notifications: after a cold start under an emulated CPU it often is not
#   (services.exe gives up on it, error 1053), and then
#   RegisterDeviceNotificationW succeeds but nothing ever arrives.
. "$KAVRIX_SRC/tests/e2e/vm/wine-env.sh"

WINE_OVERLAY=/tmp/wine-overlay
WINE_UP=""

wine_process_running() { grep -qsaF "$1" /proc/[0-9]*/cmdline; }

# wine_up: the prefix (read-only in the build tree) under a tmpfs overlay at
# the same path, one persistent wineserver, wine started and PlugPlay
# running. WINE_COLD_SECS is how long the first start took.
wine_up() {
  wine_find || { echo "wine64 is not installed"; return 1; }
  [ -n "$UDEVD_PID" ] || { echo "systemd-udevd must run before wine"; return 1; }
  local p="${KAVRIX_E2E_WINE_PREFIX:?}"
  [ -f "$p/system.reg" ] || { echo "no wine prefix at $p"; return 1; }
  mkdir -p "$WINE_OVERLAY/upper" "$WINE_OVERLAY/work"
  mount -t overlay wineprefix -o "lowerdir=$p,upperdir=$WINE_OVERLAY/upper,workdir=$WINE_OVERLAY/work" "$p" ||
    { echo "cannot put an overlay on $p"; return 1; }
  # wine refuses a prefix that is not its user's; only the top directory is
  # looked at (and copied up).
  [ "$(stat -c %u "$p")" = "$(id -u)" ] || chown "$(id -u)" "$p"
  export WINEPREFIX="$p"
  wine_environment
  "$WINESERVER" -p || { echo "wineserver -p failed"; return 1; }
  WINE_UP=1
  local start
  start=$(now)
  "$WINE64" wineboot >"$RESULTS/wineboot.log" 2>&1 || { cat "$RESULTS/wineboot.log"; return 1; }
  WINE_COLD_SECS=$(elapsed "$start")
  log "wine started in $WINE_COLD_SECS s"
  if ! wine_process_running plugplay.exe; then
    log "PlugPlay is not running after the start: starting it"
    "$WINE64" sc start PlugPlay >"$RESULTS/plugplay.log" 2>&1
    cat "$RESULTS/plugplay.log"
  fi
  wait_for 30 wine_process_running plugplay.exe || { echo "PlugPlay does not run"; return 1; }
  wait_for 30 wine_process_running winedevice.exe || { echo "no winedevice.exe (winebus) runs"; return 1; }
}

wine_down() {
  [ -n "$WINE_UP" ] || return 0
  WINE_UP=""
  "$WINESERVER" -k 2>/dev/null
  "$WINESERVER" -w 2>/dev/null
  umount "$WINEPREFIX" 2>/dev/null
  return 0
}

# winpath PATH: the Windows path of a file in the VM (wine's Z: is /).
winpath() { local p="${1//\//\\}"; echo "Z:$p"; }

# wine_run LABEL EXE ARGS...: runs a Windows program as cli does the Linux
# one (output in /results/LABEL.out and .err, CLI_RC, CLI_SECS, CLI_OUT).
wine_run() {
  local label="$1" exe="$2"; shift 2
  CLI_AS="$WINE64" KAVRIX_UPDATE_CLI="$exe" cli "$label" "$@"
}

wine_probe() { local label="$1"; shift; wine_run "$label" "$KAVRIX_E2E_WINE_PROBE" "$@"; }

# ---- the Win32 APIs themselves, with nothing of ours in between ----
wine_probe_receiver() { wine_probe "$1" list >/dev/null && grep -q "vid=7c5d pid=6a45" "$CLI_OUT.out"; }

wine_scenarios_probe() {
  bridge_start probe-emulator "version=210" || return 1
  # winebus saw the node come; a Windows program sees it once the HID
  # device stack above it is up.
  local tries=0
  until wine_probe_receiver probe-list || [ $tries -ge 5 ]; do tries=$((tries + 1)); sleep 1; done
  check "SetupAPI lists the receiver's HID interface" grep -q "vid=7c5d pid=6a45" "$CLI_OUT.out"
  local line
  line="$(grep "vid=7c5d pid=6a45" "$CLI_OUT.out" | head -n1)"
  check "... with usage page FF00, 64-byte input and output reports and report 0x81" \
    eval "grep -q 'usage_page=ff00 input=64 output=64 report_ids=81 update_report=1' <<<\"\$line\""
  log "the receiver as SetupAPI lists it: $line"

  wine_probe probe-exchange exchange 200 210
  check "200 overlapped version round trips, every reply V2.10" rc_is 0
  log "round trips: $(grep '^exchange' "$CLI_OUT.out")"
  wine_probe probe-envelope envelope
  check "a whole 64-byte report can be written" rc_is 0
  bridge_stop
  check "every report reached the receiver whole" test "$(record invalid_reports) $(record odd_reports)" = "0 0"
  log "report length as the gadget read it: $(record first_output_length), report ID included: $(record report_id_included)"

  # Device notifications through a message-only window.
  gadget_unbind
  wait_for 15 no_receiver_hidraw
  "$WINE64" "$KAVRIX_E2E_WINE_PROBE" watch 60 >"$RESULTS/probe-watch.out" 2>&1 &
  local watcher=$!
  check "the probe's watcher registers" wait_for 30 grep -q watching "$RESULTS/probe-watch.out"
  local t_bind
  t_bind=$(now)
  gadget_bind
  wait_for 15 have_receiver_hidraw
  wait_for 15 grep -q "event=arrival" "$RESULTS/probe-watch.out"
  log "arrival seen $(elapsed "$t_bind") s after the bind"
  local t_unbind
  t_unbind=$(now)
  gadget_unbind
  wait_for 15 grep -q "event=remove-complete" "$RESULTS/probe-watch.out"
  log "removal seen $(elapsed "$t_unbind") s after the unbind"
  local deadline=$(( $(date +%s) + 20 ))
  while kill -0 "$watcher" 2>/dev/null && [ "$(date +%s)" -lt "$deadline" ]; do sleep 0.2; done
  kill "$watcher" 2>/dev/null
  wait "$watcher"
  local rc=$?
  sed 's/^/    | /' "$RESULTS/probe-watch.out"
  check "WM_DEVICECHANGE brought the arrival and then the removal" test $rc = 0
  gadget_bind
  wait_for 15 have_receiver_hidraw
  wait_for 15 test -e /dev/hidg0
}

# ---- all of it in one boot: wine's start dominates ----
scenario_wine() {
  udevd_start || { check "systemd-udevd starts" false; return 1; }
  hid_receiver || return 1
  check "wine starts in the VM with PlugPlay running" wine_up || { wine_down; return 1; }
  local part
  for part in probe; do
    local start
    start=$(now)
    "wine_scenarios_$part"
    log "wine part $part took $(elapsed "$start") s"
    bridge_stop
  done
  wine_down
}
