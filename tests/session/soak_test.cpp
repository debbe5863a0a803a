// Many complete updates, one after the other, through one long-lived
// session, device object and receiver, alternating success and every
// fault: each ends as it must, and nothing piles up (descriptors and
// resident memory flat after a warm-up, no thread left after an update).
// KAVRIX_SOAK_UPDATES sets the count (scripts/soak.sh N); the figures are
// printed at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "device/chid.h"
#include "device/device_globals.h"
#include "device/sim/receiver_emulator.h"
#include "tests/session/receiver_verdict.h"
#include "tests/session/test_files.h"
#include "update/update_session.h"

namespace kavrix {
namespace {

using namespace std::chrono_literals;

std::size_t CountEntries(const char* dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

std::size_t OpenDescriptors() { return CountEntries("/proc/self/fd"); }
std::size_t Threads() { return CountEntries("/proc/self/task"); }

std::size_t ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// A window that keeps nothing but the last outcome and a few counts, so
// that the host itself does not grow with the number of updates.
class CountingHost : public UpdateHost {
 public:
  void EnableUpdate(bool) override {}
  void ShowVersion(bool) override {}
  void SetVersionLabel(const std::string&) override {}
  void SetProgress(int position, std::uint32_t, std::uint32_t) override {
    if (position > 100 || position < 0) ++badProgress;
  }
  int ShowPrompt(const std::string&, int mode) override {
    if (mode != PROMPT_OKCANCEL) return IDOK;
    return cancelNext ? IDCANCEL : IDOK;
  }
  void ShowMessageBox(const std::string&, const std::string&) override { ++messageBoxes; }
  std::optional<std::filesystem::path> ChooseImageFile(const std::string&, const std::filesystem::path&,
                                                       const std::string&) override {
    return image;
  }
  void OnOutcome(UpdateOutcome o) override { outcome = o; }

  std::filesystem::path image;
  std::atomic<bool> cancelNext{false};
  std::atomic<UpdateOutcome> outcome{UpdateOutcome::None};
  std::atomic<int> messageBoxes{0};
  std::atomic<int> badProgress{0};
};

struct Round {
  const char* plan;
  bool cancel;
  UpdateOutcome outcome;
};

// Success between every fault.
const Round ROUNDS[] = {
    {"no-restart", false, UpdateOutcome::Success},
    {"fail-at=2", false, UpdateOutcome::Failed},
    {"", false, UpdateOutcome::Success},  // the receiver restarts into the image
    {"reject-at=0", false, UpdateOutcome::Rejected},
    {"no-restart", false, UpdateOutcome::Success},
    {"notice-at=2", false, UpdateOutcome::Success},
    {"silent-from=2", false, UpdateOutcome::Silence},
    {"no-restart", false, UpdateOutcome::Success},
    {"unplug-at=2", false, UpdateOutcome::DeviceGone},
    {"garbage,duplicate-at=1,no-restart", false, UpdateOutcome::Success},
    {"duplicate-at=1,fail-at=10", false, UpdateOutcome::Failed},  // the last of 300 bytes
    {"no-restart", false, UpdateOutcome::Success},
    {"notice-at-request", false, UpdateOutcome::EndedBeforeStart},
    {"no-restart", false, UpdateOutcome::Success},
    {"write-fail-at=3", false, UpdateOutcome::WriteFailed},
    {"no-restart", true, UpdateOutcome::Cancelled},
    {"no-restart", false, UpdateOutcome::Success},
};

// Some 10 to 20 seconds in each build (about 10 ms an update, mostly the
// silence round's limit); the sanitizer builds do fewer.
#if defined(__SANITIZE_THREAD__)
constexpr int DEFAULT_UPDATES = 800;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int DEFAULT_UPDATES = 1000;
#else
constexpr int DEFAULT_UPDATES = 1500;
#endif

TEST(Soak, ConsecutiveUpdatesThroughOneSession) {
  const char* countText = std::getenv("KAVRIX_SOAK_UPDATES");
  const int count = countText ? std::max(1, std::atoi(countText)) : DEFAULT_UPDATES;
  const int warmup = std::min(count / 5, 50);

  test::TempDir dir("kavrix-soak");
  const test::Image img = test::MakeImage(dir / "fw.dat", {.sectionLength = 300, .behind = 9});

  g_bMassStorageMode = false;
  auto emulator = std::make_shared<sim::ReceiverEmulator>();
  auto opener = sim::MakeSimPortOpener(emulator);
  auto enumerator = sim::MakeSimEnumerator(emulator);
  CHid hid(*opener, *enumerator);
  CountingHost host;
  host.image = img.path;
  // The listening before CMD_END is cut short: this emulator queues both
  // copies of a duplicate at once, which the session takes apart without
  // it (late copies and slow receivers are the session tests' business).
  CUpdateSession session(hid, host, SessionOptions{100ms, 5ms});
  session.Initialise();

  const std::size_t threadsAtStart = Threads();
  std::size_t threadsAfterFirst = 0;
  std::size_t fdsAfterWarmup = 0, rssAfterWarmup = 0, fdsMax = 0, rssMax = 0, threadsMax = 0;
  const auto started = std::chrono::steady_clock::now();
  int wrong = 0;
  for (int i = 0; i < count; ++i) {
    const Round& round = ROUNDS[static_cast<std::size_t>(i) % std::size(ROUNDS)];
    std::string error;
    const auto plan = sim::FaultPlan::Parse(round.plan, &error);
    ASSERT_TRUE(plan) << error;
    if (emulator->Unplugged()) emulator->Plug();
    emulator->SetPlan(*plan);
    host.cancelNext = round.cancel;
    host.outcome = UpdateOutcome::None;

    // The update button: search, open, start; then the worker's end.
    ASSERT_TRUE(hid.FindDevice()) << "update " << i;
    ASSERT_TRUE(hid.OpenDevice()) << "update " << i;
    ASSERT_TRUE(session.StartUpdateWorker()) << "update " << i;
    ASSERT_TRUE(session.WaitForWorker(10s)) << "update " << i << " (" << round.plan << ") did not end";
    session.Shutdown();  // joins the worker: its thread is gone now

    if (host.outcome.load() != round.outcome) {
      ++wrong;
      ADD_FAILURE() << "update " << i << " (" << round.plan << "): " << OutcomeName(host.outcome.load())
                    << ", expected " << OutcomeName(round.outcome);
    }
    // The receiver's own record agrees with the host, and a success took
    // exactly the confirmed section.
    if (const auto agrees = test::ReceiverAgrees(host.outcome.load(), emulator->Verdict(),
                                                 session.ConfirmedSection());
        !agrees) {
      ++wrong;
      ADD_FAILURE() << "update " << i << " (" << round.plan << "): " << agrees.message();
    }
    // A success the receiver did not end early took the whole section, and
    // only the file's own bytes from the section on: nothing carried over
    // from the update before.
    if (round.outcome == UpdateOutcome::Success && std::string_view(round.plan).find("notice") == std::string_view::npos) {
      const std::vector<std::uint8_t> got = emulator->Section();
      const std::size_t start = img.headerOffset + IMAGE_HEADER_SIZE;
      const bool exact = got.size() >= img.section.size() && start + got.size() <= img.file.size() &&
                         std::equal(got.begin(), got.end(), img.file.begin() + static_cast<std::ptrdiff_t>(start));
      if (!exact) {
        ++wrong;
        ADD_FAILURE() << "update " << i << " (" << round.plan << "): the receiver got " << got.size()
                      << " bytes that are not the image's section";
      }
    }
    // The kernel may list a joined thread for a moment while it finishes
    // exiting; a thread left running stays listed.
    // The first update may leave a sanitizer runtime's own thread behind:
    // the count after it is the one every later update must return to.
    // After the first update, wait for the count to settle back to the
    // start's (a sanitizer thread that stays is taken as it is).
    const std::size_t settleTo = i == 0 ? threadsAtStart : threadsAfterFirst;
    std::size_t threads = Threads();
    for (int tries = 0; threads != settleTo && tries < 500; ++tries) {
      std::this_thread::sleep_for(1ms);
      threads = Threads();
    }
    if (i == 0) threadsAfterFirst = threads;
    threadsMax = std::max(threadsMax, threads);
    EXPECT_EQ(threads, threadsAfterFirst) << "update " << i;
    const std::size_t fds = OpenDescriptors();
    const std::size_t rss = ResidentKiB();
    if (i + 1 == warmup) {
      fdsAfterWarmup = fds;
      rssAfterWarmup = rss;
    }
    if (i + 1 >= warmup) {
      fdsMax = std::max(fdsMax, fds);
      rssMax = std::max(rssMax, rss);
    }
    if (wrong > 5) break;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t fdsEnd = OpenDescriptors();
  const std::size_t rssEnd = ResidentKiB();
  std::printf("soak: %d updates in %.1f s (%.1f ms each); threads %zu at the start, %zu after the first "
              "update, at most %zu after any; "
              "descriptors %zu after %d warm-up updates, at most %zu, %zu at the end; resident %zu KiB after "
              "warm-up, at most %zu KiB, %zu KiB at the end\n",
              count, seconds, seconds * 1000 / count, threadsAtStart, threadsAfterFirst, threadsMax, fdsAfterWarmup, warmup, fdsMax,
              fdsEnd, rssAfterWarmup, rssMax, rssEnd);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(host.badProgress.load(), 0);
  EXPECT_EQ(fdsMax, fdsAfterWarmup) << "descriptors grew";
  // Memory: flat within allocator noise (a leak of a few bytes an update
  // would not show at this count, but one of an image or a thread would).
  // AddressSanitizer keeps freed memory in quarantine, so resident memory
  // grows there by design; its leak check covers that build instead.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(rssMax, rssAfterWarmup + 4096) << "resident memory grew";
#endif
}

}  // namespace
}  // namespace kavrix
