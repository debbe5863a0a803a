#include "device/win32/device_tree.h"

#include <devpropdef.h>

#include <cwchar>
#include <vector>

#include "device/usb_identity.h"
#include "device/win32/wide_text.h"

namespace kavrix::win32 {
namespace {

// Instance IDs are read into a buffer of this many wide characters.
constexpr ULONG kInstanceIdChars = 200;
// How far up the device tree the USB device node is looked for (HID
// collection or disk, composite interface or storage device, USB device,
// and some slack).
constexpr int kParentLevels = 6;

// DEVPKEY_Device_LocationPaths, defined here: <devpkey.h> defines its keys
// in every file that includes it.
constexpr DEVPROPKEY kLocationPathsKey = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 37};

// The node's location paths (a list of strings), each as UTF-8.
std::vector<std::string> LocationPaths(DEVINST node) {
  std::vector<std::string> out;
  DEVPROPTYPE type = 0;
  ULONG size = 0;
  CM_Get_DevNode_PropertyW(node, &kLocationPathsKey, &type, nullptr, &size, 0);
  if (size == 0) return out;
  std::vector<wchar_t> buf(size / sizeof(wchar_t) + 2, L'\0');
  if (CM_Get_DevNode_PropertyW(node, &kLocationPathsKey, &type, reinterpret_cast<PBYTE>(buf.data()),
                               &size, 0) != CR_SUCCESS ||
      (type != DEVPROP_TYPE_STRING_LIST && type != DEVPROP_TYPE_STRING)) {
    return out;
  }
  for (const wchar_t* p = buf.data(); *p != L'\0'; p += std::wcslen(p) + 1) {
    out.push_back(Narrow(p));
    if (type == DEVPROP_TYPE_STRING) break;
  }
  return out;
}

std::string LocationInformation(DEVINST node) {
  wchar_t buf[256] = {};
  ULONG size = sizeof buf - sizeof(wchar_t);
  ULONG type = 0;
  if (CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_LOCATION_INFORMATION, &type, buf, &size, 0) !=
      CR_SUCCESS) {
    return {};
  }
  return Narrow(buf);
}

// The port path of a node from its own location, empty when it tells none.
std::string NodePortPath(DEVINST node) {
  for (const std::string& path : LocationPaths(node)) {
    if (const auto port = PortPathFromLocationPath(path)) return *port;
  }
  if (const auto port = PortPathFromLocationInfo(LocationInformation(node))) return *port;
  return {};
}

}  // namespace

bool UsbIdentity(DEVINST node, std::string& portPath, std::string& serial, std::string* usbInstance) {
  for (int level = 0; level < kParentLevels; ++level) {
    const std::string id = InstanceId(node);
    if (IsUsbDeviceInstance(id)) {
      portPath = NodePortPath(node);
      if (serial.empty()) {
        if (const auto s = SerialFromInstanceId(id)) serial = *s;
      }
      if (usbInstance) *usbInstance = id;
      return true;
    }
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) return false;
    node = parent;
  }
  return false;
}

std::string InstanceId(DEVINST node) {
  wchar_t id[kInstanceIdChars] = {};
  if (CM_Get_Device_IDW(node, id, kInstanceIdChars, 0) != CR_SUCCESS) return {};
  return Narrow(id);
}

}  // namespace kavrix::win32
