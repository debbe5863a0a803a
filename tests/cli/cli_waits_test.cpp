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
using testing::ENGLISH;
using testing::ReadText;
using testing::RunProcess;

namespace fs = std::filesystem;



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

// --- several receivers -----------------------------------------------------------

// With several simulated receivers, the simulation record is that of the
// receiver --device named, in each of the ways it can be named.
TEST_F(CliWaitsTest, SimulationRecordIsTheNamedReceivers) {
  for (const std::string device : {"usb:sim-2", "serial:SIM0002", "sim:2"}) {
    SCOPED_TRACE(device);
    const ProcessResult r = Cli({"--simulate=receivers=2,fail-at=2@2", "--json", "update", "--device", device,
                                 Path("small.dat"), "--yes"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const json record = Find(JsonLines(r.out), "event", "simulation");
    ASSERT_TRUE(record.is_object()) << r.out;
    EXPECT_EQ(record.value("startCommands", 0), 1) << r.out;
    EXPECT_EQ(record.value("dataFrames", 0), 2) << r.out;
  }
}

// list with several receivers in update-drive mode: each line names its
// own receiver and its own volume, never one volume for all of them.
TEST_F(CliWaitsTest, ListNamesEachReceiverInUpdateDriveMode) {
  const ProcessResult r = Cli({"--simulate=receivers=2,drive", "--json", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<json> drives;
  for (const json& e : JsonLines(r.out)) {
    if (e.value("event", "") == "receiver") drives.push_back(e);
  }
  ASSERT_EQ(drives.size(), 2u) << r.out;
  EXPECT_NE(drives[0].value("mountPoint", "a"), drives[1].value("mountPoint", "b")) << r.out;
  for (std::size_t k = 1; k <= 2; ++k) {
    const json& e = drives[k - 1];
    EXPECT_EQ(e.value("mode", ""), "update-drive");
    EXPECT_EQ(e.value("id", ""), "usb:sim-" + std::to_string(k)) << e.dump();
    EXPECT_EQ(e.value("serial", ""), "SIM000" + std::to_string(k)) << e.dump();
    EXPECT_NE(e.value("path", "").find("sim-" + std::to_string(k)), std::string::npos) << e.dump();
    EXPECT_TRUE(e.contains("mountPoint")) << e.dump();
  }
  const ProcessResult one = Cli({"--simulate=drive", "--json", "list"});
  const json drive = Find(JsonLines(one.out), "event", "receiver");
  EXPECT_EQ(drive.value("mounted", false), true) << one.out;
  EXPECT_TRUE(drive.contains("mountPoint")) << one.out;
}

// --- crafted traces ------------------------------------------------------------

// A trace recorded here, its lines as JSON, to be changed one field at a time.
class CliCraftedTraceTest : public CliWaitsTest {
 protected:
  static void SetUpTestSuite() {
    CliWaitsTest::SetUpTestSuite();
    const ProcessResult r =
        Cli({"--simulate", "--record", Path("base.trace"), "update", Path("small.dat"), "--yes"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  static std::vector<json> BaseLines() {
    std::vector<json> lines;
    std::istringstream in(ReadText(Path("base.trace")));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
};

// Every field a replay reads is checked when the trace is loaded: a wrong
// type or a number out of range is a usage error naming the line and the
// field, never an abort on the worker, a raw library message or a float
// converted out of range.
TEST_F(CliCraftedTraceTest, WrongFieldsAreToldByLineAndField) {
  struct Case {
    const char* name;
    const char* ev;     // the first event of this kind is changed ("" for the header line)
    std::string field;  // "data.len": the field len of the object data
    json value;
    std::string says;
    bool paced = false;
  };
  const Case cases[] = {
      {"header: format a string", "", "format", "1", "the trace has format \"1\""},
      {"header: format a huge float", "", "format", 1e300, "the trace has format"},
      {"header: a kind that is a number", "", "ev", 1, "trace line 1: ev: a string"},
      {"write: ok not a boolean", "write", "ok", "yes", ": ok: true or false"},
      {"write: len a string", "write", "len", "64", ": len: a whole number from 0 to 64"},
      {"write: len beyond a report", "write", "len", 99999999999LL, ": len: a whole number"},
      {"write: data not an object", "write", "data", 5, ": data: an object"},
      {"write: hex not hex", "write", "hex", "8105zz", ": hex: hex digits"},
      {"read: len a huge float", "read", "len", 1e300, ": len: a whole number"},
      {"read: len a fraction", "read", "len", 63.5, ": len: a whole number"},
      {"read: carries image bytes", "read", "data", json{{"len", 1}, {"fnv", "0"}}, ": data: nothing"},
      {"read: hex longer than its len", "read", "len", 2, ": len: at least the"},
      {"device: product a huge float", "device", "productId", 1e300, ": productId: a whole number from 0 to 65535"},
      {"device: path a number", "device", "path", 7, ": path: a string"},
      {"paced: t a string", "read", "t", "soon", ": t: a whole number", true},
      {"paced: t negative", "read", "t", -5, ": t: a whole number", true},
      {"outcome: not a string", "outcome", "outcome", json::array(), ": outcome: a string"},
      {"event kind not a string", "read", "ev", 3, ": ev: a string"},
  };
  const std::vector<json> base = BaseLines();
  ASSERT_GT(base.size(), 5u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> lines = base;
    std::size_t at = 0;
    if (*c.ev != '\0') {
      while (at < lines.size() && lines[at].value("ev", "") != c.ev) ++at;
      ASSERT_LT(at, lines.size());
      if (c.field == "data" && std::string(c.ev) == "write") {
        while (at < lines.size() && !(lines[at].value("ev", "") == "write" && lines[at].contains("data"))) ++at;
        ASSERT_LT(at, lines.size());
      }
    }
    lines[at][c.field] = c.value;
    std::string text;
    for (const json& l : lines) text += l.dump() + "\n";
    const fs::path path = s_dir / "crafted.trace";
    WriteText(path, text);
    const ProcessResult r = Cli({"--simulate=replay:" + path.string() + (c.paced ? ",paced" : ""), "update",
                                 Path("small.dat"), "--yes"},
                                std::chrono::seconds(20));
    EXPECT_EQ(r.termSignal, 0) << r.err;
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("Cannot replay: "), std::string::npos) << r.err;
    if (*c.ev != '\0') {
      const std::string where = "trace line " + std::to_string(at + 1);
      EXPECT_NE(r.err.find(where + c.says), std::string::npos) << where << c.says << "\n" << r.err;
    } else {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("json.exception"), std::string::npos) << r.err;
  }
}

// A paced replay of a run whose receiver, after the confirmation, took an
// hour to answer: the replay's reads end at their timeout as a real
// port's do, so Ctrl-C and --timeout end the run as they would on a real
// receiver, without waiting out the recording's pause.
TEST_F(CliCraftedTraceTest, PacedReplayEndsOnCtrlCAndOnItsTimeout) {
  constexpr std::int64_t HOUR_US = 3'600'000'000;
  std::vector<json> lines = BaseLines();
  bool answered = false;
  for (json& l : lines) {
    if (l.value("ev", "") == "prompt") answered = true;
    if (answered && l.contains("t") && l.value("ev", "") != "prompt") l["t"] = l["t"].get<std::int64_t>() + HOUR_US;
  }
  ASSERT_TRUE(answered);
  std::string text;
  for (const json& l : lines) text += l.dump() + "\n";
  const std::string trace = Path("hour.trace");
  WriteText(trace, text);
  const std::vector<std::string> run = {"--simulate=replay:" + trace + ",paced", "--json", "update",
                                        Path("small.dat"), "--yes"};

  ProcessSpec interrupted;
  interrupted.program = KAVRIX_CLI_PATH;
  interrupted.args = run;
  interrupted.env = ENGLISH;
  interrupted.limit = std::chrono::seconds(30);
  interrupted.signalWhen = [](const std::string& out, const std::string&) {
    return out.find("\"event\":\"answer\"") != std::string::npos;
  };
  interrupted.signalToSend = SIGINT;
  const ProcessResult r = RunProcess(interrupted);
  ASSERT_TRUE(r.signalSent) << r.err;
  EXPECT_FALSE(r.killedAtLimit) << "Ctrl-C waited for the recording's pause";
  EXPECT_NE(r.err.find("Interrupted: the update was stopped"), std::string::npos) << r.err;
  // A run cut short differs from the recording it replays.
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("the recording goes on"), std::string::npos) << r.err;

  std::vector<std::string> limited = run;
  limited.insert(limited.begin(), {"--timeout", "1"});
  const ProcessResult t = Cli(limited, std::chrono::seconds(30));
  EXPECT_FALSE(t.killedAtLimit) << "--timeout waited for the recording's pause";
  EXPECT_EQ(t.exitCode, 1) << t.err;
  EXPECT_NE(t.err.find("did not move the update for 1 s"), std::string::npos) << t.err;
}

}  // namespace
}  // namespace kavrix
