// The receiver's identity from the device tree's texts, on strings as
// Windows and wine give them: location paths, location information and
// instance IDs, and the interface-path filter that keeps every other
// device unopened.
#include "device/usb_identity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kavrix {
namespace {

struct TextCase {
  const char* text;
  std::optional<std::string> expected;
};

TEST(UsbIdentity, PortPathFromLocationPaths) {
  const TextCase cases[] = {
      // A receiver on a root port, and behind one and two hubs.
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)", "1400-2"},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(1)", "1400-2.1"},
      {"PCIROOT(0)#PCI(1D00)#USBROOT(0)#USB(1)#USB(4)#USB(12)", "1d00-1.4.12"},
      // A controller behind a PCI bridge; another root index.
      {"PCIROOT(0)#PCI(1C04)#PCI(0000)#USBROOT(0)#USB(3)", "1c04.0000-3"},
      {"PCIROOT(1)#PCI(0000)#USBROOT(1)#USB(3)", "0000-3"},
      // No PCI location: the root's index tells the controller.
      {"ACPI(_SB_)#USBROOT(0)#USB(5)", "root0-5"},
      {"USBROOT(2)#USB(5)", "root2-5"},
      // One interface of a composite device: its device's ports.
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USBMI(0)", "1400-2"},
      // Leading zeros are the same port.
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(007)", "1400-7"},
      // What is no USB port path at all.
      {"", std::nullopt},
      {"PCIROOT(0)#PCI(1400)", std::nullopt},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)", std::nullopt},
      {"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS02)", std::nullopt},
      {"PCIROOT(0)#PCI(1400)#USB(2)", std::nullopt},            // a port without a root hub
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(x)", std::nullopt},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB()", std::nullopt},
      {"PCIROOT(0)#PCI(14G0)#USBROOT(0)#USB(2)", std::nullopt},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2", std::nullopt},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#ACPI(X)#USB(2)", std::nullopt},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USBROOT(1)#USB(2)", std::nullopt},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(9999999999)", std::nullopt},
      {"##", std::nullopt},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PortPathFromLocationPath(c.text), c.expected);
  }
}

TEST(UsbIdentity, PortPathFromLocationInformation) {
  const TextCase cases[] = {
      {"Port_#0002.Hub_#0001", "hub1-2"},
      {"Port_#0012.Hub_#0010", "hub10-12"},
      {"Port_#0000.Hub_#0000", "hub0-0"},
      {"Port_#2.Hub_#3", "hub3-2"},
      {"", std::nullopt},
      {"0000.0014.0000.002.000.000.000.000.000", std::nullopt},  // a USB device's own numbers
      {"Port_#0002", std::nullopt},
      {"Port_#.Hub_#0001", std::nullopt},
      {"Port_#0002.Hub_#", std::nullopt},
      {"Port_#0002.Hub_#0001 ", std::nullopt},
      {"port_#0002.hub_#0001", std::nullopt},
      {"Kavrix Orvan Receiver", std::nullopt},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PortPathFromLocationInfo(c.text), c.expected);
  }
}

TEST(UsbIdentity, SerialFromInstanceId) {
  const TextCase cases[] = {
      {"USB\\VID_7C5D&PID_6A45\\KX0001", "KX0001"},
      {"usb\\vid_7c5d&pid_6a33\\KX0001", "KX0001"},  // the drive-mode device
      {"USB\\VID_7C5D&PID_6A45\\0123456789ABCDEF", "0123456789ABCDEF"},
      // No serial: Windows made the ID up.
      {"USB\\VID_7C5D&PID_6A45\\5&2C3B1D7&0&2", std::nullopt},
      // An interface of a composite device, a HID collection, another bus.
      {"USB\\VID_7C5D&PID_6A45&MI_00\\6&1A2B3C&0&0000", std::nullopt},
      {"USB\\VID_7C5D&PID_6A45&MI_00\\KX0001", std::nullopt},
      {"HID\\VID_7C5D&PID_6A45\\7&11223344&0&0000", std::nullopt},
      {"HID\\VID_7C5D&PID_6A45\\KX0001", std::nullopt},
      {"WINEBUS\\VID_7C5D&PID_6A45\\KX0001", std::nullopt},
      {"USB\\ROOT_HUB30\\4&1234&0&0", std::nullopt},
      {"USB\\VID_7C5D&PID_6A45\\", std::nullopt},
      {"USB\\VID_7C5D&PID_6A45", std::nullopt},
      {"USB\\VID_7C5D&PID_6A45\\KX0001\\more", std::nullopt},
      {"", std::nullopt},
      // As wine lists the gadget: its HID collection (on winebus, no
      // parent) and the USB device wineusb makes of it, without a serial.
      {"HID\\VID_7C5D&PID_6A45&MI_00\\528&E2E0001&0&0", std::nullopt},
      {"WINEBUS\\VID_7C5D&PID_6A45&MI_00\\528&E2E0001&0&0", std::nullopt},
      {"USB\\VID_7C5D&PID_6A45\\512&528&1&1", std::nullopt},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SerialFromInstanceId(c.text), c.expected);
  }
  EXPECT_TRUE(IsUsbDeviceInstance("USB\\VID_7C5D&PID_6A45\\5&2C3B1D7&0&2"));
  EXPECT_FALSE(IsUsbDeviceInstance("USB\\VID_7C5D&PID_6A45&MI_01\\6&1A2B3C&0&0001"));
}

TEST(UsbIdentity, OnlyTheReceiversInterfacePathsPass) {
  const struct {
    const char* path;
    bool ours;
  } cases[] = {
      {"\\\\?\\hid#vid_7c5d&pid_6a45&mi_00#7&2b1c3d4e&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", true},
      {"\\\\?\\hid#vid_7c5d&pid_6a45&mi_00#528&e2e0001&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030}", true},
      {"\\\\?\\hid#vid_845e&pid_0001#0&0000&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030}", false},
      {"\\\\?\\HID#VID_7C5D&PID_6A45#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", true},
      {"\\\\?\\hid#Vid_7c5D&Pid_6A45#x", true},
      // Another product of ours (the update drive), another vendor, near misses.
      {"\\\\?\\hid#vid_7c5d&pid_6a33#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", false},
      {"\\\\?\\hid#vid_046d&pid_c52b&mi_00#8&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", false},
      {"\\\\?\\hid#vid_7c5d#pid_6a45", false},
      {"\\\\?\\hid#vid_7c5e&pid_6a45", false},
      {"vid_7c5d&pid_6a4", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PathNamesReceiverHid(c.path), c.ours);
  }
}

}  // namespace
}  // namespace kavrix
