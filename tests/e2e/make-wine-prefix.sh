#!/usr/bin/env bash
# Makes the wine prefix that the end-to-end VM's wine scenarios run in, here
# on the host: `wineboot -i` takes a few seconds natively and minutes under
# the VM's emulated CPU. The VM gets it read-only (it lies in the build tree)
# under a tmpfs overlay, so every run starts from the same prefix.
#
# Usage: make-wine-prefix.sh PREFIX_DIR
#   Re-running with a complete prefix of the same wine does nothing.
# Exit codes: 0 ready, 1 failed, 77 wine is not installed (skip).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
prefix="${1:?usage: make-wine-prefix.sh PREFIX_DIR}"
mkdir -p "$(dirname "$prefix")"
prefix="$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")"

say() { echo "make-wine-prefix: $*" >&2; }

. "$here/vm/wine-env.sh"
if ! wine_find; then
  say "SKIPPED: wine64 is not installed (Debian's wine64 package)"
  exit 77
fi

exec 9>"$prefix.lock"
flock 9

recipe="$( (cat "$0" "$here/vm/wine-env.sh"; "$WINE64" --version) | sha256sum | cut -d' ' -f1)"
if [ -f "$prefix/.kavrix-ready" ] && [ "$(cat "$prefix/.kavrix-ready")" = "$recipe" ]; then
  exit 0
fi

start=$(date +%s.%N)
rm -rf "$prefix"
mkdir -p "$prefix"
export WINEPREFIX="$prefix"
wine_environment
# A private server for this prefix, ended below once it has written the
# registry out.
"$WINESERVER" -k 2>/dev/null || true
log="$(dirname "$prefix")/wine-prefix.log"
if ! "$WINE64" wineboot -i >"$log" 2>&1; then
  cat "$log" >&2
  say "wineboot -i failed"
  exit 1
fi
# Debian's wine is built with SDL; with SDL on, winebus never starts its
# hidraw bus, and no HID device of the VM reaches Windows programs.
if ! "$WINE64" reg add 'HKLM\System\CurrentControlSet\Services\winebus' \
       /v "Enable SDL" /t REG_DWORD /d 0 /f >>"$log" 2>&1; then
  cat "$log" >&2
  say "cannot switch winebus's SDL bus off"
  exit 1
fi
# E: is the receiver's update drive in the VM: a removable one, as on Windows.
"$WINE64" reg add 'HKLM\Software\Wine\Drives' /v "e:" /t REG_SZ /d floppy /f >>"$log" 2>&1 ||
  { cat "$log" >&2; say "cannot make E: a removable drive"; exit 1; }
"$WINESERVER" -w
grep -q '"Enable SDL"=dword:00000000' "$prefix/system.reg" ||
  { say "the prefix's registry lacks winebus's \"Enable SDL\"=0"; exit 1; }
echo "$recipe" >"$prefix/.kavrix-ready"
end=$(date +%s.%N)
say "prefix ready in $prefix ($("$WINE64" --version), $(du -sm "$prefix" | cut -f1) MB, $(awk "BEGIN{printf \"%.1f\", $end-$start}") s)"
