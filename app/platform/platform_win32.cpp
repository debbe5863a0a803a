// The Windows side of CreatePlatform: the Win32 device layer, the UI
// language from GetUserDefaultUILanguage, a directory under the user's
// temporary folder, FlushFileBuffers.
#include <windows.h>

#include <cstdint>
#include <string>

#include "app/platform/platform_os.h"
#include "device/win32/win32_devices.h"
#include "text/language.h"

namespace kavrix::platform_os {

std::optional<Platform> CreateRealPlatform(std::string* error) {
  Platform platform;
  platform.ports = win32::MakeWin32PortOpener();
  platform.enumerator = win32::MakeSetupApiEnumerator();
  platform.watcher = win32::MakeNotificationWatcher();  // may be null: front ends then poll
  platform.drives = win32::MakeLogicalDriveList();
  if (!platform.ports || !platform.enumerator || !platform.drives) {
    if (error) *error = "the Windows device services could not be started";
    return std::nullopt;
  }
  return platform;
}

void InstallSystemServices() { SetUiLanguageSource(&win32::UserUiLanguage); }

// The user's temporary folder is private to the user on Windows; a fresh
// name in it is made with CreateDirectoryW, which fails rather than reuse
// an existing directory.
std::filesystem::path MakePrivateTempDir(std::string* error) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (!ec) {
    const std::uint64_t seed = GetTickCount64() ^ (std::uint64_t{GetCurrentProcessId()} << 32);
    for (std::uint64_t i = 0; i < 100; ++i) {
      const std::filesystem::path dir =
          base / (L"kavrix-sim-drive-" + std::to_wstring(seed + i * 7919));
      if (CreateDirectoryW(dir.c_str(), nullptr)) return dir;
      if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
  }
  if (error) *error = "cannot create a directory for the simulated update drive in " + base.string();
  return {};
}

// FlushFileBuffers; a directory entry is written with the file's own
// metadata on Windows volumes.
bool SyncFileAndDirectory(const std::filesystem::path& file) { return win32::FlushFileToDevice(file); }

}  // namespace kavrix::platform_os
