// DriveList on the logical drives: every letter GetLogicalDrives reports,
// its total bytes from GetDiskFreeSpaceExW; removable drives (where
// GetDriveTypeW tells) first, each group from A to Z.
#include <windows.h>

#include <string>
#include <vector>

#include "device/win32/win32_devices.h"

namespace kavrix::win32 {
namespace {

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
      (type == DRIVE_REMOVABLE ? removable : others).push_back(std::move(drive));
    }
    SetThreadErrorMode(oldMode, nullptr);
    removable.insert(removable.end(), others.begin(), others.end());
    return removable;
  }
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
