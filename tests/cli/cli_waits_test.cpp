// kavrix-update-cli where it waits and where it reads what others wrote:
// signals mid-transfer, endless answers, paced replays, crafted traces,
// several receivers. The built binary against the simulated receiver.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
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

const std::vector<std::string> ENGLISH = {"LANG=C", "LC_ALL", "LC_MESSAGES"};

std::string ReadText(const fs::path& path) {
  std::ostringstream text;
  std::ifstream in(path, std::ios::binary);
  text << in.rdbuf();
  return text.str();
}

[[maybe_unused]] void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object()) lines.push_back(std::move(j));
  }
  return lines;
}

json Find(const std::vector<json>& lines, const std::string& key, const std::string& value) {
  for (const json& j : lines) {
    if (j.contains(key) && j[key].is_string() && j[key] == value) return j;
  }
  return json();
}

class CliWaitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "kavrix-cli-waits-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    s_dir = pattern;
    for (const auto& [name, size] : {std::pair{"sample.dat", "65536"}, std::pair{"small.dat", "4096"}}) {
      const ProcessResult r = RunProcess(
          {KAVRIX_MAKE_IMAGE_PATH, {(s_dir / name).string(), "--section-size", size}, {}, "", true, {}, 0});
      ASSERT_EQ(r.exitCode, 0) << r.err;
    }
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(s_dir, ec);
  }

  static std::string Path(const std::string& name) { return (s_dir / name).string(); }

  static ProcessResult Cli(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(60)) {
    ProcessSpec spec;
    spec.program = KAVRIX_CLI_PATH;
    spec.args = std::move(args);
    spec.env = ENGLISH;
    spec.limit = limit;
    return RunProcess(spec);
  }

  static inline fs::path s_dir;
};

// --- signals and the answer ---------------------------------------------------

// A hang-up (the terminal closed, the ssh session dropped) mid-transfer
// stops the update as Ctrl-C does: the way back is told and the trace
// ends with the run's result.
TEST_F(CliWaitsTest, HangupMidTransferEndsLikeCtrlC) {
  ProcessSpec spec;
  spec.program = KAVRIX_CLI_PATH;
  spec.args = {"--simulate=usb-frame", "--json", "--record", Path("hup.trace"), "update",
               Path("sample.dat"), "--yes"};
  spec.env = ENGLISH;
  spec.signalWhen = [](const std::string& out, const std::string&) {
    return out.find("\"percent\":5,") != std::string::npos;
  };
  spec.signalToSend = SIGHUP;
  const ProcessResult r = RunProcess(spec);
  ASSERT_TRUE(r.signalSent) << r.err;
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitCode, 129) << r.err;
  EXPECT_NE(r.err.find("1.  Connect the receiver to the USB port"), std::string::npos) << r.err;
  const std::vector<json> events = JsonLines(r.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("outcome", ""), "stopped");
  const json result = Find(JsonLines(ReadText(Path("hup.trace"))), "ev", "result");
  ASSERT_TRUE(result.is_object()) << ReadText(Path("hup.trace"));
  EXPECT_EQ(result.value("exit", 0), 129);
  EXPECT_EQ(result.value("outcome", ""), "stopped");
}

// An answer that never ends its line (stdin from /dev/zero) is no once it
// passes its bound; the question does not stay open while memory grows.
TEST_F(CliWaitsTest, EndlessAnswerIsNo) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::string("exec \"$0\" --simulate --json update \"$1\" < /dev/zero"),
               KAVRIX_CLI_PATH, Path("small.dat")};
  spec.env = ENGLISH;
  spec.limit = std::chrono::seconds(20);
  const ProcessResult r = RunProcess(spec);
  EXPECT_FALSE(r.killedAtLimit) << "the question stayed open";
  EXPECT_EQ(r.exitCode, 4) << r.err;
  EXPECT_NE(r.err.find("taken as no"), std::string::npos) << r.err;
  const std::vector<json> events = JsonLines(r.out);
  EXPECT_EQ(Find(events, "event", "answer").value("confirmed", true), false);
  EXPECT_EQ(Find(events, "event", "simulation").value("startCommands", -1), 0);
}

// --- waits that cannot end well ----------------------------------------------

// A receiver this user may not open is there: waiting for one cannot help.
// Every form of --wait tells it at once, as a run without --wait does.
TEST_F(CliWaitsTest, WaitReportsAccessDeniedAtOnce) {
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"--simulate=denied", "list"}},
      {{"--simulate=denied", "--wait=3", "list"}},
      {{"--simulate=denied", "--wait", "list"}},
      {{"--simulate=denied", "--wait", "update", Path("small.dat"), "--yes"}},
      {{"--simulate=denied", "--wait", "update", "--all", Path("small.dat"), "--yes"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const ProcessResult r = Cli(c.args, std::chrono::seconds(20));
    EXPECT_FALSE(r.killedAtLimit) << "the wait never ended";
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("this user may not open it"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("plugged in within"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kavrix
