// DeviceEnumerator on SetupAPI and the configuration manager: present USB
// devices by their instance IDs, present HID interfaces of the receiver by
// their paths, with HidD_GetAttributes for the IDs and the preparsed report
// capabilities for the update report. Each receiver's port path comes from
// the location of its USB device node (found with CM_Get_Parent), its
// serial from the HID serial string or else that node's instance ID.
#include <windows.h>
#include <cfgmgr32.h>
#include <objbase.h>
#include <setupapi.h>

#include <cstddef>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "device/chid.h"
#include "device/device_globals.h"
#include "device/usb_identity.h"
#include "device/win32/device_tree.h"
#include "device/win32/hid_sdk.h"
#include "device/win32/wide_text.h"
#include "device/win32/win32_devices.h"

namespace kavrix::win32 {
namespace {

constexpr wchar_t kUsbDeviceClass[] = L"{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
// How often an interface's detail is asked again after it failed with a
// buffer that turned out too small, before the interface is skipped.
constexpr int kDetailAttempts = 3;
// HID strings are at most 126 wide characters (a USB string descriptor).
constexpr ULONG kHidStringChars = 128;

// A device information set, destroyed with its owner.
class DeviceInfoSet {
 public:
  explicit DeviceInfoSet(const GUID& classGuid)
      : m_set(SetupDiGetClassDevsW(&classGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {}
  ~DeviceInfoSet() {
    if (m_set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(m_set);
  }
  DeviceInfoSet(const DeviceInfoSet&) = delete;
  DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
  HDEVINFO get() const { return m_set; }
  explicit operator bool() const { return m_set != INVALID_HANDLE_VALUE; }

 private:
  HDEVINFO m_set;
};

class Handle {
 public:
  explicit Handle(HANDLE h) : m_h(h) {}
  ~Handle() {
    if (m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return m_h; }
  explicit operator bool() const { return m_h != INVALID_HANDLE_VALUE; }

 private:
  HANDLE m_h;
};

// The detail of interface `data`, into a buffer kept across interfaces:
// tried with the buffer held, and when that fails, the size is asked again
// and the buffer grown (a later interface's path may be longer). Empty when
// it keeps failing.
std::optional<std::wstring> InterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data,
                                          std::vector<std::byte>& buffer, DEVINST* node) {
  for (int attempt = 0; attempt < kDetailAttempts; ++attempt) {
    if (buffer.size() >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      SP_DEVINFO_DATA info{};
      info.cbSize = sizeof info;
      if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, static_cast<DWORD>(buffer.size()),
                                           nullptr, &info)) {
        *node = info.DevInst;
        return std::wstring(detail->DevicePath);
      }
    }
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return std::nullopt;
    // Aligned storage: the detail starts with a DWORD.
    buffer.assign(required + sizeof(DWORD), std::byte{0});
  }
  return std::nullopt;
}

// Whether any input, output or feature report of the interface carries
// the report ID, by its preparsed data (what the report descriptor
// declares, as the HID class driver parsed it).
bool DeclaresReportId(HANDLE h, UCHAR reportId) {
  PHIDP_PREPARSED_DATA pp = nullptr;
  if (!HidD_GetPreparsedData(h, &pp)) return false;
  bool found = false;
  HIDP_CAPS caps{};
  if (HidP_GetCaps(pp, &caps) == HIDP_STATUS_SUCCESS) {
    const struct {
      HIDP_REPORT_TYPE type;
      USHORT values;
      USHORT buttons;
    } kinds[] = {
        {HidP_Input, caps.NumberInputValueCaps, caps.NumberInputButtonCaps},
        {HidP_Output, caps.NumberOutputValueCaps, caps.NumberOutputButtonCaps},
        {HidP_Feature, caps.NumberFeatureValueCaps, caps.NumberFeatureButtonCaps},
    };
    for (const auto& kind : kinds) {
      if (found) break;
      if (kind.values > 0) {
        std::vector<HIDP_VALUE_CAPS> values(kind.values);
        USHORT n = kind.values;
        if (HidP_GetValueCaps(kind.type, values.data(), &n, pp) == HIDP_STATUS_SUCCESS) {
          for (USHORT i = 0; i < n && !found; ++i) found = values[i].ReportID == reportId;
        }
      }
      if (!found && kind.buttons > 0) {
        std::vector<HIDP_BUTTON_CAPS> buttons(kind.buttons);
        USHORT n = kind.buttons;
        if (HidP_GetButtonCaps(kind.type, buttons.data(), &n, pp) == HIDP_STATUS_SUCCESS) {
          for (USHORT i = 0; i < n && !found; ++i) found = buttons[i].ReportID == reportId;
        }
      }
    }
  }
  HidD_FreePreparsedData(pp);
  return found;
}

// The interface's serial number string; empty when it has none.
std::string HidSerial(HANDLE h) {
  wchar_t s[kHidStringChars] = {};
  if (!HidD_GetSerialNumberString(h, s, sizeof s - sizeof(wchar_t))) return {};
  return Narrow(s);
}

class SetupApiEnumerator final : public DeviceEnumerator {
 public:
  std::vector<UsbDeviceRecord> UsbDevices() override {
    std::vector<UsbDeviceRecord> out;
    GUID usbClass{};
    if (FAILED(CLSIDFromString(kUsbDeviceClass, &usbClass))) return out;
    DeviceInfoSet set(usbClass);
    if (!set) return out;
    for (DWORD i = 0;; ++i) {
      SP_DEVINFO_DATA info{};
      info.cbSize = sizeof info;
      if (!SetupDiEnumDeviceInfo(set.get(), i, &info)) break;
      UsbDeviceRecord rec;
      rec.instanceId = InstanceId(info.DevInst);  // the search reads the IDs from it
      if (rec.instanceId.empty()) continue;
      if (const std::optional<ParsedUsbIds> ids = ParseInstanceIds(rec.instanceId);
          ids && ids->vendorId == KAVRIX_VENDOR_ID) {
        UsbIdentity(info.DevInst, rec.portPath, rec.serial);
      }
      out.push_back(std::move(rec));
    }
    return out;
  }

  std::vector<HidInterfaceRecord> HidInterfaces() override {
    std::vector<HidInterfaceRecord> out;
    GUID hidClass{};
    HidD_GetHidGuid(&hidClass);
    DeviceInfoSet set(hidClass);
    if (!set) return out;
    std::vector<std::byte> detail;
    for (DWORD i = 0;; ++i) {
      SP_DEVICE_INTERFACE_DATA data{};
      data.cbSize = sizeof data;
      if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &hidClass, i, &data)) break;
      DEVINST node = 0;
      const std::optional<std::wstring> path = InterfacePath(set.get(), data, detail, &node);
      if (!path) continue;
      HidInterfaceRecord rec;
      rec.path = Narrow(*path);
      // Another device's interface (a keyboard, a headset) is told by the
      // IDs in its path alone and never opened: not even to read its
      // attributes, which would wake or disturb it.
      if (!PathNamesReceiverHid(rec.path)) continue;
      rec.syspath = rec.path;
      // Access 0 asks nothing of the device: it opens even an interface
      // that another program holds, and is enough for the preparsed data
      // and the serial string.
      Handle h(CreateFileW(path->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr));
      if (h) {
        rec.declaresUpdateReport = DeclaresReportId(h.get(), UPDATE_REPORT_ID);
        rec.serial = HidSerial(h.get());
      }
      UsbIdentity(node, rec.portPath, rec.serial);
      out.push_back(std::move(rec));
    }
    return out;
  }

  HidProbe ProbeHidInterface(const HidInterfaceRecord& iface) override {
    HidProbe probe;
    if (!PathNamesReceiverHid(iface.path)) return probe;  // not ours: left unopened
    const std::wstring path = Widen(iface.path);
    Handle h(path.empty() ? INVALID_HANDLE_VALUE
                          : CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OVERLAPPED, nullptr));
    if (!h) {
      probe.status = GetLastError() == ERROR_ACCESS_DENIED ? HidProbeStatus::PermissionDenied
                                                           : HidProbeStatus::OpenFailed;
      return probe;
    }
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (!HidD_GetAttributes(h.get(), &attributes)) {
      probe.status = HidProbeStatus::AttributesFailed;
      return probe;
    }
    probe.status = HidProbeStatus::Ok;
    probe.vendorId = attributes.VendorID;
    probe.productId = attributes.ProductID;
    return probe;
  }
};

}  // namespace

bool HidInterfaceListed(const std::wstring& path) {
  GUID hidClass{};
  HidD_GetHidGuid(&hidClass);
  DeviceInfoSet set(hidClass);
  if (!set) return true;  // cannot tell: not taken for gone
  std::vector<std::byte> detail;
  for (DWORD i = 0;; ++i) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &hidClass, i, &data)) break;
    DEVINST node = 0;
    const std::optional<std::wstring> listed = InterfacePath(set.get(), data, detail, &node);
    if (listed && CompareStringOrdinal(listed->c_str(), -1, path.c_str(), -1, TRUE) == CSTR_EQUAL) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<DeviceEnumerator> MakeSetupApiEnumerator() {
  return std::make_unique<SetupApiEnumerator>();
}

}  // namespace kavrix::win32
