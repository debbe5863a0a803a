// The Windows side of CreatePlatform: the Win32 device layer; a directory
// under the user's temporary folder; FlushFileBuffers.
#include <windows.h>

#include <cstdint>
#include <string>

#include "app/platform/platform_os.h"

namespace kavrix::platform_os {

std::optional<Platform> CreateRealPlatform(std::string* error) {
  if (error) *error = "the Windows device layer is not available in this build";
  return std::nullopt;
}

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

// FlushFileBuffers needs a handle open for writing. A directory entry is
// written with the file's own metadata on Windows volumes.
bool SyncFileAndDirectory(const std::filesystem::path& file) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool flushed = FlushFileBuffers(h) != FALSE;
  CloseHandle(h);
  return flushed;
}

}  // namespace kavrix::platform_os
