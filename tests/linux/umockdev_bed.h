// A umockdev testbed with the receiver's devices, for tests and benchmarks
// that run under umockdev-wrapper.
#pragma once

#include <umockdev.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kavrix::test {

// Report descriptors as the sysfs attribute holds them (hex for the
// umockdev record format).
// A vendor page collection with report ID 0x81: 64-byte input and output.
inline constexpr const char* kUpdateDescriptorHex =
    "0600FF"    // Usage Page (vendor FF00)
    "0901"      // Usage 1
    "A101"      // Collection (Application)
    "8581"      // Report ID 0x81
    "150026FF00"  // Logical 0..255
    "7508953F"  // 8 bits x 63
    "0902"
    "8102"      // Input
    "0903"
    "9102"      // Output
    "C0";
// A keyboard-like collection with report ID 1 and a long item whose data
// holds the bytes 85 81 (must not count).
inline constexpr const char* kOtherDescriptorHex =
    "05010906A101"
    "8501"
    "FE02F08581"  // long item, two data bytes 85 81
    "05071900290715002501750195088102"
    "C0";

class Testbed {
 public:
  Testbed() : m_bed(umockdev_testbed_new()) {}
  ~Testbed() { g_object_unref(m_bed); }
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  UMockdevTestbed* get() { return m_bed; }

  // Adds devices in umockdev's record format; false on a parse error.
  bool Add(const std::string& record) {
    GError* error = nullptr;
    const bool ok = umockdev_testbed_add_from_string(m_bed, record.c_str(), &error);
    if (!ok && error) {
      std::fprintf(stderr, "umockdev: %s\n", error->message);
      g_error_free(error);
    }
    return ok;
  }

  // Unplugs the device at syspath (/sys/devices/...) and everything below
  // it: removal events children first, then the sysfs tree goes.
  void Unplug(const std::vector<std::string>& syspathsChildFirst) {
    for (const auto& p : syspathsChildFirst) umockdev_testbed_uevent(m_bed, p.c_str(), "remove");
    umockdev_testbed_remove_device(m_bed, syspathsChildFirst.back().c_str());
  }

 private:
  UMockdevTestbed* m_bed;
};

inline constexpr const char* kUsbRoot = "/devices/pci0000:00/0000:00:14.0/usb1";

// A USB device at port `port` ("1-3") with the given IDs (hex text as sysfs
// has it) and, optionally, HID interfaces: one hidraw node per descriptor.
struct UsbSpec {
  std::string port;
  std::string idVendor;
  std::string idProduct;
  std::vector<std::string> descriptorsHex;  // one HID interface each
  int firstHidraw = 0;                      // hidrawN numbering
  bool withHidId = true;                    // set HID_ID on the hid devices
};

inline std::string UsbDevicePath(const UsbSpec& s) { return std::string(kUsbRoot) + "/" + s.port; }

inline std::string HidPath(const UsbSpec& s, std::size_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "0003:%s:%s.%04zX", s.idVendor.c_str(), s.idProduct.c_str(),
                static_cast<std::size_t>(s.firstHidraw) + i + 1);
  return UsbDevicePath(s) + "/" + s.port + ":1." + std::to_string(i) + "/" + name;
}

inline std::string HidrawPath(const UsbSpec& s, std::size_t i) {
  return HidPath(s, i) + "/hidraw/hidraw" + std::to_string(s.firstHidraw + static_cast<int>(i));
}

inline std::string Record(const UsbSpec& s) {
  std::string r;
  r += "P: " + UsbDevicePath(s) + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
  r += "E: DEVNAME=/dev/bus/usb/001/" + std::to_string(100 + s.firstHidraw) + "\n";
  r += "A: idVendor=" + s.idVendor + "\nA: idProduct=" + s.idProduct + "\n\n";
  for (std::size_t i = 0; i < s.descriptorsHex.size(); ++i) {
    const std::string iface = UsbDevicePath(s) + "/" + s.port + ":1." + std::to_string(i);
    r += "P: " + iface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n";
    r += "P: " + HidPath(s, i) + "\nE: SUBSYSTEM=hid\n";
    if (s.withHidId) {
      char hidId[64];
      std::snprintf(hidId, sizeof hidId, "0003:0000%s:0000%s", s.idVendor.c_str(),
                    s.idProduct.c_str());
      r += std::string("E: HID_ID=") + hidId + "\n";
    }
    r += "H: report_descriptor=" + s.descriptorsHex[i] + "\n\n";
    const std::string node = "hidraw" + std::to_string(s.firstHidraw + static_cast<int>(i));
    r += "P: " + HidrawPath(s, i) + "\nN: " + node + "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" +
         node + "\n\n";
  }
  return r;
}

// Syspaths of a USB device's tree, children first (for Testbed::Unplug).
inline std::vector<std::string> TreeChildFirst(const UsbSpec& s) {
  std::vector<std::string> out;
  for (std::size_t i = s.descriptorsHex.size(); i-- > 0;) {
    out.push_back("/sys" + HidrawPath(s, i));
    out.push_back("/sys" + HidPath(s, i));
    out.push_back("/sys" + UsbDevicePath(s) + "/" + s.port + ":1." + std::to_string(i));
  }
  out.push_back("/sys" + UsbDevicePath(s));
  return out;
}

}  // namespace kavrix::test
