# Helpers for the scenarios that run inside the test VM (bash).
E2E_FAILURES=0
E2E_KNOWN=0
RESULTS=/results
now() { cut -d' ' -f1 /proc/uptime; }
elapsed() { awk "BEGIN{printf \"%.1f\", $(now)-$1}"; }
log() { echo "[$(now)] $*"; }

# check DESCRIPTION COMMAND...: runs the command, records ok/FAIL.
check() {
  local what="$1"; shift
  if "$@"; then
    echo "  ok   $what"
  else
    echo "  FAIL $what"
    E2E_FAILURES=$((E2E_FAILURES + 1))
  fi
}

# known_issue DESCRIPTION COMMAND...: a check that fails today for a fault
# that is reported and not ours to fix here. It prints KNOWN instead of FAIL
# and does not fail the scenario, unless KAVRIX_E2E_STRICT=1.
known_issue() {
  local what="$1"; shift
  if "$@"; then
    echo "  ok   $what (a known issue no more: make this a check)"
  elif [ "${KAVRIX_E2E_STRICT:-0}" = 1 ]; then
    echo "  FAIL $what (known issue)"
    E2E_FAILURES=$((E2E_FAILURES + 1))
  else
    echo "  KNOWN $what: still fails (known issue, not counted)"
    E2E_KNOWN=$((E2E_KNOWN + 1))
  fi
}

# wait_for SECONDS COMMAND...: polls the command every 0.1 s until it succeeds.
wait_for() {
  local limit="$1"; shift
  local deadline
  deadline=$(awk "BEGIN{print $(now)+$limit}")
  until "$@" >/dev/null; do
    if awk "BEGIN{exit !($(now) > $deadline)}"; then return 1; fi
    sleep 0.1
  done
}

# held_open NODE: some process has NODE open (a reader started in the
# background is ready once this holds; a report written earlier is lost).
held_open() {
  local fd
  for fd in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$1" ] && return 0
  done
  return 1
}

# ---- the receiver as a USB gadget (configfs) ----
GADGET=/sys/kernel/config/usb_gadget/orvan
VENDOR_ID=0x7c5d
PRODUCT_HID=0x6a45
PRODUCT_DRIVE=0x6a33

# The update interface: vendor-defined input and output reports of 63 bytes
# behind report ID 0x81, so hidraw reads and writes 64 bytes with 0x81 first.
UPDATE_REPORT_DESC='06 00 ff 09 01 a1 01 85 81 09 02 15 00 26 ff 00 75 08 95 3f 81 02 09 03 91 02 c0'
# A second vendor interface of the same device without report 0x81.
OTHER_REPORT_DESC='06 00 ff 09 10 a1 01 85 02 09 11 15 00 26 ff 00 75 08 95 07 81 02 09 12 91 02 c0'

hexbytes() { local b out=""; for b in $1; do out+="\\x$b"; done; printf "$out"; }

# report HEXBYTES: one 64-byte report, zero-padded, in a single write (each
# write() on a HID node is one report).
report() {
  local tmp
  tmp="$(mktemp)"
  { hexbytes "$1"; head -c 64 /dev/zero; } | head -c 64 >"$tmp"
  cat "$tmp"
  rm -f "$tmp"
}

# The gadget controller to bind to: the first, or the UDC_INDEX-th.
gadget_udc() { ls /sys/class/udc | sed -n "${UDC_INDEX:-1}p"; }

gadget_init() {
  mkdir -p "$GADGET"
  echo "$VENDOR_ID" >"$GADGET/idVendor"
  echo "$PRODUCT_HID" >"$GADGET/idProduct"
  echo 0x0210 >"$GADGET/bcdDevice"
  echo 0x0200 >"$GADGET/bcdUSB"
  mkdir -p "$GADGET/strings/0x409"
  echo "Kavrix" >"$GADGET/strings/0x409/manufacturer"
  echo "Orvan Receiver" >"$GADGET/strings/0x409/product"
  echo "${GADGET_SERIAL:-E2E0001}" >"$GADGET/strings/0x409/serialnumber"
  mkdir -p "$GADGET/configs/c.1/strings/0x409"
  echo "receiver" >"$GADGET/configs/c.1/strings/0x409/configuration"
  echo 100 >"$GADGET/configs/c.1/MaxPower"
}

# hid_function NAME DESCRIPTOR REPORT_LENGTH
hid_function() {
  local f="$GADGET/functions/hid.$1"
  mkdir -p "$f"
  echo 0 >"$f/protocol"
  echo 0 >"$f/subclass"
  echo "$3" >"$f/report_length"
  hexbytes "$2" >"$f/report_desc"
}

# drive_function IMAGE
drive_function() {
  local f="$GADGET/functions/mass_storage.drive"
  mkdir -p "$f"
  echo 1 >"$f/stall"
  echo 1 >"$f/lun.0/removable"
  echo 0 >"$f/lun.0/ro"
  echo "$1" >"$f/lun.0/file"
}

gadget_bound() { [ -n "$(cat "$GADGET/UDC" 2>/dev/null)" ]; }

# Detaches the receiver from the bus, as an unplug does.
gadget_unbind() {
  gadget_bound && echo "" >"$GADGET/UDC"
  return 0
}

gadget_bind() { gadget_udc >"$GADGET/UDC"; }

# gadget_mode PRODUCT_ID FUNCTION...: re-enumerates as a device with these
# functions, the way the receiver switches modes: leave the bus, change the
# configuration (a function cannot change while linked), come back.
gadget_mode() {
  local pid="$1"; shift
  gadget_unbind
  local l
  for l in "$GADGET"/configs/c.1/*.*; do
    [ -L "$l" ] && rm "$l"
  done
  echo "$pid" >"$GADGET/idProduct"
  for l in "$@"; do
    ln -s "$GADGET/functions/$l" "$GADGET/configs/c.1/$l"
  done
  gadget_bind
}

gadget_teardown() {
  [ -d "$GADGET" ] || return 0
  gadget_unbind
  local l
  for l in "$GADGET"/configs/c.1/*.*; do [ -L "$l" ] && rm "$l"; done
  rmdir "$GADGET/configs/c.1/strings/0x409" "$GADGET/configs/c.1" 2>/dev/null
  for l in "$GADGET"/functions/*; do [ -d "$l" ] && rmdir "$l"; done
  rmdir "$GADGET/strings/0x409" "$GADGET" 2>/dev/null
  return 0
}

have_receiver_hidraw() { [ -n "$(receiver_hidraws)" ]; }

# The hidraw nodes whose HID device has our IDs, in kernel order.
receiver_hidraws() {
  local h id
  for h in /sys/class/hidraw/hidraw*; do
    [ -e "$h" ] || continue
    id="$(sed -n 's/^HID_ID=//p' "$h/device/uevent")"
    case "${id^^}" in
      *:00007C5D:00006A45) echo "/dev/$(basename "$h")" ;;
    esac
  done
}

# ---- the receiver emulator behind the gadget ----
BRIDGE_PID=""
BRIDGE_REC=""

# bridge_start LABEL PLAN [HIDG]: runs the emulator with that fault plan on
# the gadget node (/dev/hidg0 by default); its record goes to /results/LABEL.
bridge_start() {
  BRIDGE_REC="$RESULTS/$1"
  mkdir -p "$BRIDGE_REC"
  rm -f "$BRIDGE_REC/ready" "$BRIDGE_REC/record.txt"
  "$KAVRIX_E2E_BRIDGE" --hidg "${3:-/dev/hidg0}" --plan "$2" --udc "$GADGET/UDC" \
    --record "$BRIDGE_REC" --ready "$BRIDGE_REC/ready" </dev/null 2>"$BRIDGE_REC/bridge.log" &
  BRIDGE_PID=$!
  wait_for 10 test -f "$BRIDGE_REC/ready" || { cat "$BRIDGE_REC/bridge.log"; return 1; }
}

# Stops the emulator and leaves its record in $BRIDGE_REC.
bridge_stop() {
  [ -n "$BRIDGE_PID" ] || return 0
  kill -TERM "$BRIDGE_PID" 2>/dev/null
  wait "$BRIDGE_PID"
  local rc=$?
  BRIDGE_PID=""
  return $rc
}

# record KEY: a counter from the last bridge record.
record() { sed -n "s/^$1=//p" "$BRIDGE_REC/record.txt"; }

# ---- the tools under test ----
CLI_RC=""
CLI_SECS=""
CLI_OUT=""
# cli LABEL ARGS...: runs kavrix-update-cli; stdout and stderr go to
# /results/LABEL.out and .err; sets CLI_RC, CLI_SECS and CLI_OUT.
cli() {
  local label="$1"; shift
  local start
  start=$(now)
  CLI_OUT="$RESULTS/$label"
  ${CLI_AS:-} "$KAVRIX_UPDATE_CLI" "$@" >"$CLI_OUT.out" 2>"$CLI_OUT.err" </dev/null
  CLI_RC=$?
  CLI_SECS=$(elapsed "$start")
  log "$(basename "$KAVRIX_UPDATE_CLI") $*: exit $CLI_RC after $CLI_SECS s"
  sed 's/^/    | /' "$CLI_OUT.out" "$CLI_OUT.err" | head -n 40
}

# output_has TEXT: the last cli run's stdout or stderr contains TEXT.
output_has() { grep -qiF -- "$1" "$CLI_OUT.out" "$CLI_OUT.err"; }
rc_is() { [ "$CLI_RC" = "$1" ]; }
# took_under SECONDS: the last cli run ended within that many seconds.
took_under() { awk "BEGIN{exit !($CLI_SECS < $1)}"; }

# make_image PATH ARGS...: a sample firmware image (kavrix-make-image).
make_image() { "$KAVRIX_MAKE_IMAGE" "$@" >/dev/null; }

# image_lead_length IMAGE: L, from bytes 12..13 (big-endian) plus 512.
image_lead_length() {
  local hi lo
  read -r hi lo < <(od -An -tu1 -j12 -N2 "$1")
  echo $((hi * 256 + lo + 512))
}

# image_section IMAGE: the section bytes of the image (dwLength of them).
image_section() {
  local l len
  l=$(image_lead_length "$1")
  len=$(od -An -tu4 -j$((l + 8)) -N4 --endian=little "$1" | tr -d ' ')
  tail -c +$((l + 28 + 1)) "$1" | head -c "$len"
}

# image_sent IMAGE: what the host sends of it: the section read in 32-byte
# chunks, so a last short chunk takes up to 31 bytes from behind the
# section with it when the file goes on.
image_sent() {
  local l len
  l=$(image_lead_length "$1")
  len=$(od -An -tu4 -j$((l + 8)) -N4 --endian=little "$1" | tr -d ' ')
  tail -c +$((l + 28 + 1)) "$1" | head -c $(( (len + 31) / 32 * 32 ))
}

same_bytes() { cmp -s "$1" "$2"; }

# ---- udev ----
UDEVD_PID=""
export SYSTEMD_IGNORE_CHROOT=1
udevd_start() {
  mkdir -p /run/udev/rules.d
  /usr/lib/systemd/systemd-udevd 2>"$RESULTS/udevd.log" &
  UDEVD_PID=$!
  wait_for 10 udevadm control --ping 2>/dev/null
}
udev_settle() { udevadm settle --timeout=20; }

# ---- a mock logind on a private bus (python3-dbusmock), for the inhibitor ----
# mock_logind_start: exports DBUS_SYSTEM_BUS_ADDRESS for the tools; false
# when dbus-daemon or python3-dbusmock is not installed.
mock_logind_start() {
  [ -x /usr/bin/dbus-daemon ] && /usr/bin/python3 -c 'import dbusmock' 2>/dev/null || return 1
  local addr
  addr="$(mktemp)"
  bg /usr/bin/dbus-daemon --session --nofork --print-address=3 3>"$addr"
  wait_for 10 test -s "$addr" || return 1
  export DBUS_SYSTEM_BUS_ADDRESS
  DBUS_SYSTEM_BUS_ADDRESS="$(head -n1 "$addr")"
  bg /usr/bin/python3 -m dbusmock --system --template logind
  wait_for 20 busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" call org.freedesktop.login1 \
    /org/freedesktop/login1 org.freedesktop.login1.Manager ListInhibitors
}

E2E_PIDS=()
# bg COMMAND...: starts a helper that cleanup_all stops.
bg() { "$@" & E2E_PIDS+=($!); }

cleanup_all() {
  local p
  bridge_stop
  for p in "${E2E_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${E2E_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  E2E_PIDS=()
  gadget_teardown
  if [ -n "$UDEVD_PID" ]; then kill "$UDEVD_PID" 2>/dev/null; wait "$UDEVD_PID" 2>/dev/null; fi
  return 0
}
udev_settle_if_running() { [ -z "$UDEVD_PID" ] || udev_settle; }
