#!/usr/bin/env bash
# Runs one end-to-end scenario in a fresh QEMU VM and prints its PASS/FAIL line.
#
# Usage: run-e2e.sh SCENARIO
# Environment (CTest sets these):
#   KAVRIX_SRC    the source tree            KAVRIX_BUILD  the build tree
#   KAVRIX_E2E    the e2e work dir (VM image in vm/, results in results/SCENARIO)
#   KAVRIX_E2E_BRIDGE, KAVRIX_E2E_PROBE, KAVRIX_UPDATE_CLI  the programs
#   Every KAVRIX_* variable is handed on to the scenario inside the VM.
#   KAVRIX_E2E_VM_TIMEOUT  seconds before a VM that hangs is killed (240;
#                          1500 for the wine scenarios)
#   KAVRIX_E2E_WINE_PREFIX the wine prefix (make-wine-prefix.sh) for the
#                          scenarios named wine*, which run Windows programs
# Exit codes: 0 pass, 1 fail, 77 skipped (the package download was refused).
set -uo pipefail

scenario="${1:?usage: run-e2e.sh SCENARIO}"
here="$(cd "$(dirname "$0")" && pwd)"
: "${KAVRIX_SRC:=$(cd "$here/../.." && pwd)}"
: "${KAVRIX_BUILD:?set KAVRIX_BUILD}"
: "${KAVRIX_E2E:=$KAVRIX_BUILD/tests/e2e}"

verdict() {
  echo "e2e $scenario: $1"
  exit "$2"
}

command -v qemu-system-x86_64 >/dev/null ||
  { echo "qemu-system-x86_64 is missing: install the packages in tests/e2e/packages.txt" >&2; verdict FAIL 1; }

t0=$(date +%s.%N)
"$here/build-vm.sh" "$KAVRIX_E2E/vm"
rc=$?
if [ $rc -eq 77 ]; then
  verdict "SKIPPED ($(head -n1 "$KAVRIX_E2E/vm/refused" 2>/dev/null || echo "package download refused"))" 77
elif [ $rc -ne 0 ]; then
  echo "building the VM failed" >&2
  verdict FAIL 1
fi

# The wine scenarios: the prefix is made here on the host, and the VM's CPU
# lacks SMAP (under TCG, every wine process otherwise dies in a kernel oops
# on an iretq in ntdll).
qemu_cpu=()
vm_timeout="${KAVRIX_E2E_VM_TIMEOUT:-240}"
vm_memory=1024
case "$scenario" in
  wine*)
    : "${KAVRIX_E2E_WINE_PREFIX:=$KAVRIX_E2E/wine-prefix}"
    export KAVRIX_E2E_WINE_PREFIX
    "$here/make-wine-prefix.sh" "$KAVRIX_E2E_WINE_PREFIX"
    rc=$?
    if [ $rc -eq 77 ]; then
      verdict "SKIPPED (wine64 is not installed)" 77
    elif [ $rc -ne 0 ]; then
      echo "making the wine prefix failed" >&2
      verdict FAIL 1
    fi
    qemu_cpu=(-cpu max,-smap)
    vm_timeout="${KAVRIX_E2E_VM_TIMEOUT:-1500}"
    vm_memory=1536
    ;;
esac

results="$KAVRIX_E2E/results/$scenario"
rm -rf "$results"
mkdir -p "$results"
export KAVRIX_SCENARIO="$scenario" KAVRIX_SRC KAVRIX_BUILD
# Values are paths and numbers of our own making; quote them for sh anyway.
env | LC_ALL=C sort | sed -n "s/'/'\\\\''/g; s/^\(KAVRIX_[A-Z0-9_]*\)=\(.*\)$/export \1='\2'/p" >"$results/run.conf"

share() { echo "local,path=$1,mount_tag=$2,security_model=none${3:+,$3}"; }

# boot_vm: one boot, its console shown and kept in console.log; the exit
# status of qemu (124 or 137 when it was stopped). A guest whose boot stalls
# before its scenario starts (seen under TCG with many VMs at once: the
# guest's timers stop firing, the kernel reports RCU stalls) is stopped after
# KAVRIX_E2E_BOOT_LIMIT seconds instead of at the VM's time limit.
boot_limit="${KAVRIX_E2E_BOOT_LIMIT:-90}"
boot_vm() {
  : >"$results/console.log"
  timeout --kill-after=10 "$vm_timeout" \
    qemu-system-x86_64 -accel tcg -machine pc -m "$vm_memory" -smp 2 "${qemu_cpu[@]}" \
      -nodefaults -no-user-config -display none -serial stdio -no-reboot \
      -kernel "$KAVRIX_E2E/vm/vmlinux" -initrd "$KAVRIX_E2E/vm/initramfs.cpio" \
      -append "console=ttyS0 panic=-1 quiet loglevel=4 mitigations=off" \
      -virtfs "$(share /usr usr readonly=on)" \
      -virtfs "$(share /etc etc readonly=on)" \
      -virtfs "$(share "$KAVRIX_SRC" src readonly=on)" \
      -virtfs "$(share "$KAVRIX_BUILD" build readonly=on)" \
      -virtfs "$(share "$results" results)" \
      </dev/null >>"$results/console.log" 2>&1 &
  local vm=$!
  tail -n +1 -f --pid="$vm" "$results/console.log" &
  local shown=$!
  local waited=0 started=""
  while kill -0 "$vm" 2>/dev/null; do
    if [ -z "$started" ] && grep -q "^e2e-init: running " "$results/console.log"; then started=1; fi
    if [ -z "$started" ] && [ "$waited" -ge "$boot_limit" ]; then
      echo "e2e $scenario: the VM did not start its scenario within $boot_limit s; stopping it" >&2
      kill "$vm" 2>/dev/null
      break
    fi
    sleep 1
    waited=$((waited + 1))
  done
  wait "$vm"
  local rc=$?
  wait "$shown" 2>/dev/null
  return $rc
}

t1=$(date +%s.%N)
boot_vm
qrc=$?
if ! grep -q "^e2e-init: running " "$results/console.log"; then
  # It never got to the scenario: nothing of ours ran, so one more boot
  # tells a stalled VM from a broken one. The first console is kept.
  mv "$results/console.log" "$results/console-stalled-boot.log"
  echo "e2e $scenario: the first boot never started the scenario (kept as console-stalled-boot.log); booting again" >&2
  boot_vm
  qrc=$?
fi
t2=$(date +%s.%N)

timing() { awk "BEGIN{printf \"%.1f\", $2-$1}"; }
boot=$(sed -n 's/^e2e-init: running .* at \([0-9.]*\) s.*/\1/p' "$results/console.log" | head -n1)
summary="prepare $(timing "$t0" "$t1") s, vm $(timing "$t1" "$t2") s, ready after ${boot:-?} s"
known=$(grep -c "^  KNOWN " "$results/console.log")
[ "$known" -gt 0 ] && summary="$summary; $known known issue(s), see KNOWN lines"
if [ $qrc -eq 124 ] || [ $qrc -eq 137 ] || [ $qrc -eq 143 ]; then
  [ $qrc -ne 143 ] && echo "the VM did not power off within $vm_timeout s" >&2
  verdict "FAIL ($summary)" 1
fi
status="$(cat "$results/status" 2>/dev/null || true)"
if [ "$status" = 0 ]; then
  verdict "PASS ($summary)" 0
fi
echo "scenario exit status: ${status:-none (the VM stopped before the scenario ended)}" >&2
verdict "FAIL ($summary)" 1
