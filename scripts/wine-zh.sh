#!/usr/bin/env bash
# Runs a Windows program of this project under wine with a Chinese user
# interface, as the Windows GUI tests do: wine takes the UI language from
# the Unix locale, so a zh_CN.UTF-8 locale is built (no root needed: into
# ~/.cache/kavrix-update/locale, found through LOCPATH), and the dialogs'
# font SimSun/宋体, which wine does not ship, is drawn with an installed CJK
# face (WenQuanYi Micro Hei or Noto Sans CJK SC) through a font replacement
# in the wine prefix. Without these wine shows the Chinese texts as empty
# boxes, or in English.
#
# Usage: scripts/wine-zh.sh PROGRAM.exe [ARGUMENTS...]
#   e.g. scripts/wine-zh.sh build/mingw/app/win32/kavrix-update.exe --simulate
#        scripts/wine-zh.sh --prepare   (only the locale and the prefix;
#        prints the LOCPATH to use)
# Environment: WINEPREFIX (default ~/.wine; the replacement is written
# into it once), KAVRIX_WINE64 (default /usr/lib/wine/wine64, else wine64
# or wine on the PATH).
set -euo pipefail

[ $# -ge 1 ] || { sed -n '/^# Usage/,/^# or wine/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
prepare_only=false
[ "$1" = --prepare ] && prepare_only=true

wine=${KAVRIX_WINE64:-}
if [ -z "$wine" ]; then
  if [ -x /usr/lib/wine/wine64 ]; then wine=/usr/lib/wine/wine64; else wine=$(command -v wine64 || command -v wine || true); fi
fi
[ -n "$wine" ] || { echo "wine-zh: wine is not installed (Debian: apt install wine64)" >&2; exit 1; }
command -v localedef >/dev/null || { echo "wine-zh: localedef is missing (Debian: apt install locales)" >&2; exit 1; }

# A CJK face for SimSun, by the name wine knows it under.
face=
for candidate in "WenQuanYi Micro Hei" "Noto Sans CJK SC"; do
  if fc-list "$candidate" family 2>/dev/null | grep -q .; then face=$candidate; break; fi
done
[ -n "$face" ] || { echo "wine-zh: no CJK font (Debian: apt install fonts-wqy-microhei)" >&2; exit 1; }

# The locale, built once.
locales=${XDG_CACHE_HOME:-$HOME/.cache}/kavrix-update/locale
if [ ! -d "$locales/zh_CN.UTF-8" ]; then
  mkdir -p "$locales"
  localedef -i zh_CN -f UTF-8 "$locales/zh_CN.UTF-8" 2>/dev/null || [ -d "$locales/zh_CN.UTF-8" ] \
    || { echo "wine-zh: localedef could not build zh_CN.UTF-8" >&2; exit 1; }
fi

# The font replacement, written into the prefix once per face.
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine}
marker="$WINEPREFIX/.kavrix-zh-font"
if [ "$(cat "$marker" 2>/dev/null)" != "$face" ]; then
  [ -f "$WINEPREFIX/system.reg" ] || env -u DISPLAY WINEDEBUG=-all "$wine" wineboot -i >/dev/null 2>&1
  # A UTF-16 .reg file: a command line would carry 宋体 in the caller's
  # locale, which need not be UTF-8.
  reg=$(mktemp --suffix=.reg)
  trap 'rm -f "$reg"' EXIT
  {
    printf 'Windows Registry Editor Version 5.00\r\n\r\n'
    printf '[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n'
    printf '"SimSun"="%s"\r\n"宋体"="%s"\r\n' "$face" "$face"
  } | iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } >"$reg"
  env -u DISPLAY WINEDEBUG=-all "$wine" regedit /S "$(printf 'Z:%s' "$reg" | tr / '\\')" \
    || { echo "wine-zh: could not write the font replacement into $WINEPREFIX" >&2; exit 1; }
  rm -f "$reg"
  trap - EXIT
  echo "$face" >"$marker"
fi

if $prepare_only; then
  echo "$locales"
  exit 0
fi
exec env LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 LOCPATH="$locales" "$wine" "$@"
