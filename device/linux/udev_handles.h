// Owning handles for libudev objects, and small helpers over them.
#pragma once

#include <libudev.h>

#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

namespace kavrix::udevx {

struct UdevUnref {
  void operator()(udev* p) const { udev_unref(p); }
};
struct DeviceUnref {
  void operator()(udev_device* p) const { udev_device_unref(p); }
};
struct EnumerateUnref {
  void operator()(udev_enumerate* p) const { udev_enumerate_unref(p); }
};
struct MonitorUnref {
  void operator()(udev_monitor* p) const { udev_monitor_unref(p); }
};

using Udev = std::unique_ptr<udev, UdevUnref>;
using Device = std::unique_ptr<udev_device, DeviceUnref>;
using Enumerate = std::unique_ptr<udev_enumerate, EnumerateUnref>;
using Monitor = std::unique_ptr<udev_monitor, MonitorUnref>;

// A C string from libudev as std::string; "" for null.
inline std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

// A sysfs attribute value a scan asks for (name empty: none).
struct SysattrMatch {
  const char* name = nullptr;
  const char* value = nullptr;
};
// The syspaths an enumeration of subsystem (and, when given, DEVTYPE and
// the attribute value) finds, in libudev's order. Empty when the
// enumeration cannot be made.
std::vector<std::string> ScanSubsystem(udev* u, const char* subsystem, const char* devtype,
                                       SysattrMatch sysattr = {});

// The vendor and product of a USB device ("usb_device"), from its idVendor
// and idProduct attributes.
struct UsbIds {
  std::uint16_t vendorId;
  std::uint16_t productId;
};
std::optional<UsbIds> UsbDeviceIds(udev_device* usbDevice);

// True for the receiver in update-drive mode (vendor 7C5D, one of the
// update-mode product IDs).
bool IsReceiverUpdateDrive(const UsbIds& ids);

}  // namespace kavrix::udevx
