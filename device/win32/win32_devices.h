// The Windows device layer: the real implementations of the device seams
// on overlapped HID handles, SetupAPI and the configuration manager,
// device notifications and the logical drives.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "device/device_enumerator.h"
#include "device/device_watcher.h"
#include "device/drive_list.h"
#include "device/hid_port.h"

namespace kavrix::win32 {

// Opens HID interface paths as overlapped HidPorts (see win32_hid_port.h).
std::unique_ptr<HidPortOpener> MakeWin32PortOpener();

// USB devices (GUID_DEVINTERFACE_USB_DEVICE, instance IDs from
// CM_Get_Device_IDW) and HID interfaces (HidD_GetHidGuid) as SetupAPI
// lists them; the interface that declares the update report is marked.
std::unique_ptr<DeviceEnumerator> MakeSetupApiEnumerator();

// Whether a HID interface with this path (in any letter case) is present
// now, by SetupAPI's list alone: nothing is opened.
bool HidInterfaceListed(const std::wstring& path);

// A watcher with a message-only window of its own on a thread of its own:
// RegisterDeviceNotificationW for HID interfaces and for USB devices, of
// which only the receiver's own count (DecodeDeviceChange). Null when the
// thread or its window cannot be made.
std::unique_ptr<DeviceWatcher> MakeNotificationWatcher();

// The event one WM_DEVICECHANGE to the watcher's window carries, if any:
// the arrival or removal of an interface whose name holds the receiver's
// vendor and product ("VID_7C5D&PID_6A45" for its HID interface, counted
// once hidRegistered; one of the update-drive products for a USB device,
// a DevNodesChanged; the HID product's USB device before hidRegistered).
// Everything else (DBT_DEVNODES_CHANGED, volumes, ports, other vendors'
// interfaces, other interface classes, other event codes) is nothing.
std::optional<DeviceEvent> DecodeDeviceChange(WPARAM wParam, LPARAM lParam, bool hidRegistered);

// Logical drives A: to Z: (GetLogicalDrives) with their total bytes
// (GetDiskFreeSpaceExW), removable drives first.
std::unique_ptr<DriveList> MakeLogicalDriveList();

// The user's UI language (GetUserDefaultUILanguage).
std::uint16_t UserUiLanguage();

// Makes the file's bytes durable on its volume (FlushFileBuffers).
bool FlushFileToDevice(const std::filesystem::path& file);

}  // namespace kavrix::win32
