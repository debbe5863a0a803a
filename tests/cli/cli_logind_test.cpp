// kavrix-update-cli against a logind that takes the lock request and never
// answers (a name owned on a private bus, its calls never read).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "process_runner.h"

namespace kavrix {
namespace {

using nlohmann::json;
using testing::ProcessResult;
using testing::ProcessSpec;
using testing::RunProcess;
namespace fs = std::filesystem;

class SilentLogind : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    m_daemon = ::fork();
    if (m_daemon == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDERR_FILENO);
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') m_address += c;
    ::close(fds[0]);
    ASSERT_FALSE(m_address.empty());
    ASSERT_GE(sd_bus_new(&m_silent), 0);
    ASSERT_GE(sd_bus_set_address(m_silent, m_address.c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(m_silent, 1), 0);
    ASSERT_GE(sd_bus_start(m_silent), 0);
    ASSERT_GE(sd_bus_request_name(m_silent, "org.freedesktop.login1", 0), 0);
    std::string pattern = (fs::temp_directory_path() / "kavrix-cli-logind-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    ProcessSpec make{KAVRIX_MAKE_IMAGE_PATH, {(m_dir / "fw.dat").string(), "--section-size", "4096"}, {}, "", true, {}, 0};
    ASSERT_EQ(RunProcess(make).exitCode, 0);
  }

  void TearDown() override {
    if (m_silent) sd_bus_flush_close_unref(m_silent);
    if (m_daemon > 0) {
      ::kill(m_daemon, SIGTERM);
      ::waitpid(m_daemon, nullptr, 0);
    }
    std::error_code ec;
    if (!m_dir.empty()) fs::remove_all(m_dir, ec);
  }

  std::string m_address;
  sd_bus* m_silent = nullptr;
  pid_t m_daemon = -1;
  fs::path m_dir;
};

// The lock request is under way when Ctrl-C comes: the run stops at once,
// and the receiver is never told to start.
TEST_F(SilentLogind, CtrlCDuringTheLockRequestStopsAtOnceAndStartsNothing) {
  ProcessSpec spec;
  spec.program = KAVRIX_CLI_PATH;
  spec.args = {"--simulate", "--json", "update", (m_dir / "fw.dat").string(), "--yes"};
  spec.env = {"LANG=C", "LC_ALL", "LC_MESSAGES", "DBUS_SYSTEM_BUS_ADDRESS=" + m_address};
  // Far below sd-bus's 25 s default, above the tool's own 1 s.
  spec.limit = std::chrono::seconds(15);
  spec.signalWhen = [](const std::string& out, const std::string&) {
    return out.find("\"event\":\"answer\"") != std::string::npos;
  };
  spec.signalToSend = SIGINT;
  const ProcessResult r = RunProcess(spec);
  ASSERT_TRUE(r.signalSent) << r.err;
  EXPECT_FALSE(r.killedAtLimit) << "Ctrl-C waited for logind";
  EXPECT_EQ(r.exitCode, 130) << r.err;
  json simulation;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "simulation") simulation = j;
  }
  ASSERT_TRUE(simulation.is_object()) << r.out;
  EXPECT_EQ(simulation.value("startCommands", -1), 0) << r.out;
}

// Without Ctrl-C the update waits for logind no longer than 1 s, then goes
// on without the lock and says why.
TEST_F(SilentLogind, AnUnansweredLockRequestIsToldAndTheUpdateGoesOn) {
  ProcessSpec spec;
  spec.program = KAVRIX_CLI_PATH;
  spec.args = {"--simulate", "--verbose", "update", (m_dir / "fw.dat").string(), "--yes"};
  spec.env = {"LANG=C", "LC_ALL", "LC_MESSAGES", "DBUS_SYSTEM_BUS_ADDRESS=" + m_address};
  spec.limit = std::chrono::seconds(15);
  const ProcessResult r = RunProcess(spec);
  EXPECT_FALSE(r.killedAtLimit) << "the update waited for logind";
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("No sleep inhibitor: logind did not answer within 1 s"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kavrix
