#!/usr/bin/env bash
# Removes the end-to-end VM image after a test run, so that no downloaded
# package outlives it. KAVRIX_E2E_KEEP_VM=1 keeps it for the next run.
set -euo pipefail
vm_dir="${1:?usage: clean-vm.sh VM_DIR}"
if [ "${KAVRIX_E2E_KEEP_VM:-0}" = 1 ]; then
  echo "clean-vm: keeping $vm_dir (KAVRIX_E2E_KEEP_VM=1)"
  exit 0
fi
rm -rf "$vm_dir"
