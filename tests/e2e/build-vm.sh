#!/usr/bin/env bash
# Builds the end-to-end test VM from Debian's packages: the stock kernel of
# this release (downloaded, never installed), and an initramfs made of
# busybox-static, the kernel modules the USB gadget tests need and our /init.
#
# Usage: build-vm.sh VM_DIR
#   Leaves VM_DIR/vmlinux, VM_DIR/initramfs.cpio and VM_DIR/kernel-version.
#   Re-running with a complete VM_DIR does nothing. Everything lives in VM_DIR
#   (inside the build tree); remove it to start afresh.
# Exit codes: 0 ready, 1 failed, 77 the package download was refused (skip).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
vm_dir="${1:?usage: build-vm.sh VM_DIR}"
mkdir -p "$vm_dir"
vm_dir="$(cd "$vm_dir" && pwd)"

say() { echo "build-vm: $*" >&2; }

# Several tests may ask at once: one builds, the others wait for it.
exec 9>"$vm_dir/.lock"
flock 9

# The image depends on this script and on /init: rebuild when they change.
recipe="$(cat "$0" "$here/vm/init.sh" | sha256sum | cut -d' ' -f1)"
if [ -f "$vm_dir/ready" ] && [ "$(cat "$vm_dir/ready")" = "$recipe" ]; then
  exit 0
fi
rm -f "$vm_dir/ready"
if [ -f "$vm_dir/refused" ]; then
  cat "$vm_dir/refused" >&2
  exit 77
fi

for tool in apt-get apt-cache dpkg-deb cpio xz flock; do
  command -v "$tool" >/dev/null || { say "missing tool: $tool (see tests/e2e/packages.txt)"; exit 1; }
done

start=$(date +%s.%N)
work="$vm_dir/work"
rm -rf "$work"
mkdir -p "$work/debs"

# The versioned kernel package that the release's meta package points at.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n1
}
# Fresh package lists when ours are missing or stale (root only).
refresh_lists() {
  [ "$(id -u)" = 0 ] || return 1
  say "refreshing the package lists"
  apt-get update -q >"$work/update.log" 2>&1
}
kpkg="$(kernel_package)"
if [ -z "$kpkg" ] && refresh_lists; then
  kpkg="$(kernel_package)"
fi
if [ -z "$kpkg" ]; then
  say "cannot tell which kernel linux-image-amd64 depends on (run apt-get update?)"
  exit 1
fi
say "kernel package: $kpkg"

# apt's download sandbox user cannot write into the build tree; we are the
# only user of these files anyway.
download() {
  (cd "$work/debs" && apt-get download -q -o APT::Sandbox::User=root "$kpkg" busybox-static \
     >"$work/download.log" 2>&1)
}
# A failed download may only mean stale lists (the archive moved on): refresh
# them once and ask again before judging.
if ! download && refresh_lists; then
  kpkg="$(kernel_package)"
  download || true
fi
if ! ls "$work/debs/${kpkg}"_*.deb "$work/debs/"busybox-static_*.deb >/dev/null 2>&1; then
  cat "$work/download.log" >&2
  # A package that is not there is our fault; a download that was refused
  # (no network, blocked mirror) is the machine's: skip, saying so.
  if grep -qE "Unable to locate package|has no installation candidate|Can't select" "$work/download.log"; then
    say "the packages are not in this machine's package lists"
    exit 1
  fi
  {
    echo "SKIPPED: the package download was refused, so the end-to-end VM cannot be built:"
    tail -n 3 "$work/download.log"
  } >"$vm_dir/refused"
  cat "$vm_dir/refused" >&2
  exit 77
fi

dpkg-deb -x "$work/debs/${kpkg}"_*.deb "$work/kernel"
dpkg-deb -x "$work/debs/"busybox-static_*.deb "$work/busybox"
kver="${kpkg#linux-image-}"
mods="$work/kernel/lib/modules/$kver"
[ -d "$mods" ] || { say "no modules for $kver in $kpkg"; exit 1; }

# The uncompressed kernel boots faster under software emulation than the
# bzImage (no decompression in the guest): find the xz stream and unpack it.
vmlinuz="$work/kernel/boot/vmlinuz-$kver"
found=""
for pos in $(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | cut -d: -f1); do
  tail -c+"$((pos + 1))" "$vmlinuz" | xz -dcq >"$work/vmlinux" 2>/dev/null || true
  if [ "$(head -c4 "$work/vmlinux" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ]; then
    found=yes
    break
  fi
done
if [ -z "$found" ]; then
  say "could not unpack vmlinux, booting the bzImage instead"
  cp "$vmlinuz" "$work/vmlinux"
fi

# Modules the tests need, with everything they depend on. The crypto ones
# are the soft dependencies behind sd_mod's checksums; overlay puts a tmpfs
# over the read-only wine prefix.
wanted=(virtio_pci 9pnet_virtio 9p configfs dummy_hcd libcomposite usb_f_hid
        usb_f_mass_storage usbhid hid_generic uhid usb_storage sd_mod vfat
        nls_cp437 nls_ascii crct10dif_generic crc64_rocksoft_generic overlay)
declare -A path_of=()
while IFS= read -r ko; do
  base="$(basename "$ko" .ko)"
  path_of["${base//-/_}"]="$ko"
done < <(cd "$mods" && find kernel -name '*.ko')

declare -A taken=()
take() {
  local name="${1//-/_}" dep
  [ -n "${taken[$name]:-}" ] && return 0
  local ko="${path_of[$name]:-}"
  if [ -z "$ko" ]; then
    # Built into this kernel: nothing to load.
    grep -q "/${1}.ko\$\|/${1//_/-}.ko\$" "$mods/modules.builtin" && return 0
    say "module $1 not found in $kpkg"
    return 1
  fi
  taken[$name]="$ko"
  local deps
  deps="$(tr '\0' '\n' <"$mods/$ko" | sed -n 's/^depends=//p' | head -n1)"
  for dep in ${deps//,/ }; do
    take "$dep"
  done
}
for m in "${wanted[@]}"; do
  take "$m"
done

root="$work/root"
mkdir -p "$root"/{bin,dev,proc,sys,newroot,lib/modules/"$kver"}
cp "$work/busybox/bin/busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
for ko in "${taken[@]}"; do
  mkdir -p "$root/lib/modules/$kver/$(dirname "$ko")"
  cp "$mods/$ko" "$root/lib/modules/$kver/$ko"
done
cp "$mods/modules.builtin" "$mods/modules.order" "$root/lib/modules/$kver/"
"$root/bin/busybox" depmod -b "$root" "$kver"
install -m 0755 "$here/vm/init.sh" "$root/init"
echo "$kver" >"$root/kernel-version"

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$work/initramfs.cpio"

mv "$work/vmlinux" "$vm_dir/vmlinux"
mv "$work/initramfs.cpio" "$vm_dir/initramfs.cpio"
echo "$kver" >"$vm_dir/kernel-version"
rm -rf "$work"
echo "$recipe" >"$vm_dir/ready"
end=$(date +%s.%N)
say "VM ready in $vm_dir (kernel $kver, ${#taken[@]} modules, $(awk "BEGIN{printf \"%.1f\", $end-$start}") s)"
