// The logical-drive list and the copy update on real volumes: the tmpfs
// drives that wine-drives.sh links into the prefix.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <fstream>

#include "device/win32/win32_devices.h"
#include "tests/session/scripted_host.h"
#include "tests/session/test_files.h"
#include "update/copy_update.h"

namespace kavrix {
namespace {

// E: is a 104 KiB tmpfs (removable), F: a 108 KiB one (removable), C: and
// Z: wine's big fixed drives.
class Win32Drives : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(KAVRIX_WINE_DRIVES_STATUS);
    std::string status;
    std::getline(in, status);
    if (status != "ok") {
      GTEST_SKIP() << (status.empty() ? "the drives were not set up (tests/win32/wine-drives.sh)" : status);
    }
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove("E:\\1.dat", ec);
    SetFileSync(nullptr);
  }
};

TEST_F(Win32Drives, RemovableFirstWithTheirTotalBytes) {
  auto list = win32::MakeLogicalDriveList();
  const std::vector<DriveRecord> drives = list->Drives();
  std::vector<std::string> names;
  for (const DriveRecord& d : drives) names.push_back(d.name);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "E:");
  EXPECT_EQ(names[1], "F:");
  EXPECT_NE(std::find(names.begin(), names.end(), "C:"), names.end());
  EXPECT_EQ(drives[0].capacity, 106'496u);
  EXPECT_EQ(drives[1].capacity, 110'592u);
  EXPECT_EQ(drives[0].root, std::filesystem::path("E:\\"));
  const auto target = FindUpdateDrive(*list);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->name, "E:");
  // No volume here lies on a receiver's disk (wine gives no storage device
  // numbers at all): none is taken for the receiver's, and the list says it
  // cannot tell, so the size rule is what chooses.
  EXPECT_TRUE(std::none_of(drives.begin(), drives.end(), [](const DriveRecord& d) { return d.isReceiver; }));
  EXPECT_FALSE(list->TellsReceiverVolumes());
  const UpdateDriveChoice choice = ChooseUpdateDrive(*list, {});
  ASSERT_TRUE(choice.drive);
  EXPECT_EQ(choice.drive->name, "E:");
  EXPECT_TRUE(choice.bySize);
  // Two receivers in drive mode: no guess between E: and anything else.
  EXPECT_FALSE(ChooseUpdateDrive(*list, {"", "", 2}).drive);
}

TEST_F(Win32Drives, ACopyUpdateLandsOneDatOnTheReceiversDrive) {
  test::TempDir dir{"kavrix-win32-copy"};
  const test::Image img = test::MakeImage(dir / "fw.dat", {.sectionLength = 64, .leadExtra = 0x0180});
  SetFileSync(&win32::FlushFileToDevice);
  auto list = win32::MakeLogicalDriveList();
  test::ScriptedHost host;
  host.ChooseFile(img.path);
  CopyUpdater copier(host, *list, dir.path());
  std::vector<std::string> details;
  copier.SetDetail([&](const std::string& line) { details.push_back(line); });
  const UpdateOutcome outcome = copier.CopyFirmwareToDrive();
  std::string told;  // what a failure said, for the report
  for (const std::string& m : host.Messages()) told += "\n  " + m;
  ASSERT_EQ(outcome, UpdateOutcome::Success) << OutcomeName(outcome) << told;
  const std::vector<std::uint8_t> lead(img.file.begin(), img.file.begin() + 896);
  EXPECT_EQ(test::ReadFile("E:\\1.dat"), lead);
  EXPECT_FALSE(std::filesystem::exists("F:\\1.dat"));
  ASSERT_EQ(details.size(), 1u);
  EXPECT_NE(details[0].find("E: is taken by its size alone"), std::string::npos) << details[0];
}

}  // namespace
}  // namespace kavrix
