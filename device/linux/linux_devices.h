// The Linux device layer: the real implementations of the device seams on
// hidraw, libudev and the mount table.
#pragma once

#include <memory>

#include "device/device_enumerator.h"
#include "device/device_watcher.h"
#include "device/drive_list.h"
#include "device/hid_port.h"

namespace kavrix {

// Opens /dev/hidrawN nodes as HidPorts (see hidraw_port.h).
std::unique_ptr<HidPortOpener> MakeLinuxPortOpener();

// USB devices and hidraw interfaces as libudev sees them. Null when libudev
// cannot be started.
std::unique_ptr<DeviceEnumerator> MakeUdevEnumerator();

// A libudev monitor on the "udev" source. Null when it cannot be started
// (no netlink socket, e.g. in some containers).
std::unique_ptr<DeviceWatcher> MakeUdevWatcher();

// Mounted volumes from /proc/self/mountinfo, the receiver's own first.
std::unique_ptr<DriveList> MakeMountDriveList();

}  // namespace kavrix
