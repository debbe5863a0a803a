// The POSIX (Linux) side of CreatePlatform: libudev, hidraw and the mount
// table; mkdtemp and fsync.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "app/platform/platform_os.h"
#include "device/linux/linux_devices.h"

namespace kavrix::platform_os {

// The UI language comes from the locale environment, the default source.
void InstallSystemServices() {}

// A fresh directory only this user can enter (mkdtemp makes it 0700).
std::filesystem::path MakePrivateTempDir(std::string* error) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "kavrix-sim-drive-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    if (error) *error = "cannot create a directory for the simulated update drive in " + base.string();
    return {};
  }
  return std::filesystem::path(buf.data());
}

// The copy path's flush: the receiver's drive acts on 1.dat only once its
// bytes and its directory entry are really on the device.
bool SyncFileAndDirectory(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : ".";
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);  // best effort: some file systems refuse it on directories
    ::close(dirFd);
  }
  return synced;
}

std::optional<Platform> CreateRealPlatform(std::string* error) {
  Platform platform;
  platform.ports = MakeLinuxPortOpener();
  platform.enumerator = MakeUdevEnumerator();
  platform.watcher = MakeUdevWatcher();  // may be null: front ends then poll
  platform.drives = MakeMountDriveList();
  if (!platform.ports || !platform.enumerator || !platform.drives) {
    if (error) *error = "libudev could not be started";
    return std::nullopt;
  }
  return platform;
}

}  // namespace kavrix::platform_os
