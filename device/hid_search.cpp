// The device search: finds the receiver among the USB devices (either
// form) and among the HID interfaces, over the DeviceEnumerator seam.
#include <algorithm>
#include <string_view>
#include <vector>

#include "device/chid.h"
#include "device/device_globals.h"

namespace kavrix {
namespace {

bool IsMassStorageProduct(std::uint16_t productId) {
  return std::find(std::begin(MASS_STORAGE_PRODUCT_IDS), std::end(MASS_STORAGE_PRODUCT_IDS),
                   productId) != std::end(MASS_STORAGE_PRODUCT_IDS);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Up to four hex digits at the start of text; empty when there is none.
std::optional<std::uint16_t> ParseHex4(std::string_view text) {
  unsigned value = 0;
  std::size_t used = 0;
  while (used < 4 && used < text.size()) {
    const int d = HexDigit(text[used]);
    if (d < 0) break;
    value = value * 16 + static_cast<unsigned>(d);
    ++used;
  }
  if (used == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A USB record's IDs: the numbers when the enumerator knows them, else
// what the instance ID text says.
std::optional<ParsedUsbIds> UsbRecordIds(const UsbDeviceRecord& rec) {
  if (rec.vendorId && rec.productId) return ParsedUsbIds{*rec.vendorId, *rec.productId};
  return ParseInstanceIds(rec.instanceId);
}

}  // namespace

std::vector<UsbDeviceRecord> DeviceEnumerator::UsbDevicesOfVendor(std::uint16_t vendorId) {
  std::vector<UsbDeviceRecord> devices = UsbDevices();
  std::erase_if(devices, [vendorId](const UsbDeviceRecord& rec) {
    const auto ids = UsbRecordIds(rec);
    return !ids || ids->vendorId != vendorId;
  });
  return devices;
}

std::optional<ParsedUsbIds> ParseInstanceIds(const std::string& instanceId) {
  constexpr std::string_view kVid = "VID_";
  constexpr std::string_view kPid = "PID_";
  const std::string_view id(instanceId);
  const auto v = id.find(kVid);
  const auto p = id.find(kPid);
  if (v == std::string_view::npos || p == std::string_view::npos) return std::nullopt;
  const auto vendor = ParseHex4(id.substr(v + kVid.size()));
  const auto product = ParseHex4(id.substr(p + kPid.size()));
  if (!vendor || !product) return std::nullopt;
  return ParsedUsbIds{*vendor, *product};
}

bool CheckDeviceIds(std::uint16_t vendorId, std::uint16_t productId) {
  if (vendorId == KAVRIX_VENDOR_ID && productId == RECEIVER_HID_PRODUCT_ID) {
    g_nDeviceType = DEVICE_TYPE_RECEIVER;
    return true;
  }
  g_nDeviceType = DEVICE_TYPE_OTHER;
  return false;
}

bool CHid::FindDevice() {
  bool registerNow = false;
  bool found = false;
  {
    std::lock_guard lock(m_searchMutex);
    g_bMassStorageMode = false;
    m_bAccessDenied = false;

    // The receiver vendor's USB devices first: one in update-drive mode
    // decides the form.
    bool massStorage = false;
    for (const UsbDeviceRecord& rec : m_enumerator.UsbDevicesOfVendor(KAVRIX_VENDOR_ID)) {
      const auto ids = UsbRecordIds(rec);
      if (ids && IsMassStorageProduct(ids->productId)) {
        massStorage = true;
      }
    }
    if (massStorage) {
      g_bMassStorageMode = true;
      g_nDeviceType = DEVICE_TYPE_RECEIVER;
      return true;  // m_bDeviceFound keeps its value; no HID stage
    }

    // The probe of OpenHidDevice already told whose interface it is and
    // whether it can be opened; a handle that would only be closed again is
    // not asked for.
    found = OpenHidDevice(nullptr);
    if (!m_bNotifyRegistered) {
      m_bNotifyRegistered = true;  // a failed registration is not retried
      registerNow = true;
    }
    m_bDeviceFound = found;
  }
  // Outside the search lock: the registration may be a message sent to the
  // watcher's thread, and a thread waiting in a sent message takes the
  // messages sent to it meanwhile, one of which may run a search.
  if (registerNow) RegisterHidNotification();
  return found;
}

bool CHid::OpenHidDevice(std::unique_ptr<HidPort>* phDevice) {
  std::vector<HidInterfaceRecord> interfaces = m_enumerator.HidInterfaces();
  // The interface that declares the update report comes first; the others
  // keep their order behind it, so without any such declaration the first
  // matching interface is taken.
  std::stable_partition(interfaces.begin(), interfaces.end(),
                        [](const HidInterfaceRecord& i) { return i.declaresUpdateReport; });

  for (const HidInterfaceRecord& iface : interfaces) {
    const HidProbe probe = m_enumerator.ProbeHidInterface(iface);
    if (probe.status == HidProbeStatus::PermissionDenied) {
      // Skipped like any unopenable interface, but remembered when it is
      // the receiver's, so "no receiver" can be told from "no access".
      if (probe.vendorId == KAVRIX_VENDOR_ID && probe.productId == RECEIVER_HID_PRODUCT_ID) {
        m_bAccessDenied = true;
      }
      continue;
    }
    if (probe.status != HidProbeStatus::Ok) continue;
    if (!CheckDeviceIds(probe.vendorId, probe.productId)) continue;

    if (phDevice != nullptr) {
      HidOpenError error = HidOpenError::None;
      std::unique_ptr<HidPort> port = m_opener.Open(iface.path, HidAccess::ReadWrite, &error);
      if (!port) {
        if (error == HidOpenError::PermissionDenied) m_bAccessDenied = true;
        continue;  // it went away or turned unopenable between probe and open
      }
      *phDevice = std::move(port);
    }
    SetDevicePath(iface.path);
    return true;
  }
  return false;
}

bool CHid::RegisterHidNotification() {
  m_hDevNotify = m_hNotifyWnd != nullptr && m_hNotifyWnd->RegisterHidNotification();
  return m_hDevNotify;
}

}  // namespace kavrix
