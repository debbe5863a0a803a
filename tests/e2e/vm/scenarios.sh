# The end-to-end scenarios, one function each: scenario_<name>. Each sets up
# the gadget it needs; run-scenario.sh tears everything down afterwards.

# The gadget framework alone, no emulator: what the host writes to the
# hidraw node arrives on the gadget node, and back, with report ID 0x81 as
# the first of 64 bytes on both sides.
# A raw reader of a hidraw node sometimes gets nothing when the VM's CPUs
# are starved (many VMs at once under emulation): the gadget queued the
# report, the host never handed it out. The raw checks try up to three
# times and say so; the tools' own scenarios never retry.
lost_report_note() {
  log "attempt $1: no input report reached the hidraw reader within 20 s; trying again"
}

scenario_hidraw_gadget() {
  gadget_init
  hid_function update "$UPDATE_REPORT_DESC" 64
  gadget_mode "$PRODUCT_HID" hid.update
  check "the receiver gets a hidraw node" wait_for 15 have_receiver_hidraw
  local h
  h="$(receiver_hidraws | head -n1)"
  log "receiver at $h"

  timeout 30 dd if=/dev/hidg0 of="$RESULTS/out.bin" bs=512 count=1 2>/dev/null &
  local reader=$!
  wait_for 20 held_open /dev/hidg0
  report "81 05 00 16 01 00 04" >"$RESULTS/sent-out.bin"
  dd if="$RESULTS/sent-out.bin" of="$h" bs=64 count=1 2>/dev/null
  wait $reader
  check "the gadget reads the output report as written: 64 bytes, 0x81 first" \
    same_bytes "$RESULTS/sent-out.bin" "$RESULTS/out.bin"

  report "81 0a 00 16 06 00 04 00 00 d2 00 00 00" >"$RESULTS/sent-in.bin"
  local try
  for try in 1 2 3; do
    rm -f "$RESULTS/in.bin"
    timeout 20 dd if="$h" of="$RESULTS/in.bin" bs=512 count=1 2>/dev/null &
    reader=$!
    wait_for 20 held_open "$h"
    dd if="$RESULTS/sent-in.bin" of=/dev/hidg0 bs=64 count=1 2>/dev/null
    wait $reader
    [ -s "$RESULTS/in.bin" ] && break
    lost_report_note "$try"
  done
  check "hidraw hands out the input report as the gadget wrote it" \
    same_bytes "$RESULTS/sent-in.bin" "$RESULTS/in.bin"
}

# The emulator behind the gadget answers a version query written straight
# to the hidraw node, without any of our host code.
scenario_bridge_smoke() {
  gadget_init
  hid_function update "$UPDATE_REPORT_DESC" 64
  gadget_mode "$PRODUCT_HID" hid.update
  check "the receiver gets a hidraw node" wait_for 15 have_receiver_hidraw
  bridge_start smoke "version=321" || { check "the bridge starts" false; return 1; }
  local h
  h="$(receiver_hidraws | head -n1)"
  local reader try
  for try in 1 2 3; do
    rm -f "$RESULTS/reply.bin"
    timeout 20 dd if="$h" of="$RESULTS/reply.bin" bs=512 count=1 2>/dev/null &
    reader=$!
    wait_for 20 held_open "$h"
    report "81 05 00 16 01 00 04" | dd of="$h" bs=64 count=1 2>/dev/null
    wait $reader
    [ -s "$RESULTS/reply.bin" ] && break
    lost_report_note "$try"
  done
  od -An -tx1 "$RESULTS/reply.bin" | head -n2
  # Report ID, length byte, then the frame 00 16 <len> <reply 04> .. version LE.
  local got
  got="$(od -An -tx1 -N13 "$RESULTS/reply.bin" | tr -s ' ' | sed 's/^ //')"
  check "the reply is a version reply in a 64-byte report" \
    test "$(stat -c %s "$RESULTS/reply.bin")" = 64 -a "${got:0:2}" = 81
  check "the reply carries version 321 (41 01 00 00)" \
    test "$(echo "$got" | cut -d' ' -f 3,4,7,10-13)" = "00 16 04 41 01 00 00"
  bridge_stop
  check "the emulator saw one version query per attempt" test "$(record version_queries)" = "$try"
  check "the gadget delivered the report ID with 64 bytes" \
    test "$(record first_output_length) $(record report_id_included)" = "64 1"
}

# ---- the command-line tool against the receiver on a real USB stack ----

# hid_receiver [FUNCTIONS...]: the receiver in its HID form, bound, with a
# hidraw node (one update interface unless functions are given).
hid_receiver() {
  gadget_init
  if [ $# -eq 0 ]; then
    hid_function update "$UPDATE_REPORT_DESC" 64
    set -- hid.update
  fi
  gadget_mode "$PRODUCT_HID" "$@"
  wait_for 15 have_receiver_hidraw || { check "the receiver gets a hidraw node" false; return 1; }
  udev_settle_if_running
}

no_receiver_hidraw() { ! have_receiver_hidraw; }

# expected_start IMAGE: the start payload for the image's header: its first
# four words big-endian, the trailer bytes as stored.
expected_start() {
  local l
  l=$(image_lead_length "$1")
  local w
  for w in 0 4 8 12; do
    od -An -tx1 -j$((l + w)) -N4 "$1" | awk '{printf "%s %s %s %s ", $4, $3, $2, $1}'
  done
  od -An -tx1 -j$((l + 16)) -N12 "$1" | tr -s ' \n' ' '
}

# section_matches IMAGE: what the emulator received is the image's section
# (with the bytes that the last 32-byte chunk read from behind it).
section_matches() {
  image_sent "$1" >"$BRIDGE_REC/expected-section.bin"
  same_bytes "$BRIDGE_REC/expected-section.bin" "$BRIDGE_REC/section.bin"
}
start_matches() {
  test "$(expected_start "$1" | tr -s ' ' | sed 's/ $//')" = \
       "$(od -An -tx1 "$BRIDGE_REC/start.bin" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')"
}

scenario_list_version() {
  hid_receiver || return 1
  local h
  h="$(receiver_hidraws | head -n1)"
  bridge_start emulator "version=210" || return 1

  cli list list
  check "list exits 0" rc_is 0
  check "list names the receiver's node $h" output_has "$h"
  check "list shows the receiver's version V2.10" output_has "V2.10"
  cli list-json --json list
  check "list --json reports a HID receiver" output_has '"mode":"hid"'
  cli version version
  check "version exits 0" rc_is 0
  check "version prints V2.10" output_has "V2.10"
  cli version-device version --device "$h"
  check "version --device $h exits 0" rc_is 0
  bridge_stop
  check "the receiver was asked for its version" test "$(record version_queries)" -ge 2
  check "no report reached the receiver mangled" test "$(record invalid_reports) $(record odd_reports)" = "0 0"

  bridge_start silent-version "silent-version" || return 1
  cli version-silent --timeout 3 version
  check "version of a receiver that never answers exits 1" rc_is 1
  check "... within its time-out, not hanging" took_under 30
  bridge_stop

  gadget_unbind
  check "the hidraw node goes with the receiver" wait_for 15 no_receiver_hidraw
  cli list-none list
  check "list without a receiver exits 3" rc_is 3
  make_image "$RESULTS/fw.dat" --section-size 1024
  cli update-none update "$RESULTS/fw.dat" --yes
  check "update without a receiver exits 3" rc_is 3

  # --wait: the query waits on udev events until the receiver is plugged in.
  udevd_start || { check "systemd-udevd starts" false; return 1; }
  local start rc
  start=$(now)
  "$KAVRIX_UPDATE_CLI" -v --wait=60 version >"$RESULTS/wait-version.out" 2>&1 &
  local query=$!
  sleep 2
  check "version --wait is still waiting while nothing is plugged in" kill -0 "$query"
  log "plugging the receiver in"
  gadget_bind
  wait_for 15 test -e /dev/hidg0
  bridge_start wait "version=210" || return 1
  wait "$query"
  rc=$?
  log "version --wait: exit $rc after $(elapsed "$start") s"
  sed 's/^/    | /' "$RESULTS/wait-version.out"
  check "version --wait exits 0 once the receiver is there" test $rc = 0
  check "... and prints V2.10" grep -q "V2.10" "$RESULTS/wait-version.out"
  check "... having said what it waits for" grep -q "Waiting for a Kavrix Orvan Receiver" \
    "$RESULTS/wait-version.out"
  bridge_stop
}

# trace_event TRACE EV: the trace's lines of that event.
trace_event() { grep -F "\"ev\":\"$2\"" "$1"; }

scenario_update() {
  hid_receiver || return 1
  # The sleep inhibitor against a mock logind (the VM has no real one).
  local logind=0
  mock_logind_start && logind=1
  log "mock logind: $([ $logind = 1 ] && echo "on $DBUS_SYSTEM_BUS_ADDRESS" || echo "not available")"
  # Realistic images: 64 KiB sections, lead blocks longer than 512 bytes,
  # sections that end mid-chunk, at the end of the file or with filler
  # behind them; a small one whose trace is the replay tests' fixture.
  local name args
  while read -r name args; do
    # shellcheck disable=SC2086
    make_image "$RESULTS/$name.dat" $args
    bridge_start "$name" "version=210" || return 1
    # Another program reading the node meanwhile: hidraw gives each reader
    # its own copy of every report, so it takes nothing from the update.
    timeout 120 cat "$(receiver_hidraws | head -n1)" >"$RESULTS/$name-other-reader.bin" &
    local other=$!
    # The trace goes to the VM's own disk: one write per line over the
    # results share would slow the update it records.
    cli "$name" -v --record "/tmp/$name.trace" update "$RESULTS/$name.dat" --yes
    kill "$other" 2>/dev/null
    wait "$other" 2>/dev/null
    check "$name: update exits 0" rc_is 0
    check "$name: the receiver came back and confirmed the version" \
      output_has "(the receiver now reports V"
    bridge_stop
    check "$name: the gadget left the bus and came back once" test "$(record restarts)" = 1
    log "$name: $(stat -c %s "$RESULTS/$name.dat") bytes in $CLI_SECS s, $(record data_frames) data frames"
    local trace="/tmp/$name.trace"
    log "$name: trace of $(stat -c %s "$trace") bytes, $(wc -l <"$trace") lines; inhibitor:" \
      "$(trace_event "$trace" inhibitor | sed 's/.*"t":\([0-9]*\).*"what":"\([a-z]*\)".*/\2 at \1 us/' | tr '\n' ' ')"
    check "$name: the trace is its owner's only" test "$(stat -c %a "$trace")" = 600
    check "$name: the trace ends with the update's success" \
      grep -q '"ev":"result".*"outcome":"success"' "$trace"
    if [ $logind = 1 ]; then
      check "$name: the inhibitor was taken and released" \
        test "$(trace_event "$trace" inhibitor | grep -o '"what":"[a-z]*"' | tr '\n' ' ')" = \
             '"what":"taken" "what":"released" '
    fi
    # The small one's trace is the replay tests' fixture (tests/cli/data).
    if [ "$name" = small ]; then
      cli "$name-replay" -v "--simulate=replay:$trace" update "$RESULTS/$name.dat" --yes
      check "$name: the trace replays without a difference" rc_is 0
    fi
    cp "$trace" "$RESULTS/$name.trace"
    check "$name: the receiver got exactly the image's section" section_matches "$RESULTS/$name.dat"
    check "$name: the start payload is the image's header, words big-endian" \
      start_matches "$RESULTS/$name.dat"
    check "$name: one start and one end command" \
      test "$(record start_commands) $(record end_commands)" = "1 1"
    check "$name: no report reached the receiver mangled" \
      test "$(record invalid_reports) $(record odd_reports)" = "0 0"
  done <<ROWS
full --section-size 65536 --lead-length 384 --image-version 2.30
tail-at-eof --section-size 4123 --image-version 2.31
tail-with-filler --section-size 4123 --lead-length 3 --trailing 40 --beta 2
small --section-size 1000 --image-version 2.40
ROWS

  # After the update the receiver is asked again: the image's version
  # confirms it, the old one fails it. The wait it costs is logged.
  make_image "$RESULTS/verify.dat" --section-size 4096 --image-version 2.50
  bridge_start verify-new "version=210" || return 1
  cli verify-new --json update "$RESULTS/verify.dat" --yes
  check "verify: the receiver came back with V2.50" grep -q '"verified":true' "$CLI_OUT.out"
  check "... exit 0" rc_is 0
  log "verify: the receiver was back and had confirmed its version after" \
    "$(grep -o '"verifyWaitMs":[0-9]*' "$CLI_OUT.out" | cut -d: -f2) ms (the whole run $CLI_SECS s)"
  bridge_stop
  bridge_start verify-old "version=210,restart-old" || return 1
  cli verify-old --json update "$RESULTS/verify.dat" --yes
  check "restart-old: the update did not take, exit 1" rc_is 1
  check "... outcome not-taken, verified false" \
    grep -q '"outcome":"not-taken","reason":"the receiver came back with V2.10, not V2.50".*"verified":false' \
    "$CLI_OUT.out"
  bridge_stop
  check "... the gadget left the bus and came back" test "$(record restarts)" = 1
  bridge_start verify-none "version=210,no-restart" || return 1
  cli verify-none --json update "$RESULTS/verify.dat" --yes --verify-timeout 2
  check "no-restart: the success stands unconfirmed, exit 0" rc_is 0
  check "... verified null" grep -q '"verified":null' "$CLI_OUT.out"
  check "... and the user is told what to do" output_has "run kavrix-update-cli version"
  bridge_stop
}

# A receiver that fails, rejects or falls silent mid-update: exit 1, soon.
scenario_update_faults() {
  hid_receiver || return 1
  make_image "$RESULTS/fw.dat" --section-size 16384
  local row plan label frames
  for row in "fail-at=5 5" "reject 0" "silent-from=20 20" "garbage,fail-at=3 3"; do
    read -r plan frames <<<"$row"
    label="fault-${plan//[=,]/-}"
    bridge_start "$label" "$plan" || return 1
    cli "$label" --timeout 3 update "$RESULTS/fw.dat" --yes
    check "$plan: update exits 1" rc_is 1
    check "$plan: ... within 30 s" took_under 30
    bridge_stop
    check "$plan: the receiver saw $frames data frames and no end command" \
      test "$(record data_frames) $(record end_commands)" = "$frames 0"
  done

  # A second receiver on the second port: list both, update both, one failing.
  local first="$GADGET"
  GADGET=/sys/kernel/config/usb_gadget/orvan2 GADGET_SERIAL=E2E0002 UDC_INDEX=2
  gadget_init
  hid_function update "$UPDATE_REPORT_DESC" 64
  gadget_mode "$PRODUCT_HID" hid.update
  local second="$GADGET"
  two_receivers() { [ "$(receiver_hidraws | wc -l)" = 2 ]; }
  check "a second receiver gets its hidraw node" wait_for 15 two_receivers
  wait_for 15 test -e /dev/hidg1
  bridge_start two-second "fail-at=3" /dev/hidg1 || return 1
  local secondBridge=$BRIDGE_PID
  BRIDGE_PID=""
  GADGET="$first" GADGET_SERIAL="" UDC_INDEX=""
  bridge_start two-first "version=210" || return 1
  cli two-list list
  check "list shows both receivers" test "$(grep -c '^hid ' "$CLI_OUT.out")" = 2
  check "... by port and serial" grep -q "usb:2-1  serial E2E0002" "$CLI_OUT.out"
  cli two-update --timeout 5 update "$RESULTS/fw.dat" --yes --all
  check "update --all with one receiver failing exits 1" rc_is 1
  check "... the first was updated" grep -q "^usb:1-1 .* success" "$CLI_OUT.out"
  check "... the second failed" grep -q "^usb:2-1 .* failed" "$CLI_OUT.out"
  bridge_stop
  kill -TERM "$secondBridge" 2>/dev/null
  wait "$secondBridge"
  GADGET="$second"
  gadget_teardown
  GADGET="$first"
}

# The receiver leaves the bus mid-update (the gadget unbinds, as an unplug).
scenario_unplug() {
  hid_receiver || return 1
  make_image "$RESULTS/fw.dat" --section-size 65536
  bridge_start unplug "unplug-at=200" || return 1
  cli unplug --timeout 5 update "$RESULTS/fw.dat" --yes
  check "an update cut short by an unplug exits 1" rc_is 1
  check "... within 30 s" took_under 30
  check "the receiver left the bus" test "$(cat "$GADGET/UDC")" = ""
  check "its hidraw node is gone" wait_for 10 no_receiver_hidraw
  bridge_stop
  check "the receiver stopped at the unplug" test "$(record data_frames)" -le 200
  cli list-after list
  check "list afterwards exits 3" rc_is 3

  # Unplugged while the version query waits for an answer: the read fails
  # as gone, and the tool says so long before its time-out.
  gadget_bind
  wait_for 15 test -e /dev/hidg0
  wait_for 15 have_receiver_hidraw
  bridge_start unplug-version "silent-version" || return 1
  local start rc
  start=$(now)
  "$KAVRIX_UPDATE_CLI" --timeout 30 version >"$RESULTS/unplug-version.out" 2>&1 &
  local query=$!
  sleep 3
  gadget_unbind
  wait "$query"
  rc=$?
  log "version cut short by an unplug: exit $rc after $(elapsed "$start") s"
  sed 's/^/    | /' "$RESULTS/unplug-version.out"
  check "a version query cut short by an unplug exits 1" test $rc = 1
  # The listener ends when its read fails as gone, and the command with it.
  check "... soon after the unplug, not at its 30 s time-out" \
    awk "BEGIN{exit !($(now) - $start < 15)}"
}

# ---- update-drive mode ----

# The receiver's drive: a FAT12 volume whose mounted capacity is 106,496
# bytes (243 sectors: 1 reserved, 2 FAT, 32 root directory, 208 data).
make_drive_image() {
  rm -f "$1"
  truncate -s $((243 * 512)) "$1"
  mkfs.vfat -F 12 -S 512 -s 1 -f 2 -r 512 -R 1 -g 1/1 -n ORVAN "$1" >/dev/null
}

# The block device (sdX) of the USB device with our vendor and the drive
# product ID.
receiver_disk() {
  local b dev
  for b in /sys/block/sd*; do
    [ -e "$b" ] || continue
    dev="$(readlink -f "$b/device")"
    while [ "$dev" != / ] && [ ! -f "$dev/idVendor" ]; do dev="$(dirname "$dev")"; done
    [ -f "$dev/idVendor" ] || continue
    if [ "$(cat "$dev/idVendor"):$(cat "$dev/idProduct")" = "7c5d:6a33" ] &&
       [ "$(cat "$b/size")" -gt 0 ]; then
      echo "/dev/$(basename "$b")"
      return 0
    fi
  done
  return 1
}

scenario_drive() {
  make_drive_image /tmp/drive.img
  gadget_init
  hid_function update "$UPDATE_REPORT_DESC" 64
  drive_function /tmp/drive.img
  gadget_mode "$PRODUCT_HID" hid.update
  check "the receiver comes up in its HID form" wait_for 15 have_receiver_hidraw

  # It switches to its update-drive mode: leaves the bus, comes back as a
  # mass-storage device with another product ID.
  gadget_mode "$PRODUCT_DRIVE" mass_storage.drive
  check "its hidraw node goes" wait_for 15 no_receiver_hidraw
  check "the update drive appears as a disk" wait_for 30 receiver_disk
  local disk
  disk="$(receiver_disk)" || return 1
  log "update drive at $disk"
  make_image "$RESULTS/fw.dat" --lead-length 384 --section-size 4096
  cli update-unmounted update "$RESULTS/fw.dat" --yes
  check "update to the drive before it is mounted exits 1" rc_is 1
  check "... and names the volume to mount ($disk)" output_has "$disk is not mounted"
  # A stray volume of the update drive's size is not the receiver's.
  mkdir -p /media/STRAY
  if mount -t tmpfs -o size=104k tmpfs /media/STRAY; then
    cli update-stray update "$RESULTS/fw.dat" --yes
    check "with only a stray 104 KiB volume mounted, update exits 1" rc_is 1
    check "... and puts nothing onto it" test ! -e /media/STRAY/1.dat
    umount /media/STRAY
  else
    check "a 104 KiB tmpfs mounts" false
  fi

  mkdir -p /media/ORVAN
  # Read-only: the copy cannot land, and must not be reported as done.
  check "the drive mounts read-only" mount -t vfat -o ro "$disk" /media/ORVAN
  cli update-readonly update "$RESULTS/fw.dat" --yes
  check "update to a read-only drive exits 1" rc_is 1
  check "... without claiming success" eval '! output_has "successful"'
  umount /media/ORVAN
  check "the drive mounts" mount -t vfat "$disk" /media/ORVAN
  # A 1.dat from an earlier update, longer than the new one, and another file.
  head -c 5000 /dev/urandom >/media/ORVAN/1.dat
  echo "not ours" >/media/ORVAN/notes.txt
  sync
  log "$(df -B1 /media/ORVAN | tail -n1)"
  local blocks bsize
  read -r blocks bsize < <(stat -f -c '%b %S' /media/ORVAN)
  check "its mounted capacity is 106,496 bytes" test $((blocks * bsize)) = 106496

  if [ -n "${KAVRIX_E2E_PROBE:-}" ]; then
    "$KAVRIX_E2E_PROBE" drives | tee "$RESULTS/drives.txt"
    check "the drive list sees the receiver's drive with its capacity" \
      grep -q "root=/media/ORVAN capacity=106496" "$RESULTS/drives.txt"
  fi

  cli list list
  check "list exits 0" rc_is 0
  check "list shows the update drive" output_has "update-drive"

  # After the copy the receiver restarts into its new firmware: it leaves
  # the bus as the drive and comes back over HID, where the tool asks it.
  # (Its HID node exists only once the HID function is linked again.)
  rm -f /tmp/drive-bridge.pid
  (
    wait_for 60 grep -q "Waiting up to" "$RESULTS/update.err" || exit 1
    umount /media/ORVAN
    gadget_mode "$PRODUCT_HID" hid.update
    wait_for 15 test -e /dev/hidg0 || exit 1
    bridge_start drive-restart "version=220" || exit 1
    echo "$BRIDGE_PID" >/tmp/drive-bridge.pid
  ) &
  local restart=$!
  cli update update "$RESULTS/fw.dat" --yes
  wait "$restart"
  check "update by copy exits 0" rc_is 0
  check "... and the receiver, back over HID, confirms V2.20" output_has "(the receiver now reports V2.20)"
  [ -s /tmp/drive-bridge.pid ] && kill -TERM "$(cat /tmp/drive-bridge.pid)" 2>/dev/null
  umount /media/ORVAN 2>/dev/null
  gadget_unbind
  cp /tmp/drive.img "$RESULTS/drive-after.img"

  mdir -i /tmp/drive.img -b -a :: >"$RESULTS/drive-files.txt" 2>&1
  cat "$RESULTS/drive-files.txt"
  check "the drive holds 1.dat beside the file that was there" \
    test "$(tr A-Z a-z <"$RESULTS/drive-files.txt" | sort | tr '\n' ' ')" = "::/1.dat ::/notes.txt "
  mtype -i /tmp/drive.img ::notes.txt >"$RESULTS/drive-notes.txt"
  check "the other file is untouched" test "$(cat "$RESULTS/drive-notes.txt")" = "not ours"
  mtype -i /tmp/drive.img ::1.dat >"$RESULTS/drive-1.dat"
  head -c "$(image_lead_length "$RESULTS/fw.dat")" "$RESULTS/fw.dat" >"$RESULTS/expected-1.dat"
  check "1.dat is exactly the image's lead block ($(stat -c %s "$RESULTS/expected-1.dat") bytes)" \
    same_bytes "$RESULTS/expected-1.dat" "$RESULTS/drive-1.dat"
}

# ---- a receiver with two HID interfaces ----

# other_capture_start FILE / other_capture_stop: collect what the host
# writes to the other interface (/dev/hidg0) meanwhile.
OTHER_CAPTURE=""
other_capture_start() { timeout 120 cat /dev/hidg0 >"$1" & OTHER_CAPTURE=$!; }
other_capture_stop() { kill "$OTHER_CAPTURE" 2>/dev/null; wait "$OTHER_CAPTURE" 2>/dev/null; }

scenario_two_interfaces() {
  gadget_init
  # Created first, so it is /dev/hidg0 and interface 0: the one a naive
  # search would take.
  hid_function other "$OTHER_REPORT_DESC" 8
  hid_function update "$UPDATE_REPORT_DESC" 64
  two_nodes() { [ "$(receiver_hidraws | wc -l)" = 2 ]; }
  hid_receiver hid.other hid.update || return 1
  check "both interfaces get a hidraw node" wait_for 15 two_nodes
  if [ -n "${KAVRIX_E2E_PROBE:-}" ]; then
    "$KAVRIX_E2E_PROBE" enumerate | tee "$RESULTS/enumerate.txt"
    check "the enumerator marks one interface as the update interface" \
      test "$(grep -c 'update_report=1' "$RESULTS/enumerate.txt")" = 1
  fi
  local other_node update_node
  other_node="$(receiver_hidraws | head -n1)"
  update_node="$(receiver_hidraws | tail -n1)"
  make_image "$RESULTS/fw.dat" --section-size 8192
  bridge_start emulator "" /dev/hidg1 || return 1

  other_capture_start "$RESULTS/other-interface.bin"
  cli list list
  check "list names the update interface $update_node, not the first one" \
    test "$(grep -c "^hid  $update_node " "$CLI_OUT.out") $(grep -c "^hid " "$CLI_OUT.out")" = "1 1"
  cli version version
  check "version asks the update interface" rc_is 0
  cli update update "$RESULTS/fw.dat" --yes
  check "update exits 0" rc_is 0
  other_capture_stop
  check "nothing was written to the other interface" test ! -s "$RESULTS/other-interface.bin"

  # Named explicitly, the other interface has the receiver's IDs but lacks
  # report 0x81: it is refused before anything is written.
  other_capture_start "$RESULTS/other-interface-named.bin"
  cli update-other-node --timeout 3 update "$RESULTS/fw.dat" --yes --device "$other_node"
  other_capture_stop
  check "update --device naming the other interface ($other_node) is refused" rc_is 3
  check "... and writes nothing to it ($(stat -c %s "$RESULTS/other-interface-named.bin") bytes were)" \
    test ! -s "$RESULTS/other-interface-named.bin"

  bridge_stop
  check "the receiver got exactly the image's section" section_matches "$RESULTS/fw.dat"
}

# ---- hotplug as udev reports it ----
scenario_hotplug() {
  udevd_start || { check "systemd-udevd starts" false; return 1; }
  gadget_init
  hid_function update "$UPDATE_REPORT_DESC" 64
  [ -n "${KAVRIX_E2E_PROBE:-}" ] || { check "the probe is built" false; return 1; }
  "$KAVRIX_E2E_PROBE" watch 60 >"$RESULTS/watch.log" 2>&1 &
  local watcher=$!
  check "the watcher starts" wait_for 10 grep -q watching "$RESULTS/watch.log"
  gadget_mode "$PRODUCT_HID" hid.update
  check "the receiver arrives" wait_for 15 have_receiver_hidraw
  udev_settle
  sleep 1
  gadget_unbind
  udev_settle
  local deadline=$(( $(date +%s) + 30 ))
  while kill -0 "$watcher" 2>/dev/null && [ "$(date +%s)" -lt "$deadline" ]; do sleep 0.2; done
  kill "$watcher" 2>/dev/null
  wait "$watcher"
  local rc=$?
  cat "$RESULTS/watch.log"
  check "the watcher saw the arrival and then the removal" test $rc = 0
}

# ---- a normal user, with and without our udev rule ----
E2E_USER=4242
E2E_SEAT_GROUP=4243
as_user() { setpriv --reuid=$E2E_USER --regid=$E2E_USER --groups=$E2E_SEAT_GROUP env HOME=/tmp "$@"; }

# The VM shares the host's /usr and /etc, so a copy of our rule installed
# there (the package's in /usr/lib, `cmake --install`'s in /usr/local/lib,
# one made by hand in /etc) applies in here too.
RULE_NAME=70-kavrix-orvan.rules
RULE_DIRS="/etc/udev/rules.d /usr/local/lib/udev/rules.d /usr/lib/udev/rules.d"

# mask_installed_rules: no installed copy of our rule applies. A /dev/null
# link of its name in /run masks the copies under /usr; /etc outranks /run,
# so a copy there is hidden under a tmpfs copy of that folder without it.
mask_installed_rules() {
  ln -sfn /dev/null "/run/udev/rules.d/$RULE_NAME"
  if [ -e "/etc/udev/rules.d/$RULE_NAME" ]; then
    local keep
    keep="$(mktemp -d)"
    cp -a /etc/udev/rules.d/. "$keep/"
    rm -f "$keep/$RULE_NAME"
    mount -t tmpfs -o mode=0755 etc-rules /etc/udev/rules.d && cp -a "$keep/." /etc/udev/rules.d/
  fi
}

# plant_installed_rule DIR: DIR (the host's, read-only here) becomes a
# tmpfs copy of itself that holds our rule too, as if it were installed.
plant_installed_rule() {
  local dir=$1 keep
  [ -d "$dir" ] || return 0
  keep="$(mktemp -d)"
  cp -a "$dir/." "$keep/"
  cp "$KAVRIX_SRC/res/$RULE_NAME" "$keep/"
  mount -t tmpfs -o mode=0755 planted-rules "$dir" && cp -a "$keep/." "$dir/"
}

scenario_normal_user() {
  udevd_start || { check "systemd-udevd starts" false; return 1; }
  mask_installed_rules
  local d
  for d in $RULE_DIRS; do
    [ -e "$d/$RULE_NAME" ] && echo "masked: $d/$RULE_NAME"
  done
  # Our rule as packaged, plus, for this VM only: it has no logind seat to
  # turn the uaccess tag into an ACL, so a node tagged uaccess goes to the
  # seat user's group instead. The shipped rule itself stays as it is.
  rm -f "/run/udev/rules.d/$RULE_NAME"  # the mask: cp would write through it
  cp "$KAVRIX_SRC/res/$RULE_NAME" /run/udev/rules.d/
  cat >/run/udev/rules.d/73-e2e-seatless-uaccess.rules <<RULE
TAG=="uaccess", SUBSYSTEM=="hidraw", GROUP="$E2E_SEAT_GROUP", MODE="0660"
RULE
  udevadm control --reload
  hid_receiver || return 1
  local h
  h="$(receiver_hidraws | head -n1)"
  udevadm info "$h" >"$RESULTS/udev-info.txt"
  grep -E "TAGS|DEVNAME" "$RESULTS/udev-info.txt"
  ls -l "$h"
  check "our rule tags the receiver's node for the seat user (uaccess)" \
    grep -q "TAGS=.*:uaccess:" "$RESULTS/udev-info.txt"
  make_image "$RESULTS/fw.dat" --section-size 8192
  bridge_start emulator "" || return 1
  CLI_AS=as_user cli user-version version
  check "a normal user reads the version" rc_is 0
  CLI_AS=as_user cli user-update update "$RESULTS/fw.dat" --yes
  check "a normal user updates the receiver" rc_is 0
  bridge_stop
  check "the receiver got exactly the image's section" section_matches "$RESULTS/fw.dat"

  # Without the rule the node stays root's alone, whatever copies of it
  # the host has installed.
  ln -sfn /dev/null "/run/udev/rules.d/$RULE_NAME"
  udevadm control --reload
  gadget_unbind
  wait_for 15 no_receiver_hidraw
  gadget_bind
  wait_for 15 have_receiver_hidraw
  udev_settle
  h="$(receiver_hidraws | head -n1)"
  ls -l "$h"
  bridge_start no-rule "" || return 1
  CLI_AS=as_user cli user-norule list
  check "without the rule a normal user is told no receiver can be opened (exit 3)" rc_is 3
  check "... and that it may not open the receiver" output_has "may not open"
  CLI_AS=as_user cli user-norule-update update "$RESULTS/fw.dat" --yes
  check "without the rule an update exits 3" rc_is 3
  bridge_stop
}

# normal_user as it runs on a host where the package (or a copy by hand)
# installed our rule: the same outcome, the copies masked.
scenario_normal_user_installed() {
  local d
  for d in $RULE_DIRS; do plant_installed_rule "$d"; done
  check "the rule is installed under /usr/lib, as the package puts it" \
    test -f "/usr/lib/udev/rules.d/$RULE_NAME"
  check "... and in /etc, as a copy by hand" test -f "/etc/udev/rules.d/$RULE_NAME"
  scenario_normal_user
}

# ---- the GUI's update flow (offscreen) ----
scenario_gui() {
  udevd_start || { check "systemd-udevd starts" false; return 1; }
  make_drive_image /tmp/drive.img
  gadget_init
  hid_function update "$UPDATE_REPORT_DESC" 64
  drive_function /tmp/drive.img
  gadget_mode "$PRODUCT_HID" hid.update
  wait_for 15 have_receiver_hidraw || { check "the receiver gets a hidraw node" false; return 1; }
  udev_settle
  make_image "$RESULTS/fw.dat" --section-size 16384 --image-version 2.40 --lead-length 100
  bridge_start emulator "version=210" || return 1
  echo "$BRIDGE_PID" >/tmp/bridge.pid
  # What the window must follow: an unplug, a replug (the gadget node goes
  # with the bind, so the emulator starts again on the new one, running the
  # firmware it was just given: a receiver back with the old one would turn
  # the window's success into a failure) and the
  # switch to the update drive, which is mounted as a desktop would.
  cat >/tmp/receiver-script <<SCRIPT
#!/usr/bin/env bash
. "$KAVRIX_RUN_CONF"
. "$KAVRIX_SRC/tests/e2e/vm/lib.sh"
. "$KAVRIX_SRC/tests/e2e/vm/scenarios.sh"
case "\$1" in
  unplug) kill -TERM \$(cat /tmp/bridge.pid) 2>/dev/null; gadget_unbind ;;
  plug)   gadget_bind
          wait_for 15 test -e /dev/hidg0
          bridge_start emulator-replugged "version=240"
          echo \$BRIDGE_PID >/tmp/bridge.pid ;;
  drive)  kill -TERM \$(cat /tmp/bridge.pid) 2>/dev/null
          gadget_mode "$PRODUCT_DRIVE" mass_storage.drive
          wait_for 30 receiver_disk || exit 1
          mkdir -p /media/ORVAN
          mount -t vfat "\$(receiver_disk)" /media/ORVAN ;;
esac
SCRIPT
  chmod +x /tmp/receiver-script
  local start
  start=$(now)
  mkdir -p -m 0700 /tmp/xdg-runtime
  XDG_RUNTIME_DIR=/tmp/xdg-runtime QT_QPA_PLATFORM=offscreen \
    "$KAVRIX_E2E_GUI" "$RESULTS/fw.dat" "V2.10" /tmp/receiver-script "V2.40" >"$RESULTS/gui.log" 2>&1
  local rc=$?
  log "GUI flow: exit $rc after $(elapsed "$start") s"
  grep -v "propagateSizeHints" "$RESULTS/gui.log"
  check "the GUI updates the receiver over HID and by copy, following it on the bus" test $rc = 0
  BRIDGE_REC="$RESULTS/emulator"
  check "the receiver got exactly the image's section" section_matches "$RESULTS/fw.dat"
  umount /media/ORVAN 2>/dev/null
  gadget_unbind
  mtype -i /tmp/drive.img ::1.dat >"$RESULTS/drive-1.dat"
  head -c "$(image_lead_length "$RESULTS/fw.dat")" "$RESULTS/fw.dat" >"$RESULTS/expected-1.dat"
  check "the drive's 1.dat is exactly the image's lead block" \
    same_bytes "$RESULTS/expected-1.dat" "$RESULTS/drive-1.dat"
  local p
  p="$(cat /tmp/bridge.pid 2>/dev/null)"
  [ -n "$p" ] && kill -TERM "$p" 2>/dev/null
  BRIDGE_PID=""
  return 0
}
