// The hidraw port on real descriptors: a SOCK_SEQPACKET socket pair keeps
// report boundaries like a hidraw node, a pty shows the EIO of a vanished
// device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "device/linux/hidraw_port.h"
#include "device/linux/linux_devices.h"

namespace kavrix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A port on one end of a socket pair; the test plays the device on the other.
class SocketPort : public ::testing::Test {
 protected:
  // The port gets fds[0] and the fixture keeps fds[1], which is the only end it closes itself.
  void SetUp() override {
    // The device end is closed in some tests; writing to it must fail, not
    // kill the test with SIGPIPE (a hidraw node never raises it).
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    port = MakeHidrawPort(fds[0]);
    ASSERT_NE(port, nullptr);
    device = fds[1];
  }
  void TearDown() override { CloseDevice(); }
  // Resetting to -1 lets TearDown run after a test has already closed the device; a second close
  // could hit a descriptor number that has since been reused.
  void CloseDevice() {
    if (device >= 0) ::close(device);
    device = -1;
  }
  void DeviceSends(std::vector<std::uint8_t> report) {
    ASSERT_EQ(::write(device, report.data(), report.size()),
              static_cast<ssize_t>(report.size()));
  }
  // Bytes count up from first and wrap at 256, so a value shows both its report and its position:
  // Report(64, 0x81) ends in 0x81 + 63 = 0xC0.
  static std::vector<std::uint8_t> Report(std::size_t n, std::uint8_t first) {
    std::vector<std::uint8_t> r(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<std::uint8_t>(first + i);
    return r;
  }

  std::unique_ptr<HidPort> port;
  int device = -1;
};

TEST_F(SocketPort, WritesOneWholeReportReportIdFirst) {
  std::vector<std::uint8_t> out(64, 0);
  out[0] = 0x81;
  out[1] = 0x05;
  ASSERT_TRUE(port->Write(out));
  // The buffer is larger than the report, so a result of 64 shows that nothing was added to it or
  // joined to it.
  std::array<std::uint8_t, 256> got{};
  ASSERT_EQ(::read(device, got.data(), got.size()), 64);
  EXPECT_EQ(got[0], 0x81);
  EXPECT_EQ(got[1], 0x05);
}

TEST_F(SocketPort, ReadsOneReportPerCallReportIdFirst) {
  // Both reports are queued before the first read, so a port that merged them or skipped one would
  // show it in the lengths or first bytes.
  DeviceSends(Report(64, 0x81));
  DeviceSends(Report(64, 0x10));
  std::array<std::uint8_t, 64> buf{};
  auto r = port->Read(buf, 1000);
  ASSERT_EQ(r.status, HidReadStatus::Report);
  EXPECT_EQ(r.length, 64u);
  EXPECT_EQ(buf[0], 0x81);
  EXPECT_EQ(buf[63], static_cast<std::uint8_t>(0x81 + 63));
  r = port->Read(buf, 1000);
  ASSERT_EQ(r.status, HidReadStatus::Report);
  EXPECT_EQ(buf[0], 0x10);
}

TEST_F(SocketPort, ALongerReportIsCutToTheBufferAndTheRestDropped) {
  DeviceSends(Report(64, 0x81));
  DeviceSends(Report(8, 0x40));
  // The first read takes 0x81 to 0x8A and 54 bytes are lost. Were they kept, the second read would
  // begin with 0x8B instead of 0x40.
  std::array<std::uint8_t, 10> small{};
  auto r = port->Read(small, 1000);
  ASSERT_EQ(r.status, HidReadStatus::Report);
  EXPECT_EQ(r.length, 10u);
  EXPECT_EQ(small[9], static_cast<std::uint8_t>(0x81 + 9));
  r = port->Read(small, 1000);
  ASSERT_EQ(r.status, HidReadStatus::Report);
  EXPECT_EQ(r.length, 8u) << "the next read starts at the next report";
  EXPECT_EQ(small[0], 0x40);
}

TEST_F(SocketPort, NothingWithinTheTimeoutLeavesTheBufferAlone) {
  std::array<std::uint8_t, 64> buf;
  // A fill value that is not zero also reveals a read that merely clears the buffer.
  buf.fill(0xEE);
  const auto start = Clock::now();
  const auto r = port->Read(buf, 50);
  EXPECT_EQ(r.status, HidReadStatus::Timeout);
  // The bound is 5 ms below the timeout, to leave room for timer rounding.
  EXPECT_GE(Clock::now() - start, 45ms);
  for (auto b : buf) ASSERT_EQ(b, 0xEE);
  // A timeout of 0 asks without waiting and still reports Timeout when nothing is queued.
  EXPECT_EQ(port->Read(buf, 0).status, HidReadStatus::Timeout);
}

TEST_F(SocketPort, AVanishedDeviceIsGoneNotATimeout) {
  DeviceSends(Report(64, 0x81));
  CloseDevice();
  std::array<std::uint8_t, 64> buf{};
  // What was sent before the unplug is still delivered, then the end shows.
  EXPECT_EQ(port->Read(buf, 1000).status, HidReadStatus::Report);
  // The buffer holds the delivered report by now; filling it again lets the check below cover just
  // the two reads that return Gone.
  buf.fill(0xEE);
  const auto start = Clock::now();
  EXPECT_EQ(port->Read(buf, 5000).status, HidReadStatus::Gone);
  EXPECT_EQ(port->Read(buf, 5000).status, HidReadStatus::Gone);
  EXPECT_LT(Clock::now() - start, 2s) << "gone must not wait out the timeout";
  for (auto b : buf) ASSERT_EQ(b, 0xEE);
  EXPECT_FALSE(port->Write(Report(64, 0x81)));
}

TEST_F(SocketPort, AlivenessIsToldWithoutTakingAReport) {
  DeviceSends(Report(64, 0x81));
  EXPECT_TRUE(port->Alive());
  std::array<std::uint8_t, 64> buf{};
  ASSERT_EQ(port->Read(buf, 1000).status, HidReadStatus::Report) << "Alive() took the report";
  // Index 1 of Report(64, 0x81) is 0x82, so the report is still whole after Alive() looked at the
  // port.
  EXPECT_EQ(buf[1], 0x82);
  CloseDevice();
  // A port nobody is reading from learns of the unplug all the same, so a
  // replugged device on the same node is opened afresh.
  EXPECT_FALSE(port->Alive());
  EXPECT_FALSE(port->Write(Report(64, 0x81)));
}

TEST_F(SocketPort, WritingToAVanishedDeviceFails) {
  // Nothing was queued before the close, so here Gone is the very first read result.
  CloseDevice();
  EXPECT_FALSE(port->Write(Report(64, 0x81)));
  std::array<std::uint8_t, 64> buf{};
  EXPECT_EQ(port->Read(buf, 5000).status, HidReadStatus::Gone);
}

TEST_F(SocketPort, CancelWakesAWaitingReaderAndEveryLaterRead) {
  // The read may wait 60 s but the test waits only 10 s for it, so a timeout cannot be what ends
  // it.
  auto reader = std::async(std::launch::async, [&] {
    std::array<std::uint8_t, 64> buf{};
    return port->Read(buf, 60000).status;
  });
  // Gives the reader time to enter its wait. If it is slower than that, Cancel() comes first and
  // the read must still return Cancelled, as the later read below does.
  std::this_thread::sleep_for(50ms);
  port->Cancel();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reader.get(), HidReadStatus::Cancelled);

  // Cancellation stays in force: even a report that is ready to be read does not turn the result
  // back into Report.
  DeviceSends(Report(64, 0x81));
  std::array<std::uint8_t, 64> buf{};
  EXPECT_EQ(port->Read(buf, 1000).status, HidReadStatus::Cancelled);
  port->Cancel();  // again: harmless
}

TEST_F(SocketPort, TwoReadersSharingThePortNeverBlockEachOther) {
  // One report, two readers: one gets it, the other times out on time
  // instead of hanging in read().
  std::atomic<int> reports{0}, timeouts{0};
  {
    // Each jthread joins when the vector is destroyed, so the end of this block waits for both
    // readers and the counters are final when checked.
    std::vector<std::jthread> readers;
    for (int i = 0; i < 2; ++i) {
      readers.emplace_back([&] {
        std::array<std::uint8_t, 64> buf{};
        const auto s = port->Read(buf, 500).status;
        if (s == HidReadStatus::Report) ++reports;
        if (s == HidReadStatus::Timeout) ++timeouts;
      });
    }
    // Lets both readers start waiting first. The one report can wake both, and the one that loses
    // it must go on waiting for the rest of its 500 ms.
    std::this_thread::sleep_for(100ms);
    DeviceSends(Report(64, 0x81));
  }
  EXPECT_EQ(reports.load(), 1);
  EXPECT_EQ(timeouts.load(), 1);
}

// SIGUSR1 ends the process by default, and an ignored signal would not interrupt poll(), so the
// test needs a handler even though it has nothing to do.
void NoOpHandler(int) {}

TEST_F(SocketPort, ASignalDuringTheWaitDoesNotEndTheRead) {
  struct sigaction sa {};
  sa.sa_handler = NoOpHandler;  // no SA_RESTART: poll() returns EINTR
  // Signal actions belong to the whole process, so the previous one is kept and put back at the
  // end of the test.
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  // Passes the reader's thread id out, so that the signal interrupts the waiting thread and not
  // the one running the test.
  std::promise<pthread_t> who;
  auto reader = std::async(std::launch::async, [&] {
    who.set_value(::pthread_self());
    std::array<std::uint8_t, 64> buf{};
    return port->Read(buf, 10000).status;
  });
  const pthread_t t = who.get_future().get();
  std::this_thread::sleep_for(50ms);
  ::pthread_kill(t, SIGUSR1);
  // Leaves an interrupted read time to return by mistake before a report is there; it would then
  // have a status other than Report.
  std::this_thread::sleep_for(50ms);
  DeviceSends(Report(64, 0x81));
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reader.get(), HidReadStatus::Report);
  ::sigaction(SIGUSR1, &old, nullptr);
}

// Here the port meets a hang-up or a read error, while the socket pair shows it an orderly end of
// the stream; both must come out as Gone.
TEST(TtyPort, ReadErrorOfAVanishedDeviceIsGone) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  auto port = MakeHidrawPort(master);
  ASSERT_NE(port, nullptr);
  ::close(slave);  // the far end goes: the master reads EIO / polls POLLHUP
  std::array<std::uint8_t, 64> buf{};
  EXPECT_EQ(port->Read(buf, 5000).status, HidReadStatus::Gone);
}

TEST(OpenHidrawPort, ErrorsSayWhy) {
  // Starting from None shows that the failed call itself stored the reason.
  HidOpenError error = HidOpenError::None;
  EXPECT_EQ(OpenHidrawPort("/nonexistent/hidraw9", HidAccess::ReadWrite, &error), nullptr);
  EXPECT_EQ(error, HidOpenError::NotFound);

  // Three codes mean that there is no such device and two that access is refused; EBUSY and EMFILE
  // stand for other errors, which become Failed.
  const struct {
    int err;
    HidOpenError expected;
  } table[] = {{ENOENT, HidOpenError::NotFound},         {ENODEV, HidOpenError::NotFound},
               {ENXIO, HidOpenError::NotFound},          {EACCES, HidOpenError::PermissionDenied},
               {EPERM, HidOpenError::PermissionDenied},  {EBUSY, HidOpenError::Failed},
               {EMFILE, HidOpenError::Failed}};
  for (const auto& row : table) EXPECT_EQ(HidOpenErrorFromErrno(row.err), row.expected) << row.err;

  // Root is not held back by permission bits, so the open would succeed and the case would prove
  // nothing.
  if (::geteuid() != 0) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("kavrix-locked-" + std::to_string(::getpid()));
    std::ofstream(path).put('x');
    std::filesystem::permissions(path, std::filesystem::perms::none);
    EXPECT_EQ(OpenHidrawPort(path, HidAccess::ReadWrite, &error), nullptr);
    EXPECT_EQ(error, HidOpenError::PermissionDenied);
    std::filesystem::remove(path);
  }
}

TEST(OpenHidrawPort, TheOpenerOpensForTheAccessAskedFor) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("kavrix-node-" + std::to_string(::getpid()));
  // An ordinary file is enough here, because opening does not insist on a real hidraw node.
  std::ofstream(path).put('x');
  auto opener = MakeLinuxPortOpener();
  // Starts as Failed, so the check for None below proves that a successful open resets the value.
  HidOpenError error = HidOpenError::Failed;
  auto writer = opener->Open(path, HidAccess::Write, &error);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(error, HidOpenError::None);
  std::array<std::uint8_t, 4> buf{};
  // A write-only descriptor cannot be read: a failure, never a report.
  const auto r = writer->Read(buf, 100).status;
  EXPECT_NE(r, HidReadStatus::Report);
  // The error pointer is optional, and a null one must not disturb an open that succeeds.
  EXPECT_NE(opener->Open(path, HidAccess::Read, nullptr), nullptr);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace kavrix
