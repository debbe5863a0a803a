// The Windows device tree around one device node: its instance ID, and
// where the USB device it is (or lies below) sits and its serial.
#pragma once

#include <windows.h>
#include <cfgmgr32.h>

#include <string>

namespace kavrix::win32 {

// The node's device instance ID; empty when it cannot be read.
std::string InstanceId(DEVINST node);

// The port path and serial of the USB device node that node is or lies
// below (a HID collection's parents are the composite device's interface,
// then the USB device; a disk's, the USB storage device): the port from the
// node's location paths, else its location information; the serial from its
// instance ID where serial is still empty. *usbInstance (when given) gets
// that node's instance ID. A tree without a USB device node (a virtual bus,
// as under wine) leaves everything as it was and returns false.
bool UsbIdentity(DEVINST node, std::string& portPath, std::string& serial,
                 std::string* usbInstance = nullptr);

}  // namespace kavrix::win32
