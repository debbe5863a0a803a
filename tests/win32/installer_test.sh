#!/usr/bin/env bash
# The Windows installer, built with CPack (NSIS) and run silently under
# wine: the programs land in the folder given with /D, the Start-menu entry
# and the Add/Remove Programs entry exist, the installed command-line tool
# answers --version, and the silent uninstaller takes all of it away again.
#
# Usage: installer_test.sh BUILD_DIR WORK_DIR CLI_EXPECTED(0|1) VERSION
# Runs in WINEPREFIX when set (the mingw test pass sets one up), else in a
# prefix of its own under WORK_DIR.
set -euo pipefail

build=$1 work=$2 cli_expected=$3 version=$4
wine=${KAVRIX_WINE64:-/usr/lib/wine/wine64}
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
mkdir -p "$work"
work=$(cd "$work" && pwd)
export WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
if [ -z "${WINEPREFIX:-}" ]; then export WINEPREFIX="$work/prefix"; fi
unset DISPLAY

fail() { echo "installer_test: FAILED: $*" >&2; exit 1; }

rm -rf "$work/package"
cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log" >&2; fail "cpack did not build the installer"; }
installer=$(ls "$work/package"/kavrix-update-*-win64.exe 2>/dev/null | head -1)
[ -n "$installer" ] || fail "no installer in $work/package"

drive_c="$WINEPREFIX/drive_c"
target='C:\KavrixUpdateTest'
dir="$drive_c/KavrixUpdateTest"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\KavrixUpdate'
rm -rf "$dir"

# /D must come last and unquoted.
"$wine" "$installer" /S "/D=$target" || fail "the installer exited with $?"
[ -f "$dir/bin/kavrix-update.exe" ] || fail "kavrix-update.exe was not installed"
[ -f "$dir/Uninstall.exe" ] || fail "no uninstaller"
for notice in LICENSE.txt THIRD-PARTY-NOTICES.txt; do
  [ -f "$dir/$notice" ] || fail "the installer did not install $notice"
done
link=$(find "$drive_c" -path '*Start Menu*' -name 'Kavrix Update.lnk' 2>/dev/null | head -1)
[ -n "$link" ] || fail "no Start-menu entry"
entry=$("$wine" reg query "$key" 2>/dev/null | tr -d '\r') || fail "no uninstall entry under $key"
grep -q 'DisplayName.*Kavrix Update' <<<"$entry" || fail "uninstall entry without its name: $entry"
grep -qi 'UninstallString.*KavrixUpdateTest\\Uninstall.exe' <<<"$entry" || fail "uninstall entry points elsewhere: $entry"
grep -qi 'DisplayIcon.*kavrix-update.exe' <<<"$entry" || fail "uninstall entry without the icon: $entry"

# What a Windows user can read: no troff, no debugging sections.
troff=$(find "$dir" -name '*.[1-8]' | head -1)
[ -z "$troff" ] || fail "a troff manual page was installed: $troff"
objdump=$(command -v x86_64-w64-mingw32-objdump || true)
for exe in "$dir"/bin/*.exe; do
  if [ -n "$objdump" ] && "$objdump" -h "$exe" | grep -q '\.debug_'; then
    fail "$(basename "$exe") was installed with its debugging sections"
  fi
done

if [ "$cli_expected" = 1 ]; then
  [ -f "$dir/bin/kavrix-update-cli.exe" ] || fail "kavrix-update-cli.exe was not installed"
  grep -q 'kavrix-update-cli' "$dir/doc/kavrix-update-cli.txt" 2>/dev/null \
    || fail "the command-line tool's manual was not installed as text (doc\\kavrix-update-cli.txt)"
  out=$("$wine" "$dir/bin/kavrix-update-cli.exe" --version 2>&1 | tr -d '\r') || fail "the installed CLI's --version failed: $out"
  grep -qF "$version" <<<"$out" || fail "the installed CLI says '$out', not $version"
fi

# In place (_?=): the uninstaller then runs to the end before returning.
"$wine" "$dir/Uninstall.exe" /S "_?=$target" || fail "the uninstaller exited with $?"
[ ! -e "$dir/bin/kavrix-update.exe" ] || fail "the uninstaller left kavrix-update.exe"
[ ! -e "$dir/bin/kavrix-update-cli.exe" ] || fail "the uninstaller left kavrix-update-cli.exe"
[ ! -e "$dir/doc/kavrix-update-cli.txt" ] || fail "the uninstaller left the manual"
[ ! -e "$link" ] || fail "the uninstaller left the Start-menu entry"
"$wine" reg query "$key" >/dev/null 2>&1 && fail "the uninstaller left $key"
rm -rf "$dir"
echo "installer_test: installed, checked and uninstalled $(basename "$installer")" >&2
