// The copy update over a scripted drive list, with temporary directories
// standing in for the receiver's drive and the staging place.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <future>

#include "tests/session/scripted_host.h"
#include "tests/session/test_files.h"
#include "text/lang.h"
#include "text/language.h"
#include "update/copy_update.h"

namespace kavrix {
namespace {

using test::ImageSpec;
using test::MakeImage;
using test::ReadFile;
using test::ScriptedHost;
using test::TempDir;

// Runs the drive search and the copy update against a drive list held in memory and a host that
// supplies file choices and records what the user is told. A successful run leaves the lead block
// of the chosen image in a staged file and as 1.dat at the drive root, so the tests compare both
// with the head of the image. The file sync and language hooks outlive a single test, so the
// fixture resets them in TearDown. One test uses Start and Wait to overlap two runs; the other run
// tests call CopyFirmwareToDrive and check the outcome it returns.
constexpr std::uint64_t KIB = 1024;

// Both getters return copies made under the lock, so a run started in the background never reads a
// list that Set is replacing.
class ScriptedDrives : public DriveList {
 public:
  std::vector<DriveRecord> Drives() override {
    std::lock_guard lock(m_mutex);
    return m_drives;
  }
  std::vector<std::string> UnmountedReceiverVolumes() override {
    std::lock_guard lock(m_mutex);
    return m_unmounted;
  }
  // Replaces both lists at once; leaving out the second argument clears the unmounted volumes.
  void Set(std::vector<DriveRecord> drives, std::vector<std::string> unmounted = {}) {
    std::lock_guard lock(m_mutex);
    m_drives = std::move(drives);
    m_unmounted = std::move(unmounted);
  }

 private:
  std::mutex m_mutex;
  std::vector<DriveRecord> m_drives;
  std::vector<std::string> m_unmounted;
};

DriveRecord Drive(const std::string& name, const std::filesystem::path& root, std::uint64_t cap) {
  return DriveRecord{name, root, cap, false};
}

// Needs n to be no larger than bytes.size(), since the end iterator is not clamped.
std::vector<std::uint8_t> Head(const std::vector<std::uint8_t>& bytes, std::size_t n) {
  return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)};
}

TEST(FindUpdateDrive, CapacityRoundedDownToAKibibyteMustBe0x1A000) {
  struct Case {
    std::uint64_t capacity;
    bool qualifies;
  };
  // 0x1A000 is 106,496 bytes, or 104 KiB. 107,519 still rounds down to 104 KiB, while 106,495
  // gives 103 and 107,520 gives 105. The 8 GiB case has 0x1A000 in its low 32 bits, so a
  // comparison cut to 32 bits would wrongly accept it.
  const Case cases[] = {
      {106'495, false}, {106'496, true},  {107'519, true},  {107'520, false},
      {0, false},       {104 * KIB, true}, {8ull * 1024 * 1024 * 1024 + 0x1A000, false},
  };
  for (const Case& c : cases) {
    ScriptedDrives drives;
    // The non-matching drive comes first, so the search has to go past it to reach the one under
    // test.
    drives.Set({Drive("big", "/big", 64ull << 30), Drive("x", "/x", c.capacity)});
    const auto found = FindUpdateDrive(drives);
    EXPECT_EQ(found.has_value(), c.qualifies) << c.capacity;
    if (found) {
      EXPECT_EQ(found->name, "x");
    }
  }
}

TEST(FindUpdateDrive, FirstQualifyingDriveInTheListsOrderWins) {
  ScriptedDrives drives;
  // Both 106,496 and 107,000 round down to 104 KiB, so position in the list decides, not the
  // closer match.
  drives.Set({Drive("usb", "/a", 2 * 1024 * KIB), Drive("first", "/b", 106'496),
              Drive("second", "/c", 107'000)});
  ASSERT_TRUE(FindUpdateDrive(drives));
  EXPECT_EQ(FindUpdateDrive(drives)->name, "first");
}

// A list that tells the receivers' volumes apart from the others.
class TellingDrives : public ScriptedDrives {
 public:
  bool TellsReceiverVolumes() const override { return true; }
};

DriveRecord Own(const std::string& name, const std::string& port, const std::string& serial) {
  return DriveRecord{name, "/" + name, 104 * KIB, true, port, serial};
}

// Which volume a copy goes onto: the named receiver's own where the list
// tells whose a volume is, never a stray volume of the drive's size; the
// size rule only where it cannot tell, and never for one of several
// receivers in drive mode.
TEST(ChooseUpdateDrive, TheNamedReceiversOwnVolumeOrNone) {
  struct Case {
    const char* name;
    bool tells;
    std::vector<DriveRecord> drives;
    DriveReceiver receiver;
    const char* chosen;  // nullptr: none
    bool bySize;
    bool ambiguous;
  };
  const DriveRecord stray = Drive("stray", "/stray", 104 * KIB);
  const DriveRecord big = Drive("big", "/big", 64ull << 30);
  const Case cases[] = {
      {"own volume after a stray one of the same size", true,
       {stray, Own("own", "1-1", "KX1")}, {"1-1", "KX1", 1}, "own", false, false},
      {"own volume unmounted: the stray one is not taken", true, {big, stray}, {"1-1", "KX1", 1},
       nullptr, false, false},
      {"two receivers, named by port", true, {Own("a", "1-1", "KX1"), Own("b", "1-2", "KX2")},
       {"1-2", "", 2}, "b", false, false},
      {"two receivers, named by serial", true, {Own("a", "1-1", "KX1"), Own("b", "1-2", "KX2")},
       {"", "KX1", 2}, "a", false, false},
      {"two receivers, the named one's unmounted", true, {Own("a", "1-1", "KX1")}, {"1-2", "KX2", 2},
       nullptr, false, false},
      {"a receiver's volume whose owner is not told, one receiver", true,
       {stray, Own("own", "", "")}, {"1-1", "KX1", 1}, "own", false, false},
      {"volumes whose owners are not told, two receivers", true,
       {Own("a", "", ""), Own("b", "", "")}, {"1-1", "KX1", 2}, nullptr, false, true},
      {"no receiver named, one receiver: its own volume", true, {stray, Own("own", "1-1", "KX1")},
       {"", "", 1}, "own", false, false},
      {"no receiver named, two receivers' volumes: none", true,
       {Own("a", "1-1", "KX1"), Own("b", "1-2", "KX2")}, {"", "", 1}, nullptr, false, false},
      {"cannot tell, one receiver: the size rule", false, {big, stray}, {"1-1", "KX1", 1}, "stray",
       true, false},
      {"cannot tell, nothing of the size", false, {big}, {"1-1", "KX1", 1}, nullptr, false, false},
      {"cannot tell, two receivers: no guess", false, {stray, Drive("other", "/other", 104 * KIB)},
       {"1-1", "KX1", 2}, nullptr, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDrives plain;
    TellingDrives telling;
    ScriptedDrives& drives = c.tells ? telling : plain;
    drives.Set(c.drives);
    const UpdateDriveChoice choice = ChooseUpdateDrive(drives, c.receiver);
    EXPECT_EQ(choice.drive ? choice.drive->name : std::string("none"), c.chosen ? c.chosen : "none");
    EXPECT_EQ(choice.bySize, c.bySize);
    EXPECT_EQ(choice.ambiguous, c.ambiguous);
  }
}

class CopyUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(driveRoot);
    drives.Set({Drive("ORVAN", driveRoot, 104 * KIB)});
  }
  void TearDown() override {
    // Without this, a hook that fakes a failed or damaging flush would carry over into the next
    // test.
    SetFileSync(nullptr);
    SetUiLanguageSource({});
  }

  // Has to stay ahead of driveRoot and stagingBase: members are initialised in declaration order
  // and both paths are built from it.
  TempDir dir{"kavrix-copy"};
  std::filesystem::path driveRoot = dir / "drive";
  std::filesystem::path stagingBase = dir.path();
  ScriptedHost host;
  ScriptedDrives drives;
};

TEST_F(CopyUpdateTest, CopiesTheLeadBlockAsOneDatAndSaysSo) {
  struct Case {
    std::uint16_t leadExtra;
    std::size_t leadLength;
  };
  // The lead block is 512 bytes plus leadExtra, so 0x0180 (384) gives 896.
  for (const Case c : {Case{0x0000, 512}, Case{0x0180, 896}}) {
    const auto image = MakeImage(dir / "fw.dat", {.sectionLength = 64, .leadExtra = c.leadExtra});
    // A fresh host for each case, since the checks below expect exactly one message box, file
    // choice and outcome.
    ScriptedHost runHost;
    runHost.ChooseFile(image.path);
    CopyUpdater copier(runHost, drives, stagingBase);
    EXPECT_EQ(copier.CopyFirmwareToDrive(), UpdateOutcome::Success);

    const auto expected = Head(image.file, c.leadLength);
    EXPECT_EQ(ReadFile(driveRoot / "1.dat"), expected);
    EXPECT_EQ(ReadFile(copier.StagedFile()), expected);
    EXPECT_EQ(copier.ImagePath(), image.path);
    ASSERT_EQ(runHost.MessageBoxes().size(), 1u);
    EXPECT_EQ(runHost.MessageBoxes()[0].text, LoadLangString(IDS_UPDATE_SUCCESS));
    EXPECT_EQ(runHost.MessageBoxes()[0].caption, LoadLangString(IDS_APP_TITLE));
    EXPECT_TRUE(runHost.Prompts().empty());
    EXPECT_EQ(runHost.Outcomes(), std::vector{UpdateOutcome::Success});
    ASSERT_EQ(runHost.FileChoices().size(), 1u);
    EXPECT_EQ(runHost.FileChoices()[0].filter, LoadLangString(IDS_FILE_TYPE) + "(*.dat)|*.dat||");
  }
}

// Two receivers in drive mode and a stray volume of the drive's size, listed
// first: each copy lands on the named receiver's own volume only, the stray
// one never gets a file; with the receiver's own volume gone the copy
// finds no drive rather than another volume. The size rule says so when
// it is all there is.
TEST_F(CopyUpdateTest, EachCopyGoesOntoTheNamedReceiversOwnVolumeOnly) {
  const auto image = MakeImage(dir / "fw.dat", {.sectionLength = 64});
  const std::filesystem::path stray = dir / "stray", a = dir / "a", b = dir / "b";
  for (const auto& d : {stray, a, b}) std::filesystem::create_directory(d);
  TellingDrives telling;
  telling.Set({Drive("stray", stray, 104 * KIB), DriveRecord{"A", a, 104 * KIB, true, "1-1", "KX1"},
               DriveRecord{"B", b, 104 * KIB, true, "1-2", "KX2"}});
  for (const DriveReceiver& receiver : {DriveReceiver{"1-2", "KX2", 2}, DriveReceiver{"", "KX1", 2}}) {
    ScriptedHost runHost;
    runHost.ChooseFile(image.path);
    CopyUpdater copier(runHost, telling, stagingBase);
    copier.SetReceiver(receiver);
    EXPECT_EQ(copier.CopyFirmwareToDrive(), UpdateOutcome::Success);
  }
  EXPECT_EQ(ReadFile(a / "1.dat"), Head(image.file, 512));
  EXPECT_EQ(ReadFile(b / "1.dat"), Head(image.file, 512));
  EXPECT_FALSE(std::filesystem::exists(stray / "1.dat"));

  std::filesystem::remove(b / "1.dat");
  telling.Set({Drive("stray", stray, 104 * KIB), DriveRecord{"A", a, 104 * KIB, true, "1-1", "KX1"}});
  ScriptedHost runHost;
  runHost.ChooseFile(image.path);
  CopyUpdater copier(runHost, telling, stagingBase);
  copier.SetReceiver({"1-2", "KX2", 2});
  EXPECT_EQ(copier.CopyFirmwareToDrive(), UpdateOutcome::NoDrive);
  EXPECT_FALSE(std::filesystem::exists(stray / "1.dat"));
  EXPECT_FALSE(std::filesystem::exists(b / "1.dat"));

  // A list that cannot tell: the size rule, and the detail line says so.
  ScriptedDrives plain;
  plain.Set({Drive("stray", stray, 104 * KIB)});
  ScriptedHost guessHost;
  guessHost.ChooseFile(image.path);
  CopyUpdater guess(guessHost, plain, stagingBase);
  std::vector<std::string> details;
  guess.SetDetail([&](const std::string& line) { details.push_back(line); });
  EXPECT_EQ(guess.CopyFirmwareToDrive(), UpdateOutcome::Success);
  EXPECT_TRUE(guess.LastChoice().bySize);
  ASSERT_EQ(details.size(), 1u);
  EXPECT_NE(details[0].find("by its size alone"), std::string::npos) << details[0];
}

TEST_F(CopyUpdateTest, StagesPrivatelyAndASecondRunReplacesTheStagedFile) {
  // The longer lead block goes first, 896 bytes and then 512, so a second run that overwrote
  // without truncating would leave a tail and fail the comparison.
  const auto first = MakeImage(dir / "a.dat", {.leadExtra = 0x0180});
  auto second = MakeImage(dir / "b.dat", {.leadExtra = 0});
  // An older 1.dat on the drive is replaced.
  test::WriteFile(driveRoot / "1.dat", std::vector<std::uint8_t>(4000, 0x55));

  CopyUpdater copier(host, drives, stagingBase);
  host.ChooseFile(first.path);
  ASSERT_EQ(copier.CopyFirmwareToDrive(), UpdateOutcome::Success);
  const auto staged = copier.StagedFile();
  EXPECT_EQ(ReadFile(staged).size(), 896u);

  host.ChooseFile(second.path);
  ASSERT_EQ(copier.CopyFirmwareToDrive(), UpdateOutcome::Success);
  // One updater keeps its staged path from run to run; a second updater, further down, must get
  // another directory.
  EXPECT_EQ(copier.StagedFile(), staged);
  EXPECT_EQ(ReadFile(staged), Head(second.file, 512));
  EXPECT_EQ(ReadFile(driveRoot / "1.dat"), Head(second.file, 512));

  // Owner-only, fresh name under the base, not the drive and not the base itself.
  const auto stagingDir = staged.parent_path();
  EXPECT_EQ(stagingDir.parent_path(), stagingBase);
#ifndef _WIN32  // Windows keeps access lists, not permission bits
  const auto perms = std::filesystem::status(stagingDir).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
#endif
  // No new file is chosen for this run, so it relies on the host giving out second.path again. The
  // first updater is still alive, which means both staging directories exist at the same time.
  CopyUpdater other(host, drives, stagingBase);
  ASSERT_EQ(other.CopyFirmwareToDrive(), UpdateOutcome::Success);
  EXPECT_NE(other.StagedFile().parent_path(), stagingDir);
}

TEST_F(CopyUpdateTest, StagingDirectoryGoesWithTheUpdater) {
  const auto image = MakeImage(dir / "fw.dat", {});
  host.ChooseFile(image.path);
  std::filesystem::path stagingDir;
  {
    // The inner scope ends the updater's life before the checks below. Seeing the directory exist
    // inside it keeps the later check for its absence from passing on a path that was never
    // created.
    CopyUpdater copier(host, drives, stagingBase);
    ASSERT_EQ(copier.CopyFirmwareToDrive(), UpdateOutcome::Success);
    stagingDir = copier.StagedFile().parent_path();
    EXPECT_TRUE(std::filesystem::exists(stagingDir));
  }
  EXPECT_FALSE(std::filesystem::exists(stagingDir));
  EXPECT_TRUE(std::filesystem::exists(driveRoot / "1.dat"));
}

TEST_F(CopyUpdateTest, PathsWithBlanksWorkUnchanged) {
  const auto blankBase = dir / "program files" / "kavrix update";
  const auto blankDrive = dir / "ORVAN DRIVE";
  std::filesystem::create_directories(blankBase);
  std::filesystem::create_directory(blankDrive);
  drives.Set({Drive("ORVAN DRIVE", blankDrive, 106'496)});
  const auto image = MakeImage(dir / "my firmware v2.dat", {.leadExtra = 0x0010});
  host.ChooseFile(image.path);

  CopyUpdater copier(host, drives, blankBase);
  ASSERT_EQ(copier.CopyFirmwareToDrive(), UpdateOutcome::Success);
  // 512 + 0x0010 is 528 bytes.
  EXPECT_EQ(ReadFile(blankDrive / "1.dat"), Head(image.file, 528));
  // The first parent_path gives the staging directory, the second the base it was made in.
  EXPECT_EQ(copier.StagedFile().parent_path().parent_path(), blankBase);
}

// Every failure is told; nothing claims success.
TEST_F(CopyUpdateTest, FailuresAreToldAndNeverReportSuccess) {
  // Each value breaks one thing in a run that starts with a valid image and a qualifying drive, so
  // the outcome can be traced to that change.
  enum class Setup { None, NoDrive, Unmounted, Short16, ShortLead, Missing, DriveGone, SyncFails,
                     Corrupts, Directory };
  struct Case {
    const char* name;
    Setup setup;
    UpdateOutcome outcome;
    std::string message;  // a fragment of what the user is told
  };
  const Case cases[] = {
      {"no drive qualifies", Setup::NoDrive, UpdateOutcome::NoDrive, "No update drive found"},
      {"receiver drive not mounted", Setup::Unmounted, UpdateOutcome::NoDrive,
       "(/dev/sdz) is not mounted"},
      {"image under 16 bytes", Setup::Short16, UpdateOutcome::InvalidImage,
       LoadLangString(IDS_UPDATE_FAILURE)},
      {"image shorter than its lead block", Setup::ShortLead, UpdateOutcome::InvalidImage,
       LoadLangString(IDS_UPDATE_FAILURE)},
      {"image cannot be opened", Setup::Missing, UpdateOutcome::OpenError,
       LoadLangString(IDS_OPEN_FILE_ERROR) + "\nabsent.dat: not found."},
      {"image is a directory", Setup::Directory, UpdateOutcome::OpenError,
       LoadLangString(IDS_OPEN_FILE_ERROR) + "\n"},
      {"drive root cannot be written", Setup::DriveGone, UpdateOutcome::CopyFailed,
       "could not be written to the update drive ORVAN"},
      {"flush to the device fails", Setup::SyncFails, UpdateOutcome::CopyFailed,
       "could not be written"},
      {"read-back differs", Setup::Corrupts, UpdateOutcome::CopyFailed, "does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir{"kavrix-copy-case"};
    const auto root = caseDir / "drive";
    std::filesystem::create_directory(root);
    ScriptedDrives caseDrives;
    caseDrives.Set({Drive("ORVAN", root, 106'496)});
    auto image = MakeImage(caseDir / "fw.dat", {.leadExtra = 0x0100});
    std::filesystem::path chosen = image.path;
    // The hook from the previous case is still set here, since TearDown does not run until the
    // whole table is done.
    SetFileSync(nullptr);
    switch (c.setup) {
      case Setup::None: break;
      case Setup::NoDrive: caseDrives.Set({Drive("disk", root, 500'000)}); break;
      case Setup::Unmounted: caseDrives.Set({}, {"/dev/sdz"}); break;
      // One byte under the 16-byte minimum.
      case Setup::Short16: test::WriteFile(chosen, Head(image.file, 15)); break;
      // The lead block is 512 + 0x0100 = 768 bytes, so 700 passes the 16-byte minimum but falls
      // short of the block.
      case Setup::ShortLead: test::WriteFile(chosen, Head(image.file, 700)); break;
      case Setup::Missing: chosen = caseDir / "absent.dat"; break;
      case Setup::Directory: chosen = caseDir.path(); break;
      // The capacity still matches, so the drive is found, but its root directory does not exist
      // and the write fails.
      case Setup::DriveGone: caseDrives.Set({Drive("ORVAN", caseDir / "gone", 106'496)}); break;
      case Setup::SyncFails:
        SetFileSync([](const std::filesystem::path&) { return false; });
        break;
      case Setup::Corrupts:
        // Changes bytes 100 and 101 at flush time and still reports success, so the damage can be
        // noticed only by comparing contents on read-back. Opening for both input and output keeps
        // the file from being truncated, so its length stays right.
        SetFileSync([](const std::filesystem::path& f) {
          std::fstream io(f, std::ios::binary | std::ios::in | std::ios::out);
          io.seekp(100);
          io.put('\x00');
          io.put('\x7F');
          return true;
        });
        break;
    }
    ScriptedHost caseHost;
    caseHost.ChooseFile(chosen);
    CopyUpdater copier(caseHost, caseDrives, caseDir.path());
    EXPECT_EQ(copier.CopyFirmwareToDrive(), c.outcome);
    ASSERT_EQ(caseHost.Prompts().size(), 1u);
    // The table holds fragments, so this searches the prompt instead of comparing the whole text.
    EXPECT_NE(caseHost.Prompts()[0].text.find(c.message), std::string::npos)
        << caseHost.Prompts()[0].text;
    EXPECT_EQ(caseHost.Prompts()[0].mode, PROMPT_OK);
    EXPECT_TRUE(caseHost.MessageBoxes().empty());
    EXPECT_EQ(caseHost.Outcomes(), std::vector{c.outcome});
  }
}

// The update drive takes the same .dat as the HID update: a file that
// fails the image rules is not a receiver image, so nothing of it is
// staged or copied, and the user is told as over HID.
TEST_F(CopyUpdateTest, ImagesThatFailTheImageRulesAreNeverCopied) {
  struct Case {
    const char* name;
    ImageSpec spec;
    std::ptrdiff_t cut;  // > 0: the file keeps only this many bytes
    UpdateOutcome outcome;
  };
  using O = UpdateOutcome;
  const Case cases[] = {
      {"section cut short", {.sectionLength = 100}, 512 + 28 + 60, O::InvalidImage},
      {"ends inside the header", {.sectionLength = 100}, 512 + 10, O::InvalidImage},
      {"lead block only", {.sectionLength = 100, .leadExtra = 0x0100}, 768, O::InvalidImage},
      {"empty file", {}, -1, O::InvalidImage},
      {"dwLength 0", {.sectionLength = 100, .dwLength = 0}, 0, O::InvalidImage},
      {"dwLength beyond the file", {.sectionLength = 100, .dwLength = 5000}, 0, O::InvalidImage},
      {"dwLength wraps with the header", {.sectionLength = 100, .dwLength = 0xFFFFFFF0u}, 0,
       O::InvalidImage},
      {"lead length points past the end", {.sectionLength = 100}, 0, O::InvalidImage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir{"kavrix-copy-invalid"};
    const auto root = caseDir / "drive";
    std::filesystem::create_directory(root);
    ScriptedDrives caseDrives;
    caseDrives.Set({Drive("ORVAN", root, 106'496)});
    auto image = MakeImage(caseDir / "fw.dat", c.spec);
    if (c.cut > 0) test::WriteFile(image.path, Head(image.file, static_cast<std::size_t>(c.cut)));
    if (c.cut < 0) test::WriteFile(image.path, {});
    if (std::string(c.name) == "lead length points past the end") {
      // Bytes 12..13 name a lead block of 65,792 bytes; the file is far shorter.
      image.file[12] = 0xFF;
      test::WriteFile(image.path, image.file);
    }
    ScriptedHost caseHost;
    caseHost.ChooseFile(image.path);
    CopyUpdater copier(caseHost, caseDrives, caseDir.path());
    EXPECT_EQ(copier.CopyFirmwareToDrive(), c.outcome);
    EXPECT_EQ(caseHost.Messages(), std::vector{LoadLangString(IDS_UPDATE_FAILURE)});
    EXPECT_EQ(caseHost.Outcomes(), std::vector{c.outcome});
    EXPECT_TRUE(copier.StagedFile().empty()) << "nothing staged";
    EXPECT_FALSE(std::filesystem::exists(root / "1.dat")) << "nothing copied";
  }
}

// A file of another kind is named for what it is under the failure text,
// and nothing of it reaches the drive.
TEST_F(CopyUpdateTest, AFileOfAnotherKindIsRefusedByName) {
  TempDir caseDir{"kavrix-copy-foreign"};
  const auto root = caseDir / "drive";
  std::filesystem::create_directory(root);
  ScriptedDrives caseDrives;
  caseDrives.Set({Drive("ORVAN", root, 106'496)});
  auto image = MakeImage(caseDir / "fw.dat", {.sectionLength = 100});
  const char zip[] = {'P', 'K', 3, 4};
  std::copy(zip, zip + 4, image.file.begin());
  test::WriteFile(image.path, image.file);
  ScriptedHost caseHost;
  caseHost.ChooseFile(image.path);
  CopyUpdater copier(caseHost, caseDrives, caseDir.path());
  EXPECT_EQ(copier.CopyFirmwareToDrive(), UpdateOutcome::InvalidImage);
  EXPECT_EQ(caseHost.Messages(),
            std::vector{LoadLangString(IDS_UPDATE_FAILURE) + "\nThis is a ZIP archive, not a firmware image."});
  EXPECT_FALSE(std::filesystem::exists(root / "1.dat")) << "nothing copied";
}

#ifndef _WIN32
// A FIFO (or a device node) is refused without opening it: the run never
// blocks waiting for a writer.
TEST_F(CopyUpdateTest, AFifoIsRefusedWithoutBlocking) {
  const auto fifo = dir / "pipe.dat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  host.ChooseFile(fifo);
  CopyUpdater copier(host, drives, stagingBase);
  EXPECT_EQ(copier.CopyFirmwareToDrive(), UpdateOutcome::OpenError);
  EXPECT_EQ(host.Messages(),
            std::vector{LoadLangString(IDS_OPEN_FILE_ERROR) + "\npipe.dat: not a regular file."});
  EXPECT_FALSE(std::filesystem::exists(driveRoot / "1.dat"));
}
#endif

TEST_F(CopyUpdateTest, CancelledFileChoiceEndsQuietly) {
  host.ChooseFile(std::nullopt);
  CopyUpdater copier(host, drives, stagingBase);
  EXPECT_EQ(copier.CopyFirmwareToDrive(), UpdateOutcome::Cancelled);
  // Cancelling is the user's own choice, so unlike the failures above it must produce no message
  // at all.
  EXPECT_TRUE(host.Messages().empty());
  EXPECT_FALSE(std::filesystem::exists(driveRoot / "1.dat"));
  EXPECT_TRUE(copier.StagedFile().empty());
}

TEST_F(CopyUpdateTest, OwnTextsFollowTheLanguageRule) {
  SetUiLanguageSource([] { return LANGID_ZH_CN; });
  // With no drives and no unmounted volumes the run ends in the message for a missing drive, whose
  // Chinese text is checked literally below.
  drives.Set({});
  const auto image = MakeImage(dir / "fw.dat", {});
  host.ChooseFile(image.path);
  CopyUpdater copier(host, drives, stagingBase);
  EXPECT_EQ(copier.CopyFirmwareToDrive(), UpdateOutcome::NoDrive);
  ASSERT_EQ(host.Prompts().size(), 1u);
  EXPECT_EQ(host.Prompts()[0].text, "未找到升级盘。请以升级模式连接接收器后重试。");
}

TEST_F(CopyUpdateTest, ASecondStartWhileARunGoesIsRefused) {
  const auto image = MakeImage(dir / "fw.dat", {});
  host.ChooseFile(image.path);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  host.OnFileChoice([&] {
    // Only the first run stops here. The second run passes through, because setting the entered
    // promise twice would throw.
    if (calls++ == 0) {
      entered.set_value();
      released.wait();
    }
  });

  // Declared after the promises and the counter that the callback uses, so it is destroyed before
  // them.
  CopyUpdater copier(host, drives, stagingBase);
  ASSERT_TRUE(copier.Start());
  // Waits until the first run is inside the file choice, which makes the Running and Start checks
  // below independent of thread timing.
  entered.get_future().wait();
  EXPECT_TRUE(copier.Running());
  EXPECT_FALSE(copier.Start());
  // Must come before Wait, or the run would stay blocked in its callback and Wait would not
  // return.
  release.set_value();
  copier.Wait();
  EXPECT_FALSE(copier.Running());
  EXPECT_EQ(host.Outcomes(), std::vector{UpdateOutcome::Success});

  ASSERT_TRUE(copier.Start());  // the next press runs again
  copier.Wait();
  EXPECT_EQ(host.Outcomes().size(), 2u);
  // Three calls to Start but two file choices: the refused one never got as far as asking for a
  // file.
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace kavrix
