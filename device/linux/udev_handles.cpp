// Helpers over libudev shared by the enumerator and the drive list.
#include "device/linux/udev_handles.h"

#include <algorithm>
#include <iterator>

#include "device/device_globals.h"
#include "device/linux/report_descriptor.h"

namespace kavrix::udevx {

// Lists a subsystem's devices through libudev, reads a USB device's IDs from sysfs and tells by
// them whether it is the receiver as an update drive. Failures come back as an empty list or
// nullopt, so callers cannot tell a failed scan from one that found nothing.
std::vector<std::string> ScanSubsystem(udev* u, const char* subsystem, const char* devtype,
                                       SysattrMatch sysattr) {
  std::vector<std::string> out;
  Enumerate e(udev_enumerate_new(u));
  if (!e) return out;
  if (udev_enumerate_add_match_subsystem(e.get(), subsystem) < 0) return out;
  // A filter that cannot be added ends the call, since scanning without it would return devices
  // not asked for.
  if (devtype && udev_enumerate_add_match_property(e.get(), "DEVTYPE", devtype) < 0) return out;
  if (sysattr.name &&
      udev_enumerate_add_match_sysattr(e.get(), sysattr.name, sysattr.value) < 0) {
    return out;
  }
  if (udev_enumerate_scan_devices(e.get()) < 0) return out;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
    // The names belong to the enumeration, which is released on return, so they are copied.
    if (const char* name = udev_list_entry_get_name(entry)) out.emplace_back(name);
  }
  return out;
}

std::optional<UsbIds> UsbDeviceIds(udev_device* usbDevice) {
  // Null is accepted so that a parent lookup's result can be passed unchecked.
  if (!usbDevice) return std::nullopt;
  const char* vid = udev_device_get_sysattr_value(usbDevice, "idVendor");
  const char* pid = udev_device_get_sysattr_value(usbDevice, "idProduct");
  if (!vid || !pid) return std::nullopt;
  const auto v = ParseSysfsHex16(vid);
  const auto p = ParseSysfsHex16(pid);
  if (!v || !p) return std::nullopt;
  return UsbIds{*v, *p};
}

bool IsReceiverUpdateDrive(const UsbIds& ids) {
  return ids.vendorId == KAVRIX_VENDOR_ID &&
         std::find(std::begin(MASS_STORAGE_PRODUCT_IDS), std::end(MASS_STORAGE_PRODUCT_IDS),
                   ids.productId) != std::end(MASS_STORAGE_PRODUCT_IDS);
}

}  // namespace kavrix::udevx
