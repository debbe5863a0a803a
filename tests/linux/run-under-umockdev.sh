#!/bin/sh
# Runs a test program under umockdev-wrapper, which preloads umockdev's
# library to divert /sys, /dev and the uevent socket into the testbed.
#
# Under AddressSanitizer the preload library comes before the ASan runtime
# in the library list, which ASan refuses by default. That order is sound
# here: the preload library only wraps libc calls and forwards them, and
# ASan's interceptors still sit under it. So the check is turned off,
# keeping whatever else ASAN_OPTIONS asks for.
ASAN_OPTIONS="${ASAN_OPTIONS:+${ASAN_OPTIONS}:}verify_asan_link_order=0"
export ASAN_OPTIONS
#
# Under ThreadSanitizer the testbed's own worker thread (GLib, not built
# with TSan) gets reported; the suppressions name only those libraries.
here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd)
TSAN_OPTIONS="${TSAN_OPTIONS:+${TSAN_OPTIONS}:}suppressions=${here}/umockdev.tsan.supp"
export TSAN_OPTIONS
exec umockdev-wrapper "$@"
