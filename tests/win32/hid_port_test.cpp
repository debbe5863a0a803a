// The Win32 HID port against the far side of a message-mode named pipe:
// report boundaries, timeouts, the report that completes while its read is
// being cancelled, Cancel from another thread, a far end that goes away,
// and a whole update through CHid and the session.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <numeric>
#include <thread>

#include "device/chid.h"
#include "device/device_globals.h"
#include "device/sim/receiver_emulator.h"
#include "device/win32/win32_hid_port.h"
#include "tests/session/scripted_host.h"
#include "tests/session/test_files.h"
#include "tests/win32/pipe_receiver.h"
#include "update/update_session.h"

namespace kavrix {
namespace {

using namespace std::chrono_literals;
using test::PipeOpener;
using test::PipeReceiver;

// Counts up from seed and wraps at 256, so position shows in the bytes: Pattern(64, 0x81) runs
// from 0x81 to 0xC0.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), seed);
  return v;
}

// Each test gets a fresh pair of pipes, created with the receiver member before SetUp runs.
// Without an emulator no pumps start, so the test itself plays the far side through Send, Receive
// and Close.
class Win32HidPortTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(receiver.Ok()); }
  // The hook is global and may capture a test's locals by reference, so it must be gone before the
  // next test reads from a port.
  void TearDown() override { win32::SetBeforeCancelIoHookForTesting({}); }

  std::unique_ptr<HidPort> Open(HidAccess access) {
    // Starts as Failed so that the check for None proves the opener wrote the value.
    HidOpenError error = HidOpenError::Failed;
    // PipeOpener ignores the path; the access alone picks the pipe.
    auto port = opener.Open("", access, &error);
    EXPECT_TRUE(port);
    EXPECT_EQ(error, HidOpenError::None);
    return port;
  }

  PipeReceiver receiver;
  // Keeps a reference to receiver, so it has to be declared after it.
  PipeOpener opener{receiver};
};

TEST_F(Win32HidPortTest, EachReadTakesOneReportAndEachWriteSendsOne) {
  auto reader = Open(HidAccess::Read);
  auto writer = Open(HidAccess::Write);
  ASSERT_TRUE(reader && writer);

  // Two reports queued before anyone reads, one shorter: never merged or split.
  const auto first = Pattern(64, 0x81);
  const auto second = Pattern(10, 0x20);
  ASSERT_TRUE(receiver.Send(first));
  ASSERT_TRUE(receiver.Send(second));
  std::array<std::uint8_t, 64> buf{};
  HidReadResult r = reader->Read(buf, 1000);
  ASSERT_EQ(r.status, HidReadStatus::Report);
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + r.length), first);
  // The buffer still holds the first report's tail beyond the 10 bytes read now, which is why only
  // the first r.length bytes are compared.
  r = reader->Read(buf, 1000);
  ASSERT_EQ(r.status, HidReadStatus::Report);
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + r.length), second);

  const auto out = Pattern(64, 0x81);
  ASSERT_TRUE(writer->Write(out));
  ASSERT_TRUE(writer->Write(std::vector<std::uint8_t>(64, 0)));
  // Both writes are already queued and Receive offers 4096 bytes, so getting exactly 64 back shows
  // that message boundaries held.
  EXPECT_EQ(receiver.Receive(), out);
  EXPECT_EQ(receiver.Receive(), std::vector<std::uint8_t>(64, 0));
}

TEST_F(Win32HidPortTest, TimeoutLeavesTheBufferUntouchedAndLosesNoLaterReport) {
  auto reader = Open(HidAccess::Read);
  ASSERT_TRUE(reader);
  std::array<std::uint8_t, 64> buf;
  // A fill that no read should produce, so that a single stray byte would show in the comparison.
  buf.fill(0xEE);
  const auto untouched = buf;
  // 0 polls without waiting and 30 really waits; both must end as a timeout.
  for (std::uint32_t timeout : {0u, 30u}) {
    EXPECT_EQ(reader->Read(buf, timeout).status, HidReadStatus::Timeout) << timeout;
  }
  EXPECT_EQ(buf, untouched);
  // The cancelled reads took nothing with them.
  ASSERT_TRUE(receiver.Send(Pattern(64, 1)));
  const HidReadResult r = reader->Read(buf, 1000);
  ASSERT_EQ(r.status, HidReadStatus::Report);
  EXPECT_EQ(buf[0], 1);
}

// The same through CHid: 258 after the timeout, pData as it was.
TEST_F(Win32HidPortTest, ReadHidTimesOutWith258AndLeavesTheDataAlone) {
  // CHid needs an enumerator to be constructed, but the reports here travel through the pipe
  // opener, with no emulator behind them.
  auto enumerator = sim::MakeSimEnumerator(std::make_shared<sim::ReceiverEmulator>());
  CHid hid(opener, *enumerator);
  // The path is set by hand in place of a FindDevice search; PipeOpener does not look at it.
  hid.SetDevicePath("pipe");
  g_nDeviceType = DEVICE_TYPE_RECEIVER;
  ASSERT_TRUE(hid.OpenDevice());
  hid.SetReadTimeout(20);
  std::array<std::uint8_t, 64> data;
  data.fill(0x5A);
  EXPECT_EQ(hid.ReadHid(data.data()), HID_READ_TIMEOUT);
  EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0x5A; }));
  hid.CloseDevice();
}

// A report that lands after the wait gave up but before CancelIo took hold
// is returned by that very read, and only once.
TEST_F(Win32HidPortTest, AReportCompletingBeforeTheCancelIsKept) {
  auto reader = Open(HidAccess::Read);
  ASSERT_TRUE(reader);
  const auto report = Pattern(64, 0x81);
  int calls = 0;
  win32::SetBeforeCancelIoHookForTesting([&](HANDLE readDone) {
    // The hook runs for the second read as well; returning here leaves that read with nothing to
    // receive, so it must time out.
    if (calls++ > 0) return;
    // Runs inside Read, after its 10 ms wait ended with nothing sent, so the report is sure to
    // arrive in the gap before the cancel.
    ASSERT_TRUE(receiver.Send(report));
    // The pending read has taken the report before the cancel is issued.
    ASSERT_EQ(WaitForSingleObject(readDone, 5000), WAIT_OBJECT_0);
  });
  std::array<std::uint8_t, 64> buf{};
  const HidReadResult r = reader->Read(buf, 10);
  ASSERT_EQ(r.status, HidReadStatus::Report);
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + r.length), report);
  EXPECT_EQ(reader->Read(buf, 10).status, HidReadStatus::Timeout) << "never twice";
  // One call for each read: both waits ran out and reached the cancel step.
  EXPECT_EQ(calls, 2);
}

TEST_F(Win32HidPortTest, CancelWakesAWaitingReadAndEveryLaterOne) {
  auto reader = Open(HidAccess::Read);
  ASSERT_TRUE(reader);
  std::promise<void> waiting;
  auto read = std::async(std::launch::async, [&] {
    std::array<std::uint8_t, 64> buf{};
    // Signalled just before Read, so Cancel may land before the read begins or while it waits;
    // either way the result must be Cancelled.
    waiting.set_value();
    return reader->Read(buf, 60'000).status;
  });
  waiting.get_future().wait();
  reader->Cancel();
  // The read's own timeout is 60 seconds, so being ready within 20 means that Cancel ended it.
  ASSERT_EQ(read.wait_for(20s), std::future_status::ready) << "Cancel did not wake the read";
  EXPECT_EQ(read.get(), HidReadStatus::Cancelled);
  std::array<std::uint8_t, 64> buf{};
  // Cancel is lasting: a new read returns Cancelled although nobody calls Cancel again.
  EXPECT_EQ(reader->Read(buf, 60'000).status, HidReadStatus::Cancelled);
}

TEST_F(Win32HidPortTest, TheFarEndClosingIsGoneForReadsAndWrites) {
  auto reader = Open(HidAccess::Read);
  auto writer = Open(HidAccess::Write);
  ASSERT_TRUE(reader && writer);
  auto read = std::async(std::launch::async, [&] {
    std::array<std::uint8_t, 64> buf{};
    return reader->Read(buf, 60'000).status;
  });
  // There is no signal that the read has begun, so the close may come before or during it; both
  // must give Gone.
  receiver.Close();
  ASSERT_EQ(read.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(read.get(), HidReadStatus::Gone);
  EXPECT_FALSE(reader->Alive());
  std::array<std::uint8_t, 64> buf{};
  EXPECT_EQ(reader->Read(buf, 10).status, HidReadStatus::Gone);
  // The writer had nothing pending when the pipe closed; its failed write comes first, and only
  // then is Alive checked.
  EXPECT_FALSE(writer->Write(Pattern(64, 0)));
  EXPECT_FALSE(writer->Alive());
}

TEST(Win32HidPortOpen, PathsThatAreNoDeviceAreRefused) {
  struct Case {
    const char* path;
    HidOpenError expected;
  };
  const Case cases[] = {
      {"", HidOpenError::NotFound},
      {"\\\\.\\pipe\\kavrix-no-such-pipe", HidOpenError::NotFound},
      {"\\\\?\\hid#vid_7c5d&pid_6a45#0&0000&0#{4d1e55b2-f16f-11cf-88cb-001111000030}",
       HidOpenError::NotFound},
      {"C:\\kavrix\\no\\such\\dir\\node", HidOpenError::NotFound},
  };
  for (const Case& c : cases) {
    // Starts as None, which no row expects, so each refusal has to write its reason.
    HidOpenError error = HidOpenError::None;
    EXPECT_EQ(win32::OpenWin32HidPort(c.path, HidAccess::Read, &error), nullptr) << c.path;
    EXPECT_EQ(error, c.expected) << c.path;
  }
}

// A whole 64 KiB update: the engine's CHid and session on the Win32 port,
// the emulator on the far side of the pipes.
TEST(Win32HidPortUpdate, A64KiBImageArrivesWhole) {
  test::TempDir dir{"kavrix-win32-update"};
  const test::Image img = test::MakeImage(dir / "fw.dat", {.sectionLength = 65536});
  // One emulator sits behind both the enumerator that FindDevice asks and the pipes that carry the
  // reports, and its record is checked at the end.
  auto emulator = std::make_shared<sim::ReceiverEmulator>();
  PipeReceiver receiver(emulator);
  ASSERT_TRUE(receiver.Ok());
  PipeOpener opener(receiver);
  auto enumerator = sim::MakeSimEnumerator(emulator);
  CHid hid(opener, *enumerator);
  test::ScriptedHost host;
  {
    // The inner scope ends the session before the CHid, host and pipes it works with are
    // destroyed.
    CUpdateSession session(hid, host, {});
    session.Initialise();
    g_bMassStorageMode = false;
    host.ChooseFile(img.path);
    // The search goes through the simulated enumerator, while opening goes through PipeOpener and
    // so ends in real Win32 port handles.
    ASSERT_TRUE(hid.FindDevice());
    ASSERT_TRUE(hid.OpenDevice());
    host.EnableUpdate(false);
    ASSERT_TRUE(session.StartUpdateWorker());
    ASSERT_TRUE(session.WaitForWorker(60s));
    EXPECT_EQ(session.Outcome(), UpdateOutcome::Success);
    session.Shutdown();
  }
  const auto rec = emulator->Record();
  EXPECT_EQ(rec.sectionLength, 65536u);
  // The record may be longer than the image, so only its first 65536 bytes are compared. The size
  // has to be asserted first, because std::equal reads as many bytes as the image section has.
  ASSERT_GE(rec.section.size(), img.section.size());
  EXPECT_TRUE(std::equal(img.section.begin(), img.section.end(), rec.section.begin()));
  EXPECT_EQ(rec.endCommands, 1u);
  EXPECT_EQ(rec.invalidReports, 0u);
  EXPECT_EQ(host.Outcomes(), std::vector{UpdateOutcome::Success});
}

}  // namespace
}  // namespace kavrix
