// The power inhibitor: held from the confirmation to the end of every kind
// of update run, and logind's lock as a mock logind on a private bus sees it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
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
using test::ScriptedHost;
using test::TempDir;

// Runs whole updates against an emulated receiver to see when the host takes and releases its
// power lock, then tries the real inhibitor on a bus the tests own. In the first half UpdateRun
// joins session, host and emulator, and RecordingInhibitor keeps what the receiver had seen at
// each call. In the second half PrivateBus starts a bus daemon and points DBUS_SYSTEM_BUS_ADDRESS
// at it, so system bus connections opened afterwards go there. A mock logind joins only when a
// test calls StartLogind.
constexpr auto BOUND = 10s;

// Records when the lock was taken and let go, against what the receiver
// had seen by then.
class RecordingInhibitor : public PowerInhibitor {
 public:
  explicit RecordingInhibitor(const sim::ReceiverEmulator& emulator) : m_emulator(emulator) {}

  bool Acquire(std::string*) override {
    std::lock_guard lock(m_mutex);
    // The record is stored by value at the moment of the call, so frames that arrive later cannot
    // change what the event shows.
    m_events.push_back({"acquire", m_emulator.Record()});
    return true;
  }
  void Release() override {
    std::lock_guard lock(m_mutex);
    m_events.push_back({"release", m_emulator.Record()});
  }

  struct Event {
    std::string what;
    sim::EmulatorRecord seen;
  };
  std::vector<Event> Events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
  }

 private:
  const sim::ReceiverEmulator& m_emulator;
  mutable std::mutex m_mutex;
  std::vector<Event> m_events;
};

// The order of the members matters: they are built from ones above them and destroyed in reverse,
// so the session goes first and the emulator last.
struct UpdateRun {
  explicit UpdateRun(const std::string& planText)
      : emulator(std::make_shared<sim::ReceiverEmulator>(*sim::FaultPlan::Parse(planText, nullptr))),
        opener(sim::MakeSimPortOpener(emulator)),
        enumerator(sim::MakeSimEnumerator(emulator)),
        hid(*opener, *enumerator),
        inhibitor(*emulator),
        transferHost(host, &inhibitor),
        session(std::make_unique<CUpdateSession>(hid, transferHost,
                                                 SessionOptions{std::chrono::milliseconds(500)})) {
    session->Initialise();
    g_bMassStorageMode = false;
  }

  // Returns without waiting for the worker. The file and the answers must be scripted before the
  // call, because the worker may ask for them straight away.
  void Update() {
    ASSERT_TRUE(hid.FindDevice());
    ASSERT_TRUE(hid.OpenDevice());
    ASSERT_TRUE(session->StartUpdateWorker());
  }

  std::shared_ptr<sim::ReceiverEmulator> emulator;
  std::unique_ptr<HidPortOpener> opener;
  std::unique_ptr<DeviceEnumerator> enumerator;
  CHid hid;
  ScriptedHost host;
  RecordingInhibitor inhibitor;
  InhibitingHost transferHost;
  std::unique_ptr<CUpdateSession> session;
};

TEST(InhibitingHost, HeldFromTheConfirmationToTheEndOfEveryRun) {
  struct Case {
    const char* name;
    const char* plan;
    bool confirm;
    bool stopMidway;  // the owner stops the run (window closed, Ctrl-C)
    UpdateOutcome outcome;
  };
  // Two rows share the plan silent-from=5: left alone the run ends as Silence, while a Shutdown
  // during it gives Stopped.
  const Case cases[] = {
      {"success", "", true, false, UpdateOutcome::Success},
      {"receiver fails", "fail-at=5", true, false, UpdateOutcome::Failed},
      {"receiver vanishes", "unplug-at=5", true, false, UpdateOutcome::DeviceGone},
      {"receiver falls silent", "silent-from=5", true, false, UpdateOutcome::Silence},
      {"owner stops", "silent-from=5", true, true, UpdateOutcome::Stopped},
      {"user declines", "", false, false, UpdateOutcome::Cancelled},
  };
  TempDir dir("kavrix-inhibit");
  const test::Image image = test::MakeImage(dir / "fw.dat", {.sectionLength = 32 * 20});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun run(c.plan);
    run.host.ChooseFile(image.path);
    run.host.AnswerQuestions({c.confirm ? IDOK : IDCANCEL});
    run.Update();
    if (c.stopMidway) {
      const auto deadline = std::chrono::steady_clock::now() + BOUND;
      // Five data frames show that the transfer is under way before it is stopped. The deadline
      // keeps a run that never gets that far from hanging the test.
      while (run.emulator->Record().dataFrames < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_TRUE(run.transferHost.Held());
      run.session->Shutdown();
    }
    ASSERT_TRUE(run.session->WaitForWorker(BOUND));
    EXPECT_EQ(run.session->Outcome(), c.outcome);
    EXPECT_FALSE(run.transferHost.Held());

    const auto events = run.inhibitor.Events();
    if (!c.confirm) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 2u);
    // Taken before CMD_START goes out, let go once the run is over.
    EXPECT_EQ(events[0].what, "acquire");
    EXPECT_EQ(events[0].seen.startCommands, 0u);
    EXPECT_EQ(events[1].what, "release");
    EXPECT_EQ(events[1].seen.startCommands, 1u);
    // At the release a successful run must already show its end command and the full section, so a
    // lock dropped during the transfer is caught. The other runs break off early, so only a lower
    // bound is checked.
    if (c.outcome == UpdateOutcome::Success) {
      EXPECT_EQ(events[1].seen.endCommands, 1u);
      EXPECT_EQ(events[1].seen.section.size(), image.section.size());
    } else {
      EXPECT_GE(events[1].seen.dataFrames, 5u);
    }
  }
}

// Of three file choices two are announced by ExpectCopy. The lock is tried and refused twice, yet
// the choices succeed, both outcomes reach the inner host and only one note is given.
TEST(InhibitingHost, CopyHoldsFromTheFileChoiceAndAFailedLockIsToldOnce) {
  class Refusing : public PowerInhibitor {
   public:
    bool Acquire(std::string* why) override {
      ++tries;
      *why = "no system bus";
      return false;
    }
    void Release() override { ADD_FAILURE() << "nothing to release"; }
    int tries = 0;
  };
  ScriptedHost inner;
  Refusing refusing;
  std::vector<std::string> notes;
  InhibitingHost host(inner, &refusing,
                      [&](const std::string& what, const std::string& detail) {
                        notes.push_back(what + ": " + detail);
                      });
  inner.ChooseFile(std::filesystem::path("/nowhere/fw.dat"));
  for (int i = 0; i < 2; ++i) {
    host.ExpectCopy();
    EXPECT_TRUE(host.ChooseImageFile("", ".", ""));
    host.OnOutcome(UpdateOutcome::CopyFailed);
  }
  // A file choice that is not a copy's takes nothing.
  EXPECT_TRUE(host.ChooseImageFile("", ".", ""));
  EXPECT_EQ(refusing.tries, 2);
  EXPECT_EQ(notes, std::vector<std::string>{"unavailable: no system bus"});
  EXPECT_EQ(inner.Outcomes().size(), 2u);
}

// --- logind, played by python3-dbusmock on a private bus ---

pid_t Spawn(const std::vector<std::string>& argv, int stdoutFd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (stdoutFd >= 0) ::dup2(stdoutFd, STDOUT_FILENO);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    if (stdoutFd < 0) ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    // execv takes a null-terminated array and does no PATH search, so argv[0] must be a full path.
    // If it fails, _exit ends the child without running the test program's exit handlers.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// kill with 0 or a negative pid could signal many processes, so a pid never set or already stopped
// is turned away. The reset to -1 makes a second call harmless.
void Stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// The inhibitors logind holds now: what, who, why, mode of each.
std::optional<std::vector<std::vector<std::string>>> ListInhibitors() {
  // nullopt means that the bus or logind gave no answer, an empty list that logind answered and
  // holds no lock; callers depend on the difference. Each call opens its own connection and so
  // follows the address set at that moment.
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return std::nullopt;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::optional<std::vector<std::vector<std::string>>> result;
  if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply,
                         "") >= 0 &&
      sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
    result.emplace();
    const char *what, *who, *why, *mode;
    std::uint32_t uid, pid;
    // uid and pid must be read to match the signature but are dropped, since they differ between
    // runs. The strings belong to the message, so they are copied before it is released.
    while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0) {
      result->push_back({what, who, why, mode});
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return result;
}

// Tests pred before the clock, so a condition that already holds returns without a sleep;
// otherwise it is tried again about every 20 ms until BOUND has passed.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + BOUND;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A private bus standing in for the system bus.
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The daemon prints its address on descriptor 1, which Spawn ties to the pipe. The parent
    // closes its own write end at once, or a daemon that dies early would leave the read below
    // waiting instead of ending with an empty address.
    m_daemon = Spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, fds[1]);
    ::close(fds[1]);
    std::string address;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(fds[0]);
    ASSERT_FALSE(address.empty());
    if (const char* saved = ::getenv("DBUS_SYSTEM_BUS_ADDRESS")) m_savedAddress = saved;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }

  void StartLogind() {
    // The mock inherits the bus address from the environment, so the bus must be up first. Waiting
    // for any answer, even an empty list, keeps a test from asking too early.
    m_logind = Spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"}, -1);
    ASSERT_TRUE(Eventually([] { return ListInhibitors().has_value(); })) << "mock logind did not start";
  }

  void TearDown() override {
    Stop(m_logind);
    Stop(m_daemon);
    if (m_savedAddress) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_savedAddress->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

  pid_t m_daemon = -1;
  pid_t m_logind = -1;
  std::optional<std::string> m_savedAddress;
};

// Starting the mock is left to the test, so that one can also run with a bus on which nobody plays
// logind.
class MockLogind : public PrivateBus {
 protected:
  void SetUp() override {
    if (::access("/usr/lib/python3/dist-packages/dbusmock/templates/logind.py", R_OK) != 0) {
      GTEST_SKIP() << "python3-dbusmock is not installed";
    }
    PrivateBus::SetUp();
  }
};

// A logind that holds its name on the bus and never answers: the lock
// request gives up after its own short timeout (not sd-bus's 25 s) and
// says so; the update goes on without the lock.
TEST_F(PrivateBus, ALogindThatNeverAnswersIsAReasonWithinItsTimeout) {
  sd_bus* silent = nullptr;
  ASSERT_GE(sd_bus_open_system(&silent), 0);
  // With the name owned, the bus delivers the request instead of rejecting it, so the timeout is
  // what gets tested. The connection must stay open until Acquire has returned.
  ASSERT_GE(sd_bus_request_name(silent, "org.freedesktop.login1", 0), 0);
  // From here on nothing reads the calls that come to it.
  std::unique_ptr<PowerInhibitor> inhibitor = MakePowerInhibitor();
  std::string why;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(inhibitor->Acquire(&why));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(why.find("did not answer"), std::string::npos) << why;
  // Not a speed figure: sd-bus's default would be 25 s.
  EXPECT_LT(took, BOUND);
  inhibitor->Release();
  sd_bus_flush_close_unref(silent);
}

TEST_F(MockLogind, BlockLockWhileHeldAndGoneOnRelease) {
  StartLogind();
  std::unique_ptr<PowerInhibitor> inhibitor = MakePowerInhibitor();
  std::string why;
  ASSERT_TRUE(inhibitor->Acquire(&why)) << why;
  EXPECT_TRUE(inhibitor->Acquire(&why));  // held already: still one lock
  const std::vector<std::string> lock = {"sleep:shutdown:idle", "Kavrix Update",
                                         "Updating the receiver's firmware", "block"};
  EXPECT_EQ(ListInhibitors(), (std::vector<std::vector<std::string>>{lock}));
  inhibitor->Release();
  // logind drops a lock once its file descriptor is closed, in its own time, so the list is
  // polled. A failed query gives nullopt, which differs from an empty list and does not count as
  // released.
  EXPECT_TRUE(Eventually([] { return ListInhibitors() == std::vector<std::vector<std::string>>{}; }));
  inhibitor->Release();  // nothing held: nothing happens
}

TEST_F(MockLogind, NoLogindOrNoBusIsAReasonNotAFailure) {
  std::unique_ptr<PowerInhibitor> inhibitor = MakePowerInhibitor();
  std::string why;
  EXPECT_FALSE(inhibitor->Acquire(&why));  // a bus, but nobody owns logind's name
  EXPECT_NE(why.find("logind"), std::string::npos) << why;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kavrix-no-bus", 1);
  // Cleared so that the first reason cannot satisfy the second check.
  why.clear();
  EXPECT_FALSE(inhibitor->Acquire(&why));
  EXPECT_NE(why.find("system bus"), std::string::npos) << why;
  inhibitor->Release();
}

}  // namespace
}  // namespace kavrix
