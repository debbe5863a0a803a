// The mount-table drive list on a scripted table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "device/linux/mount_drive_list.h"
#include "update/copy_update.h"

namespace kavrix {
namespace {

// An escape is a backslash with exactly three octal digits: \040 is 32, a space, and \134 is 92, a
// backslash. Anything shorter or holding an 8 stays as written, so no input is rejected. The
// doubled backslashes are C++ quoting; the function sees one.
TEST(UnescapeMountField, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/media/u/ORVAN", "/media/u/ORVAN"},
      {"/media/u/My\\040Drive", "/media/u/My Drive"},
      {"/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
      {"/trailing\\04", "/trailing\\04"},  // too short to be an escape
      {"/not\\08x", "/not\\08x"},          // 8 is not octal
      {"/end\\", "/end\\"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(UnescapeMountField(in), out) << in;
}

TEST(ParseMountInfo, ReadsTheFieldsAroundTheSeparator) {
  // The fields before the lone "-" vary in number (none, one or two such as "shared:40 master:2"),
  // so type and source can only be located from the separator, not by a fixed column.
  const auto mounts = ParseMountInfo(
      "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "99 22 8:17 / /media/u/ORVAN\\040UPD rw,nosuid shared:40 master:2 - vfat /dev/sdb1 rw\n"
      "100 22 0:51 / /run/user/1000 rw - tmpfs tmpfs rw,size=104k\n"
      "garbage line\n"
      "101 22 x:1 / /bad rw - ext4 /dev/x rw\n"          // bad device number
      "102 22 8:3 / relative rw - ext4 /dev/sda3 rw\n"    // not an absolute mount point
      "103 22 8:4 / /nosep rw shared:1 ext4 /dev/sda4 rw\n"  // no separator
      "104 22 8:5 / /last rw - ext4 /dev/sda5 rw");       // no final newline
  // Eight lines go in and four are dropped, so index 3 is the last line of the text. The assertion
  // ends the test before a shorter vector could be indexed.
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[0].mountPoint, "/");
  EXPECT_EQ(mounts[1].major, 8u);
  EXPECT_EQ(mounts[1].minor, 17u);
  EXPECT_EQ(mounts[1].mountPoint, "/media/u/ORVAN UPD");
  EXPECT_EQ(mounts[1].fsType, "vfat");
  EXPECT_EQ(mounts[1].source, "/dev/sdb1");
  EXPECT_EQ(mounts[2].fsType, "tmpfs");
  EXPECT_EQ(mounts[3].mountPoint, "/last");
}

TEST(VolumeCapacity, MultipliesWithoutWrapping) {
  EXPECT_EQ(VolumeCapacity(26, 4096), 106496u);
  EXPECT_EQ(VolumeCapacity(208, 512), 106496u);
  EXPECT_EQ(VolumeCapacity(0, 4096), 0u);
  EXPECT_EQ(VolumeCapacity(5, 0), 0u);
  // The true product is 2^65 - 4, which would wrap to UINT64_MAX - 3. Comparing with exactly
  // UINT64_MAX therefore tells saturation from wrapping.
  EXPECT_EQ(VolumeCapacity(UINT64_MAX / 2, 4), UINT64_MAX);
}

class ScriptedMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes running at the same time from overwriting each
    // other's table.
    table = std::filesystem::temp_directory_path() /
            ("kavrix-mountinfo-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // Removing a file that is already gone is no error, which the test that deletes the table itself
  // relies on.
  void TearDown() override { std::filesystem::remove(table); }

  std::unique_ptr<DriveList> List(const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // closed before the list can read it.
    std::ofstream(table) << text;
    MountDriveSources s;
    s.mountInfo = table;
    // Both callbacks capture the fixture and look at its members when called. Tests may change
    // them after building the list, but the list must not outlive the fixture.
    s.capacity = [this](const std::string& p) -> std::optional<std::uint64_t> {
      // Recorded before the lookup, so mount points without a scripted size are logged too.
      asked.push_back(p);
      const auto it = sizes.find(p);
      if (it == sizes.end()) return std::nullopt;
      return it->second;
    };
    s.receiverVolumes = [this] { return receiver; };
    return MakeMountDriveList(std::move(s));
  }

  std::filesystem::path table;
  std::map<std::string, std::uint64_t> sizes;
  std::vector<ReceiverBlockDevice> receiver;
  std::vector<std::string> asked;
};

constexpr const char* kTable =
    "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
    "30 22 0:40 / /mnt/small rw - tmpfs tmpfs rw,size=104k\n"
    "31 22 0:41 / /mnt/auto rw - autofs systemd-1 rw\n"
    "40 22 8:33 / /media/u/B rw - vfat /dev/sdc1 rw\n"
    "41 22 8:16 / /media/u/ORVAN rw - vfat /dev/sdb rw\n"
    "42 22 8:48 / /mnt/broken rw - vfat /dev/sdd rw\n";

TEST_F(ScriptedMounts, TheReceiversVolumesComeFirstThenTableOrder) {
  // /mnt/broken has no entry, so its capacity query returns nullopt.
  sizes = {{"/", 512ull << 30}, {"/mnt/small", 106496}, {"/media/u/B", 106496},
           {"/media/u/ORVAN", 107519}};
  // Matching goes by device number: 8:33 is the row of /media/u/B and 8:16 that of /media/u/ORVAN.
  // Both move ahead of "/", while the rest keep their order.
  receiver = {{8, 33, "/dev/sdc1"}, {8, 16, "/dev/sdb"}};
  const auto drives = List(kTable)->Drives();
  std::vector<std::string> order;
  for (const auto& d : drives) order.push_back(d.name);
  EXPECT_EQ(order, (std::vector<std::string>{"/media/u/B", "/media/u/ORVAN", "/", "/mnt/small",
                                             "/mnt/broken"}));
  EXPECT_TRUE(drives[0].isReceiver);
  EXPECT_TRUE(drives[1].isReceiver);
  EXPECT_FALSE(drives[2].isReceiver);
  EXPECT_EQ(drives[1].capacity, 107519u);
  EXPECT_EQ(drives[1].root, std::filesystem::path("/media/u/ORVAN"));
  EXPECT_EQ(drives[2].capacity, 512ull << 30);
  EXPECT_EQ(drives[3].capacity, 106496u);
  EXPECT_EQ(drives[4].capacity, 0u) << "a volume that does not answer has capacity 0";
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/mnt/auto"), 0)
      << "an autofs mount point must not be asked (it would mount)";
}

// Each receiver's volume carries whose it is, so that a copy for one
// receiver never lands on another's or on a stray volume of the same size
// (/mnt/small here); the list says it can tell.
TEST_F(ScriptedMounts, EachReceiversVolumeNamesItsReceiver) {
  // All three volumes have the same size, so only the port or serial can tell them apart.
  sizes = {{"/mnt/small", 106496}, {"/media/u/B", 106496}, {"/media/u/ORVAN", 106496}};
  receiver = {{8, 33, "/dev/sdc1", "1-1.2", "KX0002"}, {8, 16, "/dev/sdb", "1-1.1", "KX0001"}};
  auto list = List(kTable);
  EXPECT_TRUE(list->TellsReceiverVolumes());
  struct Case {
    DriveReceiver named;
    const char* chosen;
  };
  // One lookup by port alone, one by serial alone, and one matching neither, which must give no
  // drive rather than fall back to a volume of fitting size.
  for (const Case& c : {Case{{"1-1.1", "", 2}, "/media/u/ORVAN"}, Case{{"", "KX0002", 2}, "/media/u/B"},
                        Case{{"1-1.3", "KX0003", 3}, nullptr}}) {
    SCOPED_TRACE(c.named.portPath + c.named.serial);
    const UpdateDriveChoice choice = ChooseUpdateDrive(*list, c.named);
    EXPECT_EQ(choice.drive ? choice.drive->name : "none", c.chosen ? c.chosen : "none");
    EXPECT_FALSE(choice.bySize);
  }
  const auto drives = list->Drives();
  ASSERT_GE(drives.size(), 2u);
  EXPECT_EQ(drives[0].receiverPort, "1-1.2");
  EXPECT_EQ(drives[0].receiverSerial, "KX0002");
}

TEST_F(ScriptedMounts, TellsWhichReceiverVolumesAreNotMounted) {
  // 8:16 has a row in the table and 8:80 has none, so only /dev/sdf is reported.
  receiver = {{8, 16, "/dev/sdb"}, {8, 80, "/dev/sdf"}};
  auto list = List(kTable);
  EXPECT_EQ(list->UnmountedReceiverVolumes(), std::vector<std::string>{"/dev/sdf"});
  // The same list object must now answer differently, so it has to ask for the volumes again and
  // not keep the first answer.
  receiver.clear();
  EXPECT_TRUE(list->UnmountedReceiverVolumes().empty());
}

TEST_F(ScriptedMounts, AnUnreadableTableMeansNoDrives) {
  receiver = {{8, 16, "/dev/sdb"}};
  auto list = List("");
  // List() has just created the file, so it is deleted afterwards to make the path unreadable. No
  // mounts are then known, and the receiver's volume counts as unmounted.
  std::filesystem::remove(table);
  EXPECT_TRUE(list->Drives().empty());
  EXPECT_EQ(list->UnmountedReceiverVolumes(), std::vector<std::string>{"/dev/sdb"});
}

}  // namespace
}  // namespace kavrix
