// The Windows device layer: the real implementations of the device seams
// on overlapped HID handles, SetupAPI and the configuration manager,
// device notifications and the logical drives.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <memory>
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
// RegisterDeviceNotificationW for HID interfaces (Arrival, RemoveComplete)
// and, standing in for the DBT_DEVNODES_CHANGED broadcast that only
// top-level windows get, for USB devices (DevNodesChanged). Null when the
// thread or its window cannot be made.
std::unique_ptr<DeviceWatcher> MakeNotificationWatcher();

// A watcher on a window of the caller's (the GUI's main window): the HID
// notification is registered for that window, and its window procedure
// hands every WM_DEVICECHANGE to HandleDeviceChange. Used on that window's
// thread only.
class WindowDeviceWatcher : public DeviceWatcher {
 public:
  // Queues the events one WM_DEVICECHANGE carries (DBT_DEVICEARRIVAL and
  // DBT_DEVICEREMOVECOMPLETE of a device interface, DBT_DEVNODES_CHANGED)
  // and calls the events-pending callback when one was queued.
  virtual void HandleDeviceChange(WPARAM wParam, LPARAM lParam) = 0;
};
std::unique_ptr<WindowDeviceWatcher> MakeWindowDeviceWatcher(HWND window);

// Logical drives A: to Z: (GetLogicalDrives) with their total bytes
// (GetDiskFreeSpaceExW), removable drives first.
std::unique_ptr<DriveList> MakeLogicalDriveList();

// The user's UI language (GetUserDefaultUILanguage).
std::uint16_t UserUiLanguage();

// Makes the file's bytes durable on its volume (FlushFileBuffers).
bool FlushFileToDevice(const std::filesystem::path& file);

}  // namespace kavrix::win32
