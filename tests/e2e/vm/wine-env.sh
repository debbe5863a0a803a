# Where wine is and how the end-to-end tests run it; sourced on the host
# (make-wine-prefix.sh) and inside the VM (wine.sh) alike.

# wine_find: sets WINE64 and WINESERVER; false when wine is not installed.
# Debian 12 keeps the 64-bit loader outside PATH.
wine_find() {
  local w
  WINE64=""
  for w in /usr/lib/wine/wine64 "$(command -v wine64 2>/dev/null)"; do
    if [ -n "$w" ] && [ -x "$w" ]; then WINE64="$w"; break; fi
  done
  WINESERVER=""
  for w in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver "$(command -v wineserver 2>/dev/null)"; do
    if [ -n "$w" ] && [ -x "$w" ]; then WINESERVER="$w"; break; fi
  done
  [ -n "$WINE64" ] && [ -n "$WINESERVER" ]
}

# wine_environment: quiet, no display, and a crash fails the program
# instead of waiting in the debugger (or exiting 0). Neither desktop menu
# entries nor Mono and Gecko are of use here.
wine_environment() {
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="winedbg.exe=d;winemenubuilder.exe=d;mscoree,mshtml=d"
  unset DISPLAY WAYLAND_DISPLAY
}
