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

// ERROR_ACCESS_DENIED, as wine gives it for every call once the device has
// left: on a handle that has worked it is an unplug when the interface is
// no longer listed (looked for over two seconds, once per handle), a
// failure while it still is; on
// a handle that never worked it is what it says and nothing is asked. The
// error comes from the system itself: a pipe handle opened for one
// direction refuses the other.
TEST(Win32HidPortGone, AccessDeniedCountsAsGoneOnlyWhenTheInterfaceIsNoLongerListed) {
  struct Case {
    const char* name;
    bool readHandle;  // the handle reads (its write is refused), else it writes
    bool workedBefore;
    int listedLooks;  // how many looks still find it listed
    bool gone;
    int asked;
  };
  constexpr int kAlways = 1000;
  const Case cases[] = {
      {"read handle, unplugged", true, true, 0, true, 1},
      {"read handle, the list a moment behind", true, true, 2, true, 3},
      {"read handle, still listed", true, true, kAlways, false, 8},
      {"read handle that never worked", true, false, 0, false, 0},
      {"write handle, unplugged", false, true, 0, true, 1},
      {"write handle, the list a moment behind", false, true, 3, true, 4},
      {"write handle, still listed", false, true, kAlways, false, 8},
      {"write handle that never worked", false, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeReceiver receiver;
    ASSERT_TRUE(receiver.Ok());
    const std::wstring& name = c.readHandle ? receiver.HostReadsPipe() : receiver.HostWritesPipe();
    HANDLE h = CreateFileW(name.c_str(), c.readHandle ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE,
                           0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    if (c.readHandle) {
      DWORD mode = PIPE_READMODE_MESSAGE;
      ASSERT_TRUE(SetNamedPipeHandleState(h, &mode, nullptr, nullptr));
    }
    int asked = 0;
    win32::Win32PortOptions options;
    options.stillListed = [&] { return asked++ < c.listedLooks; };
    auto port = win32::MakeWin32HidPort(h, options);
    ASSERT_TRUE(port);
    std::array<std::uint8_t, 64> buf{};
    if (c.workedBefore) {
      if (c.readHandle) {
        ASSERT_TRUE(receiver.Send(Pattern(64, 0x81)));
        ASSERT_EQ(port->Read(buf, 5000).status, HidReadStatus::Report);
      } else {
        ASSERT_TRUE(port->Write(Pattern(64, 0x81)));
        ASSERT_TRUE(receiver.Receive());
      }
    }
    // The refused direction, twice: the list is never asked a second time.
    for (int i = 0; i < 2; ++i) {
      if (c.readHandle) {
        EXPECT_FALSE(port->Write(Pattern(64, 0x81)));
      } else {
        const HidReadStatus expected = c.gone ? HidReadStatus::Gone : HidReadStatus::Failed;
        EXPECT_EQ(port->Read(buf, 100).status, expected);
      }
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(port->Alive(), !c.gone);
    // Once gone, the direction that worked says so too, at once.
    if (c.gone) {
      if (c.readHandle) {
        EXPECT_EQ(port->Read(buf, 5000).status, HidReadStatus::Gone);
      } else {
        EXPECT_FALSE(port->Write(Pattern(64, 0x81)));
      }
    }
  }
}

// The codes real Windows gives for a device that has gone count as gone
// without asking anyone; the others do not.
TEST(Win32HidPortGone, TheSystemsOwnCodesStayAsTheyAre) {
  for (const DWORD gone : std::initializer_list<DWORD>{ERROR_DEVICE_NOT_CONNECTED, ERROR_BAD_COMMAND, ERROR_OPERATION_ABORTED,
                           ERROR_INVALID_HANDLE, ERROR_BROKEN_PIPE, ERROR_PIPE_NOT_CONNECTED,
                           ERROR_NO_DATA}) {
    EXPECT_TRUE(win32::IsGoneError(gone)) << gone;
  }
  for (const DWORD other : std::initializer_list<DWORD>{ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE, ERROR_SEM_TIMEOUT,
                            ERROR_INVALID_PARAMETER, ERROR_CRC, DWORD{0}}) {
    EXPECT_FALSE(win32::IsGoneError(other)) << other;
  }
}

// What an interface that is no receiver's declares: nothing, and the
// device type's lengths apply.
TEST(Win32HidPortLengths, AHandleThatIsNoHidCollectionDeclaresNothing) {
  PipeReceiver receiver;
  ASSERT_TRUE(receiver.Ok());
  HANDLE h = CreateFileW(receiver.HostWritesPipe().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const win32::Win32PortOptions lengths = win32::DeclaredReportLengths(h);
  EXPECT_EQ(lengths.inputReportLength, 0u);
  EXPECT_EQ(lengths.outputReportLength, 0u);
  auto port = win32::MakeWin32HidPort(h, lengths);
  ASSERT_TRUE(port);
  EXPECT_EQ(port->DeclaredOutputLength(), 0u);
}

// A port that declares its lengths carries whole reports of them through
// CHid: 65-byte reports out, 65-byte reads in.
TEST(Win32HidPortLengths, CHidWritesAndReadsTheDeclaredLengths) {
  g_nDeviceType = DEVICE_TYPE_RECEIVER;
  PipeReceiver receiver;
  ASSERT_TRUE(receiver.Ok());
  class DeclaringOpener final : public HidPortOpener {
   public:
    explicit DeclaringOpener(PipeOpener& inner) : m_inner(inner) {}
    std::unique_ptr<HidPort> Open(const std::string& path, HidAccess access, HidOpenError* error) override {
      auto port = m_inner.Open(path, access, error);
      return port ? std::make_unique<Declaring>(std::move(port)) : nullptr;
    }

   private:
    class Declaring final : public HidPort {
     public:
      explicit Declaring(std::unique_ptr<HidPort> p) : m_p(std::move(p)) {}
      bool Write(std::span<const std::uint8_t> r) override { return m_p->Write(r); }
      HidReadResult Read(std::span<std::uint8_t> b, std::uint32_t t) override {
        lastReadBuffer = b.size();
        return m_p->Read(b, t);
      }
      void Cancel() override { m_p->Cancel(); }
      std::size_t DeclaredInputLength() const override { return 65; }
      std::size_t DeclaredOutputLength() const override { return 65; }
      std::size_t lastReadBuffer = 0;

     private:
      std::unique_ptr<HidPort> m_p;
    };
    PipeOpener& m_inner;
  };
  PipeOpener pipes(receiver);
  DeclaringOpener opener(pipes);
  auto enumerator = sim::MakeSimEnumerator(std::make_shared<sim::ReceiverEmulator>());
  CHid hid(opener, *enumerator);
  hid.SetDevicePath("pipe");
  ASSERT_TRUE(hid.OpenDevice());
  const auto payload = Pattern(10, 1);
  ASSERT_TRUE(hid.WriteHid(payload.data(), 10));
  const auto sent = receiver.Receive();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->size(), 65u);
  auto in = Pattern(65, 0x81);
  ASSERT_TRUE(receiver.Send(in));
  std::array<std::uint8_t, 64> data{};
  EXPECT_EQ(hid.ReadHid(data.data()), HID_READ_OK);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 63, in.begin() + 1));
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
