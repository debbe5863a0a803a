// What identifies a receiver across a re-plug, from the texts Windows'
// device tree gives: the USB port path from a device node's location and
// the serial from an instance ID, and which interface paths can be ours at
// all. Pure text rules, so that recorded strings test them on any host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavrix {

// True when a device interface path (or instance ID) names the receiver's
// HID vendor and product ("vid_7c5d&pid_6a45", in any letter case). Paths
// of other devices are never opened.
bool PathNamesReceiverHid(std::string_view path);

// The port path from a node's location paths entry, e.g.
// "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(1)" gives "1400-2.1": the
// host controller's PCI location (lower-case hex, bridges joined by "."),
// then the port on the root hub and on each hub below it. Empty when the
// entry has no USB port in it.
std::optional<std::string> PortPathFromLocationPath(std::string_view locationPath);

// The port path from a node's location information, "Port_#0002.Hub_#0001"
// gives "hub1-2" (hub numbers are the system's own and stay with the hub).
// Empty for any other text.
std::optional<std::string> PortPathFromLocationInfo(std::string_view locationInfo);

// The serial number part of a USB device's instance ID
// ("USB\VID_7C5D&PID_6A45\KX0001" gives "KX0001"). Empty when the device
// has none: Windows then makes up an ID of its own with '&' in it
// ("5&2c3b1d7&0&2"), or the ID is not a USB device's.
std::optional<std::string> SerialFromInstanceId(std::string_view instanceId);

// Whether an instance ID names a USB device itself ("USB\VID_xxxx&PID_xxxx\..."),
// not one interface of a composite device ("...&MI_00\...").
bool IsUsbDeviceInstance(std::string_view instanceId);

}  // namespace kavrix
