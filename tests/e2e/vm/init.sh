#!/bin/sh
# /init of the end-to-end test VM (busybox sh, inside the initramfs).
# Loads the USB gadget and host drivers, mounts the host's /usr and /etc and
# our source and build trees read-only over 9p, chroots into a root made of
# them and runs the scenario named in /results/run.conf. Its exit code goes to
# /results/status; then the VM powers off.
export PATH=/bin
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
ln -sf /proc/self/fd /dev/fd
ln -sf /proc/self/fd/0 /dev/stdin
ln -sf /proc/self/fd/1 /dev/stdout
ln -sf /proc/self/fd/2 /dev/stderr
echo "e2e-init: up at $(cut -d' ' -f1 /proc/uptime) s" >/dev/console

fail() {
  echo "e2e-init: $*" >/dev/console
  [ -d /results ] && echo 1 >/results/status
  sync
  poweroff -f
}

modprobe -a virtio_pci 9pnet_virtio 9p || fail "cannot load the 9p modules"
p9="trans=virtio,version=9p2000.L,msize=262144"
mkdir -p /results
mount -t 9p -o "$p9" results /results || fail "cannot mount the results share"
[ -f /results/run.conf ] || fail "no run.conf in the results share"
. /results/run.conf

# The USB side: host controller emulation, gadget framework and functions,
# and the host drivers that meet the gadget. hid-generic must be there
# before a HID gadget binds, or the interface gets no hidraw node.
modprobe -a configfs libcomposite usb_f_hid usb_f_mass_storage \
  usbhid hid_generic uhid sd_mod vfat nls_cp437 nls_ascii || fail "cannot load the USB modules"
# Two emulated host ports and gadget controllers: room for a second receiver.
modprobe dummy_hcd num=2 || fail "cannot load dummy_hcd"
modprobe overlay || fail "cannot load overlay"
modprobe usb_storage delay_use=0 || fail "cannot load usb_storage"
mount -t configfs none /sys/kernel/config || fail "cannot mount configfs"

r=/newroot
mount -t tmpfs -o mode=0755 root "$r"
mkdir -p "$r/usr" "$r/etc" "$r/proc" "$r/sys" "$r/dev" "$r/run" "$r/tmp" "$r/results" "$r/root"
chmod 1777 "$r/tmp"
for l in bin sbin lib lib64; do ln -s "usr/$l" "$r/$l"; done
mount -t 9p -o "$p9,ro,cache=loose" usr "$r/usr" || fail "cannot mount /usr"
mount -t 9p -o "$p9,ro,cache=loose" etc "$r/etc" || fail "cannot mount /etc"
mkdir -p "$r$KAVRIX_SRC"
mount -t 9p -o "$p9,ro,cache=loose" src "$r$KAVRIX_SRC" || fail "cannot mount the source tree"
[ -d "$r$KAVRIX_BUILD" ] || mkdir -p "$r$KAVRIX_BUILD"
mount -t 9p -o "$p9,ro,cache=loose" build "$r$KAVRIX_BUILD" || fail "cannot mount the build tree"
mount --bind /results "$r/results"
mount --rbind /proc "$r/proc"
mount --rbind /sys "$r/sys"
mount --rbind /dev "$r/dev"
mkdir -p "$r/dev/pts" "$r/dev/shm"
mount -t devpts devpts "$r/dev/pts" 2>/dev/null
mount -t tmpfs -o mode=1777 shm "$r/dev/shm"
mount -t tmpfs -o mode=0755 run "$r/run"

echo "e2e-init: running ${KAVRIX_SCENARIO} at $(cut -d' ' -f1 /proc/uptime) s" >/dev/console
chroot "$r" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/usr/sbin HOME=/root TERM=dumb LANG=C.UTF-8 \
  KAVRIX_RUN_CONF=/results/run.conf \
  /usr/bin/bash "$KAVRIX_SRC/tests/e2e/vm/run-scenario.sh" "$KAVRIX_SCENARIO" </dev/console >/dev/console 2>&1
echo $? >/results/status
echo "e2e-init: done at $(cut -d' ' -f1 /proc/uptime) s" >/dev/console
sync
umount "$r/results" 2>/dev/null
umount /results 2>/dev/null
poweroff -f
