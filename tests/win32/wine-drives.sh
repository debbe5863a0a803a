#!/usr/bin/env bash
# Drives for the Win32 drive-list test under wine: a 104 KiB tmpfs (the
# receiver's update drive has exactly that size) as E: and a near miss
# (108 KiB) as F:, both marked removable, linked into the test prefix.
# Wine reads its drive links when its server starts, so the server is
# restarted around the change (the test is run alone).
# Usage: wine-drives.sh setup|cleanup DIR WINE_RUN WINESERVER
# Writes DIR/status: "ok" or "skip: <reason>".
set -uo pipefail
action=$1 dir=$2 wine_run=$3 wineserver=$4
prefix=${WINEPREFIX:?WINEPREFIX must be set}
mkdir -p "$dir"

# A server that scripts/test.sh keeps up (KAVRIX_WINESERVER_PERSISTENT=1)
# is started again the same way.
restart_server() {
  "$wineserver" -k 2>/dev/null
  timeout 60 "$wineserver" -w 2>/dev/null
  # Detached from this script's output, which ctest waits to see closed.
  [ "${KAVRIX_WINESERVER_PERSISTENT:-0}" = 1 ] && "$wineserver" -p </dev/null >/dev/null 2>&1
  # The first program after a start brings up wine's services, which keep
  # the output they were given open: let that be nobody's.
  "$wine_run" cmd /c exit 0 </dev/null >/dev/null 2>&1
  return 0
}

set_drives() {  # value for the registry: floppy, or empty to remove
  for d in e f; do
    if [ -n "$1" ]; then
      "$wine_run" reg add 'HKLM\Software\Wine\Drives' /v "$d:" /t REG_SZ /d "$1" /f >/dev/null 2>&1
    else
      "$wine_run" reg delete 'HKLM\Software\Wine\Drives' /v "$d:" /f >/dev/null 2>&1
    fi
  done
}

case "$action" in
  setup)
    echo "skip: not set up" >"$dir/status"
    if [ "$(id -u)" -ne 0 ]; then
      echo "skip: mounting a tmpfs needs root" >"$dir/status"
      exit 0
    fi
    "$wine_run" cmd /c exit 0 >/dev/null 2>&1  # the prefix exists from here on
    mkdir -p "$dir/e" "$dir/f"
    for d in e f; do  # what an interrupted run left behind
      while mountpoint -q "$dir/$d"; do umount "$dir/$d" || break; done
    done
    if ! mount -t tmpfs -o size=104k,mode=0777 kavrix-e "$dir/e" ||
       ! mount -t tmpfs -o size=108k,mode=0777 kavrix-f "$dir/f"; then
      umount "$dir/e" 2>/dev/null
      echo "skip: tmpfs could not be mounted" >"$dir/status"
      exit 0
    fi
    ln -sfn "$dir/e" "$prefix/dosdevices/e:"
    ln -sfn "$dir/f" "$prefix/dosdevices/f:"
    set_drives floppy
    restart_server
    echo ok >"$dir/status"
    ;;
  cleanup)
    if [ -L "$prefix/dosdevices/e:" ] || [ -L "$prefix/dosdevices/f:" ]; then
      rm -f "$prefix/dosdevices/e:" "$prefix/dosdevices/f:"
      set_drives ""
      restart_server
    fi
    for d in e f; do
      while mountpoint -q "$dir/$d"; do umount "$dir/$d" || break; done
    done
    rm -f "$dir/status"
    ;;
  *)
    echo "usage: $0 setup|cleanup DIR WINE_RUN WINESERVER" >&2
    exit 2
    ;;
esac
exit 0
