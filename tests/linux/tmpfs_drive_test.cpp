// The drive list on a real 104 KiB tmpfs: the receiver's update drive has
// exactly this capacity. Needs root to mount; skipped otherwise.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "device/linux/linux_devices.h"
#include "device/linux/mount_drive_list.h"

namespace kavrix {
namespace {

// Checks the mount-based drive list against a volume that SetUp really mounts, on a subdirectory
// of a fresh temporary directory. GoogleTest runs TearDown even after a skip or failure in SetUp,
// so dir and mounted record how far SetUp got and TearDown undoes only that much.
class Tmpfs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root; drive test skipped";
    std::string templ = (std::filesystem::temp_directory_path() / "kavrix-drive-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
    // A name the mount table has to escape.
    dir /= "ORVAN UPD";
    std::filesystem::create_directory(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=104k") != 0) {
      // Saved first because remove_all may overwrite errno before the skip message uses it.
      const int err = errno;
      std::filesystem::remove_all(dir.parent_path());
      dir.clear();
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(err) << "); drive test skipped";
    }
    mounted = true;
  }
  void TearDown() override {
    // Must precede remove_all, which cannot delete a directory that is still a mount point.
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    if (!dir.empty()) std::filesystem::remove_all(dir.parent_path());
  }

  std::filesystem::path dir;
  bool mounted = false;
};

TEST_F(Tmpfs, A104KiBVolumeIsListedWithItsExactCapacity) {
  const auto drives = MakeMountDriveList()->Drives();
  // The mount table writes the space in the name as \040, so this match succeeds only if the list
  // has decoded it.
  const auto it = std::find_if(drives.begin(), drives.end(),
                               [&](const DriveRecord& d) { return d.root == dir; });
  ASSERT_NE(it, drives.end()) << "mount at " << dir << " not listed";
  // size=104k is 104 * 1024 = 106496 bytes.
  EXPECT_EQ(it->capacity, 106496u);
  EXPECT_EQ(it->name, dir.string());
  EXPECT_FALSE(it->isReceiver);
}

}  // namespace
}  // namespace kavrix
