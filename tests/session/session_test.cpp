// Whole update sessions on real threads against the receiver emulator,
// the window played by a scripted host.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "device/chid.h"
#include "device/device_globals.h"
#include "device/sim/receiver_emulator.h"
#include "tests/session/receiver_verdict.h"
#include "tests/session/scripted_host.h"
#include "tests/session/test_files.h"
#include "tests/support/decimal_comma_locale.h"
#include "text/lang.h"
#include "protocol/frames.h"
#include "update/update_session.h"

namespace kavrix {
namespace {

using namespace std::chrono_literals;
using test::Image;
using test::ImageSpec;
using test::MakeImage;
using test::ScriptedHost;
using test::TempDir;

// Drives complete firmware updates through the real session threads and then compares two records:
// what the emulated receiver got and what the scripted host was asked to show. Rig builds the
// chain of emulator, port opener, device object, host and session; a fault plan or a wrapped port
// bends one link of it. Tests script the host first, then press the update button, wait for the
// worker, and read the records once it has ended. ExpectedChunks and StartPayloadFor compute the
// bytes on the wire independently of the session, so the two sides can be compared byte by byte.
constexpr auto BOUND = 10s;  // "ends within": generous on a loaded machine

// A plan that does not parse is reported with its text and the parser's reason, and the test then
// carries on with the default plan. Look for this failure first, since the checks after it ran
// without the intended fault.
sim::FaultPlan Plan(const std::string& text) {
  std::string error;
  const auto plan = sim::FaultPlan::Parse(text, &error);
  EXPECT_TRUE(plan) << text << ": " << error;
  return plan.value_or(sim::FaultPlan{});
}

// The chunks the host sends for an image: 32-byte reads from the section
// on, the end criterion first looked at after the second chunk.
std::vector<std::vector<std::uint8_t>> ExpectedChunks(const Image& img, std::uint32_t total) {
  // Worked through for a 100-byte section: with nothing behind it the chunks are 32, 32, 32 and 4
  // bytes; with 40 bytes behind it the fourth is a full 32, of which 28 lie beyond the section.
  // The loop ends only when the sum reaches total, so the file must hold at least total bytes from
  // the section on.
  std::vector<std::vector<std::uint8_t>> chunks;
  std::size_t pos = img.headerOffset + 28;
  std::uint32_t sent = 0;
  for (;;) {
    // The inner min keeps the subtraction from wrapping below zero. At the end of the file n
    // becomes 0 and an empty chunk is added: a 20-byte section with nothing behind it gives chunks
    // of 20 and 0 bytes.
    const std::size_t n = std::min<std::size_t>(32, img.file.size() - std::min(pos, img.file.size()));
    chunks.emplace_back(img.file.begin() + static_cast<std::ptrdiff_t>(pos),
                        img.file.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    sent += static_cast<std::uint32_t>(n);
    // The size test lets the second chunk go out even when the first already covered the section.
    // That is why sections of 20 and 32 bytes take two chunks, just like one of 64.
    if (chunks.size() > 1 && sent >= total) return chunks;
  }
}

// Joins the first count chunks, which is what the receiver should hold if the update broke off
// there. A count of 0 gives an empty vector, and a count beyond the list gives all of it.
std::vector<std::uint8_t> Concat(const std::vector<std::vector<std::uint8_t>>& chunks,
                                 std::size_t count) {
  std::vector<std::uint8_t> all;
  for (std::size_t i = 0; i < count && i < chunks.size(); ++i) {
    all.insert(all.end(), chunks[i].begin(), chunks[i].end());
  }
  return all;
}

// The start command carries the image header with the byte order reversed inside each of its first
// four 32-bit words, so 64 00 00 00 in the file goes out as 00 00 00 64. Bytes from offset 16 on,
// if the header has them, stay as they are.
std::vector<std::uint8_t> StartPayloadFor(const Image& img) {
  std::vector<std::uint8_t> p(img.header);
  for (int w = 0; w < 4; ++w) std::swap(p[w * 4], p[w * 4 + 3]), std::swap(p[w * 4 + 1], p[w * 4 + 2]);
  return p;
}

// A crafted input report (the 63 bytes after the report ID).
std::vector<std::uint8_t> Report(std::uint8_t type, std::vector<std::uint8_t> body,
                                 std::uint8_t byte0 = 0x00) {
  // Layout: length at 0, byte0 at 1, frame type at 2, body size at 3, a zero at 4 and the body
  // from 5. A one-byte body gives r[0] = 5 and r[3] = 1. At most 58 body bytes fit, since nothing
  // here checks the size.
  std::vector<std::uint8_t> r(63, 0);
  r[0] = static_cast<std::uint8_t>(4 + body.size());
  r[1] = byte0;
  r[2] = type;
  r[3] = static_cast<std::uint8_t>(body.size());
  std::copy(body.begin(), body.end(), r.begin() + 5);
  return r;
}

// The version word goes low byte first behind the command code and two zero bytes: 210 is sent as
// D2 00 00 00. Together the body is 7 bytes long, so the length byte in front reads 11.
std::vector<std::uint8_t> VersionReply(std::uint32_t word) {
  return Report(FRAME_COMMAND, {CMD_GET_VERSION, 0, 0, static_cast<std::uint8_t>(word),
                                static_cast<std::uint8_t>(word >> 8),
                                static_cast<std::uint8_t>(word >> 16),
                                static_cast<std::uint8_t>(word >> 24)});
}

// The receiver, the device object, the window and the session, as the
// main window holds them.
using OpenerWrap = std::function<std::unique_ptr<HidPortOpener>(std::unique_ptr<HidPortOpener>)>;

// Members are built in the order they are declared, and that order matters: the opener and
// enumerator need the emulator, the device object needs both of them, and the session needs the
// device object and the host. Moving a member changes what the ones after it are built on.
struct Rig {
  // wrap, when given, stands between the device object and the emulator's ports.
  explicit Rig(const sim::FaultPlan& plan = {}, SessionOptions options = {}, OpenerWrap wrap = {})
      : emulator(std::make_shared<sim::ReceiverEmulator>(plan)),
        opener(wrap ? wrap(sim::MakeSimPortOpener(emulator)) : sim::MakeSimPortOpener(emulator)),
        enumerator(sim::MakeSimEnumerator(emulator)),
        hid(*opener, *enumerator),
        session(std::make_unique<CUpdateSession>(hid, host, options)) {
    session->Initialise();
    // This flag is a global that outlives a rig, and while it is true StartListener starts
    // nothing. Clearing it here keeps one test's setting out of the next.
    g_bMassStorageMode = false;
  }
  // The session's threads call into the host and the device object, so the session has to go
  // before them. After a test has already reset it, this second reset does nothing.
  ~Rig() { session.reset(); }

  // What the update button does: open the device, disable the button, start.
  void PressUpdate(bool open = true) {
    // An ASSERT in this helper leaves the helper, not the test that called it. After a failure
    // here the test runs on without a worker, so its later failures are consequences of this one.
    ASSERT_TRUE(hid.FindDevice());
    if (open) {
      ASSERT_TRUE(hid.OpenDevice());
    }
    // The button is disabled before the worker starts, because the host keeps only the latest
    // value. Done afterwards, this call could overwrite what a quickly finished worker had already
    // set.
    host.EnableUpdate(false);
    ASSERT_TRUE(session->StartUpdateWorker());
  }

  // Shutdown returns within the bound and leaves no thread behind.
  void ExpectThreadsEnd() {
    // The time is taken around Shutdown itself, so a thread stuck in a read or a prompt shows up
    // as a missed bound once Shutdown returns. The two flags then prove that it waited for the
    // threads and did not merely signal them.
    const auto started = std::chrono::steady_clock::now();
    session->Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, BOUND);
    EXPECT_FALSE(session->WorkerRunning());
    EXPECT_FALSE(session->ListenerRunning());
  }

  std::shared_ptr<sim::ReceiverEmulator> emulator;
  std::unique_ptr<HidPortOpener> opener;
  std::unique_ptr<DeviceEnumerator> enumerator;
  CHid hid;
  ScriptedHost host;
  std::unique_ptr<CUpdateSession> session;
};

// GoogleTest builds a new fixture for each test, so each has its own directory. Inside a test the
// loops reuse the name fw.dat and write it anew for every case that needs a different image.
class SessionTest : public ::testing::Test {
 protected:
  TempDir dir{"kavrix-session"};
};

// --- happy paths ---

TEST_F(SessionTest, SectionsOfEveryShapeArriveWholeAndEndInSuccess) {
  struct Case {
    const char* name;
    std::uint32_t section;
    std::uint32_t behind;
    std::vector<int> progress;  // empty: not checked position by position
  };
  const Case cases[] = {
      {"100 bytes, file ends at the section", 100, 0, {64, 96, 100, 0}},
      {"100 bytes, file goes on behind it", 100, 40, {64, 96, 100, 0}},
      {"20 bytes: one more chunk ends it", 20, 0, {100, 0}},
      {"20 bytes with data behind", 20, 40, {100, 0}},
      {"exactly 32 bytes", 32, 0, {100, 0}},
      {"a multiple of 32", 64, 10, {100, 0}},
      {"64 KiB", 65536, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image img = MakeImage(dir / "fw.dat", {.sectionLength = c.section, .behind = c.behind});
    Rig rig;
    rig.host.ChooseFile(img.path);
    rig.PressUpdate();
    ASSERT_TRUE(rig.session->WaitForWorker(BOUND * 3));

    const auto chunks = ExpectedChunks(img, c.section);
    const auto rec = rig.emulator->Record();
    EXPECT_EQ(rig.session->Outcome(), UpdateOutcome::Success);
    EXPECT_EQ(rig.host.Outcomes(), std::vector{UpdateOutcome::Success});
    EXPECT_EQ(rec.updateRequests, 1u);
    EXPECT_EQ(rec.startCommands, 1u);
    EXPECT_EQ(rec.startPayload, StartPayloadFor(img));
    EXPECT_EQ(rec.dataFrames, chunks.size());
    EXPECT_EQ(rec.section, Concat(chunks, chunks.size()));
    EXPECT_TRUE(std::equal(img.section.begin(), img.section.end(), rec.section.begin()));
    EXPECT_EQ(rec.endCommands, 1u);
    EXPECT_TRUE(test::ReceiverAgrees(rig.session->Outcome(), rec.verdict, rig.session->ConfirmedSection()));
    EXPECT_TRUE(rec.verdict.completedByAck);
    EXPECT_EQ(rig.session->m_nState.load(), STATE_FINISHING);
    EXPECT_EQ(rig.session->m_dwTotal.load(), c.section);

    const auto progress = rig.host.Progress();
    if (!c.progress.empty()) {
      EXPECT_EQ(progress, c.progress);
    } else {
      ASSERT_EQ(progress.size(), chunks.size());  // one per chunk after the first, then 0
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end() - 1));
      EXPECT_EQ(progress[progress.size() - 2], 100);
      EXPECT_EQ(progress.back(), 0);
    }
    ASSERT_EQ(rig.host.Prompts().size(), 1u);
    EXPECT_EQ(rig.host.Prompts()[0].text, "Update firmware version: V2.10");
    EXPECT_EQ(rig.host.Prompts()[0].mode, PROMPT_OKCANCEL);
    ASSERT_EQ(rig.host.MessageBoxes().size(), 1u);
    EXPECT_EQ(rig.host.MessageBoxes()[0].text, "Firmware upgraded successful!");
    EXPECT_EQ(rig.host.MessageBoxes()[0].caption, "Kavrix Update");
    EXPECT_EQ(rig.host.Enabled(), true);
    EXPECT_EQ(rig.host.VersionShown(), true);
    rig.ExpectThreadsEnd();
  }
}

// Once the receiver has told its version, the question keeps its text and
// says below it what the receiver runs and whether the image is older or
// the same; a version word the receiver leaves unknown adds nothing.
TEST_F(SessionTest, TheQuestionComparesWithTheReceiversVersion) {
  struct Case {
    std::optional<std::uint32_t> receiver;  // the version reply before the update, if any
    std::uint32_t image;
    const char* question;
  };
  const Case cases[] = {
      {std::nullopt, 220, "Update firmware version: V2.20"},
      {0xFFFFFFFF, 220, "Update firmware version: V2.20"},
      {210, 220, "Update firmware version: V2.20\nV2.10 \u2192 V2.20"},
      {210, 210, "Update firmware version: V2.10\nV2.10 \u2192 V2.10, the same version"},
      {210, 100,
       "Update firmware version: V1.00\nV2.10 \u2192 V1.00, older than the receiver's firmware"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    const Image img = MakeImage(dir / "fw.dat", {.sectionLength = 40, .dwVersion = c.image});
    Rig rig;
    if (c.receiver) rig.session->OnDeviceReport(VersionReply(*c.receiver));
    rig.host.ChooseFile(img.path);
    rig.host.AnswerQuestions({IDCANCEL});
    rig.PressUpdate();
    ASSERT_TRUE(rig.session->WaitForWorker(BOUND));
    ASSERT_EQ(rig.host.Prompts().size(), 1u);
    EXPECT_EQ(rig.host.Prompts()[0].text, c.question);
    rig.ExpectThreadsEnd();
  }
}

TEST_F(SessionTest, FileChoiceAndConfirmationAskAsTheWindowDoes) {
  struct Case {
    std::uint32_t dwVersion;
    const char* question;
  };
  // The low 16 bits of dwVersion are the version times 100 and the upper 16 bits the beta number,
  // left out of the text when 0. So 0x000300D2 splits into 210 and 3, shown as V2.10 and Beta3,
  // and 7 is padded to V0.07.
  const Case cases[] = {
      {0x000000D2, "Update firmware version: V2.10"},
      {0x000300D2, "Update firmware version: V2.10  Beta3"},
      {7, "Update firmware version: V0.07"},
      {1234, "Update firmware version: V12.34"},
  };
  for (const Case& c : cases) {
    const Image img = MakeImage(dir / "fw.dat", {.sectionLength = 40, .dwVersion = c.dwVersion});
    Rig rig;
    rig.host.ChooseFile(img.path);
    // Cancelling is enough here: both the file choice and the question have been recorded by then,
    // and no transfer needs to run.
    rig.host.AnswerQuestions({IDCANCEL});
    rig.PressUpdate();
    ASSERT_TRUE(rig.session->WaitForWorker(BOUND));
    ASSERT_EQ(rig.host.Prompts().size(), 1u);
    EXPECT_EQ(rig.host.Prompts()[0].text, c.question);
    ASSERT_EQ(rig.host.FileChoices().size(), 1u);
    const auto choice = rig.host.FileChoices()[0];
    EXPECT_EQ(choice.filter, "File type(*.dat)|*.dat||");
    EXPECT_EQ(choice.initialDirectory, std::filesystem::current_path());
    EXPECT_EQ(choice.initialName, "*.dat");
    rig.ExpectThreadsEnd();
  }
}

// --- the fault matrix ---

enum class Shown { Nothing, Failure, OpenError, SuccessPrompt, SuccessBox };
// What the user does in a row. Answer picks the image and confirms, Unreadable picks a path that
// does not exist, and NoOpen starts the worker without an opened device, so the update request
// cannot be written.
enum class Script { Answer, CancelFile, CancelQuestion, Unreadable, NoOpen };

// One run of the matrix: the first fields set up the fault and the user's part, the ones from
// outcome on say what must be seen afterwards. An empty silenceLimit lets the session wait without
// end, so rows where the receiver falls silent have to set one.
struct FaultRow {
  const char* name;
  std::string plan;
  ImageSpec image;
  Script script;
  bool listener;                      // the version listener runs beside the worker
  std::optional<std::chrono::milliseconds> silenceLimit;
  UpdateOutcome outcome;
  Shown shown;
  bool asked;                         // the confirmation question was shown
  std::uint32_t startCommands;
  std::optional<std::size_t> dataFrames;  // the first n chunks arrived; empty: all
  bool presentAfter;                  // the button is enabled again afterwards
};

// Both success values give the same text; they differ in where it appears, a prompt or a message
// box, which the matrix checks by counting the boxes. The open error names the missing file that
// the Unreadable script chooses.
std::string ShownText(Shown s) {
  switch (s) {
    case Shown::Failure: return LoadLangString(IDS_UPDATE_FAILURE);
    case Shown::OpenError:
      return LoadLangString(IDS_OPEN_FILE_ERROR) + "\nno such image.dat: not found.";
    case Shown::SuccessPrompt:
    case Shown::SuccessBox: return LoadLangString(IDS_UPDATE_SUCCESS);
    case Shown::Nothing: return {};
  }
  return {};
}

TEST_F(SessionTest, FaultMatrix) {
  const ImageSpec img100{.sectionLength = 100, .behind = 40};
  using O = UpdateOutcome;
  const FaultRow rows[] = {
      {"failure at the start", "fail-at=0", img100, Script::Answer, false, {}, O::Failed,
       Shown::Failure, true, 1, 0, true},
      {"rejection at the start", "reject-at=0", img100, Script::Answer, false, {}, O::Rejected,
       Shown::Failure, true, 1, 0, true},
      {"failure in the middle", "fail-at=2", img100, Script::Answer, false, {}, O::Failed,
       Shown::Failure, true, 1, 2, true},
      {"rejection in the middle", "reject-at=2", img100, Script::Answer, false, {}, O::Rejected,
       Shown::Failure, true, 1, 2, true},
      {"failure at the last chunk", "fail-at=4", img100, Script::Answer, false, {}, O::Failed,
       Shown::Failure, true, 1, 4, true},
      {"rejection at the last chunk", "reject-at=4", img100, Script::Answer, false, {},
       O::Rejected, Shown::Failure, true, 1, 4, true},
      {"completion notice mid-transfer", "notice-at=2", img100, Script::Answer, false, {},
       O::Success, Shown::SuccessPrompt, true, 1, 2, true},
      {"silence beyond the limit", "silent-from=2", img100, Script::Answer, false, 300ms,
       O::Silence, Shown::Failure, true, 1, 2, true},
      {"unplugged mid-transfer", "unplug-at=2", img100, Script::Answer, false, {},
       O::DeviceGone, Shown::Failure, true, 1, 2, false},
      {"invalid frames before every answer", "garbage", img100, Script::Answer, false, {},
       O::Success, Shown::SuccessBox, true, 1, {}, true},
      {"duplicated acknowledgement", "duplicate-at=1", img100, Script::Answer, false, {},
       O::Success, Shown::SuccessBox, true, 1, {}, true},
      {"duplicated acknowledgement, then a failure of the last chunk", "duplicate-at=1,fail-at=4",
       img100, Script::Answer, false, {}, O::Failed, Shown::Failure, true, 1, 4, true},
      {"duplicated acknowledgement, then a rejection of the last chunk", "duplicate-at=2,reject-at=4",
       img100, Script::Answer, false, {}, O::Rejected, Shown::Failure, true, 1, 4, true},
      {"completion notice in answer to the update request", "notice-at-request", img100,
       Script::Answer, false, {}, O::EndedBeforeStart, Shown::Failure, false, 0, 0, true},
      {"version reply during the update", "", img100, Script::Answer, true, {}, O::Success,
       Shown::SuccessBox, true, 1, {}, true},
      {"listener never answered runs beside it", "silent-version", {.sectionLength = 4096},
       Script::Answer, true, {}, O::Success, Shown::SuccessBox, true, 1, {}, true},
      {"cancel at the file choice", "", img100, Script::CancelFile, false, {}, O::Cancelled,
       Shown::Nothing, false, 0, 0, true},
      {"cancel at the question", "", img100, Script::CancelQuestion, false, {}, O::Cancelled,
       Shown::Nothing, true, 0, 0, true},
      {"image unreadable", "", img100, Script::Unreadable, false, {}, O::OpenError,
       Shown::OpenError, false, 0, 0, true},
      {"image invalid: section length 0", "", {.sectionLength = 100, .dwLength = 0},
       Script::Answer, false, {}, O::InvalidImage, Shown::Failure, false, 0, 0, true},
      {"image invalid: section beyond the file", "", {.sectionLength = 100, .dwLength = 200},
       Script::Answer, false, {}, O::InvalidImage, Shown::Failure, false, 0, 0, true},
      {"no answer to the start command, limit set", "silent", img100, Script::Answer, false,
       300ms, O::Silence, Shown::Failure, true, 1, 0, true},
      {"no image request ever, limit set", "no-image-request", img100, Script::Answer, false,
       300ms, O::Silence, Shown::Failure, false, 0, 0, true},
      {"update request cannot be written", "", img100, Script::NoOpen, false, {},
       O::WriteFailed, Shown::Nothing, false, 0, 0, false},
  };
  for (const FaultRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Image img = MakeImage(dir / "fw.dat", row.image);
    Rig rig(Plan(row.plan), SessionOptions{row.silenceLimit});
    switch (row.script) {
      case Script::CancelFile: rig.host.ChooseFile(std::nullopt); break;
      case Script::Unreadable: rig.host.ChooseFile(dir / "no such image.dat"); break;
      case Script::CancelQuestion: rig.host.AnswerQuestions({IDCANCEL}); [[fallthrough]];
      default: rig.host.ChooseFile(img.path); break;
    }
    if (row.listener) {
      ASSERT_TRUE(rig.hid.FindDevice());
      rig.session->StartListener();
    }
    // What the session says when its failure prompt opens: the window
    // adds the reason under the text from it.
    std::atomic<UpdateOutcome> atFailurePrompt{UpdateOutcome::None};
    rig.host.OnMessagePrompt([&] { atFailurePrompt = rig.session->Outcome(); });
    rig.PressUpdate(row.script != Script::NoOpen);
    ASSERT_TRUE(rig.session->WaitForWorker(BOUND));

    EXPECT_EQ(rig.session->Outcome(), row.outcome);
    if (row.shown == Shown::Failure) {
      EXPECT_EQ(atFailurePrompt.load(), row.outcome) << "outcome unknown at the prompt";
    }
    EXPECT_EQ(rig.host.Outcomes(), std::vector{row.outcome});

    // Messages: the question (when asked), then at most one outcome message.
    std::vector<std::string> expected;
    if (row.asked) expected.push_back(rig.host.Prompts().empty() ? "" : rig.host.Prompts()[0].text);
    if (row.shown != Shown::Nothing) expected.push_back(ShownText(row.shown));
    EXPECT_EQ(rig.host.Messages(), expected);
    if (row.asked) {
      ASSERT_FALSE(rig.host.Prompts().empty());
      EXPECT_EQ(rig.host.Prompts()[0].mode, PROMPT_OKCANCEL);
    }
    EXPECT_EQ(rig.host.MessageBoxes().size(), row.shown == Shown::SuccessBox ? 1u : 0u);
    const bool success = row.shown == Shown::SuccessBox || row.shown == Shown::SuccessPrompt;
    EXPECT_EQ(row.outcome == UpdateOutcome::Success, success);

    // What the receiver got.
    const auto rec = rig.emulator->Record();
    EXPECT_EQ(rec.startCommands, row.startCommands);
    const std::uint32_t total = row.image.dwLength == 0xFFFFFFFF ? row.image.sectionLength : 0;
    if (row.startCommands > 0) {
      const auto chunks = ExpectedChunks(img, total);
      const std::size_t n = row.dataFrames.value_or(chunks.size());
      EXPECT_EQ(rec.dataFrames, n);
      EXPECT_EQ(rec.section, Concat(chunks, n));
    } else {
      EXPECT_EQ(rec.dataFrames, 0u);
    }
    EXPECT_EQ(rec.endCommands, success ? 1u : 0u);
    // The receiver's own record agrees with the host.
    EXPECT_TRUE(test::ReceiverAgrees(rig.session->Outcome(), rec.verdict, rig.session->ConfirmedSection()));

    EXPECT_EQ(rig.host.Enabled(), row.presentAfter);
    if (row.listener && row.plan.empty()) {
      EXPECT_TRUE(rig.host.WaitForVersionLabel(BOUND));
      EXPECT_EQ(rig.host.VersionLabels(), std::vector<std::string>{"V2.10"});
    }
    rig.ExpectThreadsEnd();
    EXPECT_EQ(rig.host.Outcomes().size(), 1u);  // nothing more after the end
  }
}

// Counts the searches that reach the device lists.
class CountingEnumerator : public DeviceEnumerator {
 public:
  // Holds the inner enumerator by reference, so that one must outlive this object.
  explicit CountingEnumerator(DeviceEnumerator& inner) : m_inner(inner) {}
  std::vector<UsbDeviceRecord> UsbDevices() override {
    ++usbScans;
    return m_inner.UsbDevices();
  }
  std::vector<HidInterfaceRecord> HidInterfaces() override { return m_inner.HidInterfaces(); }
  HidProbe ProbeHidInterface(const HidInterfaceRecord& i) override {
    return m_inner.ProbeHidInterface(i);
  }
  // Atomic because the worker's search at the end of an update counts on its own thread while the
  // test reads the value.
  std::atomic<int> usbScans{0};

 private:
  DeviceEnumerator& m_inner;
};

// The presence check at the end of an update: a receiver whose node is
// still open and healthy is not searched for again; one that left the bus
// (unplugged, or restarting on a new node) is, and the button follows the
// search.
TEST_F(SessionTest, TheEndOfAnUpdateSearchesOnlyWhenTheReceiverMayHaveLeft) {
  struct Case {
    const char* name;
    const char* plan;
    int searchesAfter;
    bool presentAfter;
  };
  const Case cases[] = {
      {"success, receiver stays on its node", "no-restart", 0, true},
      {"success, receiver restarts into the new firmware", "", 1, true},
      {"failure reply, receiver still there", "fail-at=2", 0, true},
      {"unplugged mid-transfer", "unplug-at=2", 1, false},
  };
  const Image img = MakeImage(dir / "fw.dat", {.sectionLength = 100});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand because Rig can wrap the port opener but not the enumerator. The session is
    // declared last and so destroyed first, before the device object and the host it uses.
    auto emulator = std::make_shared<sim::ReceiverEmulator>(Plan(c.plan));
    auto opener = sim::MakeSimPortOpener(emulator);
    auto inner = sim::MakeSimEnumerator(emulator);
    CountingEnumerator enumerator(*inner);
    CHid hid(*opener, enumerator);
    ScriptedHost host;
    CUpdateSession session(hid, host);
    session.Initialise();
    host.ChooseFile(img.path);
    ASSERT_TRUE(hid.FindDevice());
    ASSERT_TRUE(hid.OpenDevice());
    // FindDevice has already searched, so the count is taken after it. Only the difference belongs
    // to the update.
    const int before = enumerator.usbScans.load();
    ASSERT_TRUE(session.StartUpdateWorker());
    ASSERT_TRUE(session.WaitForWorker(BOUND));
    EXPECT_EQ(enumerator.usbScans.load() - before, c.searchesAfter);
    EXPECT_EQ(host.Enabled(), c.presentAfter);
    EXPECT_EQ(host.VersionShown(), c.presentAfter);
    EXPECT_EQ(hid.m_bDeviceFound.load(), c.presentAfter);
  }
}

// Without a silence limit the window's session waits as long as it takes.
TEST_F(SessionTest, SilentReceiverIsPolledUntilTheOwnerStops) {
  const Image img = MakeImage(dir / "fw.dat", {});
  Rig rig(Plan("silent-from=1"));
  rig.host.ChooseFile(img.path);
  rig.PressUpdate();
  // Here the timeout is the expected result: without a silence limit the worker must still be
  // polling after 1.5 seconds.
  EXPECT_FALSE(rig.session->WaitForWorker(1500ms));
  EXPECT_FALSE(rig.session->StartUpdateWorker());  // one worker at a time
  const auto polls = rig.emulator->Record().polls;
  // At about 10 ms a read, 1.5 seconds allow some 150 polls. Asking for more than 10 shows that
  // the worker keeps polling and still leaves room for a slow machine.
  EXPECT_GT(polls, 10u);  // about one per 10 ms read timeout
  rig.ExpectThreadsEnd();
  EXPECT_EQ(rig.host.Outcomes(), std::vector{UpdateOutcome::Stopped});
  EXPECT_EQ(rig.host.Prompts().size(), 1u);  // the question only
}

// One session record serves update after update, whatever the last one
// left behind.
TEST_F(SessionTest, UpdatesInARowOnOneSession) {
  const Image img = MakeImage(dir / "fw.dat", {.sectionLength = 100});
  Rig rig;
  rig.host.ChooseFile(img.path);
  // The answers are used up in order, one per update: the first run is cancelled at the question
  // and the next two are confirmed.
  rig.host.AnswerQuestions({IDCANCEL, IDOK, IDOK});
  for (int i = 0; i < 3; ++i) {
    // Each round finds and opens the receiver anew. That is needed after a success, when the
    // receiver may have restarted on another node.
    rig.PressUpdate();
    ASSERT_TRUE(rig.session->WaitForWorker(BOUND));
  }
  EXPECT_EQ(rig.host.Outcomes(), (std::vector{UpdateOutcome::Cancelled, UpdateOutcome::Success,
                                              UpdateOutcome::Success}));
  const auto rec = rig.emulator->Record();
  // The request goes out before the question is asked, so the cancelled run counts among the 3
  // requests but not among the 2 start commands. Each 100-byte transfer takes 4 chunks, 8 in all.
  EXPECT_EQ(rec.updateRequests, 3u);
  EXPECT_EQ(rec.startCommands, 2u);
  EXPECT_EQ(rec.endCommands, 2u);
  EXPECT_EQ(rec.dataFrames, 8u);
  EXPECT_EQ(rig.host.MessageBoxes().size(), 2u);
  EXPECT_EQ(rig.host.Enabled(), true);
  rig.ExpectThreadsEnd();
}

// Closing the owner mid-transfer: both threads stop and nothing touches
// the freed session (the sanitizer builds watch this).
TEST_F(SessionTest, DestroyingTheSessionMidTransferStopsBothThreads) {
  // About 8 s of transfer at one chunk per 1 ms frame: far from its end
  // when the owner goes, however slow the machine.
  const Image img = MakeImage(dir / "fw.dat", {.sectionLength = 256 * 1024});
  Rig rig(Plan("usb-frame,silent-version"));
  rig.host.ChooseFile(img.path);
  std::atomic<bool> midway{false};
  rig.host.OnProgress([&](int pos) {
    // Two percent of 262144 bytes is about 164 of the 8192 chunks: the transfer is surely under
    // way, with nearly all of it still to come.
    if (pos >= 2) midway = true;
  });
  ASSERT_TRUE(rig.hid.FindDevice());
  rig.session->StartListener();
  rig.PressUpdate();
  const auto deadline = std::chrono::steady_clock::now() + BOUND;
  while (!midway && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(midway);
  const auto started = std::chrono::steady_clock::now();
  // Only the session is destroyed. The host and the emulator live on in the rig, so their records
  // can still be read below.
  rig.session.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, BOUND);
  EXPECT_EQ(rig.host.Outcomes(), std::vector{UpdateOutcome::Stopped});
  // 256 KiB in 32-byte chunks is 8192 frames. Fewer than that proves the transfer was cut short
  // and did not simply finish first.
  EXPECT_LT(rig.emulator->Record().dataFrames, 8192u);
  EXPECT_TRUE(rig.host.MessageBoxes().empty());
}

// The image is read once, when it is chosen: whatever happens to the file
// afterwards, while the question is open or during the transfer, the
// receiver gets exactly the header and the bytes the user confirmed.
TEST_F(SessionTest, TheReceiverGetsExactlyTheConfirmedImage) {
  enum class When { Question, Transfer };
  enum class Change { Replace, Truncate, Grow, Overwrite, Fifo, Remove };
  struct Case {
    const char* name;
    When when;
    Change change;
  };
  const Case cases[] = {
      {"replaced while the question is open", When::Question, Change::Replace},
      {"truncated while the question is open", When::Question, Change::Truncate},
      {"grown while the question is open", When::Question, Change::Grow},
      {"overwritten in place while the question is open", When::Question, Change::Overwrite},
#ifndef _WIN32
      {"a FIFO in its place while the question is open", When::Question, Change::Fifo},
#endif
      {"removed while the question is open", When::Question, Change::Remove},
      {"replaced during the transfer", When::Transfer, Change::Replace},
      {"truncated during the transfer", When::Transfer, Change::Truncate},
      {"overwritten in place during the transfer", When::Transfer, Change::Overwrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The confirmed image: a 64-byte section, V2.20. The one that takes
    // its place: a 4096-byte section, V3.00.
    const std::uint32_t section = c.when == When::Transfer ? 4096 : 64;
    const Image img = MakeImage(dir / "fw.dat", {.sectionLength = section, .dwVersion = 220});
    const auto change = [&] {
      namespace fs = std::filesystem;
      switch (c.change) {
        case Change::Replace: {
          MakeImage(dir / "other.dat", {.sectionLength = 4096, .behind = 7, .dwVersion = 300});
          fs::rename(dir / "other.dat", img.path);
          break;
        }
        case Change::Truncate: fs::resize_file(img.path, 600); break;
        case Change::Grow: {
          std::ofstream out(img.path, std::ios::binary | std::ios::app);
          out << std::string(4096, 'G');
          break;
        }
        case Change::Overwrite: {
          std::fstream io(img.path, std::ios::binary | std::ios::in | std::ios::out);
          io.seekp(img.headerOffset);
          io << std::string(img.file.size() - img.headerOffset, '\x5A');
          break;
        }
        case Change::Fifo:
#ifndef _WIN32
          fs::remove(img.path);
          ASSERT_EQ(::mkfifo(img.path.c_str(), 0600), 0);
#endif
          break;
        case Change::Remove: fs::remove(img.path); break;
      }
    };
    Rig rig;
    rig.host.ChooseFile(img.path);
    std::atomic<bool> changed{false};
    if (c.when == When::Question) {
      rig.host.OnQuestion([&] {
        change();
        changed = true;
      });
    } else {
      rig.host.OnProgress([&](int) {
        if (!changed.exchange(true)) change();
      });
    }
    rig.PressUpdate();
    ASSERT_TRUE(rig.session->WaitForWorker(BOUND));
    EXPECT_TRUE(changed.load());

    ASSERT_FALSE(rig.host.Prompts().empty());
    EXPECT_EQ(rig.host.Prompts()[0].text, "Update firmware version: V2.20");
    EXPECT_EQ(rig.session->Outcome(), UpdateOutcome::Success);
    const auto rec = rig.emulator->Record();
    const auto chunks = ExpectedChunks(img, section);
    EXPECT_EQ(rec.startPayload, StartPayloadFor(img));
    EXPECT_EQ(rec.sectionLength, section);
    EXPECT_EQ(rec.section, Concat(chunks, chunks.size()));
    EXPECT_EQ(rec.endCommands, 1u);
    EXPECT_EQ(rig.session->m_dwTotal.load(), section);
    // The confirmed section is the one read before the change, and the
    // receiver took exactly it.
    EXPECT_EQ(rig.session->ConfirmedSection(), img.section);
    EXPECT_TRUE(test::ReceiverAgrees(rig.session->Outcome(), rec.verdict, rig.session->ConfirmedSection()));
    rig.ExpectThreadsEnd();
    std::filesystem::remove(img.path);
  }
}

// A file chosen that is not an image file at all is refused at once with
// the reason, without opening it: a FIFO never blocks the worker.
TEST_F(SessionTest, ChosenFilesThatCannotBeReadSayWhy) {
  struct Case {
    const char* name;
    std::filesystem::path path;
    const char* reason;
  };
  std::filesystem::create_directory(dir / "folder.dat");
  // The expected reason begins with the bare file name, without its directory.
  std::vector<Case> cases = {
      {"missing", dir / "gone.dat", "gone.dat: not found."},
      {"a directory", dir / "folder.dat", "folder.dat: is a directory."},
  };
#ifndef _WIN32
  const auto fifo = dir / "pipe.dat";
  // Opening a FIFO for reading waits until someone opens it for writing, and nobody does here. A
  // worker that opened it would miss the bound below.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({"a FIFO", fifo, "pipe.dat: not a regular file."});
  // This device hands out bytes without end, so reading it to the end of the file would never
  // finish.
  cases.push_back({"a device node", "/dev/zero", "zero: not a regular file."});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.host.ChooseFile(c.path);
    rig.PressUpdate();
    ASSERT_TRUE(rig.session->WaitForWorker(BOUND));
    EXPECT_EQ(rig.session->Outcome(), UpdateOutcome::OpenError);
    // The whole list is compared, so the reason must be the one message shown and no question may
    // have been asked.
    EXPECT_EQ(rig.host.Messages(),
              std::vector{LoadLangString(IDS_OPEN_FILE_ERROR) + "\n" + c.reason});
    EXPECT_EQ(rig.emulator->Record().startCommands, 0u);
    rig.ExpectThreadsEnd();
  }
}

// --- writes that fail ---

// Ports that refuse chosen writes (as a real node does when the write
// fails) and otherwise pass everything to the emulator's ports.
class RefusingPort : public HidPort {
 public:
  using Refuse = std::function<bool(std::span<const std::uint8_t>)>;
  RefusingPort(std::unique_ptr<HidPort> inner, Refuse refuse)
      : m_inner(std::move(inner)), m_refuse(std::move(refuse)) {}
  bool Write(std::span<const std::uint8_t> report) override {
    // The predicate is asked about every write, so it may count them. A refused report never
    // reaches the emulator, whose record therefore holds only what was really written.
    if (m_refuse(report)) return false;
    return m_inner->Write(report);
  }
  HidReadResult Read(std::span<std::uint8_t> buffer, std::uint32_t timeoutMs) override {
    return m_inner->Read(buffer, timeoutMs);
  }
  void Cancel() override { m_inner->Cancel(); }
  bool Alive() override { return m_inner->Alive(); }

 private:
  std::unique_ptr<HidPort> m_inner;
  Refuse m_refuse;
};

// Wraps every port that the emulator's opener hands out.
class WrappingOpener : public HidPortOpener {
 public:
  using Wrap = std::function<std::unique_ptr<HidPort>(std::unique_ptr<HidPort>)>;
  WrappingOpener(std::unique_ptr<HidPortOpener> inner, Wrap wrap)
      : m_inner(std::move(inner)), m_wrap(std::move(wrap)) {}
  std::unique_ptr<HidPort> Open(const std::string& path, HidAccess access,
                                HidOpenError* error) override {
    auto port = m_inner->Open(path, access, error);
    // A failed open stays null, with the error filled in by the inner opener. Wrapping it would
    // hand the caller a port with nothing behind it.
    return port ? m_wrap(std::move(port)) : nullptr;
  }

 private:
  std::unique_ptr<HidPortOpener> m_inner;
  Wrap m_wrap;
};

// Turns a wrapper for single ports into the opener wrapper that Rig takes. The closures keep
// copies of wrap, and it runs again for each port opened, so state meant to span ports has to be
// shared by pointer.
OpenerWrap WrapPorts(WrappingOpener::Wrap wrap) {
  return [wrap](std::unique_ptr<HidPortOpener> inner) {
    return std::make_unique<WrappingOpener>(std::move(inner), wrap);
  };
}

// The command code of a host report that carries a FRAME_COMMAND, else -1.
int CommandOf(std::span<const std::uint8_t> report) {
  // The size is tested first, as index 6 is read below. Offsets are one higher than in Report
  // because the report ID comes first: byte0 is at 2, the frame type at 3 and the first body byte,
  // the command, at 6.
  if (report.size() < 7 || report[0] != 0x81 || report[2] != 0x00 || report[3] != FRAME_COMMAND) {
    return -1;
  }
  return report[6];
}

TEST_F(SessionTest, AFailedWriteEndsTheUpdateAtOnce) {
  struct Case {
    const char* name;
    std::string plan;
    int command;            // the command whose write fails
    std::uint32_t ordinal;  // ... its n-th write (1-based)
    std::uint32_t written;  // data frames the receiver got
    int progressMax;        // the furthest the progress bar went
  };
  // 100-byte section, 40 bytes behind it: chunks 32, 32, 32, 32.
  const Case cases[] = {
      {"CMD_START", "", CMD_START, 1, 0, -1},
      {"the second chunk", "", CMD_DATA, 2, 1, -1},
      {"the last chunk", "", CMD_DATA, 4, 3, 96},
      {"CMD_END after the final acknowledgement", "", CMD_END, 1, 4, 100},
      {"CMD_END after a completion notice", "notice-at=2", CMD_END, 1, 2, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image img = MakeImage(dir / "fw.dat", {.sectionLength = 100, .behind = 40});
    // The predicate is copied into every port that is opened. The shared pointer lets the copies
    // count together, so the ordinal holds across ports.
    auto seen = std::make_shared<std::atomic<std::uint32_t>>(0);
    const auto refuse = [c, seen](std::span<const std::uint8_t> report) {
      // The counter moves only for the chosen command, thanks to the short circuit. Comparing for
      // equality makes exactly one write fail, and a retry would get through and show up in the
      // record.
      return CommandOf(report) == c.command && ++*seen == c.ordinal;
    };
    Rig rig(Plan(c.plan), {}, WrapPorts([refuse](std::unique_ptr<HidPort> port) {
              return std::make_unique<RefusingPort>(std::move(port), refuse);
            }));
    rig.host.ChooseFile(img.path);
    rig.PressUpdate();
    ASSERT_TRUE(rig.session->WaitForWorker(BOUND));

    EXPECT_EQ(rig.session->Outcome(), UpdateOutcome::WriteFailed);
    EXPECT_EQ(rig.host.Outcomes(), std::vector{UpdateOutcome::WriteFailed});
    // Unlike an update request that cannot be written, a write failing after the question is told
    // to the user with the failure prompt.
    ASSERT_EQ(rig.host.Prompts().size(), 2u);  // the question, then the failure
    EXPECT_EQ(rig.host.Prompts()[1].text, LoadLangString(IDS_UPDATE_FAILURE));
    EXPECT_TRUE(rig.host.MessageBoxes().empty());

    const auto rec = rig.emulator->Record();
    EXPECT_EQ(rec.dataFrames, c.written);
    EXPECT_EQ(rec.endCommands, 0u);
    const auto chunks = ExpectedChunks(img, 100);
    EXPECT_EQ(rec.section, Concat(chunks, c.written));
    // The counter holds only what was written; the bar never went further.
    EXPECT_EQ(rig.session->m_dwBytesSent.load(), rec.section.size());
    const auto progress = rig.host.Progress();
    // -1 stands for no progress report at all, as when the second chunk fails: one frame was
    // written, and reports begin only with the second. If the fourth fails, 96 bytes were written
    // and the bar stops at 96.
    const int furthest = progress.empty() ? -1 : *std::max_element(progress.begin(), progress.end());
    EXPECT_EQ(furthest, c.progressMax);
    EXPECT_EQ(rig.host.Enabled(), true);
    rig.ExpectThreadsEnd();
  }
}

// --- reports that are not update reports ---

// Ports that hand out reports with other report IDs: either one in front
// of every report the receiver sends (interleave), or the whole script
// once before anything the receiver sends.
class ForeignPort : public HidPort {
 public:
  // Each opened port gets its own copy of the script and starts at its beginning. With interleave
  // the script must not be empty, because its length is used as a divisor.
  ForeignPort(std::unique_ptr<HidPort> inner, std::vector<std::vector<std::uint8_t>> script,
              bool interleave)
      : m_inner(std::move(inner)), m_script(std::move(script)), m_interleave(interleave) {}
  bool Write(std::span<const std::uint8_t> report) override { return m_inner->Write(report); }
  HidReadResult Read(std::span<std::uint8_t> buffer, std::uint32_t timeoutMs) override {
    if (!m_interleave) {
      // The timeout does not matter while the script lasts, as its reports are there at once.
      // After it the port behaves like the inner one.
      if (m_next < m_script.size()) return Give(m_script[m_next++], buffer);
      return m_inner->Read(buffer, timeoutMs);
    }
    // A real report held back by the previous read goes out now. The exchange empties the slot in
    // the same step, so it is delivered once.
    if (m_pending) return Give(*std::exchange(m_pending, std::nullopt), buffer);
    std::array<std::uint8_t, 64> real{};
    const HidReadResult r = m_inner->Read(real, timeoutMs);
    // Timeouts and errors pass through with no foreign report added, so the receiver's silence
    // still looks like silence to the session.
    if (r.status != HidReadStatus::Report) return r;
    m_pending = std::vector<std::uint8_t>(real.begin(), real.end());
    // The script repeats: with five entries the sixth real report gets the first entry again. The
    // foreign report goes out first and the real one waits for the next read, so none is lost or
    // reordered.
    return Give(m_script[m_next++ % m_script.size()], buffer);
  }
  void Cancel() override { m_inner->Cancel(); }
  bool Alive() override { return m_inner->Alive(); }

 private:
  static HidReadResult Give(const std::vector<std::uint8_t>& report, std::span<std::uint8_t> buffer) {
    const std::size_t n = std::min(report.size(), buffer.size());
    std::copy_n(report.begin(), n, buffer.begin());
    return {HidReadStatus::Report, n};
  }
  std::unique_ptr<HidPort> m_inner;
  std::vector<std::vector<std::uint8_t>> m_script;
  const bool m_interleave;
  std::size_t m_next = 0;
  std::optional<std::vector<std::uint8_t>> m_pending;
};

// A whole report, report ID first, carrying a frame of the given type and body.
std::vector<std::uint8_t> WithId(std::uint8_t id, std::uint8_t type, std::vector<std::uint8_t> body) {
  // Putting the ID in front shifts the 63 bytes up by one and makes a 64-byte report, the size
  // ForeignPort reads from the receiver.
  std::vector<std::uint8_t> r = Report(type, std::move(body));
  r.insert(r.begin(), id);
  return r;
}

TEST_F(SessionTest, ReportsWithAnotherIdNeverDriveTheUpdate) {
  // Alone: the receiver's side of a whole update, each report behind
  // another ID. Nothing is chosen, announced or claimed.
  for (const std::uint8_t id : {0x02, 0x7F, 0x33, 0x01}) {
    SCOPED_TRACE(static_cast<int>(id));
    const Image img = MakeImage(dir / "fw.dat", {.sectionLength = 40});
    const std::vector<std::vector<std::uint8_t>> conversation = {
        WithId(id, FRAME_IMAGE_REQUEST, {0}), WithId(id, FRAME_COMMAND, {REPLY_NEXT}),
        WithId(id, FRAME_COMMAND, {REPLY_NEXT}), WithId(id, FRAME_COMMAND, {REPLY_NEXT}),
        WithId(id, FRAME_COMMAND, {REPLY_NEXT}), WithId(id, FRAME_NOTICE, {NOTICE_COMPLETE})};
    // The receiver never answers; every read meets the foreign reports only.
    Rig rig(Plan("no-image-request"), SessionOptions{300ms},
            WrapPorts([&](std::unique_ptr<HidPort> port) {
              return std::make_unique<ForeignPort>(std::move(port), conversation, false);
            }));
    // A file is on offer although none should be asked for. If a foreign image request were
    // obeyed, the update would get as far as the start command and the checks below would show it.
    rig.host.ChooseFile(img.path);
    rig.PressUpdate();
    ASSERT_TRUE(rig.session->WaitForWorker(BOUND));
    // Ending in Silence shows that the foreign reports were not taken for an answer from the
    // receiver.
    EXPECT_EQ(rig.session->Outcome(), UpdateOutcome::Silence);
    EXPECT_TRUE(rig.host.FileChoices().empty());
    EXPECT_EQ(rig.emulator->Record().startCommands, 0u);
    EXPECT_EQ(rig.emulator->Record().endCommands, 0u);
    EXPECT_TRUE(rig.host.MessageBoxes().empty());
    rig.ExpectThreadsEnd();
  }

  // Mixed in: before every report of a real update comes one with another
  // ID that would read as a failure, an acknowledgement or a completion.
  // The update goes exactly as without them.
  const Image img = MakeImage(dir / "fw.dat", {.sectionLength = 100, .behind = 40});
  const std::vector<std::vector<std::uint8_t>> noise = {
      WithId(0x02, FRAME_COMMAND, {REPLY_FAILED}), WithId(0x7F, FRAME_COMMAND, {REPLY_NEXT}),
      WithId(0x33, FRAME_NOTICE, {NOTICE_COMPLETE}), WithId(0x01, FRAME_COMMAND, {REPLY_REJECTED}),
      WithId(0x80, FRAME_IMAGE_REQUEST, {0})};
  Rig rig({}, {}, WrapPorts([&](std::unique_ptr<HidPort> port) {
            return std::make_unique<ForeignPort>(std::move(port), noise, true);
          }));
  rig.host.ChooseFile(img.path);
  rig.PressUpdate();
  ASSERT_TRUE(rig.session->WaitForWorker(BOUND));
  EXPECT_EQ(rig.session->Outcome(), UpdateOutcome::Success);
  const auto rec = rig.emulator->Record();
  const auto chunks = ExpectedChunks(img, 100);
  EXPECT_EQ(rec.dataFrames, chunks.size());
  EXPECT_EQ(rec.section, Concat(chunks, chunks.size()));
  EXPECT_EQ(rec.endCommands, 1u);
  // The noise contains image requests too, so a second file choice would mean that one of them was
  // obeyed.
  EXPECT_EQ(rig.host.FileChoices().size(), 1u);
  EXPECT_EQ(rig.host.Prompts().size(), 1u);  // the question only
  rig.ExpectThreadsEnd();
}

// --- duplicates, late failures and chatter: the receiver's record decides ---

// Acknowledgements carry no sequence number, so a duplicate can only be
// told by its timing. Duplicates at several points (also a second copy
// that comes 3 ms late), receivers that answer at once, after 20 ms, or
// answer the last chunk only after up to 200 ms: a failure of the last
// chunk is never hidden, and duplicates alone deliver exactly the section.
TEST_F(SessionTest, DuplicateAcknowledgementsNeverHideAFailureOfTheLastChunk) {
  const Image img = MakeImage(dir / "fw.dat", {.sectionLength = 100, .behind = 40});
  const char* const duplicates[] = {"duplicate-at=0", "duplicate-at=1", "duplicate-at=3",
                                    "duplicate-every=1", "duplicate-at=1,duplicate-gap=3"};
  const char* const delays[] = {"immediate", "usb-frame,delay=20", "last-delay=200",
                                "delay=20,last-delay=200"};
  struct Ending {
    const char* plan;
    UpdateOutcome outcome;
  };
  const Ending endings[] = {{"fail-at=4", UpdateOutcome::Failed},
                            {"reject-at=4", UpdateOutcome::Rejected},
                            {"", UpdateOutcome::Success}};
  for (const char* dup : duplicates) {
    for (const char* delay : delays) {
      for (const Ending& end : endings) {
        const std::string plan = std::string(dup) + "," + delay + "," + end.plan;
        SCOPED_TRACE(plan);
        Rig rig(Plan(plan));
        rig.host.ChooseFile(img.path);
        rig.PressUpdate();
        ASSERT_TRUE(rig.session->WaitForWorker(BOUND));
        EXPECT_EQ(rig.session->Outcome(), end.outcome);
        const auto rec = rig.emulator->Record();
        EXPECT_TRUE(test::ReceiverAgrees(rig.session->Outcome(), rec.verdict, rig.session->ConfirmedSection()));
        // Never a chunk more than the section takes, never CMD_END after a failure.
        EXPECT_EQ(rec.dataFrames, 4u);
        EXPECT_EQ(rec.endCommands, end.outcome == UpdateOutcome::Success ? 1u : 0u);
        rig.ExpectThreadsEnd();
      }
    }
  }
}

// A port that adds one frame the session ignores every 2 ms to whatever
// the receiver sends.
class ChatterPort : public HidPort {
 public:
  ChatterPort(std::unique_ptr<HidPort> inner, std::vector<std::uint8_t> frame)
      : m_inner(std::move(inner)), m_report(std::move(frame)) {
    m_report.insert(m_report.begin(), 0x81);
  }
  bool Write(std::span<const std::uint8_t> report) override { return m_inner->Write(report); }
  HidReadResult Read(std::span<std::uint8_t> buffer, std::uint32_t timeoutMs) override {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    if (now >= m_next) return Chatter(buffer, now);
    const auto untilNext = std::chrono::ceil<std::chrono::milliseconds>(m_next - now);
    const auto wait = std::min<std::uint32_t>(timeoutMs, static_cast<std::uint32_t>(untilNext.count()));
    const HidReadResult r = m_inner->Read(buffer, wait);
    if (r.status == HidReadStatus::Timeout && wait < timeoutMs) return Chatter(buffer, Clock::now());
    return r;
  }
  void Cancel() override { m_inner->Cancel(); }
  bool Alive() override { return m_inner->Alive(); }

 private:
  HidReadResult Chatter(std::span<std::uint8_t> buffer, std::chrono::steady_clock::time_point now) {
    m_next = now + std::chrono::milliseconds(2);
    const std::size_t n = std::min(m_report.size(), buffer.size());
    std::copy_n(m_report.begin(), n, buffer.begin());
    return {HidReadStatus::Report, n};
  }
  std::unique_ptr<HidPort> m_inner;
  std::vector<std::uint8_t> m_report;
  std::chrono::steady_clock::time_point m_next{};
};

// The silence limit counts from the last report that moved the update or
// the last write that asked the receiver something: frames that move
// nothing, however many, do not hold it off, before CMD_START or during
// the transfer.
TEST_F(SessionTest, ChatterThatMovesNothingDoesNotHoldOffTheSilenceLimit) {
  struct Case {
    const char* name;
    const char* plan;
    std::vector<std::uint8_t> frame;
  };
  const Case cases[] = {
      {"frames of the ignored type", "silent-from=2", Report(FRAME_IGNORED, {REPLY_NEXT})},
      {"unknown reply codes", "silent-from=2", Report(FRAME_COMMAND, {0x33})},
      {"version replies", "silent-from=2", VersionReply(210)},
      {"other notices", "silent-from=2", Report(FRAME_NOTICE, {0x31})},
      {"acknowledgements before CMD_START", "no-image-request", Report(FRAME_COMMAND, {REPLY_NEXT})},
      {"frames of the ignored type before the image request", "no-image-request",
       Report(FRAME_IGNORED, {0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image img = MakeImage(dir / "fw.dat", {.sectionLength = 100});
    const std::vector<std::uint8_t> frame = c.frame;
    Rig rig(Plan(c.plan), SessionOptions{300ms}, WrapPorts([frame](std::unique_ptr<HidPort> port) {
              return std::make_unique<ChatterPort>(std::move(port), frame);
            }));
    rig.host.ChooseFile(img.path);
    rig.PressUpdate();
    ASSERT_TRUE(rig.session->WaitForWorker(BOUND)) << "the limit never fired";
    EXPECT_EQ(rig.session->Outcome(), UpdateOutcome::Silence);
    EXPECT_TRUE(test::ReceiverAgrees(rig.session->Outcome(), rig.emulator->Verdict(), rig.session->ConfirmedSection()));
    rig.ExpectThreadsEnd();
  }
}

// Only a yes is a yes: a question that could not be shown announces
// nothing, and the window says why.
TEST_F(SessionTest, AQuestionThatCannotBeShownIsANo) {
  const Image img = MakeImage(dir / "fw.dat", {.sectionLength = 100});
  Rig rig;
  rig.host.ChooseFile(img.path);
  rig.host.AnswerQuestions({PROMPT_FAILED});
  rig.PressUpdate();
  ASSERT_TRUE(rig.session->WaitForWorker(BOUND));
  EXPECT_EQ(rig.host.Outcomes(), std::vector{UpdateOutcome::Cancelled});
  const auto rec = rig.emulator->Record();
  EXPECT_EQ(rec.startCommands, 0u);
  EXPECT_FALSE(rec.verdict.Accepted());
  ASSERT_EQ(rig.host.MessageBoxes().size(), 1u);
  EXPECT_EQ(rig.host.MessageBoxes()[0].text, LoadLangString(IDS_QUESTION_NOT_SHOWN));
  rig.ExpectThreadsEnd();
}

// --- reports outside a running update ---

TEST_F(SessionTest, StrayReportsOutsideAnUpdateMoveNothing) {
  struct Case {
    const char* name;
    std::string before;  // "" none, else the fault plan of an update run first
    std::vector<std::uint8_t> report;
  };
  const Case cases[] = {
      {"acknowledgement before any update", "", Report(FRAME_COMMAND, {REPLY_NEXT})},
      {"completion notice before any update", "", Report(FRAME_NOTICE, {NOTICE_COMPLETE})},
      {"failure reply before any update", "", Report(FRAME_COMMAND, {REPLY_FAILED})},
      {"image request before any update", "", Report(FRAME_IMAGE_REQUEST, {0})},
      {"acknowledgement after a failure mid-stream", "fail-at=2",
       Report(FRAME_COMMAND, {REPLY_NEXT})},
      {"acknowledgement after a success", "", Report(FRAME_COMMAND, {REPLY_NEXT})},
      {"acknowledgement after a cancelled question", "cancel",
       Report(FRAME_COMMAND, {REPLY_NEXT})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image img = MakeImage(dir / "fw.dat", {});
    // The row's name decides whether an update runs first, because an empty before field stands
    // both for no update and for a plain successful one. A new row must have the word "after" in
    // its name if, and only if, it needs that first run.
    const bool runFirst = std::string(c.name).find("after") != std::string::npos;
    // "cancel" is not a fault plan but a word of this table: the receiver behaves normally and the
    // user declines the question.
    Rig rig(Plan(c.before == "cancel" ? "" : c.before));
    rig.host.ChooseFile(img.path);
    if (c.before == "cancel") rig.host.AnswerQuestions({IDCANCEL});
    if (runFirst) {
      rig.PressUpdate();
      ASSERT_TRUE(rig.session->WaitForWorker(BOUND));
    } else {
      // The device is opened here as well, so that a reply wrongly sent by the session could
      // really be written and would show in the record.
      ASSERT_TRUE(rig.hid.FindDevice());
      ASSERT_TRUE(rig.hid.OpenDevice());
    }
    const auto recBefore = rig.emulator->Record();
    const auto messagesBefore = rig.host.Messages();
    const auto outcomesBefore = rig.host.Outcomes();
    const int stateBefore = rig.session->m_nState.load();

    // Handed straight to the session on the test's own thread, past the emulator, so the
    // receiver's record can change only if the session sends something.
    rig.session->OnDeviceReport(c.report);

    const auto rec = rig.emulator->Record();
    EXPECT_EQ(rec.dataFrames, recBefore.dataFrames);
    EXPECT_EQ(rec.endCommands, recBefore.endCommands);
    EXPECT_EQ(rec.startCommands, recBefore.startCommands);
    EXPECT_EQ(rig.host.Messages(), messagesBefore);
    EXPECT_EQ(rig.host.Outcomes(), outcomesBefore);
    EXPECT_EQ(rig.host.FileChoices().size(), runFirst ? 1u : 0u);
    EXPECT_EQ(rig.session->m_nState.load(), stateBefore);
    // True both before the first update and after any that ended. This flag marks that no update
    // is running, so a stray report must not clear it.
    EXPECT_TRUE(rig.session->m_bDone.load());
    rig.ExpectThreadsEnd();
  }
}

// --- one meaning of "an update is running" ---

// From the update request on, before any CMD_START, the update is running:
// a completion notice ends it unstarted (nothing was announced, so nothing
// was updated: not a success), a failure reply as failure, and an
// acknowledgement (nothing announced yet to acknowledge) moves nothing.
TEST_F(SessionTest, ReportsBetweenTheUpdateRequestAndTheStartCommand) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> report;
    std::optional<UpdateOutcome> outcome;  // empty: the update goes on
    std::vector<std::string> messages;
    std::uint32_t endCommands;
  };
  const Case cases[] = {
      {"completion notice", Report(FRAME_NOTICE, {NOTICE_COMPLETE}), UpdateOutcome::EndedBeforeStart,
       {LoadLangString(IDS_UPDATE_FAILURE)}, 0},
      {"failure reply", Report(FRAME_COMMAND, {REPLY_FAILED}), UpdateOutcome::Failed,
       {LoadLangString(IDS_UPDATE_FAILURE)}, 0},
      {"rejection", Report(FRAME_COMMAND, {REPLY_REJECTED}), UpdateOutcome::Rejected,
       {LoadLangString(IDS_UPDATE_FAILURE)}, 0},
      {"acknowledgement", Report(FRAME_COMMAND, {REPLY_NEXT}), std::nullopt, {}, 0},
      {"other notice", Report(FRAME_NOTICE, {0x31}), std::nullopt, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The receiver takes the update request and then says nothing.
    Rig rig(Plan("no-image-request"));
    rig.PressUpdate();
    rig.session->OnDeviceReport(c.report);
    const bool ended = rig.session->WaitForWorker(c.outcome ? BOUND : 300ms);
    EXPECT_EQ(ended, c.outcome.has_value());
    if (!ended) rig.session->Shutdown();
    EXPECT_EQ(rig.host.Outcomes(), std::vector{c.outcome.value_or(UpdateOutcome::Stopped)});
    EXPECT_EQ(rig.host.Messages(), c.messages);
    EXPECT_TRUE(rig.host.MessageBoxes().empty());
    const auto rec = rig.emulator->Record();
    EXPECT_EQ(rec.endCommands, c.endCommands);
    EXPECT_EQ(rec.startCommands, 0u);
    EXPECT_EQ(rec.dataFrames, 0u);
    EXPECT_FALSE(rec.verdict.Accepted());
    rig.ExpectThreadsEnd();
  }
}

// A port whose device leaves in the middle of a write: that write fails and
// the port says it is no longer alive (wine's HID stack fails a write with
// an error of its own when the device goes, before any read says so).
class LeavingPort : public HidPort {
 public:
  using Leave = std::function<bool(std::span<const std::uint8_t>)>;
  LeavingPort(std::unique_ptr<HidPort> inner, Leave leave) : m_inner(std::move(inner)), m_leave(std::move(leave)) {}
  bool Write(std::span<const std::uint8_t> report) override {
    if (m_left || m_leave(report)) {
      m_left = true;
      return false;
    }
    return m_inner->Write(report);
  }
  HidReadResult Read(std::span<std::uint8_t> buffer, std::uint32_t timeoutMs) override {
    return m_inner->Read(buffer, timeoutMs);
  }
  void Cancel() override { m_inner->Cancel(); }
  bool Alive() override { return !m_left && m_inner->Alive(); }

 private:
  std::unique_ptr<HidPort> m_inner;
  Leave m_leave;
  std::atomic<bool> m_left{false};
};

// A write that fails because the receiver left is told as its leaving, not
// as a write failure, wherever it falls; the receiver took nothing as done.
TEST_F(SessionTest, AWriteRefusedByAPortThatDiedIsTheReceiverLeaving) {
  struct Case {
    const char* name;
    std::function<bool(std::span<const std::uint8_t>)> leaveAt;
  };
  const auto command = [](int code) {
    return [code](std::span<const std::uint8_t> r) { return CommandOf(r) == code; };
  };
  auto chunks = std::make_shared<std::atomic<int>>(0);
  const Case cases[] = {
      {"the update request", [](std::span<const std::uint8_t> r) { return r.size() > 3 && r[3] == FRAME_UPDATE_REQUEST; }},
      {"CMD_START", command(CMD_START)},
      {"the third chunk", [chunks](std::span<const std::uint8_t> r) { return CommandOf(r) == CMD_DATA && ++*chunks == 3; }},
      {"CMD_END", command(CMD_END)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image img = MakeImage(dir / "fw.dat", {.sectionLength = 100});
    const auto leave = c.leaveAt;
    Rig rig({}, {}, WrapPorts([leave](std::unique_ptr<HidPort> port) {
              return std::make_unique<LeavingPort>(std::move(port), leave);
            }));
    rig.host.ChooseFile(img.path);
    rig.PressUpdate();
    ASSERT_TRUE(rig.session->WaitForWorker(BOUND));
    EXPECT_EQ(rig.session->Outcome(), UpdateOutcome::DeviceGone);
    EXPECT_EQ(rig.host.Outcomes(), std::vector{UpdateOutcome::DeviceGone});
    EXPECT_EQ(rig.emulator->Record().endCommands, 0u);
    rig.ExpectThreadsEnd();
  }
}

// When the update request cannot be written the update is over: no worker
// carries it, so an image request or a notice that a listener reads later
// opens no file dialog and claims nothing.
TEST_F(SessionTest, NoUpdateRunsAfterTheUpdateRequestFailed) {
  const Image img = MakeImage(dir / "fw.dat", {});
  Rig rig({}, {}, WrapPorts([](std::unique_ptr<HidPort> port) {
            return std::make_unique<RefusingPort>(
                std::move(port), [](std::span<const std::uint8_t> r) {
                  // In an outgoing report the frame type is at offset 3, behind the report ID.
                  // Only the update request is refused, so any later write by the session would
                  // reach the emulator and be recorded.
                  return r.size() > 3 && r[3] == FRAME_UPDATE_REQUEST;
                });
          }));
  rig.host.ChooseFile(img.path);
  rig.PressUpdate();
  ASSERT_TRUE(rig.session->WaitForWorker(BOUND));
  EXPECT_EQ(rig.host.Outcomes(), std::vector{UpdateOutcome::WriteFailed});
  EXPECT_TRUE(rig.session->m_bDone.load());
  // These go in after the worker has ended, the way a listener would pass them on. The file
  // scripted above would let an obeyed image request go on to the question.
  rig.session->OnDeviceReport(Report(FRAME_IMAGE_REQUEST, {0}));
  rig.session->OnDeviceReport(Report(FRAME_NOTICE, {NOTICE_COMPLETE}));
  rig.session->OnDeviceReport(Report(FRAME_COMMAND, {REPLY_NEXT}));
  EXPECT_TRUE(rig.host.FileChoices().empty());
  EXPECT_TRUE(rig.host.Messages().empty());
  EXPECT_EQ(rig.host.Outcomes().size(), 1u);
  EXPECT_EQ(rig.emulator->Record().endCommands, 0u);
  rig.ExpectThreadsEnd();
}

// --- version reply and listener ---

TEST_F(SessionTest, VersionRepliesAreShownAsTheWindowShowsThem) {
  struct Case {
    std::uint32_t word;
    const char* text;
  };
  // Only the low 16 bits count for the text: 0x123400D2 ends in 0x00D2, which is 210, and reads
  // V2.10 like the plain 210. All bits set is shown as a question mark, while 0 is an ordinary
  // version.
  const Case cases[] = {
      {0xFFFFFFFF, "?"}, {210, "V2.10"}, {0x123400D2, "V2.10"}, {7, "V0.07"}, {0, "V0.00"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.session->OnDeviceReport(VersionReply(c.word));
    EXPECT_EQ(rig.session->m_dwDeviceVersion.load(), c.word);
    EXPECT_EQ(rig.session->DeviceVersionText(), c.text);
    EXPECT_EQ(rig.host.VersionLabels(), std::vector<std::string>{c.text});
  }
  // A frame whose byte 0 is not 0x00 is not a reply at all.
  Rig rig;
  std::vector<std::uint8_t> invalid = VersionReply(210);
  // Index 1 is where Report puts byte0. The rest of the frame stays a correct reply, so the
  // refusal can only come from this byte.
  invalid[1] = 0x01;
  rig.session->OnDeviceReport(invalid);
  EXPECT_EQ(rig.session->m_dwDeviceVersion.load(), VERSION_PENDING);
  EXPECT_TRUE(rig.host.VersionLabels().empty());
}

TEST_F(SessionTest, ListenerAsksOnceAndEndsWithTheReply) {
  // 65836 is 0x0001012C. The low half is 300, shown as V3.00, and the 1 in the upper half is
  // dropped.
  Rig rig(Plan("version=65836"));
  ASSERT_TRUE(rig.hid.FindDevice());
  rig.session->StartListener();
  ASSERT_TRUE(rig.host.WaitForVersionLabel(BOUND));
  EXPECT_EQ(rig.host.VersionLabels(), std::vector<std::string>{"V3.00"});
  // The label is set by the listener's thread before that thread ends, so its end has to be waited
  // for separately.
  const auto deadline = std::chrono::steady_clock::now() + BOUND;
  while (rig.session->ListenerRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(rig.session->ListenerRunning());
  EXPECT_EQ(rig.emulator->Record().versionQueries, 1u);
  rig.ExpectThreadsEnd();
}

TEST_F(SessionTest, ListenerKeepsWaitingWhileTheVersionIsPending) {
  struct Case {
    const char* name;
    std::string plan;
  };
  // 1515870810 is 0x5A5A5A5A, the word that stands for a version not yet known. Such a reply
  // leaves the stored version looking unanswered, so the listener has to go on as if none had
  // come.
  for (const Case& c : {Case{"never answered", "silent-version"},
                        Case{"answered with the pending word itself", "version=1515870810"}}) {
    SCOPED_TRACE(c.name);
    Rig rig(Plan(c.plan));
    ASSERT_TRUE(rig.hid.FindDevice());
    rig.session->StartListener();
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(rig.session->ListenerRunning());
    EXPECT_GT(rig.emulator->Record().polls, 0u);
    // A second start reuses the listener, which asks again.
    rig.session->StartListener();
    const auto deadline = std::chrono::steady_clock::now() + BOUND;
    // The second query is sent from the listener's thread, so the count is polled until it shows
    // up or the bound runs out.
    while (rig.emulator->Record().versionQueries < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(rig.emulator->Record().versionQueries, 2u);
    rig.ExpectThreadsEnd();
  }
}

TEST_F(SessionTest, ListenerEndsWhenTheReceiverVanishes) {
  Rig rig(Plan("silent-version"));
  ASSERT_TRUE(rig.hid.FindDevice());
  rig.session->StartListener();
  // Gives the listener time to send its query and settle into reading, so that the receiver
  // vanishes under a waiting thread.
  std::this_thread::sleep_for(100ms);
  rig.emulator->Unplug();
  const auto deadline = std::chrono::steady_clock::now() + BOUND;
  while (rig.session->ListenerRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(rig.session->ListenerRunning());
}

TEST_F(SessionTest, NoListenerInMassStorageMode) {
  Rig rig;
  ASSERT_TRUE(rig.hid.FindDevice());
  // Set after the rig is built, whose constructor clears it, and after the device was found, so a
  // missing receiver cannot be the reason that no listener runs.
  g_bMassStorageMode = true;
  rig.session->StartListener();
  g_bMassStorageMode = false;
  EXPECT_FALSE(rig.session->ListenerRunning());
  // A listener started by mistake would need a moment to send its query; the pause gives it the
  // chance to show up in the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.emulator->Record().versionQueries, 0u);
}

// The image request can reach the listener instead of the worker: the file
// choice then runs on the listener's thread and the update goes on.
TEST_F(SessionTest, ImageRequestHandledByTheListener) {
  const Image img = MakeImage(dir / "fw.dat", {.sectionLength = 300});
  // The receiver stays on its node after the update, so the listener can
  // be seen still waiting for its version.
  Rig rig(Plan("silent-version,no-restart"));
  rig.host.ChooseFile(img.path);
  ASSERT_TRUE(rig.hid.FindDevice());
  ASSERT_TRUE(rig.hid.OpenDevice());
  // An update the listener alone carries: no worker reads.
  rig.session->m_bDone = false;
  // m_bDone has to be cleared before the request goes out. While it is set the session counts no
  // update as running, and the receiver's image request would move nothing.
  ASSERT_TRUE(SendShortFrame(rig.hid, FRAME_UPDATE_REQUEST, 0));
  rig.session->StartListener();
  const auto deadline = std::chrono::steady_clock::now() + BOUND;
  while (!rig.session->m_bDone && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(rig.session->m_bDone.load());
  EXPECT_EQ(rig.session->Outcome(), UpdateOutcome::Success);
  ASSERT_EQ(rig.host.FileChoices().size(), 1u);
  // The test's own thread starts no worker here, so a choice made on another thread was made by
  // the listener.
  EXPECT_NE(rig.host.FileChoices()[0].thread, std::this_thread::get_id());
  const auto rec = rig.emulator->Record();
  EXPECT_TRUE(std::equal(img.section.begin(), img.section.end(), rec.section.begin()));
  EXPECT_EQ(rec.endCommands, 1u);
  EXPECT_EQ(rig.host.MessageBoxes().size(), 1u);
  EXPECT_TRUE(rig.session->ListenerRunning());  // still waiting for its version
  rig.ExpectThreadsEnd();
}

// Version texts are "V2.10" in every locale: the receiver's version, the
// image's in the question, and the formatter both use.
TEST_F(SessionTest, VersionTextsIgnoreADecimalCommaLocale) {
  const test::DecimalCommaLocale locale;
  if (!locale.SkipReason().empty()) GTEST_SKIP() << locale.SkipReason();
  const Image img = MakeImage(dir / "fw.dat", {.sectionLength = 40, .dwVersion = 0x000304D2});
  const test::DecimalCommaLocale::Scope scope(locale);
  ASSERT_TRUE(scope.On());
  EXPECT_EQ(DeviceVersionText(210), "V2.10");
  EXPECT_EQ(DeviceVersionText(1234), "V12.34");
  EXPECT_EQ(ImageVersionText(0x000300D2), "V2.10  Beta3");
  EXPECT_EQ(VersionNumberText(0.07f), "V0.07");

  Rig rig;
  rig.session->OnDeviceReport(VersionReply(210));
  EXPECT_EQ(rig.host.VersionLabels(), std::vector<std::string>{"V2.10"});
  rig.host.ChooseFile(img.path);
  rig.host.AnswerQuestions({IDCANCEL});
  rig.PressUpdate();
  ASSERT_TRUE(rig.session->WaitForWorker(BOUND));
  ASSERT_EQ(rig.host.Prompts().size(), 1u);
  EXPECT_EQ(rig.host.Prompts()[0].text,
            "Update firmware version: V12.34  Beta3\nV2.10 \u2192 V12.34  Beta3");
  rig.ExpectThreadsEnd();
}

TEST(OutcomeName, EveryOutcomeHasItsOwnName) {
  std::set<std::string> names;
  // Relies on the outcomes being numbered from 0 without gaps and CopyFailed being the last. An
  // outcome added behind it would go unchecked until this limit is moved.
  for (int i = 0; i <= static_cast<int>(UpdateOutcome::CopyFailed); ++i) {
    names.insert(OutcomeName(static_cast<UpdateOutcome>(i)));
  }
  // A set keeps equal names once, so two outcomes sharing a name leave it smaller than the number
  // of outcomes.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(UpdateOutcome::CopyFailed) + 1);
  EXPECT_STREQ(OutcomeName(UpdateOutcome::DeviceGone), "device-gone");
}

}  // namespace
}  // namespace kavrix
