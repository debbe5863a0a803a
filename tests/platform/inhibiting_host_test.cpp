// The transfer host's lock, whatever the lock service does: it is taken
// and let go on one thread of the host's own, and a service that never
// answers holds up neither the update's stop nor its threads.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/platform/power_inhibitor.h"
#include "device/chid.h"
#include "device/device_globals.h"
#include "device/sim/receiver_emulator.h"
#include "scripted_host.h"
#include "test_files.h"
#include "update/update_session.h"

namespace kavrix {
namespace {

using namespace std::chrono_literals;
constexpr auto BOUND = 10s;

// Notes the thread of every call; Acquire can be held until Open().
class ThreadNotingInhibitor : public PowerInhibitor {
 public:
  explicit ThreadNotingInhibitor(bool stuck = false) : m_stuck(stuck) {}

  bool Acquire(std::string*) override {
    std::unique_lock lock(m_mutex);
    m_calls.push_back({"acquire", std::this_thread::get_id()});
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return !m_stuck; });
    return true;
  }
  void Release() override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back({"release", std::this_thread::get_id()});
  }
  bool WaitForAcquire() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, BOUND, [&] { return !m_calls.empty(); });
  }
  void Open() {
    std::lock_guard lock(m_mutex);
    m_stuck = false;
    m_changed.notify_all();
  }
  struct Call {
    std::string what;
    std::thread::id thread;
  };
  std::vector<Call> Calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_stuck;
  std::vector<Call> m_calls;
};

// The confirmation on one thread, the end on another (the window's
// listener and the worker, say): the lock is taken and let go on the same
// thread, which is neither of them, and it is the same for every update.
TEST(InhibitingHostThread, TakenAndLetGoOnOneThreadOfItsOwn) {
  test::ScriptedHost inner;
  inner.AnswerQuestions({IDOK, IDOK});
  ThreadNotingInhibitor inhibitor;
  InhibitingHost host(inner, &inhibitor);
  std::vector<std::thread::id> callers;
  for (int update = 0; update < 2; ++update) {
    std::thread confirming([&] {
      callers.push_back(std::this_thread::get_id());
      EXPECT_EQ(host.ShowPrompt("Update?", PROMPT_OKCANCEL), IDOK);
    });
    confirming.join();
    EXPECT_TRUE(host.Held());
    std::thread ending([&] {
      callers.push_back(std::this_thread::get_id());
      host.OnOutcome(UpdateOutcome::Success);
    });
    ending.join();
    EXPECT_FALSE(host.Held());
  }
  const auto calls = inhibitor.Calls();
  ASSERT_EQ(calls.size(), 4u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].what, i % 2 == 0 ? "acquire" : "release");
    EXPECT_EQ(calls[i].thread, calls[0].thread);
  }
  for (const std::thread::id caller : callers) EXPECT_NE(calls[0].thread, caller);
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
}

// A lock service that never answers: the update waits for it, but a stop
// (Ctrl-C) does not. The stop returns while the request is still under
// way, and nothing is announced to the receiver.
TEST(InhibitingHostThread, AStuckLockRequestDoesNotHoldUpTheStop) {
  test::TempDir dir("kavrix-inhibit-stuck");
  const test::Image image = test::MakeImage(dir / "fw.dat", {.sectionLength = 32 * 4});
  auto emulator = std::make_shared<sim::ReceiverEmulator>();
  auto opener = sim::MakeSimPortOpener(emulator);
  auto enumerator = sim::MakeSimEnumerator(emulator);
  CHid hid(*opener, *enumerator);
  test::ScriptedHost inner;
  inner.ChooseFile(image.path);
  inner.AnswerQuestions({IDOK});
  ThreadNotingInhibitor inhibitor(true);
  {
    InhibitingHost host(inner, &inhibitor);
    CUpdateSession session(hid, host);
    session.Initialise();
    g_bMassStorageMode = false;
    ASSERT_TRUE(hid.FindDevice());
    ASSERT_TRUE(hid.OpenDevice());
    ASSERT_TRUE(session.StartUpdateWorker());
    ASSERT_TRUE(inhibitor.WaitForAcquire());

    auto stopped = std::async(std::launch::async, [&] {
      host.StopWaiting();
      session.Shutdown();
    });
    const bool stoppedInTime = stopped.wait_for(BOUND) == std::future_status::ready;
    EXPECT_TRUE(stoppedInTime) << "the stop waited for the lock request";
    inhibitor.Open();  // lets a stop that did wait end, and the host's thread
    stopped.get();
    // The confirmation was still waiting for its lock: the stop made it Cancel.
    EXPECT_EQ(session.Outcome(), UpdateOutcome::Cancelled);
    EXPECT_EQ(emulator->Record().startCommands, 0u);
  }
  // The lock that came late is let go, on the thread that took it.
  const auto calls = inhibitor.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].what, "release");
  EXPECT_EQ(calls[1].thread, calls[0].thread);
}

}  // namespace
}  // namespace kavrix
