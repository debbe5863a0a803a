# The end-to-end scenarios, one function each: scenario_<name>. Each sets up
# the gadget it needs; run-scenario.sh tears everything down afterwards.

# The gadget framework alone, no emulator: what the host writes to the
# hidraw node arrives on the gadget node, and back, with report ID 0x81 as
# the first of 64 bytes on both sides.
scenario_hidraw_gadget() {
  gadget_init
  hid_function update "$UPDATE_REPORT_DESC" 64
  gadget_mode "$PRODUCT_HID" hid.update
  check "the receiver gets a hidraw node" wait_for 15 have_receiver_hidraw
  local h
  h="$(receiver_hidraws | head -n1)"
  log "receiver at $h"

  timeout 5 dd if=/dev/hidg0 of="$RESULTS/out.bin" bs=512 count=1 2>/dev/null &
  local reader=$!
  sleep 0.3
  report "81 05 00 16 01 00 04" >"$RESULTS/sent-out.bin"
  dd if="$RESULTS/sent-out.bin" of="$h" bs=64 count=1 2>/dev/null
  wait $reader
  check "the gadget reads the output report as written: 64 bytes, 0x81 first" \
    same_bytes "$RESULTS/sent-out.bin" "$RESULTS/out.bin"

  timeout 5 dd if="$h" of="$RESULTS/in.bin" bs=512 count=1 2>/dev/null &
  reader=$!
  sleep 0.3
  report "81 0a 00 16 06 00 04 00 00 d2 00 00 00" >"$RESULTS/sent-in.bin"
  dd if="$RESULTS/sent-in.bin" of=/dev/hidg0 bs=64 count=1 2>/dev/null
  wait $reader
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
  timeout 5 dd if="$h" of="$RESULTS/reply.bin" bs=512 count=1 2>/dev/null &
  local reader=$!
  sleep 0.3
  report "81 05 00 16 01 00 04" | dd of="$h" bs=64 count=1 2>/dev/null
  wait $reader
  od -An -tx1 "$RESULTS/reply.bin" | head -n2
  # Report ID, length byte, then the frame 00 16 <len> <reply 04> .. version LE.
  local got
  got="$(od -An -tx1 -N13 "$RESULTS/reply.bin" | tr -s ' ' | sed 's/^ //')"
  check "the reply is a version reply in a 64-byte report" \
    test "$(stat -c %s "$RESULTS/reply.bin")" = 64 -a "${got:0:2}" = 81
  check "the reply carries version 321 (41 01 00 00)" \
    test "$(echo "$got" | cut -d' ' -f 3,4,7,10-13)" = "00 16 04 41 01 00 00"
  bridge_stop
  check "the emulator saw one version query" test "$(record version_queries)" = 1
  check "the gadget delivered the report ID with 64 bytes" \
    test "$(record first_output_length) $(record report_id_included)" = "64 1"
}
