# Sourced by the Windows GUI tests: a wine prefix for windows (kept in
# $work between runs: wine's virtual desktop of 800x600, SimSun/宋体 drawn
# with a CJK face and the zh_CN.UTF-8 locale, by scripts/wine-zh.sh), an
# Xvfb of its own and one wine server for every program of the run. The
# screen's DPI (wine's LogPixels) is $KAVRIX_WINE_DPI, 96 unless set. Needs
# $work and $name (for messages); defines wine, wineserver, fail, step and
# app_pid (killed on exit when set) and zh_locales, exports DISPLAY and the WINE* settings.
wine=${KAVRIX_WINE64:-}
if [ -z "$wine" ]; then
  if [ -x /usr/lib/wine/wine64 ]; then wine=/usr/lib/wine/wine64; else wine=$(command -v wine64 || command -v wine); fi
fi
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
for tool in Xvfb xdotool import localedef; do
  command -v "$tool" >/dev/null || { echo "$name: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

mkdir -p "$work"
work=$(cd "$work" && pwd)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
unset WINEARCH

fail() { echo "$name: FAILED: $*" >&2; exit 1; }
step() { echo "--- $*" >&2; }

# --- the prefix: virtual desktop, SimSun/宋体 through WenQuanYi Micro Hei ---
if [ ! -f "$WINEPREFIX/.kavrix-gui" ]; then
  rm -rf "$WINEPREFIX"
  step "creating the wine prefix"
  env -u DISPLAY "$wine" wineboot -i >/dev/null 2>&1
  {
    printf 'Windows Registry Editor Version 5.00\r\n\r\n'
    printf '[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]\r\n"Desktop"="Default"\r\n\r\n'
    printf '[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\r\n"Default"="800x600"\r\n'
  } | iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } >"$work/gui.reg"
  env -u DISPLAY "$wine" regedit /S "$(printf 'Z:%s' "$work/gui.reg" | tr / '\\')"
  "$wineserver" -w
  touch "$WINEPREFIX/.kavrix-gui"
fi
# The screen's DPI, read by every program when it starts: the user's
# setting and the machine's, as winecfg writes them.
dpi=${KAVRIX_WINE_DPI:-96}
if [ "$(cat "$WINEPREFIX/.kavrix-dpi" 2>/dev/null)" != "$dpi" ]; then
  # A change made halfway is never taken for done; the server of the test
  # before may still be going down, so each write is tried again.
  rm -f "$WINEPREFIX/.kavrix-dpi"
  "$wineserver" -w
  for key in 'HKCU\Control Panel\Desktop' 'HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts'; do
    for try in 1 2 3; do
      env -u DISPLAY "$wine" reg add "$key" /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1 && break
      [ "$try" = 3 ] && fail "could not set the DPI to $dpi"
      "$wineserver" -w
      sleep 1
    done
  done
  "$wineserver" -w
  echo "$dpi" >"$WINEPREFIX/.kavrix-dpi"
fi
# The Chinese UI as the README tells users to run it: wine takes the UI
# language from the Unix locale (built into $work/cache), SimSun/宋体 is
# replaced in the prefix. zh_locales is the LOCPATH for LANG=zh_CN.UTF-8.
zh_locales=$(XDG_CACHE_HOME="$work/cache" KAVRIX_WINE64="$wine" \
  bash "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine-zh.sh" --prepare) \
  || fail "scripts/wine-zh.sh could not prepare the Chinese interface"
"$wineserver" -w  # the one it may have started, before ours

# --- X server and one wine server for every program of this run ---
xvfb_pid= app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
exec 5>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"
"$wineserver" -p
