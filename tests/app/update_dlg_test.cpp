// The main window's presenter against a recording view: start-up order,
// presence reactions, the update button, prompt placement and closing.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/update_dlg.h"
#include "device/sim/receiver_emulator.h"
#include "device/sim/sim_device_watcher.h"
#include "device/sim/sim_drive_list.h"
#include "protocol/frames.h"
#include "tests/app/app_test_support.h"
#include "text/lang.h"
#include "text/language.h"

namespace kavrix {
namespace {

using namespace std::chrono_literals;
using test::FakeView;
using test::Present;
using test::PumpUntil;

// Takes CUpdateDlg through whole window lives, from Create to Destroy, and compares what FakeView
// recorded. Presence tests use scripted devices and silent ports, so the test decides what is
// attached and no receiver answers; tests that need versions, images or a restart use simulated
// ports and devices that share one emulator. The test's thread plays the UI thread and must drain
// the mailbox before it looks at what a worker reported. The device globals outlive a dialog, so
// the fixture resets them before each test, and tests that make several dialogs reset them again
// in between.
sim::FaultPlan Plan(const char* text) {
  std::string error;
  auto plan = sim::FaultPlan::Parse(text, &error);
  EXPECT_TRUE(plan) << error;
  // ASSERT_TRUE cannot be used in a function that returns a value. The test has already failed for
  // a bad plan, and the empty plan lets it go on without reading an empty optional.
  return plan.value_or(sim::FaultPlan{});
}

// Resets the process-wide device state each test starts from.
class PresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nDeviceType = 0;
    g_bMassStorageMode = false;
    SetUiLanguageSource([] { return LANGID_EN_US; });
  }
  void TearDown() override { SetUiLanguageSource({}); }

  test::ScriptedDevices devices;
  test::SilentPortOpener ports;
  test::RecordingWatcher watcher;
  test::NoDrives drives;
  FakeView view;
};

TEST_F(PresenterTest, StartUpWithoutReceiverSetsUpTheWindowAndLeavesTheButtonOff) {
  CUpdateDlg dlg(ports, devices, &watcher, drives);
  // The constructor publishes the dialog already, before Create has given it a view.
  EXPECT_EQ(g_pUpdateDlg.load(), &dlg);
  dlg.Create(view);
  EXPECT_EQ(view.caption, "Kavrix Update V1.0");
  EXPECT_EQ(view.guide, LoadLangString(IDS_GUIDE_TEXT));
  EXPECT_FALSE(view.guide.empty());
  EXPECT_EQ(view.range, std::make_pair(0, 100));
  // Create sets the bar exactly once, which matters to tests that compare the whole list of
  // positions.
  EXPECT_EQ(view.progress, std::vector<int>{0});
  EXPECT_EQ(view.buttonEnabled, false);
  EXPECT_EQ(view.versionText, "");
  EXPECT_FALSE(dlg.Session().ListenerRunning());
  EXPECT_EQ(dlg.Session().m_dwDeviceVersion.load(), VERSION_PENDING);
  // An idle session looks like a finished one: m_bDone is true although no update has run yet.
  EXPECT_EQ(dlg.Session().m_nState.load(), STATE_FINISHING);
  EXPECT_TRUE(dlg.Session().m_bDone.load());
  dlg.Destroy();
}

TEST_F(PresenterTest, CaptionStaysEnglishUnderAChineseInterface) {
  SetUiLanguageSource([] { return LANGID_ZH_CN; });
  CUpdateDlg dlg(ports, devices, &watcher, drives);
  dlg.Create(view);
  EXPECT_EQ(view.caption, "Kavrix Update V1.0");
  // Loads the Chinese text by its full id, so the language choice made by LoadLangString is not
  // used to check itself.
  EXPECT_EQ(view.guide, LoadStringById(LANG_BASE_CHINESE + IDS_GUIDE_TEXT));
  dlg.Destroy();
}

TEST_F(PresenterTest, CaptionTellsWhenTheReceiverIsSimulated) {
  struct Row {
    std::optional<std::string> plan;
    std::string caption;
  };
  const Row rows[] = {
      {std::nullopt, "Kavrix Update V1.0"},
      {"", "Kavrix Update V1.0  [--simulate]"},
      {"fail-at=5", "Kavrix Update V1.0  [--simulate=fail-at=5]"},
  };
  for (const Row& row : rows) {
    CUpdateDlg dlg(ports, devices, &watcher, drives);
    dlg.ShowSimulation(row.plan);
    dlg.Create(view);
    EXPECT_EQ(view.caption, row.caption);
    dlg.Destroy();
  }
}

TEST_F(PresenterTest, StartUpInUpdateDriveModeEnablesTheButtonWithoutListenerOrRegistration) {
  devices.Set(Present::UpdateDrive);
  CUpdateDlg dlg(ports, devices, &watcher, drives);
  dlg.Create(view);
  EXPECT_EQ(view.buttonEnabled, true);
  EXPECT_TRUE(g_bMassStorageMode.load());
  EXPECT_FALSE(dlg.Session().ListenerRunning());
  // The opener counts refused attempts too, so 0 means that no HID port was even tried.
  EXPECT_EQ(ports.opens.load(), 0);
  EXPECT_EQ(watcher.registrations, 0);
  dlg.Destroy();
}

TEST_F(PresenterTest, StartUpWithTheHidReceiverStartsTheListenerAndShowsTheReportedVersion) {
  auto emulator = std::make_shared<sim::ReceiverEmulator>(Plan("version=65746"));  // 0x10000 + 210;
  auto simPorts = sim::MakeSimPortOpener(emulator);
  auto simDevices = sim::MakeSimEnumerator(emulator);
  sim::SimDeviceWatcher simWatcher(emulator);
  CUpdateDlg dlg(*simPorts, *simDevices, &simWatcher, drives);
  dlg.Create(view);
  EXPECT_EQ(view.buttonEnabled, true);
  // Holds even if the listener has its answer by now, because the label changes only when this
  // thread drains.
  EXPECT_EQ(view.versionText, "");  // nothing reported yet
  EXPECT_TRUE(simWatcher.Registered());
  // The version counts in hundredths: the 210 in the reported number reads 2.10.
  ASSERT_TRUE(PumpUntil(dlg, [&] { return view.versionText == "V2.10"; })) << view.versionText;
  EXPECT_EQ(dlg.DeviceVersion(), "V2.10");
  EXPECT_GE(emulator->Record().versionQueries, 1u);
  dlg.Destroy();
}

// One row: what is attached at start-up, then what is attached and which
// event comes, in turn; the button, label and listener afterwards.
struct PresenceRow {
  const char* name;
  Present atStart;
  // For each pair the devices change first and the event follows, so the search that the event
  // sets off sees the new state.
  std::vector<std::pair<Present, DeviceEvent>> steps;
  bool button;
  bool labelShown;   // the label shows the last known version ("V2.10")
  bool listener;     // a listener was started by the events
};

TEST_F(PresenterTest, PresenceReactionsFollowTheEventAndTheSearch) {
  using E = DeviceEvent;
  // Both DevNodesChanged and Arrival turn the button on when a receiver came, but in these rows
  // only Arrival starts a listener, and not for an update drive. A RemoveComplete with another HID
  // device left changes nothing by itself: the button stays on until the DevNodesChanged that
  // follows finds no receiver.
  const PresenceRow rows[] = {
      {"nodes changed, receiver came", Present::Nothing, {{Present::Receiver, E::DevNodesChanged}}, true, true, false},
      {"arrival, receiver came", Present::Nothing, {{Present::Receiver, E::Arrival}}, true, true, true},
      {"arrival, nothing found", Present::Nothing, {{Present::Nothing, E::Arrival}}, false, false, false},
      {"arrival of another device", Present::Receiver, {{Present::ReceiverAndOtherHid, E::Arrival}}, true, true, true},
      {"removal of the receiver", Present::Receiver, {{Present::Nothing, E::RemoveComplete}}, false, false, false},
      {"nodes changed, receiver gone", Present::Receiver, {{Present::Nothing, E::DevNodesChanged}}, false, false, false},
      {"removal, other HID left: nothing", Present::Receiver, {{Present::OtherHid, E::RemoveComplete}}, true, true, false},
      {"removal, other HID left, then nodes changed", Present::Receiver,
       {{Present::OtherHid, E::RemoveComplete}, {Present::OtherHid, E::DevNodesChanged}}, false, false, false},
      {"removal of another device", Present::ReceiverAndOtherHid, {{Present::Receiver, E::RemoveComplete}}, true, true, false},
      {"update drive appears", Present::Nothing, {{Present::UpdateDrive, E::DevNodesChanged}}, true, true, false},
      {"update drive arrival starts no listener", Present::Nothing, {{Present::UpdateDrive, E::Arrival}}, true, true, false},
      {"update drive removed", Present::UpdateDrive, {{Present::Nothing, E::RemoveComplete}}, false, false, false},
  };
  for (const PresenceRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The dialog of the row before has left its device type and drive mode in these globals.
    g_nDeviceType = 0;
    g_bMassStorageMode = false;
    devices.Set(row.atStart);
    FakeView rowView;
    CUpdateDlg dlg(ports, devices, &watcher, drives);
    dlg.Create(rowView);
    // A version reported earlier is what the label shows while present.
    dlg.SetVersionLabel("V2.10");
    dlg.DrainUiTasks();
    // Before the events the label shows it only while the receiver is present.
    if (rowView.buttonEnabled != true) rowView.versionText.clear();
    // Without this, rows that begin with a receiver would end with the start-up listener still
    // running, and it could not be told from one that an event started.
    dlg.Session().Shutdown();  // the start-up listener is not under test here
    for (const auto& [present, event] : row.steps) {
      devices.Set(present);
      watcher.Push(event);
      // One poll per event, so each is judged against its own device state. Pushing all of them
      // first would judge them all against the last state.
      dlg.PollDeviceEvents();
    }
    dlg.DrainUiTasks();
    EXPECT_EQ(rowView.buttonEnabled, row.button);
    EXPECT_EQ(rowView.versionText, row.labelShown ? "V2.10" : "");
    EXPECT_EQ(dlg.Session().ListenerRunning(), row.listener);
    dlg.Destroy();
  }
}

TEST_F(PresenterTest, VersionLabelComesBackWithTheLastTextAfterAReplug) {
  devices.Set(Present::Receiver);
  CUpdateDlg dlg(ports, devices, &watcher, drives);
  dlg.Create(view);
  dlg.SetVersionLabel("V1.23");
  dlg.DrainUiTasks();
  devices.Set(Present::Nothing);
  dlg.OnDeviceChange(DeviceEvent::RemoveComplete);
  dlg.DrainUiTasks();
  // Only the shown label is cleared; the presenter keeps the text for the receiver's return.
  EXPECT_EQ(view.versionText, "");
  devices.Set(Present::Receiver);
  dlg.OnDeviceChange(DeviceEvent::Arrival);
  dlg.DrainUiTasks();
  // The silent port reports no version, so this can only be the text kept from before the unplug.
  EXPECT_EQ(view.versionText, "V1.23");
  EXPECT_EQ(view.buttonEnabled, true);
  dlg.Destroy();
}

TEST_F(PresenterTest, AReceiverThisUserMayNotOpenIsToldAndClearedOnceAccessible) {
  devices.Set(Present::ReceiverNoAccess);
  CUpdateDlg dlg(ports, devices, &watcher, drives);
  dlg.Create(view);
  dlg.DrainUiTasks();
  // The receiver is found but its probe is refused, so the button is off just as with no receiver;
  // the hint and the status line tell the two cases apart.
  EXPECT_EQ(view.buttonEnabled, false);
  EXPECT_EQ(view.accessHint, true);
  EXPECT_EQ(view.statusText, LoadLangString(IDS_STATUS_ACCESS_DENIED));
  devices.Set(Present::Receiver);  // the rule was installed and the receiver replugged
  dlg.OnDeviceChange(DeviceEvent::DevNodesChanged);
  dlg.DrainUiTasks();
  EXPECT_EQ(view.buttonEnabled, true);
  EXPECT_EQ(view.accessHint, false);
  EXPECT_EQ(view.statusText, "");
  devices.Set(Present::Nothing);
  dlg.OnDeviceChange(DeviceEvent::DevNodesChanged);
  dlg.DrainUiTasks();
  EXPECT_EQ(view.accessHint, false);  // absent is not "no access"
  EXPECT_EQ(view.statusText, LoadLangString(IDS_STATUS_NO_RECEIVER));
  dlg.Destroy();
}

TEST_F(PresenterTest, ButtonDoesNothingWhenTheDeviceCannotBeOpened) {
  devices.Set(Present::Receiver);
  ports.failOpen = true;
  CUpdateDlg dlg(ports, devices, &watcher, drives);
  dlg.Create(view);
  // The button follows the device search, which probes interfaces and does not use the port
  // opener, so it is on although every open will fail.
  ASSERT_EQ(view.buttonEnabled, true);
  dlg.OnBnClickedUsbUpdate();
  dlg.DrainUiTasks();
  // A press that cannot open the device leaves everything as it was: the button is ready for
  // another try, and no worker is left behind.
  EXPECT_EQ(view.buttonEnabled, true);
  EXPECT_FALSE(dlg.Session().WorkerRunning());
  EXPECT_TRUE(dlg.Session().m_bDone.load());
  dlg.Destroy();
}

TEST_F(PresenterTest, ButtonStartsTheWorkerAndDisablesItselfUntilTheWindowCloses) {
  devices.Set(Present::Receiver);
  CUpdateDlg dlg(ports, devices, &watcher, drives);
  dlg.Create(view);
  dlg.OnBnClickedUsbUpdate();
  dlg.DrainUiTasks();
  EXPECT_EQ(view.buttonEnabled, false);
  EXPECT_TRUE(dlg.Session().WorkerRunning());
  // False while the worker runs, the opposite of the idle state after start-up.
  EXPECT_FALSE(dlg.Session().m_bDone.load());
  // The silent receiver keeps the worker polling; closing stops and joins it.
  dlg.Destroy();
  EXPECT_FALSE(dlg.Session().WorkerRunning());
}

TEST_F(PresenterTest, UpdateDriveModeCopiesWithTheButtonEnabledAndRefusesASecondCopy) {
  auto emulator = std::make_shared<sim::ReceiverEmulator>(Plan("drive"));
  const auto dir = test::FreshDirectory("kavrix-app-copy");
  auto simPorts = sim::MakeSimPortOpener(emulator);
  auto simDevices = sim::MakeSimEnumerator(emulator);
  auto simDrives = sim::MakeSimDriveList(emulator, dir / "drive");
  std::filesystem::create_directories(dir / "drive");
  const auto image = test::WriteImage(dir / "fw.dat", 64);
  CUpdateDlg dlg(*simPorts, *simDevices, nullptr, *simDrives);
  dlg.Create(view);
  ASSERT_EQ(view.buttonEnabled, true);
  ASSERT_TRUE(g_bMassStorageMode.load());

  dlg.OnBnClickedUsbUpdate();
  // The copy thread now waits for its file question on this thread, which
  // has not answered yet: a second press starts no second copy.
  ASSERT_TRUE(test::WaitFor([&] { return dlg.Mailbox().PendingCalls() == 1; }));
  EXPECT_TRUE(dlg.Copy().Running());
  dlg.OnBnClickedUsbUpdate();
  EXPECT_EQ(view.buttonEnabled, true);

  view.answerFile = [&](const FileDialogRequest&) { return std::optional(image); };
  ASSERT_TRUE(PumpUntil(dlg, [&] { return !dlg.Copy().Running(); }));
  dlg.DrainUiTasks();
  EXPECT_EQ(view.fileRequests.size(), 1u);
  ASSERT_FALSE(view.fileRequests.empty());
  EXPECT_EQ(view.fileRequests[0].fileTypes,
            (std::vector<FileTypeFilter>{{LoadLangString(IDS_FILE_TYPE) + "(*.dat)", "*.dat"}}));
  // The copy proposes "*.dat", a pattern: the dialog is given no name.
  EXPECT_EQ(view.fileRequests[0].initialName, "");
  EXPECT_EQ(view.fileRequests[0].initialDirectory, std::filesystem::current_path());
  EXPECT_TRUE(std::filesystem::exists(dir / "drive" / "1.dat"));
  ASSERT_EQ(view.messageBoxes.size(), 1u);
  EXPECT_EQ(view.messageBoxes[0].first, LoadLangString(IDS_UPDATE_SUCCESS));
  EXPECT_EQ(view.messageBoxes[0].second, LoadLangString(IDS_APP_TITLE));
  EXPECT_EQ(view.buttonEnabled, true);
  dlg.Destroy();
  std::filesystem::remove_all(dir);
}

// A copy that fails the image rules says so on the failure prompt's reason
// line: the copy's own reason, not whatever an earlier update over HID left.
TEST_F(PresenterTest, ACopyOfAnInvalidImageGivesItsOwnReason) {
  auto emulator = std::make_shared<sim::ReceiverEmulator>(Plan("drive"));
  const auto dir = test::FreshDirectory("kavrix-app-copy-invalid");
  auto simPorts = sim::MakeSimPortOpener(emulator);
  auto simDevices = sim::MakeSimEnumerator(emulator);
  auto simDrives = sim::MakeSimDriveList(emulator, dir / "drive");
  std::filesystem::create_directories(dir / "drive");
  const std::filesystem::path image = dir / "short.dat";
  // 12 bytes, where the lead block and the header alone take 540.
  std::ofstream(image, std::ios::binary) << "not an image";
  CUpdateDlg dlg(*simPorts, *simDevices, nullptr, *simDrives);
  dlg.Create(view);
  ASSERT_TRUE(g_bMassStorageMode.load());
  view.answerFile = [&](const FileDialogRequest&) { return std::optional(image); };
  dlg.OnBnClickedUsbUpdate();
  ASSERT_TRUE(PumpUntil(dlg, [&] { return !dlg.Copy().Running(); }));
  dlg.DrainUiTasks();
  // A failed copy ends with a prompt, whereas a successful one ends with a message box.
  ASSERT_EQ(view.prompts.size(), 1u);
  EXPECT_EQ(view.prompts[0].text,
            LoadLangString(IDS_UPDATE_FAILURE) + "\n" + FailureDetail(UpdateOutcome::InvalidImage));
  EXPECT_FALSE(std::filesystem::exists(dir / "drive" / "1.dat"));
  dlg.Destroy();
  std::filesystem::remove_all(dir);
}

// The simulated receiver restarts into the image it took: the window's
// presence reactions see it leave and come back and show the new version.
TEST_F(PresenterTest, AfterAnUpdateTheWindowShowsTheVersionTheReceiverRestartedWith) {
  auto emulator = std::make_shared<sim::ReceiverEmulator>();
  const auto dir = test::FreshDirectory("kavrix-app-restart");
  const auto image = test::WriteImage(dir / "fw.dat", 100, 220);
  auto simPorts = sim::MakeSimPortOpener(emulator);
  auto simDevices = sim::MakeSimEnumerator(emulator);
  sim::SimDeviceWatcher simWatcher(emulator);
  CUpdateDlg dlg(*simPorts, *simDevices, &simWatcher, drives);
  const auto pump = [&](const std::function<bool()>& done) {
    return PumpUntil(dlg, [&] {
      for (const DeviceEvent event : simWatcher.TakeEvents()) dlg.OnDeviceChange(event);
      return done();
    });
  };
  dlg.Create(view);
  ASSERT_TRUE(pump([&] { return view.versionText == "V2.10"; })) << view.versionText;

  view.answerFile = [&](const FileDialogRequest&) { return std::optional(image); };
  dlg.OnBnClickedUsbUpdate();
  ASSERT_TRUE(pump([&] { return !dlg.Session().WorkerRunning(); }));
  EXPECT_EQ(view.messageBoxes.size(), 1u);
  EXPECT_EQ(emulator->Record().restarts, 1u);
  // The wait is for what the label follows: the restarted receiver's
  // version reply handled and the listener done. Every call that sets the
  // label has been posted by then; once they have run, the label shows the
  // new version, whichever thread handled the reply and in whatever order
  // the worker's last presence check and the reply came.
  ASSERT_TRUE(pump([&] {
    return dlg.Session().DeviceVersionText() == "V2.20" && !dlg.Session().ListenerRunning();
  })) << dlg.Session().DeviceVersionText();
  dlg.DrainUiTasks();
  EXPECT_EQ(view.versionText, "V2.20");
  EXPECT_EQ(view.buttonEnabled, true);
  dlg.Destroy();
  std::filesystem::remove_all(dir);
}

// What the window shows when an update does not happen: a receiver that
// ends the update before anything was announced gets the failure prompt
// with its reason; a confirmation the view could not show is a no, and the
// window says so. Neither announces the image.
TEST_F(PresenterTest, UpdatesThatNeverBeganSayWhyInTheWindow) {
  struct Row {
    const char* name;
    const char* plan;
    int answer;  // the view's answer to the confirmation
    std::vector<std::string> prompts;
    std::vector<std::string> messageBoxes;
  };
  const std::string question = "Update firmware version: V2.20\nV2.10 \u2192 V2.20";
  const Row rows[] = {
      {"a notice in answer to the update request", "notice-at-request", IDOK,
       {LoadLangString(IDS_UPDATE_FAILURE) + "\n" + LoadLangString(IDS_REASON_ENDED_BEFORE_START)},
       {}},
      {"a confirmation that could not be shown", "", PROMPT_FAILED, {question}, {LoadLangString(IDS_QUESTION_NOT_SHOWN)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto emulator = std::make_shared<sim::ReceiverEmulator>(Plan(row.plan));
    const auto dir = test::FreshDirectory("kavrix-app-never-began");
    const auto image = test::WriteImage(dir / "fw.dat", 100, 220);
    auto simPorts = sim::MakeSimPortOpener(emulator);
    auto simDevices = sim::MakeSimEnumerator(emulator);
    FakeView unstarted;
    unstarted.answerPrompt = [&](const test::PromptSeen& seen) {
      return seen.mode == PROMPT_OKCANCEL ? row.answer : IDOK;
    };
    unstarted.answerFile = [&](const FileDialogRequest&) { return std::optional(image); };
    CUpdateDlg dlg(*simPorts, *simDevices, nullptr, drives);
    dlg.Create(unstarted);
    // The question names the receiver's version once it is known.
    ASSERT_TRUE(PumpUntil(dlg, [&] { return unstarted.versionText == "V2.10"; })) << unstarted.versionText;
    dlg.OnBnClickedUsbUpdate();
    ASSERT_TRUE(PumpUntil(dlg, [&] { return !dlg.Session().WorkerRunning(); }));
    dlg.DrainUiTasks();
    std::vector<std::string> prompts;
    for (const auto& p : unstarted.prompts) prompts.push_back(p.text);
    EXPECT_EQ(prompts, row.prompts);
    std::vector<std::string> boxes;
    for (const auto& b : unstarted.messageBoxes) boxes.push_back(b.first);
    EXPECT_EQ(boxes, row.messageBoxes);
    EXPECT_EQ(emulator->Record().startCommands, 0u);
    EXPECT_FALSE(emulator->Verdict().Accepted());
    EXPECT_EQ(unstarted.buttonEnabled, true);
    dlg.Destroy();
    std::filesystem::remove_all(dir);
  }
}

// After the success, the version the receiver reports when it is back
// judges the update: the image's lets the success stand; the old one
// brings the failure prompt with its reason, after the success itself,
// for an ordinary end and for one the receiver's notice made early.
TEST_F(PresenterTest, AReceiverBackWithItsOldVersionTurnsTheSuccessIntoAFailure) {
  struct Row {
    const char* plan;
    bool early;     // the success is a prompt (the receiver's early notice), not a box
    bool notTaken;  // the receiver comes back with V2.10
  };
  const Row rows[] = {
      {"", false, false},
      {"restart-old", false, true},
      {"notice-at=1,restart-old", true, true},
      {"notice-at=1", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plan);
    FakeView shown;
    auto emulator = std::make_shared<sim::ReceiverEmulator>(Plan(row.plan));
    const auto dir = test::FreshDirectory("kavrix-app-verify");
    const auto image = test::WriteImage(dir / "fw.dat", 100, 220);
    auto simPorts = sim::MakeSimPortOpener(emulator);
    auto simDevices = sim::MakeSimEnumerator(emulator);
    sim::SimDeviceWatcher simWatcher(emulator);
    CUpdateDlg dlg(*simPorts, *simDevices, &simWatcher, drives);
    const auto pump = [&](const std::function<bool()>& done) {
      return PumpUntil(dlg, [&] {
        for (const DeviceEvent event : simWatcher.TakeEvents()) dlg.OnDeviceChange(event);
        return done();
      });
    };
    dlg.Create(shown);
    ASSERT_TRUE(pump([&] { return shown.versionText == "V2.10"; })) << shown.versionText;
    shown.answerFile = [&](const FileDialogRequest&) { return std::optional(image); };
    dlg.OnBnClickedUsbUpdate();
    ASSERT_TRUE(pump([&] { return !dlg.Session().WorkerRunning(); }));
    EXPECT_EQ(emulator->Record().restarts, 1u);
    const std::size_t successPrompts = row.early ? 1 : 0;
    EXPECT_EQ(shown.messageBoxes.size(), row.early ? 0u : 1u);
    if (row.notTaken) {
      ASSERT_TRUE(pump([&] { return shown.prompts.size() == 2 + successPrompts; }));
      EXPECT_EQ(shown.prompts.back().text,
                "Firmware update failure\nThe receiver came back with V2.10, not V2.20: the "
                "update did not take.");
      EXPECT_EQ(shown.prompts.back().mode, PROMPT_OK);
      EXPECT_EQ(shown.versionText, "V2.10");
    } else {
      ASSERT_TRUE(pump([&] { return shown.versionText == "V2.20"; })) << shown.versionText;
      dlg.DrainUiTasks();
      EXPECT_EQ(shown.prompts.size(), 1 + successPrompts) << shown.prompts.back().text;
    }
    // The question said what the receiver ran before.
    EXPECT_EQ(shown.prompts[0].text, "Update firmware version: V2.20\nV2.10 \u2192 V2.20");
    dlg.Destroy();
    std::filesystem::remove_all(dir);
  }
}

// A receiver switched into its update drive while the window watches it:
// after the copy it restarts and comes back over HID, and the version it
// reports then judges the copy as it judges an update.
TEST_F(PresenterTest, AReceiverBackFromItsUpdateDriveIsCheckedToo) {
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "back with the image's version" : "back with the old one");
    FakeView shown;
    auto emulator = std::make_shared<sim::ReceiverEmulator>();
    const auto dir = test::FreshDirectory("kavrix-app-copy-verify");
    auto simPorts = sim::MakeSimPortOpener(emulator);
    auto simDevices = sim::MakeSimEnumerator(emulator);
    auto simDrives = sim::MakeSimDriveList(emulator, dir / "drive");
    sim::SimDeviceWatcher simWatcher(emulator);
    std::filesystem::create_directories(dir / "drive");
    // The receiver keeps reporting V2.10: the image's version, or not.
    const auto image = test::WriteImage(dir / "fw.dat", 64, taken ? 210 : 220);
    CUpdateDlg dlg(*simPorts, *simDevices, &simWatcher, *simDrives);
    const auto pump = [&](const std::function<bool()>& done) {
      return PumpUntil(dlg, [&] {
        for (const DeviceEvent event : simWatcher.TakeEvents()) dlg.OnDeviceChange(event);
        return done();
      });
    };
    dlg.Create(shown);
    ASSERT_TRUE(pump([&] { return shown.versionText == "V2.10"; })) << shown.versionText;
    emulator->SetDriveMode(true);
    ASSERT_TRUE(pump([&] { return g_bMassStorageMode.load(); }));
    shown.answerFile = [&](const FileDialogRequest&) { return std::optional(image); };
    dlg.OnBnClickedUsbUpdate();
    ASSERT_TRUE(pump([&] { return !dlg.Copy().Running(); }));
    dlg.DrainUiTasks();
    ASSERT_EQ(shown.messageBoxes.size(), 1u);
    // The receiver restarts out of its drive into its firmware, and is asked.
    const std::uint32_t queries = emulator->Record().versionQueries;
    emulator->SetDriveMode(false);
    ASSERT_TRUE(pump([&] {
      return emulator->Record().versionQueries > queries && !dlg.Session().ListenerRunning();
    }));
    dlg.DrainUiTasks();
    if (taken) {
      EXPECT_TRUE(shown.prompts.empty()) << shown.prompts.front().text;
    } else {
      ASSERT_EQ(shown.prompts.size(), 1u);
      EXPECT_EQ(shown.prompts[0].text,
                "Firmware update failure\nThe receiver came back with V2.10, not V2.20: the "
                "update did not take.");
    }
    dlg.Destroy();
    std::filesystem::remove_all(dir);
  }
}

// A file of another kind is refused before anything of it is sent, with
// what it is as the failure prompt's reason line.
TEST_F(PresenterTest, AFileOfAnotherKindIsNamedInTheFailurePrompt) {
  auto emulator = std::make_shared<sim::ReceiverEmulator>();
  const auto dir = test::FreshDirectory("kavrix-app-foreign");
  const auto image = dir / "fw.dat";
  {
    std::string elf = "\x7F" "ELF\x02\x01\x01";
    elf.resize(4096, '\0');
    std::ofstream(image, std::ios::binary) << elf;
  }
  auto simPorts = sim::MakeSimPortOpener(emulator);
  auto simDevices = sim::MakeSimEnumerator(emulator);
  CUpdateDlg dlg(*simPorts, *simDevices, nullptr, drives);
  dlg.Create(view);
  view.answerFile = [&](const FileDialogRequest&) { return std::optional(image); };
  dlg.OnBnClickedUsbUpdate();
  ASSERT_TRUE(PumpUntil(dlg, [&] { return !dlg.Session().WorkerRunning(); }));
  dlg.DrainUiTasks();
  ASSERT_EQ(view.prompts.size(), 1u);
  EXPECT_EQ(view.prompts[0].text,
            "Firmware update failure\nThis is an ELF executable, not a firmware image.");
  EXPECT_EQ(emulator->Record().startCommands, 0u);
  dlg.Destroy();
  std::filesystem::remove_all(dir);
}

TEST(PromptPosition, NextToTheWindowUnlessItTouchesTheScreenEdge) {
  struct Row {
    ScreenRect window;
    std::pair<int, int> expected;
  };
  const ScreenSize screen{1920, 1080};
  // The prompt goes 60 right and 125 below the window's corner: (100, 80) gives (160, 205). When
  // left or top is 0, the corner of a centred window of the same size is used instead: 376 by 263
  // on 1920 by 1080 gives (772 + 60, 408 + 125), so (832, 533).
  const Row rows[] = {
      {{100, 80, 476, 343}, {160, 205}},
      {{-50, 80, 326, 343}, {10, 205}},             // off-screen but non-zero: used as it is
      {{0, 80, 376, 343}, {(1920 - 376) / 2 + 60, (1080 - 263) / 2 + 125}},
      {{100, 0, 476, 263}, {(1920 - 376) / 2 + 60, (1080 - 263) / 2 + 125}},
      {{0, 0, 0, 0}, {1920 / 2 + 60, 1080 / 2 + 125}},  // no rectangle known
      {{0, 0, 377, 264}, {(1920 - 377) / 2 + 60, (1080 - 264) / 2 + 125}},
      {{0, 0, 2001, 1201}, {(1920 - 2001) / 2 + 60, (1080 - 1201) / 2 + 125}},  // toward zero
  };
  for (const Row& row : rows) {
    EXPECT_EQ(PromptPosition(row.window, screen), row.expected)
        << row.window.left << "," << row.window.top << " " << row.window.Width() << "x" << row.window.Height();
  }
  // -81 / 2 is -40 in C++, where rounding down would give -41. The oversized window above
  // therefore expects -40 + 60 = 20 across and -60 + 125 = 65 down.
  EXPECT_EQ((1920 - 2001) / 2, -40);  // the rule rounds toward zero, not down
}

TEST_F(PresenterTest, PromptFromAWorkerIsShownOnTheUiThreadAtItsPlaceWithItsMode) {
  CUpdateDlg dlg(ports, devices, &watcher, drives);
  dlg.Create(view);
  view.answerPrompt = [](const test::PromptSeen& seen) { return seen.mode == PROMPT_OKCANCEL ? IDCANCEL : IDOK; };
  const auto ui = std::this_thread::get_id();
  std::thread::id shownOn;
  view.answerPrompt = [&](const test::PromptSeen& seen) {
    shownOn = std::this_thread::get_id();
    return seen.mode == PROMPT_OKCANCEL ? IDCANCEL : IDOK;
  };
  // ShowPrompt blocks its caller until this thread drains, so it runs on another thread and is
  // pumped for; calling get() straight away would wait for ever.
  auto question = std::async(std::launch::async, [&] { return dlg.ShowPrompt("Update firmware version: V1.23", PROMPT_OKCANCEL); });
  ASSERT_TRUE(PumpUntil(dlg, [&] { return question.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(question.get(), IDCANCEL);
  EXPECT_EQ(shownOn, ui);
  ASSERT_EQ(view.prompts.size(), 1u);
  EXPECT_EQ(view.prompts[0].text, "Update firmware version: V1.23");
  EXPECT_EQ(view.prompts[0].mode, PROMPT_OKCANCEL);
  EXPECT_EQ(view.prompts[0].left, 160);
  EXPECT_EQ(view.prompts[0].top, 205);

  // On the UI thread itself the prompt runs at once.
  view.window = ScreenRect{0, 0, 376, 263};
  EXPECT_EQ(dlg.ShowPrompt("Firmware update failure", PROMPT_OK), IDOK);
  ASSERT_EQ(view.prompts.size(), 2u);
  // The window changed after Create, so its rectangle is asked for anew at each prompt. With its
  // corner at 0 the centred place (832, 533) applies.
  EXPECT_EQ(view.prompts[1].left, (1920 - 376) / 2 + 60);
  EXPECT_EQ(view.prompts[1].top, (1080 - 263) / 2 + 125);
  dlg.Destroy();
}

TEST_F(PresenterTest, ProgressBeyondTheRangeLeavesTheBarAtItsEnd) {
  CUpdateDlg dlg(ports, devices, &watcher, drives);
  dlg.Create(view);
  std::thread worker([&] {
    for (int position : {0, 64, 96, 128, -3}) dlg.SetProgress(position, 0, 100);
  });
  // SetProgress queues its task without waiting, so the worker can be joined before this thread
  // drains. A prompt in its place would hang the join.
  worker.join();
  dlg.DrainUiTasks();
  // The first 0 comes from Create. The five queued positions follow in order, with 128 cut to 100
  // and -3 raised to 0.
  EXPECT_EQ(view.progress, (std::vector<int>{0, 0, 64, 96, 100, 0}));
  dlg.Destroy();
}

TEST_F(PresenterTest, ClosingAnswersWaitingAndLaterQuestionsWithCancelWithoutTheView) {
  CUpdateDlg dlg(ports, devices, &watcher, drives);
  dlg.Create(view);
  // A worker asks while this thread is busy elsewhere (not draining).
  auto prompt = std::async(std::launch::async, [&] { return dlg.ShowPrompt("question", PROMPT_OKCANCEL); });
  auto file = std::async(std::launch::async, [&] { return dlg.ChooseImageFile("x(*.dat)|*.dat||", ".", ""); });
  // Both callers have to be waiting in the mailbox before the close; one that came later would
  // test the refusal of later questions instead.
  ASSERT_TRUE(test::WaitFor([&] { return dlg.Mailbox().PendingCalls() == 2; }));

  dlg.OnClose();
  // The view is told to cancel its questions even though the two waiting ones never reached it.
  EXPECT_EQ(view.cancels, 1);
  // Nothing is drained after OnClose, so the close itself must have freed the callers. The limit
  // turns a hang into a failure.
  ASSERT_EQ(prompt.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(file.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(prompt.get(), IDCANCEL);
  EXPECT_FALSE(file.get().has_value());
  // Later questions, from any thread, return at once.
  EXPECT_EQ(std::async(std::launch::async, [&] { return dlg.ShowPrompt("later", PROMPT_OK); }).get(), IDCANCEL);
  EXPECT_EQ(dlg.ShowPrompt("later, on the UI thread", PROMPT_OKCANCEL), IDCANCEL);
  std::async(std::launch::async, [&] { dlg.ShowMessageBox("done", "caption"); }).get();
  // A question wrongly left in the queue would reach the view now and show up in the lists below.
  dlg.DrainUiTasks();
  EXPECT_TRUE(view.prompts.empty());
  EXPECT_TRUE(view.fileRequests.empty());
  EXPECT_TRUE(view.messageBoxes.empty());
  dlg.Destroy();
}

TEST_F(PresenterTest, ClosingDuringAnUpdateJoinsTheWorkerBlockedInTheFileQuestion) {
  auto emulator = std::make_shared<sim::ReceiverEmulator>();
  auto simPorts = sim::MakeSimPortOpener(emulator);
  auto simDevices = sim::MakeSimEnumerator(emulator);
  CUpdateDlg dlg(*simPorts, *simDevices, nullptr, drives);
  dlg.Create(view);
  dlg.OnBnClickedUsbUpdate();
  // The receiver asks for an image: the worker waits for the file question.
  ASSERT_TRUE(test::WaitFor([&] { return dlg.Mailbox().PendingCalls() == 1; }));
  const auto started = std::chrono::steady_clock::now();
  // Called without OnClose first, so Destroy itself has to release the waiting question before it
  // joins the worker. Joining first would deadlock, as this is the thread that would have to
  // answer.
  dlg.Destroy();
  EXPECT_FALSE(dlg.Session().WorkerRunning());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // The question was dropped from the queue, not shown and then cancelled.
  EXPECT_TRUE(view.fileRequests.empty());
}

TEST_F(PresenterTest, DeviceChangesReachTheWindowWithOrWithoutAWatcher) {
  // A watcher with a descriptor is the view's to listen to; one without is
  // asked now and then; with none the device set itself is looked at.
  {
    CUpdateDlg dlg(ports, devices, &watcher, drives);
    dlg.Create(view);
    // This watcher's EventFd is -1, so there is nothing for the view to listen to and the
    // presenter asks for a timer instead.
    EXPECT_EQ(view.timers, std::vector<int>{WATCHER_POLL_INTERVAL_MS});
    watcher.Push(DeviceEvent::DevNodesChanged);
    devices.Set(Present::Receiver);
    // The tick takes the pushed event from the watcher, and the search it sets off finds the
    // receiver.
    dlg.OnTimer();
    dlg.DrainUiTasks();
    EXPECT_EQ(view.buttonEnabled, true);
    dlg.Destroy();
  }
  devices.Set(Present::Nothing);
  g_nDeviceType = 0;
  // A new view, because the first one still holds the timer and button state recorded for the
  // first dialog.
  FakeView bare;
  CUpdateDlg dlg(ports, devices, nullptr, drives);
  dlg.Create(bare);
  dlg.DrainUiTasks();
  EXPECT_EQ(bare.timers, std::vector<int>{DEVICE_POLL_INTERVAL_MS});
  EXPECT_EQ(bare.buttonEnabled, false);
  EXPECT_EQ(bare.statusText, LoadLangString(IDS_STATUS_NO_RECEIVER));

  // Nothing changed: no search, so nothing is opened every second.
  const int probes = devices.probes.load();
  for (int i = 0; i < 5; ++i) dlg.OnTimer();
  EXPECT_EQ(devices.probes.load(), probes);

  // Plugged in: the button, the label, and a listener as an arrival starts.
  devices.Set(Present::Receiver);
  dlg.OnTimer();
  dlg.DrainUiTasks();
  EXPECT_EQ(bare.buttonEnabled, true);
  EXPECT_EQ(bare.statusText, "");
  // A DevNodesChanged would turn the button on but start no listener, so a running listener shows
  // that a device found by polling is handled as an arrival.
  EXPECT_TRUE(dlg.Session().ListenerRunning());

  // Another device beside it changes the set but not the presence.
  devices.Set(Present::ReceiverAndOtherHid);
  dlg.OnTimer();
  dlg.DrainUiTasks();
  EXPECT_EQ(bare.buttonEnabled, true);

  // Unplugged: off again, the status line back.
  devices.Set(Present::Nothing);
  dlg.OnTimer();
  dlg.DrainUiTasks();
  EXPECT_EQ(bare.buttonEnabled, false);
  EXPECT_EQ(bare.versionText, "");
  EXPECT_EQ(bare.statusText, LoadLangString(IDS_STATUS_NO_RECEIVER));
  dlg.Destroy();
}

TEST_F(PresenterTest, ClosingAsksFirstOnlyWhileAnUpdateRuns) {
  devices.Set(Present::Receiver);
  CUpdateDlg dlg(ports, devices, &watcher, drives);
  dlg.Create(view);
  EXPECT_TRUE(dlg.OnCloseRequest());  // nothing runs: no question
  EXPECT_TRUE(view.prompts.empty());

  dlg.OnBnClickedUsbUpdate();  // the silent receiver keeps the worker polling
  ASSERT_TRUE(dlg.Session().WorkerRunning());
  struct Row {
    int answer;
    bool closes;
  };
  // PROMPT_FAILED closes as well: a question that could not be shown must not keep the window
  // open.
  const Row rows[] = {{IDCANCEL, false}, {IDOK, true}, {PROMPT_FAILED, true}};
  for (const Row& row : rows) {
    view.prompts.clear();
    view.answerPrompt = [&row](const test::PromptSeen&) { return row.answer; };
    // OnCloseRequest only reports whether closing may go ahead and closes nothing itself, so it
    // can be asked again for each row with the same update running.
    EXPECT_EQ(dlg.OnCloseRequest(), row.closes) << row.answer;
    ASSERT_EQ(view.prompts.size(), 1u);
    EXPECT_EQ(view.prompts[0].text, LoadLangString(IDS_CLOSE_WHILE_UPDATING));
    EXPECT_EQ(view.prompts[0].mode, PROMPT_OKCANCEL);
    // Placed as every prompt is.
    const auto [x, y] = PromptPosition(*view.window, view.screen);
    EXPECT_EQ(std::make_pair(view.prompts[0].left, view.prompts[0].top), std::make_pair(x, y));
    EXPECT_TRUE(dlg.Session().WorkerRunning());  // asking stops nothing
  }

  // In the user's language.
  SetUiLanguageSource([] { return LANGID_ZH_CN; });
  view.prompts.clear();
  // Answered by the function the last row set. It refers to an element of rows, which lives until
  // the end of the test.
  dlg.OnCloseRequest();
  ASSERT_EQ(view.prompts.size(), 1u);
  EXPECT_EQ(view.prompts[0].text, LoadLangString(IDS_CLOSE_WHILE_UPDATING));
  // If both sides above fell back to English they would still be equal; this comparison rules that
  // out.
  EXPECT_NE(view.prompts[0].text, LoadStringById(LANG_BASE_ENGLISH + IDS_CLOSE_WHILE_UPDATING));
  dlg.Destroy();
}

TEST_F(PresenterTest, ATerminationClosesWithoutAskingAndStopsTheUpdate) {
  devices.Set(Present::Receiver);
  CUpdateDlg dlg(ports, devices, &watcher, drives);
  dlg.Create(view);
  dlg.OnBnClickedUsbUpdate();
  ASSERT_TRUE(dlg.Session().WorkerRunning());
  // Skips the question that OnCloseRequest would ask while the worker runs, and ends the modal
  // loop itself.
  dlg.OnTerminate();
  EXPECT_TRUE(view.prompts.empty());
  EXPECT_EQ(view.endModals, 1);
  EXPECT_EQ(view.cancels, 1);
  EXPECT_TRUE(dlg.OnCloseRequest());  // already closing: no question either
  EXPECT_TRUE(view.prompts.empty());
  dlg.Destroy();
  // Checked after Destroy, because that is the call that joins the worker.
  EXPECT_FALSE(dlg.Session().WorkerRunning());
}

TEST(FailureDetail, NamesTheReasonOfEveryFailureAndNothingElse) {
  SetUiLanguageSource([] { return LANGID_EN_US; });
  struct Row {
    UpdateOutcome outcome;
    const char* detail;
  };
  const Row rows[] = {
      {UpdateOutcome::Failed, "The receiver reported a failure."},
      {UpdateOutcome::Rejected, "The receiver rejected the image."},
      {UpdateOutcome::InvalidImage, "The image is not valid."},
      {UpdateOutcome::ShortImage, "The image ended before its section did."},
      {UpdateOutcome::DeviceGone, "The receiver vanished during the update."},
      {UpdateOutcome::Silence, "The receiver stopped answering."},
      {UpdateOutcome::WriteFailed, "A report could not be written to the receiver."},
      {UpdateOutcome::EndedBeforeStart,
       "The receiver ended the update before it began; its firmware was not changed."},
      // Not known yet, or no failure of the update itself: no guess.
      {UpdateOutcome::None, ""},
      {UpdateOutcome::Success, ""},
      {UpdateOutcome::Cancelled, ""},
      {UpdateOutcome::Stopped, ""},
      {UpdateOutcome::OpenError, ""},
  };
  for (const Row& row : rows) EXPECT_EQ(FailureDetail(row.outcome), row.detail) << OutcomeName(row.outcome);
  SetUiLanguageSource([] { return LANGID_ZH_CN; });
  EXPECT_EQ(FailureDetail(UpdateOutcome::Rejected), "接收器拒绝了该固件文件。");
  EXPECT_EQ(StatusLine(false, false), "未找到接收器 — 请插入接收器");
  EXPECT_EQ(StatusLine(true, true), "");
  SetUiLanguageSource({});
}

}  // namespace
}  // namespace kavrix

namespace kavrix {
namespace {

using namespace std::chrono_literals;
using test::FakeView;
using test::Present;
using test::PumpUntil;

class PresenceDuringUpdateTest : public ::testing::Test {
 protected:
  // Presses the button and waits until the worker reads the receiver (it
  // has written its update request and polls).
  void StartPollingUpdate(CUpdateDlg& dlg) {
    const int before = ports.reads->load();
    dlg.OnBnClickedUsbUpdate();
    ASSERT_TRUE(dlg.Session().WorkerRunning());
    ASSERT_TRUE(test::WaitFor([&] { return ports.reads->load() >= before + 2; })) << "the worker reads";
  }

  void SetUp() override {
    g_nDeviceType = 0;
    g_bMassStorageMode = false;
    SetUiLanguageSource([] { return LANGID_EN_US; });
  }
  void TearDown() override { SetUiLanguageSource({}); }

  test::ScriptedDevices devices;
  test::SilentPortOpener ports;
  test::RecordingWatcher watcher;
  test::NoDrives drives;
  FakeView view;
};

// The batches a platform delivers for other devices coming and going: a
// hidraw node or a HID collection (Arrival, RemoveComplete), a USB device
// (DevNodesChanged), and both at once.
const std::vector<std::vector<DeviceEvent>>& OtherDeviceBatches() {
  using E = DeviceEvent;
  static const std::vector<std::vector<DeviceEvent>> batches = {
      {E::DevNodesChanged}, {E::Arrival}, {E::RemoveComplete},
      {E::Arrival, E::DevNodesChanged}, {E::RemoveComplete, E::DevNodesChanged},
  };
  return batches;
}

TEST_F(PresenceDuringUpdateTest, OtherDevicesTouchNothingOfARunningUpdateAndTheReceiversRemovalEndsIt) {
  devices.Set(Present::Receiver);
  CUpdateDlg dlg(ports, devices, &watcher, drives);
  dlg.Create(view);
  dlg.DrainUiTasks();
  ASSERT_TRUE(test::WaitFor([&] { return ports.reads->load() > 0; })) << "the listener reads";
  StartPollingUpdate(dlg);  // the silent receiver keeps the worker polling
  dlg.DrainUiTasks();
  ASSERT_EQ(view.buttonEnabled, false);
  // The listener of the start-up (still waiting for a version) is the only
  // one; none is started by the events.
  const bool listener = dlg.Session().ListenerRunning();
  const int opens = ports.opens.load();
  const int probes = devices.probes.load();
  const int searches = dlg.PresenceSearches();
  const std::uint32_t timeout = dlg.Hid().ReadTimeout();
  for (const Present other : {Present::ReceiverAndOtherHid, Present::Receiver}) {
    devices.Set(other);
    for (const auto& batch : OtherDeviceBatches()) {
      dlg.OnDeviceChanges(batch);
      dlg.DrainUiTasks();
      EXPECT_EQ(ports.opens.load(), opens) << "no port reopened";
      EXPECT_EQ(devices.probes.load(), probes) << "no search";
      EXPECT_EQ(dlg.PresenceSearches(), searches);
      EXPECT_EQ(dlg.Hid().ReadTimeout(), timeout) << "the worker's read timeout kept";
      EXPECT_EQ(dlg.Session().ListenerRunning(), listener) << "no listener started beside the worker";
      EXPECT_EQ(view.buttonEnabled, false) << "the button stays off";
      EXPECT_TRUE(dlg.Session().WorkerRunning());
    }
  }
  // The receiver's own removal: its handles close and the worker ends as on
  // an unplug, although this port never says it is gone.
  devices.Set(Present::OtherHid);
  dlg.OnDeviceChanges({DeviceEvent::RemoveComplete, DeviceEvent::DevNodesChanged});
  ASSERT_TRUE(PumpUntil(dlg, [&] { return !dlg.Session().WorkerRunning(); }));
  ASSERT_TRUE(PumpUntil(dlg, [&] { return !dlg.UpdateInProgress(); }));
  EXPECT_EQ(dlg.Session().Outcome(), UpdateOutcome::DeviceGone);
  EXPECT_EQ(ports.LivePorts(), 0) << "no handle to the removed receiver stays open";
  dlg.DrainUiTasks();
  // The events held back got their reaction once it ended: the receiver is gone.
  EXPECT_EQ(view.buttonEnabled, false);
  EXPECT_EQ(view.statusText, LoadLangString(IDS_STATUS_NO_RECEIVER));
  dlg.Destroy();
}

TEST_F(PresenceDuringUpdateTest, TheReceiversRemovalClosesTheListenersHandles) {
  devices.Set(Present::Receiver);
  CUpdateDlg dlg(ports, devices, &watcher, drives);
  dlg.Create(view);
  ASSERT_TRUE(dlg.Session().ListenerRunning());  // waits for a version that never comes
  ASSERT_TRUE(test::WaitFor([&] { return ports.reads->load() > 0; })) << "the listener reads";
  ASSERT_GT(ports.LivePorts(), 0);
  // Another device leaving keeps them.
  devices.Set(Present::ReceiverAndOtherHid);
  dlg.OnDeviceChange(DeviceEvent::DevNodesChanged);
  devices.Set(Present::Receiver);
  dlg.OnDeviceChange(DeviceEvent::RemoveComplete);
  EXPECT_GT(ports.LivePorts(), 0);
  devices.Set(Present::Nothing);
  dlg.OnDeviceChange(DeviceEvent::RemoveComplete);
  EXPECT_TRUE(test::WaitFor([&] { return !dlg.Session().ListenerRunning(); }));
  EXPECT_EQ(ports.LivePorts(), 0);
  dlg.DrainUiTasks();
  EXPECT_EQ(view.buttonEnabled, false);
  dlg.Destroy();
}

// Frames as CHid writes them, to read the emulator's transcript with.
class CapturedReport : public ReportWriter {
 public:
  bool WriteHid(const std::uint8_t* payload, std::uint8_t length) override {
    bytes.assign(payload, payload + length);
    return true;
  }
  std::vector<std::uint8_t> bytes;
};

bool IsVersionQuery(const std::vector<std::uint8_t>& report) {
  CapturedReport query;
  SendCommand(query, CMD_GET_VERSION, nullptr, 0);
  return report.size() > query.bytes.size() &&
         std::equal(query.bytes.begin(), query.bytes.end(), report.begin() + 1);
}

TEST_F(PresenceDuringUpdateTest, NoVersionQueryFallsBetweenTheStartAndTheEnd) {
  // The receiver stops answering after the first chunk: the update stays
  // in its section while the other devices come and go.
  auto emulator = std::make_shared<sim::ReceiverEmulator>(Plan("silent-from=2"));
  const auto dir = test::FreshDirectory("kavrix-app-presence");
  const auto image = test::WriteImage(dir / "fw.dat", 200, 220);
  auto simPorts = sim::MakeSimPortOpener(emulator);
  auto simDevices = sim::MakeSimEnumerator(emulator);
  sim::SimDeviceWatcher simWatcher(emulator);
  CUpdateDlg dlg(*simPorts, *simDevices, &simWatcher, drives);
  dlg.Create(view);
  ASSERT_TRUE(PumpUntil(dlg, [&] { return view.versionText == "V2.10"; })) << view.versionText;
  view.answerFile = [&](const FileDialogRequest&) { return std::optional(image); };
  dlg.OnBnClickedUsbUpdate();
  ASSERT_TRUE(PumpUntil(dlg, [&] { return emulator->Record().dataFrames >= 1; }));
  const std::size_t started = emulator->Record().outputReports.size();
  const std::uint32_t queries = emulator->Record().versionQueries;
  for (int round = 0; round < 3; ++round) {
    for (const auto& batch : OtherDeviceBatches()) {
      simWatcher.Inject(batch.front());
      dlg.PollDeviceEvents();
      dlg.OnDeviceChanges(batch);
      dlg.DrainUiTasks();
      EXPECT_EQ(view.buttonEnabled, false);
    }
    std::this_thread::sleep_for(20ms);
  }
  emulator->Unplug();  // the receiver's own removal ends it
  ASSERT_TRUE(PumpUntil(dlg, [&] {
    dlg.PollDeviceEvents();
    return !dlg.Session().WorkerRunning() && !dlg.UpdateInProgress();
  }));
  EXPECT_EQ(dlg.Session().Outcome(), UpdateOutcome::DeviceGone);
  const sim::EmulatorRecord record = emulator->Record();
  EXPECT_EQ(record.versionQueries, queries);
  ASSERT_LE(started, record.outputReports.size());
  for (std::size_t i = started; i < record.outputReports.size(); ++i) {
    EXPECT_FALSE(IsVersionQuery(record.outputReports[i])) << "report " << i << " after CMD_START";
  }
  EXPECT_TRUE(IsVersionQuery(record.outputReports.front())) << "the classifier knows a query";
  dlg.Destroy();
  std::filesystem::remove_all(dir);
}

TEST_F(PresenceDuringUpdateTest, APlugInAndAnUnplugAreSearchedForOnceEach) {
  auto emulator = std::make_shared<sim::ReceiverEmulator>(Plan("absent"));
  auto simPorts = sim::MakeSimPortOpener(emulator);
  auto simDevices = sim::MakeSimEnumerator(emulator);
  sim::SimDeviceWatcher simWatcher(emulator);
  CUpdateDlg dlg(*simPorts, *simDevices, &simWatcher, drives);
  int pending = 0;
  simWatcher.SetEventsPendingCallback([&] { ++pending; });
  dlg.Create(view);
  EXPECT_TRUE(view.timers.empty()) << "a watcher that tells when events are pending is not polled";
  const int atStart = dlg.PresenceSearches();
  emulator->Plug();  // an arrival and a node change
  EXPECT_GT(pending, 0);
  dlg.PollDeviceEvents();
  dlg.DrainUiTasks();
  EXPECT_EQ(dlg.PresenceSearches(), atStart + 1);
  EXPECT_EQ(view.buttonEnabled, true);
  EXPECT_TRUE(dlg.Session().ListenerRunning() || dlg.Session().m_dwDeviceVersion.load() != VERSION_PENDING);
  emulator->Unplug();  // a removal and a node change
  dlg.PollDeviceEvents();
  dlg.DrainUiTasks();
  EXPECT_EQ(dlg.PresenceSearches(), atStart + 2);
  EXPECT_EQ(view.buttonEnabled, false);
  dlg.PollDeviceEvents();  // nothing pending: no search
  EXPECT_EQ(dlg.PresenceSearches(), atStart + 2);
  simWatcher.SetEventsPendingCallback({});
  dlg.Destroy();
}

TEST_F(PresenceDuringUpdateTest, TheCloseQuestionIsWithdrawnWhenTheUpdateEnds) {
  devices.Set(Present::Receiver);
  CUpdateDlg dlg(ports, devices, &watcher, drives);
  dlg.Create(view);
  ASSERT_TRUE(test::WaitFor([&] { return ports.reads->load() > 0; })) << "the listener reads";
  StartPollingUpdate(dlg);
  bool withdrawn = false;
  std::size_t promptsAtWithdrawal = 0;
  view.onWithdraw = [&](const CPromptDlg& prompt) {
    EXPECT_EQ(prompt.Text(), LoadLangString(IDS_CLOSE_WHILE_UPDATING));
    withdrawn = true;
    promptsAtWithdrawal = view.prompts.size();
  };
  // The question stays open (a nested loop runs the window) while the
  // receiver is pulled and the update ends.
  view.answerPrompt = [&](const test::PromptSeen& seen) {
    if (seen.text != LoadLangString(IDS_CLOSE_WHILE_UPDATING)) return IDOK;
    devices.Set(Present::Nothing);
    dlg.OnDeviceChange(DeviceEvent::RemoveComplete);
    EXPECT_TRUE(PumpUntil(dlg, [&] { return withdrawn && !dlg.UpdateInProgress(); }));
    return withdrawn ? IDCANCEL : IDOK;  // a withdrawn prompt ends with IDCANCEL
  };
  EXPECT_FALSE(dlg.OnCloseRequest()) << "a withdrawn question keeps the window open";
  EXPECT_TRUE(withdrawn);
  // Withdrawn before the failure prompt came up, which is shown on its own.
  ASSERT_EQ(view.prompts.size(), 2u);
  EXPECT_EQ(promptsAtWithdrawal, 1u);
  EXPECT_EQ(view.prompts[1].text.rfind(LoadLangString(IDS_UPDATE_FAILURE), 0), 0u);
  EXPECT_EQ(view.withdrawn.size(), 1u);
  // Nothing runs now: closing asks nothing.
  EXPECT_TRUE(dlg.OnCloseRequest());
  EXPECT_EQ(view.prompts.size(), 2u);
  dlg.Destroy();
}

TEST_F(PresenceDuringUpdateTest, AnsweredCloseQuestionIsNotWithdrawnLater) {
  devices.Set(Present::Receiver);
  CUpdateDlg dlg(ports, devices, &watcher, drives);
  dlg.Create(view);
  ASSERT_TRUE(test::WaitFor([&] { return ports.reads->load() > 0; })) << "the listener reads";
  StartPollingUpdate(dlg);
  view.answerPrompt = [](const test::PromptSeen&) { return IDCANCEL; };
  EXPECT_FALSE(dlg.OnCloseRequest());
  devices.Set(Present::Nothing);
  dlg.OnDeviceChange(DeviceEvent::RemoveComplete);
  ASSERT_TRUE(PumpUntil(dlg, [&] { return !dlg.UpdateInProgress(); }));
  EXPECT_TRUE(view.withdrawn.empty());
  dlg.Destroy();
}

}  // namespace
}  // namespace kavrix
