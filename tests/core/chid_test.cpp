// CHid's report I/O over a fake port: the envelope, the read results, the
// handle rules, and two threads at once.
#include "device/chid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "device/device_globals.h"

namespace kavrix {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// One opened node: input reports are queued by the test, output reports
// kept. Read honours its timeout and wakes on Cancel, like a real port.
class FakePort : public HidPort {
 public:
  explicit FakePort(HidAccess access) : access_(access) {}

  // Counts the writers inside before taking the mutex; counting under it would serialise the
  // callers and hide the very overlap this looks for. A report is kept even when failWrites makes
  // the call return false.
  bool Write(std::span<const std::uint8_t> report) override {
    if (writersInside.fetch_add(1) != 0) overlappingWrites = true;
    if (slowWrites) std::this_thread::sleep_for(50us);
    bool ok = !failWrites;
    {
      std::lock_guard lock(mutex_);
      writes.emplace_back(report.begin(), report.end());
    }
    writersInside.fetch_sub(1);
    return ok;
  }

  // Cancel wins over a set status, and a set status wins over queued reports. Both stay in force:
  // once cancelled, or once nextStatus is not Report, each later Read gives the same answer
  // without waiting.
  HidReadResult Read(std::span<std::uint8_t> buffer, std::uint32_t timeoutMs) override {
    std::unique_lock lock(mutex_);
    ++reads;
    readBufferSize = buffer.size();
    const bool woke = cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return cancelled_ || nextStatus != HidReadStatus::Report || !input_.empty();
    });
    if (cancelled_) return {HidReadStatus::Cancelled, 0};
    if (nextStatus != HidReadStatus::Report) return {nextStatus, 0};
    if (!woke) return {HidReadStatus::Timeout, 0};
    const Bytes r = std::move(input_.front());
    input_.pop_front();
    // A report longer than the buffer is cut and its tail lost: 64 bytes read into 8 give 8, and
    // the next Read starts with the next report.
    const std::size_t n = std::min(r.size(), buffer.size());
    std::copy_n(r.begin(), n, buffer.begin());
    return {HidReadStatus::Report, n};
  }

  // There is no way back from a cancel; a test that wants to read again needs a newly opened port.
  void Cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    cv_.notify_all();
  }

  bool Alive() override { return alive; }
  std::size_t DeclaredInputLength() const override { return declaredInput; }
  std::size_t DeclaredOutputLength() const override { return declaredOutput; }

  void Push(Bytes report) {
    std::lock_guard lock(mutex_);
    input_.push_back(std::move(report));
    cv_.notify_all();
  }
  void SetNextStatus(HidReadStatus s) {
    std::lock_guard lock(mutex_);
    nextStatus = s;
    cv_.notify_all();
  }
  bool Cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  std::vector<Bytes> Writes() {
    std::lock_guard lock(mutex_);
    return writes;
  }
  int Reads() {
    std::lock_guard lock(mutex_);
    return reads;
  }

  const HidAccess access_;
  std::atomic<bool> failWrites{false};
  std::atomic<bool> slowWrites{false};
  std::atomic<bool> alive{true};
  std::atomic<int> writersInside{0};
  std::atomic<bool> overlappingWrites{false};
  std::size_t readBufferSize = 0;
  std::size_t declaredInput = 0;
  std::size_t declaredOutput = 0;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Bytes> input_;
  std::vector<Bytes> writes;
  int reads = 0;
  bool cancelled_ = false;
  HidReadStatus nextStatus = HidReadStatus::Report;
};

// Hands out FakePorts and keeps a view of every one it opened. The ports
// belong to CHid; the opener keeps weak views only.
class FakeOpener : public HidPortOpener {
 public:
  struct Opened {
    std::string path;
    HidAccess access;
    FakePort* port;  // valid while CHid holds it
  };

  std::unique_ptr<HidPort> Open(const std::string& path, HidAccess access,
                                HidOpenError* error) override {
    std::lock_guard lock(mutex);
    opens.push_back({path, access, nullptr});
    if ((access == HidAccess::Write && failWriteOpen) || (access == HidAccess::Read && failReadOpen) ||
        path.empty()) {
      if (error) *error = HidOpenError::NotFound;
      return nullptr;
    }
    auto port = std::make_unique<FakePort>(access);
    port->declaredInput = declaredInput;
    port->declaredOutput = declaredOutput;
    opens.back().port = port.get();
    return port;
  }

  // The newest port opened for this access.
  FakePort* Last(HidAccess access) {
    std::lock_guard lock(mutex);
    // Walks from the newest entry back and passes over failed opens, whose port is null. It cannot
    // tell whether a port has been destroyed since.
    for (auto it = opens.rbegin(); it != opens.rend(); ++it) {
      if (it->access == access && it->port) return it->port;
    }
    return nullptr;
  }
  std::size_t OpenCount() {
    std::lock_guard lock(mutex);
    return opens.size();
  }

  std::mutex mutex;
  std::vector<Opened> opens;
  bool failWriteOpen = false;
  bool failReadOpen = false;
  std::size_t declaredInput = 0;   // what the ports it opens declare
  std::size_t declaredOutput = 0;
};

// Finds no hardware, so these tests must name the device path themselves instead of searching for
// it.
class NoDevices : public DeviceEnumerator {
 public:
  std::vector<UsbDeviceRecord> UsbDevices() override { return {}; }
  std::vector<HidInterfaceRecord> HidInterfaces() override { return {}; }
  HidProbe ProbeHidInterface(const HidInterfaceRecord&) override { return {}; }
};

class CHidTest : public ::testing::Test {
 protected:
  // The device type is a global that decides the report lengths. It is set before each test and
  // cleared afterwards, so a type chosen inside one test does not leak into the next.
  void SetUp() override { g_nDeviceType = DEVICE_TYPE_RECEIVER; }
  void TearDown() override { g_nDeviceType = 0; }

  // A failed ASSERT leaves only this helper, not the test that called it.
  void Open(const std::string& path = "/dev/fake0") {
    hid.SetDevicePath(path);
    ASSERT_TRUE(hid.OpenDevice());
  }
  // Needs an earlier successful open for this access; without one Last returns null and there is
  // nothing to refer to.
  FakePort& Writer() { return *opener.Last(HidAccess::Write); }
  FakePort& Reader() { return *opener.Last(HidAccess::Read); }

  // Order matters: hid is built from the opener and the enumerator, so it comes after them and is
  // destroyed first.
  FakeOpener opener;
  NoDevices devices;
  CHid hid{opener, devices};
};

// Values count up and wrap at 256. Sequence(64, 0x81) runs from 0x81 to 0xC0, so its first byte
// doubles as the update report ID.
Bytes Sequence(std::size_t n, std::uint8_t first = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

TEST(ReportLengths, ByDeviceType) {
  struct Case {
    int type;
    std::size_t out, in;
  };
  // Each row is type, output length, input length. The neighbours 4095 and 4097 and the two
  // extremes show that a type outside the table has length 0 rather than a default.
  const Case cases[] = {{0, 9, 8},    {1, 9, 8},     {2, 9, 8},      {3, 9, 8},   {4, 9, 10},
                        {5, 9, 10},   {6, 0, 0},     {-1, 0, 0},     {4095, 0, 0}, {4096, 64, 64},
                        {4097, 0, 0}, {0x7FFFFFFF, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(OutputReportLength(c.type), c.out);
    EXPECT_EQ(InputReportLength(c.type), c.in);
  }
}

TEST_F(CHidTest, NothingHappensBeforeOpenDevice) {
  const Bytes payload = Sequence(5);
  EXPECT_FALSE(hid.WriteHid(payload.data(), 5));
  EXPECT_EQ(opener.OpenCount(), 0u);

  Bytes buffer(64, 0xAB);
  const auto start = Clock::now();
  EXPECT_EQ(hid.ReadHid(buffer.data()), HID_READ_NO_HANDLE);
  EXPECT_LT(Clock::now() - start, 2s) << "no waiting without a read handle";
  EXPECT_EQ(buffer, Bytes(64, 0xAB));
  EXPECT_EQ(hid.ReadTimeout(), 0u);
}

TEST_F(CHidTest, OpenDeviceOpensWriteThenReadAndSets200ms) {
  // A value other than 200, set first, shows that OpenDevice overwrites an earlier timeout.
  hid.SetReadTimeout(10);
  Open();
  ASSERT_EQ(opener.opens.size(), 2u);
  EXPECT_EQ(opener.opens[0].access, HidAccess::Write);
  EXPECT_EQ(opener.opens[1].access, HidAccess::Read);
  EXPECT_EQ(opener.opens[0].path, "/dev/fake0");
  EXPECT_EQ(hid.ReadTimeout(), 200u);
  EXPECT_EQ(hid.DevicePath(), "/dev/fake0");
}

TEST_F(CHidTest, WriteEnvelope) {
  struct Case {
    const char* name;
    int type;
    Bytes payload;
    Bytes expected;
  };
  // One byte of each report goes to the ID, so a 64-byte report carries 63 payload bytes: the 64th
  // byte of p64 is dropped, and of p200 only 1 to 63 go out.
  const Bytes p64 = Sequence(64);
  const Bytes p200 = Sequence(200);
  auto padded = [](Bytes b, std::size_t n) {
    b.resize(n, 0);
    return b;
  };
  const Case cases[] = {
      {"empty payload", 4096, {}, padded({0x81}, 64)},
      {"5 bytes padded", 4096, Sequence(5), padded({0x81, 1, 2, 3, 4, 5}, 64)},
      {"64 bytes drop the last",
       4096, p64, [&] { Bytes b{0x81}; b.insert(b.end(), p64.begin(), p64.begin() + 63); return b; }()},
      {"200 bytes: clamped, never overrun",
       4096, p200, [&] { Bytes b{0x81}; b.insert(b.end(), p200.begin(), p200.begin() + 63); return b; }()},
      {"type 0: 9-byte report", 0, Sequence(12), {0x81, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"type 4: 9-byte report", 4, Sequence(3), {0x81, 1, 2, 3, 0, 0, 0, 0, 0}},
      {"type 4097: zero-length write", 4097, Sequence(5), {}},
  };
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The type changes while the handles stay open, so the length has to be looked up on each
    // write. Type 0 has a 9-byte report, and 12 payload bytes shrink to 8 behind the ID.
    g_nDeviceType = c.type;
    const std::size_t before = Writer().Writes().size();
    EXPECT_TRUE(hid.WriteHid(c.payload.data(), static_cast<std::uint8_t>(c.payload.size())));
    const auto writes = Writer().Writes();
    ASSERT_EQ(writes.size(), before + 1);
    EXPECT_EQ(writes.back(), c.expected);
  }
}

TEST_F(CHidTest, WriteFailureIsReported) {
  Open();
  Writer().failWrites = true;
  const Bytes payload = Sequence(5);
  EXPECT_FALSE(hid.WriteHid(payload.data(), 5));
  EXPECT_FALSE(hid.WriteHid(nullptr, 5));
  // A port that failed is replaced on the next OpenDevice.
  Open();
  // Two opens from the first call and two from the second: a failed write makes OpenDevice replace
  // the read handle as well. The new port starts with failWrites off, so the last write goes
  // through.
  EXPECT_EQ(opener.OpenCount(), 4u);
  EXPECT_TRUE(hid.WriteHid(payload.data(), 5));
}

TEST_F(CHidTest, ReadCopiesTheBytesAfterTheReportId) {
  struct Case {
    int type;
    std::size_t copied;  // n - 1
  };
  Open();
  // The copied count is the input length less the ID: 64 gives 63, 8 gives 7 and 10 gives 9. The
  // buffer is larger than any of them and filled with 0xEE, so a byte written too far would show.
  for (const Case c : {Case{4096, 63}, Case{0, 7}, Case{4, 9}}) {
    SCOPED_TRACE(c.type);
    g_nDeviceType = c.type;
    const Bytes report = Sequence(64, 0x81);  // the update report ID, then 0x82, 0x83, ...
    Reader().Push(report);
    Bytes buffer(128, 0xEE);
    EXPECT_EQ(hid.ReadHid(buffer.data()), HID_READ_OK);
    EXPECT_EQ(Reader().readBufferSize, c.copied + 1);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<long>(c.copied), report.begin() + 1));
    EXPECT_EQ(buffer[c.copied], 0xEE) << "nothing beyond n - 1 bytes is written";
  }
  // A report shorter than the report length: the missing tail reads as zeros.
  g_nDeviceType = 4096;
  // Four bytes arrive where 64 are expected. After the ID is taken off, 05 00 14 land at 0 to 2,
  // positions 3 to 62 are zeroed and position 63 lies outside the 63 bytes handed over.
  Reader().Push({0x81, 0x05, 0x00, 0x14});
  Bytes buffer(64, 0xEE);
  EXPECT_EQ(hid.ReadHid(buffer.data()), HID_READ_OK);
  EXPECT_EQ(buffer[0], 0x05);
  EXPECT_EQ(buffer[2], 0x14);
  EXPECT_EQ(buffer[3], 0x00);
  EXPECT_EQ(buffer[62], 0x00);
  EXPECT_EQ(buffer[63], 0xEE);
}

// An interface that declares its report lengths gets reports of those
// lengths both ways (Windows refuses a write of any other length and a read
// into a shorter buffer); the caller still gets the receiver's 63 data
// bytes, never more. Lengths that cannot be right fall back to the type's.
TEST_F(CHidTest, DeclaredReportLengthsWinOverTheDeviceTypes) {
  struct Case {
    const char* name;
    std::size_t declaredIn, declaredOut;
    std::size_t readLength, writeLength;
  };
  const Case cases[] = {
      {"nothing declared", 0, 0, 64, 64},
      {"65 bytes both ways", 65, 65, 65, 65},
      {"different lengths each way", 33, 100, 33, 100},
      {"one byte: only the ID, not a report", 1, 1, 64, 64},
      {"longer than any report buffer", 129, 4096, 64, 64},
      {"exactly a report buffer", 128, 128, 128, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpener own;
    own.declaredInput = c.declaredIn;
    own.declaredOutput = c.declaredOut;
    CHid one(own, devices);
    one.SetDevicePath("/dev/fake0");
    ASSERT_TRUE(one.OpenDevice());
    const Bytes payload = Sequence(70);
    ASSERT_TRUE(one.WriteHid(payload.data(), static_cast<std::uint8_t>(payload.size())));
    const auto writes = own.Last(HidAccess::Write)->Writes();
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_EQ(writes[0].size(), c.writeLength);
    EXPECT_EQ(writes[0][0], 0x81);
    const std::size_t carried = std::min<std::size_t>(c.writeLength - 1, payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + static_cast<long>(carried), writes[0].begin() + 1));
    EXPECT_TRUE(std::all_of(writes[0].begin() + 1 + static_cast<long>(carried), writes[0].end(),
                            [](std::uint8_t b) { return b == 0; }));

    own.Last(HidAccess::Read)->Push(Sequence(128, 0x81));
    Bytes buffer(128, 0xEE);
    EXPECT_EQ(one.ReadHid(buffer.data()), HID_READ_OK);
    EXPECT_EQ(own.Last(HidAccess::Read)->readBufferSize, c.readLength);
    for (std::size_t i = 0; i < 63; ++i) {
      // What the port's length did not carry reads as zeros.
      EXPECT_EQ(buffer[i], i + 1 < c.readLength ? 0x82 + i : 0) << "byte " << i;
    }
    EXPECT_EQ(buffer[63], 0xEE) << "the caller's buffer holds 63 data bytes, whatever the port's length";
  }
}

// Only update reports (ID 0x81) reach the caller. Reports with another ID
// are taken off and the same call goes on waiting for one that counts.
TEST_F(CHidTest, ReportsWithAnotherIdAreSkipped) {
  Open();
  hid.SetReadTimeout(200);
  const Bytes update = [] {
    Bytes r(64, 0);
    r[0] = 0x81;
    r[1] = 0x05;
    r[3] = 0x16;
    r[6] = 0x14;
    return r;
  }();
  // The list includes both neighbours of 0x81 and the ends of the byte range, so a comparison that
  // is off by one or looks at a single bit would be caught.
  for (const std::uint8_t id : {0x02, 0x7F, 0x33, 0x01, 0x00, 0x80, 0x82, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(id));
    Bytes foreign = Sequence(64, 0x40);
    foreign[0] = id;
    const int readsBefore = Reader().Reads();
    Reader().Push(foreign);
    Reader().Push({id});  // a short one too
    // Queued last on purpose: ReadHid has to get past both foreign reports within the one call.
    Reader().Push(update);
    Bytes buffer(64, 0xEE);
    ASSERT_EQ(hid.ReadHid(buffer.data()), HID_READ_OK);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 63, update.begin() + 1));
    EXPECT_EQ(Reader().Reads() - readsBefore, 3) << "one read per report, then the update report";
  }
  // Nothing but foreign reports: the call ends with a timeout once its
  // time is up (not at the first foreign report) and hands nothing over.
  hid.SetReadTimeout(60);
  Bytes foreign = Sequence(64, 0x10);
  for (int i = 0; i < 3; ++i) Reader().Push(foreign);
  const int readsBefore = Reader().Reads();
  Bytes buffer(64, 0xAB);
  const auto start = Clock::now();
  EXPECT_EQ(hid.ReadHid(buffer.data()), HID_READ_TIMEOUT);
  // The lower bound is a little under the 60 ms asked for, leaving room for rounding in the wait.
  EXPECT_GE(Clock::now() - start, 50ms);
  // The three queued reports take one read each, and the fourth read waits out the remaining time.
  EXPECT_EQ(Reader().Reads() - readsBefore, 4) << "three skipped, then one wait: no spinning";
  EXPECT_EQ(buffer, Bytes(64, 0xAB));
}

TEST_F(CHidTest, TimeoutLeavesTheBufferAlone) {
  Open();
  hid.SetReadTimeout(30);
  Bytes buffer(64, 0xAB);
  const auto start = Clock::now();
  EXPECT_EQ(hid.ReadHid(buffer.data()), HID_READ_TIMEOUT);
  EXPECT_GE(Clock::now() - start, 25ms);
  EXPECT_EQ(buffer, Bytes(64, 0xAB));
}

TEST_F(CHidTest, FailureCodesLeaveTheBufferAlone) {
  struct Case {
    HidReadStatus status;
    std::uint32_t code;
  };
  for (const Case c : {Case{HidReadStatus::Failed, HID_READ_FAILED}, Case{HidReadStatus::Gone, HID_READ_GONE}}) {
    // The status number is part of the path, so each case gets ports of its own and the status set
    // on one port cannot reach the next case.
    Open("/dev/fake" + std::to_string(static_cast<int>(c.status)));
    Reader().SetNextStatus(c.status);
    Bytes buffer(64, 0xAB);
    EXPECT_EQ(hid.ReadHid(buffer.data()), c.code);
    EXPECT_EQ(buffer, Bytes(64, 0xAB));
  }
  // Device type 4097: a report that comes is taken off but not handed over.
  Open("/dev/other");
  // This type has an input length of 0, so there is no room even for the report ID. The test fixes
  // only that the result is not OK, not which code it is.
  g_nDeviceType = DEVICE_TYPE_OTHER;
  Reader().Push(Sequence(64, 0x81));
  Bytes buffer(64, 0xAB);
  EXPECT_NE(hid.ReadHid(buffer.data()), HID_READ_OK);
  EXPECT_EQ(buffer, Bytes(64, 0xAB));
}

TEST_F(CHidTest, GoneStaysGoneWithoutTouchingThePortUntilReopened) {
  Open();
  hid.SetReadTimeout(5000);
  // The pointer stays usable until the next Open, because CHid keeps the dead port until it is
  // replaced.
  FakePort* dead = &Reader();
  dead->SetNextStatus(HidReadStatus::Gone);
  Bytes buffer(64, 0);
  EXPECT_EQ(hid.ReadHid(buffer.data()), HID_READ_GONE);
  const int readsAfterGone = dead->Reads();
  const auto start = Clock::now();
  // With a timeout of 5000 ms, even one real wait would use up the whole 5 s allowed for the
  // thousand calls.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(hid.ReadHid(buffer.data()), HID_READ_GONE);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(dead->Reads(), readsAfterGone) << "a dead port is not read again";

  // Same path, but the handle is known dead: OpenDevice opens afresh.
  Open();
  // Two opens at first and two now: both handles are renewed though only the reader was gone.
  EXPECT_EQ(opener.OpenCount(), 4u);
  Reader().Push(Sequence(64, 0x81));
  EXPECT_EQ(hid.ReadHid(buffer.data()), HID_READ_OK);
}

// Compares port addresses to tell kept handles from reopened ones. The timeout goes back to 200
// even when nothing is reopened, so a caller that wants another value must set it after every
// OpenDevice.
TEST_F(CHidTest, HealthyHandlesOnTheSamePathAreKept) {
  Open();
  FakePort* w = &Writer();
  FakePort* r = &Reader();
  hid.SetReadTimeout(10);
  Open();
  EXPECT_EQ(opener.OpenCount(), 2u);
  EXPECT_EQ(&Writer(), w);
  EXPECT_EQ(&Reader(), r);
  EXPECT_FALSE(r->Cancelled());
  EXPECT_EQ(hid.ReadTimeout(), 200u);

  // A port that says it is dead (hung up) is replaced even on the same path.
  r->alive = false;
  Open();
  // Only the read port reported itself dead, yet the count rises by two because the handles are
  // replaced as a pair. From here on w and r must not be used.
  EXPECT_EQ(opener.OpenCount(), 4u);

  // A new path replaces both.
  Open("/dev/fake1");
  EXPECT_EQ(opener.OpenCount(), 6u);
  EXPECT_EQ(opener.opens.back().path, "/dev/fake1");
}

TEST_F(CHidTest, FailedOpens) {
  opener.failWriteOpen = true;
  hid.SetDevicePath("/dev/fake0");
  EXPECT_FALSE(hid.OpenDevice());
  const Bytes payload = Sequence(5);
  EXPECT_FALSE(hid.WriteHid(payload.data(), 5));
  Bytes buffer(64, 0xAB);
  EXPECT_EQ(hid.ReadHid(buffer.data()), HID_READ_NO_HANDLE);

  // The write handle opens but the read handle does not: writes work, reads have no handle.
  opener.failWriteOpen = false;
  opener.failReadOpen = true;
  // False means that not both handles are there, not that nothing is open: the write handle from
  // this call works on its own.
  EXPECT_FALSE(hid.OpenDevice());
  EXPECT_TRUE(hid.WriteHid(payload.data(), 5));
  EXPECT_EQ(hid.ReadHid(buffer.data()), HID_READ_NO_HANDLE);

  // Next time both open.
  opener.failReadOpen = false;
  EXPECT_TRUE(hid.OpenDevice());

  // An empty path opens nothing.
  hid.SetDevicePath("");
  EXPECT_FALSE(hid.OpenDevice());
  EXPECT_FALSE(hid.WriteHid(payload.data(), 5));
}

// A thread waiting in ReadHid while another replaces or closes the
// handles wakes at once with "no handle" and then reads the new port.
TEST_F(CHidTest, RetiringHandlesWakesAWaitingReader) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "CloseDevice" : "OpenDevice on a new path");
    Open("/dev/first");
    // A minute is far beyond the 10 s allowed below, so the reader can pass only by being woken
    // and not by running into its timeout.
    hid.SetReadTimeout(60'000);
    FakePort* old = &Reader();
    // A value that stands for no result yet, so a reader that never stored its code cannot pass by
    // chance.
    std::atomic<std::uint32_t> result{0xDEAD};
    std::jthread reader([&] {
      Bytes buffer(64, 0);
      result = hid.ReadHid(buffer.data());
    });
    while (old->Reads() == 0) std::this_thread::sleep_for(1ms);
    // The loop above saw the read counter move, so the reader is already inside the port's Read.
    // From here on old must not be touched, since retiring the handles may destroy it.
    const auto start = Clock::now();
    if (close) {
      hid.CloseDevice();
    } else {
      hid.SetDevicePath("/dev/second");
      ASSERT_TRUE(hid.OpenDevice());
    }
    reader.join();
    EXPECT_LT(Clock::now() - start, 10s);
    // The port itself answers Cancelled; ReadHid turns that into "no handle", whichever way the
    // handles were retired.
    EXPECT_EQ(result.load(), HID_READ_NO_HANDLE);
    Bytes buffer(64, 0);
    if (close) {
      EXPECT_EQ(hid.ReadHid(buffer.data()), HID_READ_NO_HANDLE);
    } else {
      Reader().Push(Sequence(64, 0x81));
      EXPECT_EQ(hid.ReadHid(buffer.data()), HID_READ_OK);
    }
  }
}

TEST_F(CHidTest, ConcurrentWritesNeverInterleave) {
  Open();
  Writer().slowWrites = true;
  constexpr int kPerThread = 300;
  auto writeMany = [&](std::uint8_t fill) {
    Bytes payload(63, fill);
    for (int i = 0; i < kPerThread; ++i) hid.WriteHid(payload.data(), 63);
  };
  {
    // The inner block joins both threads at its end, so the counts and contents below are read
    // only after the last write.
    std::jthread a(writeMany, std::uint8_t{0x11});
    std::jthread b(writeMany, std::uint8_t{0x22});
  }
  EXPECT_FALSE(Writer().overlappingWrites.load());
  const auto writes = Writer().Writes();
  ASSERT_EQ(writes.size(), 2u * kPerThread);
  for (const Bytes& w : writes) {
    ASSERT_EQ(w.size(), 64u);
    ASSERT_EQ(w[0], 0x81);
    // Each writer fills its payload with a single value, so a report whose bytes after the ID
    // differ must hold parts of two writes.
    ASSERT_TRUE(std::all_of(w.begin() + 1, w.end(), [&](std::uint8_t b) { return b == w[1]; }))
        << "a report mixes two writers' bytes";
  }
}

// A reader and a writer keep going while a third thread replaces the
// handles over and over: nothing crashes, nothing is read from a retired
// port (the sanitizer builds watch the lifetimes).
TEST_F(CHidTest, ReopeningUnderLoad) {
  Open("/dev/a");
  hid.SetReadTimeout(1);
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    Bytes buffer(64);
    while (!stop) hid.ReadHid(buffer.data());
  });
  std::jthread writer([&] {
    const Bytes payload = Sequence(8);
    while (!stop) hid.WriteHid(payload.data(), 8);
  });
  for (int i = 0; i < 200; ++i) {
    // Starts with /dev/b while /dev/a is open and then alternates, so every round changes the path
    // and really replaces the handles.
    hid.SetDevicePath(i % 2 ? "/dev/a" : "/dev/b");
    // EXPECT rather than ASSERT: returning early would leave stop false, and the threads'
    // destructors would wait for loops that never end.
    EXPECT_TRUE(hid.OpenDevice());
    // OpenDevice has just set the timeout to 200 ms; it is shortened again to keep the reader
    // turning over quickly.
    hid.SetReadTimeout(1);
  }
  stop = true;
}

}  // namespace
}  // namespace kavrix
