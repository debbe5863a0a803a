#!/usr/bin/env bash
# Installs what building, running and testing Kavrix Update needs, from
# Debian's packages. Safe to run again; quick when everything is there.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  cmake g++ make pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  # engine and front ends
  qt6-base-dev qt6-base-dev-tools libudev-dev libcli11-dev nlohmann-json3-dev
  # the window's font file lookup (fontconfig's list)
  libfontconfig-dev
  # the sleep inhibitor (sd-bus), and a mock logind on a private bus for its tests
  libsystemd-dev dbus-daemon python3-dbusmock
  # the image digest in traces (--record)
  libssl-dev
  # Linux device tests, GUI tests, the CLI in a terminal (tmux), desktop files, packaging
  umockdev libumockdev-dev udev xvfb xauth x11-apps imagemagick tmux
  appstream desktop-file-utils dpkg-dev file lintian
  fonts-noto-cjk fonts-dejavu-core fonts-liberation2
  # the window's tests: a CJK dialog font, Qt's own Chinese texts, locale
  # sources for a decimal-comma locale built with localedef
  fonts-wqy-microhei qt6-translations-l10n locales
  # resource tests: PNG pixels, the image script's --check
  zlib1g-dev python3
  # version-text tests under a decimal-comma locale (localedef's sources)
  locales
  # fuzz targets: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
)
# The Windows build: mingw-w64 cross compiler (posix threads), GoogleTest's
# sources to build with it, wine to run the programs and tests, NSIS for the
# installer. Installed with KAVRIX_WINDOWS=1 (scripts/test.sh asks for it).
if [ "${KAVRIX_WINDOWS:-0}" = 1 ]; then
  packages+=(mingw-w64 g++-mingw-w64-x86-64-posix googletest wine64 wine nsis)
  # the window's tests under wine: X server, pointer and keys, CJK font,
  # the zh_CN locale's sources
  packages+=(xvfb xdotool imagemagick fonts-wqy-microhei locales)
fi
# Benchmarks only (scripts/bench.sh sets KAVRIX_BENCH=1): the reference
# host's hidapi, strace for system-call counts, perf for profiles.
if [ "${KAVRIX_BENCH:-0}" = 1 ]; then
  packages+=(libhidapi-dev strace linux-perf)
fi
# Extra groups a caller may ask for, e.g. KAVRIX_EXTRA_PACKAGES="qemu-system-x86 ..."
if [ -n "${KAVRIX_EXTRA_PACKAGES:-}" ]; then
  read -r -a extra <<<"$KAVRIX_EXTRA_PACKAGES"
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
