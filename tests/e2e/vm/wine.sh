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
  # The receiver's update drive is E:, a removable drive (the prefix says
  # so), on the mount point the drive scenarios use. wine's mount manager
  # reads the drive letters when it starts: a link made later is not seen.
  mkdir -p /media/ORVAN
  ln -sfn /media/ORVAN "$p/dosdevices/e:"
  wine_environment
  "$WINESERVER" -p || { echo "wineserver -p failed"; return 1; }
  WINE_UP=1
  local start
  start=$(now)
  "$WINE64" wineboot >"$RESULTS/wineboot.log" 2>&1 || { cat "$RESULTS/wineboot.log"; return 1; }
  WINE_COLD_SECS=$(elapsed "$start")
  log "wine started in $WINE_COLD_SECS s ($(du -sk "$WINE_OVERLAY/upper" | cut -f1) KiB written to the prefix)"
  local try
  for try in 1 2; do
    wine_process_running plugplay.exe && break
    log "PlugPlay is not running: starting it"
    "$WINE64" sc start PlugPlay >"$RESULTS/plugplay-$try.log" 2>&1
    grep -E "STATE|FAILED" "$RESULTS/plugplay-$try.log"
    wait_for 60 wine_process_running plugplay.exe && break
  done
  wine_process_running plugplay.exe || { echo "PlugPlay does not run"; return 1; }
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
  if grep -q "^lost " "$CLI_OUT.out"; then
    log "replies lost on the way and asked again (the starved-VM loss the raw checks also see): $(grep -c "^lost " "$CLI_OUT.out")"
  fi
  bridge_stop
  check "every report reached the receiver whole" test "$(record invalid_reports) $(record odd_reports)" = "0 0"
  log "report length as the gadget read it: $(record first_output_length), report ID included: $(record report_id_included)"
}

# wine_hotplug LABEL WATCHER [COMMAND]: a Windows watcher (run as
# "WATCHER [COMMAND] SECONDS"; it prints "watching", then events, and exits
# 0 after an arrival and then a removal) sees the receiver come and go; the
# receiver is bound again afterwards.
wine_hotplug() {
  local label="$1" watcher_exe="$2"
  gadget_unbind
  wait_for 15 no_receiver_hidraw
  # shellcheck disable=SC2086
  "$WINE64" "$watcher_exe" ${3:-} 60 >"$RESULTS/$label.out" 2>&1 &
  local watcher=$!
  check "$label: the watcher registers" wait_for 40 grep -q watching "$RESULTS/$label.out"
  local t_bind
  t_bind=$(now)
  gadget_bind
  wait_for 15 have_receiver_hidraw
  if wait_for 15 grep -q "event=arrival" "$RESULTS/$label.out"; then
    log "$label: arrival seen $(elapsed "$t_bind") s after the bind"
  else
    log "$label: no arrival within 15 s of the bind"
  fi
  local t_unbind
  t_unbind=$(now)
  gadget_unbind
  if wait_for 15 grep -q "event=remove-complete" "$RESULTS/$label.out"; then
    log "$label: removal seen $(elapsed "$t_unbind") s after the unbind"
  else
    log "$label: no removal within 15 s of the unbind"
  fi
  local deadline=$(( $(date +%s) + 20 ))
  while kill -0 "$watcher" 2>/dev/null && [ "$(date +%s)" -lt "$deadline" ]; do sleep 0.2; done
  kill "$watcher" 2>/dev/null
  wait "$watcher"
  local rc=$?
  sed 's/^/    | /' "$RESULTS/$label.out"
  check "$label: WM_DEVICECHANGE brought the arrival and then the removal" test $rc = 0
  gadget_bind
  wait_for 15 have_receiver_hidraw
  wait_for 15 test -e /dev/hidg0
}

# Hotplug through the Win32 device layer's watcher when it is built, else
# through the probe's own message-only window.
# When ours misses them, the probe tells whether wine delivered them at all.
wine_scenarios_hotplug() {
  local before=$E2E_FAILURES
  if [ -f "${KAVRIX_E2E_WINE_WATCH:-}" ]; then
    wine_hotplug w-watch "$KAVRIX_E2E_WINE_WATCH"
    [ "$E2E_FAILURES" = "$before" ] && return 0
    log "the device layer's watcher missed events: does wine deliver them to the probe?"
  fi
  wine_hotplug probe-watch "$KAVRIX_E2E_WINE_PROBE" watch
}

# What wine tells of the receiver's identity: instance IDs, locations and
# the serial string of each HID interface and of the devices above it
# (not among the default parts: KAVRIX_E2E_WINE_PARTS=identity).
wine_scenarios_identity() {
  bridge_start w-identity-emulator "version=210" || return 1
  wine_probe w-identity identity
  sed 's/^/    | /' "$CLI_OUT.out"
  bridge_stop
}

# ---- kavrix-update-cli.exe on the receiver ----
wcli() { local label="$1"; shift; wine_run "$label" "$KAVRIX_E2E_WIN_CLI" "$@"; }

# The receiver's interface path as the last list printed it.
listed_path() { sed -n 's/^hid  \([^ ]*\)  .*/\1/p' "$CLI_OUT.out" | head -n1; }

# The path in the letter case of the device notifications (upper-case bus,
# IDs and interface, the instance part as it is).
notification_case() { sed 's/hid#vid_\(....\)&pid_\(....\)&mi_\(..\)/HID#VID_\U\1\E\&PID_\U\2\E\&MI_\U\3/I' <<<"$1"; }

wine_scenarios_list_version() {
  bridge_start w-emulator "version=210" || return 1
  wcli w-list list
  check "list exits 0" rc_is 0
  check "list names the receiver's HID interface (SetupAPI path)" output_has 'hid#vid_7c5d&pid_6a45'
  check "list shows the receiver's version V2.10" output_has "V2.10"
  # The serial comes from the HID serial string. wine gives the HID node no
  # parent and no location (CM_Get_Parent and the location properties fail;
  # see the identity part), so no USB port can be shown here, and the
  # serial names the receiver.
  check "list names the gadget by its serial" output_has "  serial:E2E0001"
  wcli w-version-serial version --device serial:E2E0001
  check "version --device serial:E2E0001 exits 0 and prints V2.10" eval 'rc_is 0 && output_has V2.10'
  wcli w-version-serial-other version --device serial:NOSUCH
  check "version --device with a serial that is not there exits 3" rc_is 3
  local path
  path="$(listed_path)"
  log "listed as $path"
  wcli w-version-device version --device "$path"
  check "version --device with the listed path exits 0 and prints V2.10" eval 'rc_is 0 && output_has V2.10'
  local other
  other="$(notification_case "$path")"
  # Windows device paths do not depend on letter case.
  wcli w-version-device-case version --device "$other"
  check "version --device with the path in the notifications' letter case exits 0" rc_is 0
  bridge_stop
  check "the receiver was asked for its version" test "$(record version_queries)" -ge 2
  check "no report reached the receiver mangled" test "$(record invalid_reports) $(record odd_reports)" = "0 0"

  bridge_start w-silent "silent-version" || return 1
  wcli w-version-silent --timeout 3 version
  check "version of a receiver that never answers exits 1" rc_is 1
  check "... within its time-out, not hanging" took_under 60
  bridge_stop
}

# wine's WriteFile on a HID device counts 63 of a 64-byte report's bytes
# written (the report ID not counted); the port takes that as the whole
# report, so every update below must go through.
WINE_WRITES_REFUSED=""
wine_update_refused() { return 1; }

# An update over HID, checked on the gadget side byte for byte.
wine_update_row() {
  local name="$1"; shift
  [ -z "$WINE_WRITES_REFUSED" ] || return 0
  make_image "$RESULTS/$name.dat" "$@"
  bridge_start "$name" "version=210" || return 1
  wcli "$name" update "$(winpath "$RESULTS/$name.dat")" --yes
  bridge_stop
  wine_update_refused && return 0
  check "$name: update exits 0" rc_is 0
  check "$name: the receiver came back and confirmed the version" \
    output_has "(the receiver now reports V"
  log "$name: $(stat -c %s "$RESULTS/$name.dat") bytes in $CLI_SECS s, $(record data_frames) data frames"
  check "$name: the receiver got exactly the image's section" section_matches "$RESULTS/$name.dat"
  check "$name: the start payload is the image's header, words big-endian" start_matches "$RESULTS/$name.dat"
  check "$name: one start and one end command, no report mangled" \
    test "$(record start_commands) $(record end_commands) $(record invalid_reports) $(record odd_reports)" = "1 1 0 0"
}

# After the update the receiver restarts into its old version: the
# Windows program sees it leave and come back on its device notifications
# and fails the update.
wine_update_not_taken() {
  [ -z "$WINE_WRITES_REFUSED" ] || return 0
  make_image "$RESULTS/w-old.dat" --section-size 4096 --image-version 2.50
  bridge_start w-old "version=210,restart-old" || return 1
  wcli w-old --json update "$(winpath "$RESULTS/w-old.dat")" --yes
  bridge_stop
  check "restart-old: the update did not take, exit 1" rc_is 1
  check "... outcome not-taken" output_has '"outcome":"not-taken"'
  log "restart-old: the receiver was back after $(grep -o '"verifyWaitMs":[0-9]*' "$CLI_OUT.out" | cut -d: -f2) ms"
}

wine_scenarios_update() {
  # 64 KiB in whole chunks, and a section that ends mid-chunk with filler
  # behind it in the file.
  wine_update_row w-full --section-size 65536 --lead-length 384 --image-version 2.30
  wine_update_row w-mid-chunk --section-size 4123 --lead-length 3 --trailing 40 --beta 2
  wine_update_not_taken
  [ -z "$WINE_WRITES_REFUSED" ] || return 0
  make_image "$RESULTS/w-fault.dat" --section-size 16384
  local row plan frames label
  for row in "fail-at=5 5" "reject 0"; do
    read -r plan frames <<<"$row"
    label="w-fault-${plan//[=,]/-}"
    bridge_start "$label" "$plan" || return 1
    wcli "$label" --timeout 3 update "$(winpath "$RESULTS/w-fault.dat")" --yes
    check "$plan: update exits 1 within 60 s (wine's start included)" eval 'rc_is 1 && took_under 60'
    bridge_stop
    check "$plan: the receiver saw $frames data frames and no end command" \
      test "$(record data_frames) $(record end_commands)" = "$frames 0"
  done
}

wine_scenarios_unplug() {
  [ -z "$WINE_WRITES_REFUSED" ] || return 0
  # After a re-plug wine's HID bus takes a while to drop the old device and
  # serve the new one: wait until it lists the receiver's one interface.
  one_listed() { wine_probe w-unplug-probe list >/dev/null && [ "$(grep -c 'vid=7c5d pid=6a45' "$CLI_OUT.out")" = 1 ]; }
  local tries=0
  until one_listed || [ $tries -ge 3 ]; do tries=$((tries + 1)); sleep 1; done
  make_image "$RESULTS/w-unplug.dat" --section-size 65536
  bridge_start w-unplug "unplug-at=200" || return 1
  # The silence limit only has to outlast a slow first reply: the unplug
  # itself must end the run.
  wcli w-unplug --timeout 20 update "$(winpath "$RESULTS/w-unplug.dat")" --yes
  check "an update cut short by an unplug exits 1" rc_is 1
  check "... within 60 s (wine's start included), no hang" took_under 60
  check "... and says the receiver left, not that a write failed" \
    eval 'output_has "receiver vanished" && ! output_has "could not write"'

  check "the receiver left the bus" wait_for 10 no_receiver_hidraw
  bridge_stop
  check "the receiver was unplugged at data frame 200, not before" \
    test "$(record unplugged) $(record data_frames)" = "1 200"
  gadget_bind
  wait_for 15 have_receiver_hidraw
  wait_for 15 test -e /dev/hidg0
}

wine_scenarios_two_interfaces() {
  gadget_teardown
  gadget_init
  # The other one first: interface 0, the one a naive search would take.
  hid_function other "$OTHER_REPORT_DESC" 8
  hid_function update "$UPDATE_REPORT_DESC" 64
  two_nodes() { [ "$(receiver_hidraws | wc -l)" = 2 ]; }
  gadget_mode "$PRODUCT_HID" hid.other hid.update
  check "both interfaces get a hidraw node" wait_for 15 two_nodes
  udev_settle
  make_image "$RESULTS/w-two.dat" --section-size 8192
  bridge_start w-two "" /dev/hidg1 || return 1
  # winebus brings the second interface a little after the first.
  two_listed() { wine_probe w-two-probe list >/dev/null && [ "$(grep -c 'vid=7c5d pid=6a45' "$CLI_OUT.out")" = 2 ]; }
  local tries=0
  until two_listed || [ $tries -ge 3 ]; do tries=$((tries + 1)); sleep 1; done
  only_mi01_updates() {
    [ "$(grep -c 'update_report=1' "$CLI_OUT.out")" = 1 ] && grep 'update_report=1' "$CLI_OUT.out" | grep -q '&mi_01#'
  }
  check "SetupAPI lists both interfaces, report 0x81 on MI_01 only" only_mi01_updates
  # No port under wine: the serial tells that both interfaces are one receiver.
  wcli w-two-list list
  one_receiver_mi01() {
    [ "$(grep -c '^hid ' "$CLI_OUT.out")" = 1 ] && grep '^hid ' "$CLI_OUT.out" | grep -q '&mi_01#.*serial:E2E0001'
  }
  check "list shows the receiver once, by its serial, on the interface that carries updates" one_receiver_mi01
  other_capture_start "$RESULTS/w-other-interface.bin"
  wcli w-two-update update "$(winpath "$RESULTS/w-two.dat")" --yes
  other_capture_stop
  bridge_stop
  check "nothing was written to the other interface" test ! -s "$RESULTS/w-other-interface.bin"
  if ! wine_update_refused; then
    check "update exits 0" rc_is 0
    check "the update interface got exactly the image's section" section_matches "$RESULTS/w-two.dat"
  fi
  # Back to the one-interface receiver.
  gadget_teardown
  hid_receiver || return 1
  wait_for 15 test -e /dev/hidg0
}

# The update drive: the gadget's FAT volume mounted on E:'s target.
# wine 8's USB bus driver (wineusb) registers no GUID_DEVINTERFACE_USB_DEVICE
# interface for the devices it lists, so a search for USB devices of that
# class finds none, and the receiver in its update-drive form is not seen:
# the copy is a known issue of wine's here, not of ours. The drive itself
# must look right to Windows programs.
wine_scenarios_drive() {
  make_drive_image /tmp/drive.img
  drive_function /tmp/drive.img
  gadget_mode "$PRODUCT_DRIVE" mass_storage.drive
  check "the update drive appears as a disk" wait_for 30 receiver_disk
  check "the drive mounts" mount -t vfat "$(receiver_disk)" /media/ORVAN
  echo "not ours" >/media/ORVAN/notes.txt
  sync
  wine_probe w-drive-probe drives
  check "E: is a removable drive of 106,496 bytes" grep -q 'root=E:\\ type=2 total=106496 ok=1' "$CLI_OUT.out"
  make_image "$RESULTS/w-drive.dat" --lead-length 384 --section-size 4096
  wcli w-drive-update update "$(winpath "$RESULTS/w-drive.dat")" --yes
  local copied=$CLI_RC
  umount /media/ORVAN
  gadget_unbind
  mdir -i /tmp/drive.img -b -a :: >"$RESULTS/w-drive-files.txt" 2>&1
  mtype -i /tmp/drive.img ::1.dat >"$RESULTS/w-drive-1.dat" 2>/dev/null
  head -c "$(image_lead_length "$RESULTS/w-drive.dat")" "$RESULTS/w-drive.dat" >"$RESULTS/w-expected-1.dat"
  if [ "$copied" = 0 ]; then
    check "the drive holds 1.dat beside the file that was there" \
      test "$(tr A-Z a-z <"$RESULTS/w-drive-files.txt" | sort | tr '\n' ' ')" = "::/1.dat ::/notes.txt "
    check "1.dat is exactly the image's lead block" same_bytes "$RESULTS/w-expected-1.dat" "$RESULTS/w-drive-1.dat"
  else
    known_issue "update by copy to E: exits 0 and leaves the lead block as 1.dat (wine lists no USB device interfaces)" false
    check "... so it finds no receiver (exit 3) and writes nothing to the drive" \
      eval 'rc_is 3 && test "$(tr A-Z a-z <"$RESULTS/w-drive-files.txt" | sort | tr "\n" " ")" = "::/notes.txt "'
  fi
}

# ---- all of it in one boot: wine's start dominates ----
scenario_wine() {
  udevd_start || { check "systemd-udevd starts" false; return 1; }
  hid_receiver || return 1
  if ! wine_up; then
    check "wine starts in the VM with PlugPlay running" false
    wine_down
    return 1
  fi
  check "wine starts in the VM with PlugPlay running" true
  local part
  local parts="${KAVRIX_E2E_WINE_PARTS:-}"
  if [ -z "$parts" ]; then
    parts="probe hotplug"
    # The update drive comes last: the receiver leaves its HID form for it.
    if [ -f "${KAVRIX_E2E_WIN_CLI:-}" ]; then
      # The unplug comes before the two-interface receiver: on a receiver
      # rebuilt after that one, wine's HID bus was seen to carry writes but
      # no input reports (twice in a row here).
      parts="probe list_version update unplug hotplug two_interfaces drive"
    else
      log "kavrix-update-cli.exe is not built: only the probe's checks run"
    fi
  fi
  for part in $parts; do
    local start
    start=$(now)
    "wine_scenarios_$part"
    log "wine part $part took $(elapsed "$start") s"
    bridge_stop
  done
  wine_down
}
