// DriveList on the logical drives: every letter GetLogicalDrives reports,
// its total bytes from GetDiskFreeSpaceExW; removable drives (where
// GetDriveTypeW tells) first, each group from A to Z. A volume on a disk of
// a receiver in update-drive mode is told by its storage device number,
// matched against the disks whose device node lies below the receiver's
// USB device.
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>
#include <winioctl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "device/chid.h"
#include "device/device_globals.h"
#include "device/win32/device_tree.h"
#include "device/win32/win32_devices.h"

namespace kavrix::win32 {
namespace {

// GUID_DEVINTERFACE_DISK, defined here: <ntddstor.h> defines it only with
// INITGUID in one file of the program.
constexpr GUID kDiskInterface = {0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};

// The storage device number of a disk or volume, opened without access
// (nothing is read from it).
std::optional<STORAGE_DEVICE_NUMBER> DeviceNumber(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  STORAGE_DEVICE_NUMBER number{};
  DWORD got = 0;
  const BOOL ok = DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number,
                                  &got, nullptr);
  CloseHandle(h);
  if (!ok || got < sizeof number) return std::nullopt;
  return number;
}

// A disk of a receiver in update-drive mode.
struct ReceiverDisk {
  STORAGE_DEVICE_NUMBER number;
  std::string portPath;
  std::string serial;
};

bool IsReceiverDriveInstance(const std::string& instanceId) {
  const std::optional<ParsedUsbIds> ids = ParseInstanceIds(instanceId);
  if (!ids || ids->vendorId != KAVRIX_VENDOR_ID) return false;
  for (const std::uint16_t pid : MASS_STORAGE_PRODUCT_IDS) {
    if (ids->productId == pid) return true;
  }
  return false;
}

// Every present disk whose device node lies below a receiver's USB device.
std::vector<ReceiverDisk> ReceiverDisks() {
  std::vector<ReceiverDisk> out;
  HDEVINFO set = SetupDiGetClassDevsW(&kDiskInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return out;
  for (DWORD i = 0;; ++i) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kDiskInterface, i, &data)) break;
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
    std::vector<DWORD> buffer(required / sizeof(DWORD) + 1);  // aligned for the detail
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, static_cast<DWORD>(buffer.size() * sizeof(DWORD)),
                                          nullptr, &info)) {
      continue;
    }
    ReceiverDisk disk{};
    std::string usbInstance;
    if (!UsbIdentity(info.DevInst, disk.portPath, disk.serial, &usbInstance) ||
        !IsReceiverDriveInstance(usbInstance)) {
      continue;
    }
    const std::optional<STORAGE_DEVICE_NUMBER> number = DeviceNumber(detail->DevicePath);
    if (!number) continue;
    disk.number = *number;
    out.push_back(std::move(disk));
  }
  SetupDiDestroyDeviceInfoList(set);
  return out;
}

// Total bytes of the volume at root; 0 when it does not answer (no medium,
// no such volume).
std::uint64_t Capacity(const std::wstring& root) {
  ULARGE_INTEGER total{};
  if (GetDiskFreeSpaceExW(root.c_str(), nullptr, &total, nullptr)) return total.QuadPart;
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
  if (GetDiskFreeSpaceW(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                        &totalClusters)) {
    return std::uint64_t{totalClusters} * bytesPerSector * sectorsPerCluster;
  }
  return 0;
}

class LogicalDriveList final : public DriveList {
 public:
  std::vector<DriveRecord> Drives() override {
    // An empty floppy or card reader must fail quietly, not ask the user
    // to insert a disk.
    DWORD oldMode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
    std::vector<DriveRecord> removable;
    std::vector<DriveRecord> others;
    const std::vector<ReceiverDisk> receiverDisks = ReceiverDisks();
    bool told = false;
    const DWORD letters = GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
      if ((letters & (DWORD{1} << i)) == 0) continue;
      const wchar_t letter = static_cast<wchar_t>(L'A' + i);
      const std::wstring root = std::wstring(1, letter) + L":\\";
      const UINT type = GetDriveTypeW(root.c_str());
      if (type == DRIVE_NO_ROOT_DIR) continue;
      DriveRecord drive;
      drive.name = std::string(1, static_cast<char>('A' + i)) + ":";
      drive.root = std::filesystem::path(root);
      drive.capacity = Capacity(root);
      // Only local disks are asked (a network drive's would wait on the
      // network).
      if (!receiverDisks.empty() && (type == DRIVE_REMOVABLE || type == DRIVE_FIXED)) {
        const auto number = DeviceNumber(std::wstring(L"\\\\.\\") + letter + L":");
        for (const ReceiverDisk& disk : receiverDisks) {
          if (!number || number->DeviceType != disk.number.DeviceType ||
              number->DeviceNumber != disk.number.DeviceNumber) {
            continue;
          }
          drive.isReceiver = true;
          drive.receiverPort = disk.portPath;
          drive.receiverSerial = disk.serial;
          told = true;
          break;
        }
      }
      (type == DRIVE_REMOVABLE ? removable : others).push_back(std::move(drive));
    }
    SetThreadErrorMode(oldMode, nullptr);
    m_told = told;
    removable.insert(removable.end(), others.begin(), others.end());
    // The receiver's volumes first.
    std::stable_partition(removable.begin(), removable.end(), [](const DriveRecord& d) { return d.isReceiver; });
    return removable;
  }

  // Where the last listing matched a volume to a receiver's disk. Where it
  // matched none (no receiver's volume has a letter, or the system does
  // not give storage device numbers, as wine does not), the receiver's
  // drive is left to the size rule.
  bool TellsReceiverVolumes() const override { return m_told; }

 private:
  bool m_told = false;
};

}  // namespace

std::unique_ptr<DriveList> MakeLogicalDriveList() { return std::make_unique<LogicalDriveList>(); }

std::uint16_t UserUiLanguage() { return GetUserDefaultUILanguage(); }

bool FlushFileToDevice(const std::filesystem::path& file) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool flushed = FlushFileBuffers(h) != FALSE;
  CloseHandle(h);
  return flushed;
}

}  // namespace kavrix::win32
