// DeviceEnumerator on libudev: USB devices with their idVendor/idProduct,
// hidraw nodes with the IDs and report descriptor of their hid parent.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "device/device_globals.h"
#include "device/linux/hidraw_port.h"
#include "device/linux/linux_devices.h"
#include "device/linux/report_descriptor.h"
#include "device/linux/udev_handles.h"

namespace kavrix {
namespace {

// sysfs caps a report descriptor at 4 KiB (HID_MAX_DESCRIPTOR_SIZE).
constexpr std::size_t kMaxDescriptor = 4096;

// The port path (the USB device's sysfs name, "1-1.2") and serial number
// of a USB device.
void UsbIdentity(udev_device* usb, std::string& portPath, std::string& serial) {
  if (usb == nullptr) return;
  if (const char* name = udev_device_get_sysname(usb)) portPath = name;
  if (const char* s = udev_device_get_sysattr_value(usb, "serial")) serial = s;
}

// A USB device's record: its syspath, IDs, port path and serial.
UsbDeviceRecord UsbRecord(udev_device* dev, const std::string& syspath) {
  UsbDeviceRecord rec;
  rec.instanceId = syspath;
  if (const auto ids = udevx::UsbDeviceIds(dev)) {
    rec.vendorId = ids->vendorId;
    rec.productId = ids->productId;
  }
  UsbIdentity(dev, rec.portPath, rec.serial);
  return rec;
}

// One read of the sysfs attribute, which hands over the whole descriptor.
std::vector<std::uint8_t> ReadDescriptor(const std::string& hidSyspath) {
  std::vector<std::uint8_t> bytes;
  const int fd = ::open((hidSyspath + "/report_descriptor").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  std::uint8_t buf[kMaxDescriptor];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n > 0) bytes.assign(buf, buf + n);
  return bytes;
}

class UdevEnumerator final : public DeviceEnumerator {
 public:
  explicit UdevEnumerator(udevx::Udev u) : m_udev(std::move(u)) {}

  std::vector<UsbDeviceRecord> UsbDevices() override {
    std::lock_guard lock(m_mutex);
    std::vector<UsbDeviceRecord> out;
    for (const std::string& syspath : udevx::ScanSubsystem(m_udev.get(), "usb", "usb_device")) {
      udevx::Device dev(udev_device_new_from_syspath(m_udev.get(), syspath.c_str()));
      if (!dev) continue;  // went away during the scan
      out.push_back(UsbRecord(dev.get(), syspath));
    }
    return out;
  }

  std::vector<UsbDeviceRecord> UsbDevicesOfVendor(std::uint16_t vendorId) override {
    std::lock_guard lock(m_mutex);
    std::vector<UsbDeviceRecord> out;
    // libudev matches the value as a glob: four hex digits in either case
    // (the kernel writes lower case; the IDs are parsed either way).
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(vendorId));
    std::string pattern;
    for (const char* c = hex; *c; ++c) {
      if (*c >= 'a' && *c <= 'f') {
        pattern += {'[', *c, static_cast<char>(*c - 'a' + 'A'), ']'};
      } else {
        pattern += *c;
      }
    }
    // Only USB devices carry idVendor (their interfaces do not), so the
    // attribute alone picks them. A DEVTYPE match as well would make libudev
    // read every entry's properties, and with them the udev database (again
    // for each property where udevd keeps none); the type is checked on the
    // few devices that match instead.
    for (const std::string& syspath : udevx::ScanSubsystem(m_udev.get(), "usb", nullptr,
                                                           {"idVendor", pattern.c_str()})) {
      udevx::Device dev(udev_device_new_from_syspath(m_udev.get(), syspath.c_str()));
      if (!dev) continue;  // went away during the scan
      const char* devtype = udev_device_get_devtype(dev.get());
      if (devtype == nullptr || std::string_view(devtype) != "usb_device") continue;
      UsbDeviceRecord rec = UsbRecord(dev.get(), syspath);
      if (rec.vendorId && *rec.vendorId != vendorId) continue;
      out.push_back(std::move(rec));
    }
    return out;
  }

  std::vector<HidInterfaceRecord> HidInterfaces() override {
    std::lock_guard lock(m_mutex);
    std::vector<HidInterfaceRecord> out;
    std::map<std::string, HidIdValue> hidIds;
    for (const std::string& syspath : udevx::ScanSubsystem(m_udev.get(), "hidraw", nullptr)) {
      udevx::Device dev(udev_device_new_from_syspath(m_udev.get(), syspath.c_str()));
      if (!dev) continue;
      const char* node = udev_device_get_devnode(dev.get());
      if (!node) continue;  // nothing to open
      HidInterfaceRecord rec;
      rec.path = node;
      rec.syspath = syspath;
      // The parents are owned by dev; no unref.
      udev_device* hid = udev_device_get_parent_with_subsystem_devtype(dev.get(), "hid", nullptr);
      std::optional<HidIdValue> ids;
      if (hid != nullptr) {
        if (const char* hidId = udev_device_get_property_value(hid, "HID_ID")) ids = ParseHidId(hidId);
      }
      if (ids) hidIds[syspath] = *ids;
      // Another vendor's interface (a keyboard, a mouse) is told apart by
      // its IDs alone: its descriptor, USB parent and serial are not read.
      if (!ids || ids->vendorId == KAVRIX_VENDOR_ID) {
        UsbIdentity(udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device"),
                    rec.portPath, rec.serial);
        if (const char* hidSys = hid != nullptr ? udev_device_get_syspath(hid) : nullptr) {
          rec.declaresUpdateReport = DeclaresReportId(ReadDescriptor(hidSys), UPDATE_REPORT_ID);
        }
      }
      out.push_back(std::move(rec));
    }
    m_hidIds = std::move(hidIds);
    return out;
  }

  HidProbe ProbeHidInterface(const HidInterfaceRecord& iface) override {
    HidProbe probe;
    // The listing's HID_ID tells whose interface this is without opening
    // it. Opening a hidraw node starts the device's interrupt transfers and
    // closing it stops them again, only for the update's own open to start
    // them once more; so another vendor's node is not opened at all, and
    // for the receiver's the access check stands in for the open.
    if (const auto ids = HidIdOf(iface.syspath)) {
      probe.vendorId = ids->vendorId;
      probe.productId = ids->productId;
      probe.status = HidProbeStatus::Ok;
      if (ids->vendorId == KAVRIX_VENDOR_ID && ids->productId == RECEIVER_HID_PRODUCT_ID &&
          ::access(iface.path.c_str(), R_OK | W_OK) != 0) {
        probe.status = HidOpenErrorFromErrno(errno) == HidOpenError::PermissionDenied
                           ? HidProbeStatus::PermissionDenied
                           : HidProbeStatus::OpenFailed;
      }
      return probe;
    }
    // Without HID_ID the node itself is asked.
    const int fd = ::open(iface.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      const HidOpenError why = HidOpenErrorFromErrno(errno);
      probe.status = why == HidOpenError::PermissionDenied ? HidProbeStatus::PermissionDenied
                                                           : HidProbeStatus::OpenFailed;
      return probe;
    }
    hidraw_devinfo info{};
    const bool gotInfo = ::ioctl(fd, HIDIOCGRAWINFO, &info) == 0;
    ::close(fd);
    if (gotInfo) {
      probe.status = HidProbeStatus::Ok;
      probe.vendorId = static_cast<std::uint16_t>(info.vendor);
      probe.productId = static_cast<std::uint16_t>(info.product);
      return probe;
    }
    probe.status = HidProbeStatus::AttributesFailed;
    return probe;
  }

 private:
  // The IDs the hid parent's HID_ID gave in the last listing, or now.
  std::optional<HidIdValue> HidIdOf(const std::string& syspath) {
    if (syspath.empty()) return std::nullopt;
    std::lock_guard lock(m_mutex);
    if (const auto it = m_hidIds.find(syspath); it != m_hidIds.end()) return it->second;
    udevx::Device dev(udev_device_new_from_syspath(m_udev.get(), syspath.c_str()));
    if (!dev) return std::nullopt;
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(dev.get(), "hid", nullptr);
    if (!hid) return std::nullopt;
    const char* hidId = udev_device_get_property_value(hid, "HID_ID");
    if (!hidId) return std::nullopt;
    return ParseHidId(hidId);
  }

  std::mutex m_mutex;  // a udev context is not for concurrent use
  udevx::Udev m_udev;
  std::map<std::string, HidIdValue> m_hidIds;  // by hidraw syspath, from the last listing
};

}  // namespace

std::unique_ptr<DeviceEnumerator> MakeUdevEnumerator() {
  udevx::Udev u(udev_new());
  if (!u) return nullptr;
  return std::make_unique<UdevEnumerator>(std::move(u));
}

}  // namespace kavrix
