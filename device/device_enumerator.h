// The device enumerator seam: which USB devices and HID interfaces are
// present. The search rules (FindDevice, OpenHidDevice) run over it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavrix {

// One present USB device. Platforms that know the IDs as numbers (libudev)
// fill vendorId/productId; platforms that only have a device instance ID
// text (Windows: "USB\VID_7C5D&PID_6A33\...") leave them empty and the
// search parses instanceId.
struct UsbDeviceRecord {
  std::string instanceId;               // instance ID text or sysfs path
  std::optional<std::uint16_t> vendorId;
  std::optional<std::uint16_t> productId;
  // Where it is plugged in, stable across a re-plug into the same port
  // (Linux: the USB device's sysfs name, "1-1.2"), and its serial number
  // string; either may be empty when the platform does not tell.
  std::string portPath{};
  std::string serial{};
};

// One present HID interface, in the enumerator's stable order.
struct HidInterfaceRecord {
  std::string path;                    // what HidPortOpener::Open takes (/dev/hidrawN, "sim:")
  std::string syspath;                 // platform identity of the interface, may be empty
  bool declaresUpdateReport = false;   // its report descriptor declares report ID 0x81
  std::string portPath{};              // of the USB device it belongs to (see UsbDeviceRecord)
  std::string serial{};
};

enum class HidProbeStatus {
  Ok,                // attributes read
  OpenFailed,        // the interface could not be opened
  PermissionDenied,  // it could not be opened for lack of permission
  AttributesFailed,  // opened, but its attributes could not be read
};

struct HidProbe {
  HidProbeStatus status = HidProbeStatus::OpenFailed;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
};

class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;

  // The USB devices present now. A device set that cannot be obtained is empty.
  virtual std::vector<UsbDeviceRecord> UsbDevices() = 0;

  // The USB devices present now whose vendor ID is vendorId: what the
  // device search looks at. A platform that can ask for them alone (libudev
  // matches the vendor attribute) need not read every other device; the
  // default takes UsbDevices() and keeps that vendor's.
  virtual std::vector<UsbDeviceRecord> UsbDevicesOfVendor(std::uint16_t vendorId);

  // The HID interfaces present now.
  virtual std::vector<HidInterfaceRecord> HidInterfaces() = 0;

  // Opens the interface for reading and writing and reads its vendor and
  // product IDs, then closes it again.
  virtual HidProbe ProbeHidInterface(const HidInterfaceRecord& iface) = 0;
};

}  // namespace kavrix
