// kavrix-update-cli as users and scripts run it: the built binary against
// the simulated receiver, checked by exit code, output channel and JSON.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <iostream>
#include <string>
#include <tuple>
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


// Runs the built command-line tool as a child process against the simulated receiver, and judges
// it by exit code, stdout, stderr and JSON events. A suite's set-up makes a temporary directory
// and fills it with images; the tests name them through Image, run the tool through Cli or
// RunProcess, and read its stdout with Events and Find. The parameterized fixtures put a table of
// plans or answers through one test body. CliTraceTest adds a recorded run, which its tests
// replay, edit or cut. All these fixtures share s_dir, so set-up must finish before any image is
// named.
class CliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the name it has chosen over the six X's, so it needs a writable buffer that
    // ends in exactly these characters. After the call, pattern holds the real path, which is then
    // kept in s_dir.
    std::string pattern = (fs::temp_directory_path() / "kavrix-cli-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    s_dir = pattern;
    // Made with the generator's own defaults, which later tests count on: a lead block of 512
    // bytes, version V2.20 and a section of 65,536 bytes. A change of those defaults shows up in
    // the progress, inspect and JSON tests.
    MakeImage("sample.dat", {});
    MakeImage("it's a sample.dat", {});  // a name a shell must have quoted
    // 4,096 bytes are 128 chunks of 32 bytes. The fault plans are written for this size:
    // fail-at=128 hits the last chunk, and notice-at=3 ends the run after 3 * 32 = 96 bytes.
    MakeImage("small.dat", {"--section-size", "4096"});
    // Differs from the other images in each part of the layout: the lead field 384 makes a lead
    // block of 384 + 512 = 896 bytes, and 1,000 bytes of section are 31 full chunks and 8 bytes
    // over. Its number 2.10 equals that of the simulated receiver, so the question calls it the
    // same version.
    MakeImage("beta.dat", {"--image-version", "2.10", "--beta", "3", "--section-size", "1000",
                           "--lead-length", "384"});
    // dwLength 0: never valid, however long the file.
    WriteImage("zero-length.dat", 0, 0, 256);
    // Announces 4096 bytes of section but holds 100.
    WriteImage("truncated.dat", 220, 4096, 100);
    // Older than the simulated receiver's V2.10, and the same.
    MakeImage("old.dat", {"--image-version", "1.00", "--section-size", "4096"});
    MakeImage("same.dat", {"--image-version", "2.10", "--section-size", "4096"});
    // A program, with the rest of a valid image behind its first bytes.
    MakeImage("program.dat", {"--section-size", "4096"});
    {
      // Opening for in and out together keeps the existing content; out alone would empty the
      // file. Bytes 12 and 13, the lead length field, lie behind the seven bytes written, so the
      // image's layout stays readable and only the first bytes speak against it.
      std::fstream f(s_dir / "program.dat", std::ios::binary | std::ios::in | std::ios::out);
      // The literal is split because a hex escape takes in every hex digit that follows: in one
      // piece, the E of ELF would become part of the escape.
      f.write("\x7F" "ELF\x02\x01\x01", 7);
    }
  }

  // The overload with an error code does not throw, and the code is not looked at, so a directory
  // that cannot be removed does not fail the suite.
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(s_dir, ec);
  }

  // Runs the image generator with the output path as first argument and the options behind it. The
  // assertion returns from this helper only, so a caller goes on after a failed image and later
  // steps may fail for want of the file.
  static void MakeImage(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), (s_dir / name).string());
    // The fields of ProcessSpec are given by position here, so a field added or moved in that
    // struct changes what this call means. Cli sets the same struct by field name.
    const ProcessResult r = RunProcess({KAVRIX_MAKE_IMAGE_PATH, args, {}, "", true, {}, 0});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  // A 512-byte lead block, the header (version, address 0, length, ...)
  // and sectionBytes of data.
  static void WriteImage(const std::string& name, std::uint32_t version, std::uint32_t length,
                         std::size_t sectionBytes) {
    std::vector<std::uint8_t> bytes(512, 0x11);
    // Bytes 12 and 13 hold the lead length field, to which 512 is added. Left at the fill value
    // they would read 0x1111 = 4,369 and put the header at offset 4,881, while it is written at
    // 512.
    bytes[12] = 0;
    bytes[13] = 0;
    const std::uint32_t words[7] = {version, 0, length, 0, 0, 0, 0};
    for (std::uint32_t w : words) {
      // Each word goes out with its lowest byte first: a length of 4,096 (0x1000) becomes 00 10 00
      // 00, and a version of 220, shown as V2.20, becomes DC 00 00 00.
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    }
    // The section starts at 512 + 28 = 540 and its size is independent of the length in the
    // header. That is how truncated.dat comes to be 640 bytes long while its header calls for
    // 4,636.
    bytes.insert(bytes.end(), sectionBytes, 0x5A);
    std::ofstream(s_dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // Only builds the path and does not look whether the file exists; tests use it with names that
  // were never made to get the errors for missing files.
  static std::string Image(const std::string& name) { return (s_dir / name).string(); }

  // Runs the tool to its end with the given arguments. The English environment is the default
  // because most tests compare message texts. Empty stdin text means that a question meets the end
  // of input, which counts as a no, so an update without --yes needs an answer here.
  static ProcessResult Cli(std::vector<std::string> args, std::string stdinText = "",
                           std::vector<std::string> env = ENGLISH) {
    ProcessSpec spec;
    spec.program = KAVRIX_CLI_PATH;
    spec.args = std::move(args);
    spec.env = std::move(env);
    spec.stdinText = std::move(stdinText);
    return RunProcess(spec);
  }

  // Every stdout line must be one JSON object with an "event".
  static std::vector<json> Events(const ProcessResult& r) {
    std::vector<json> events;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      // With exceptions switched off, a line that is not JSON gives a discarded value, which is
      // not an object. The expectation below then reports the line itself, and the remaining lines
      // are still read.
      const json event = json::parse(line, nullptr, false);
      EXPECT_TRUE(event.is_object() && event.contains("event")) << "not an event: " << line;
      // Lines that are not objects are left out, so the result can be shorter than stdout and even
      // empty. Callers that use back() or an index check the size first where a run may print
      // nothing.
      if (event.is_object()) events.push_back(event);
    }
    return events;
  }

  // Returns the first event of that name, so for runs with several receivers, which print one
  // simulation event each, the tests walk the list themselves.
  static json Find(const std::vector<json>& events, const std::string& name) {
    for (const json& e : events) {
      if (e.value("event", "") == name) return e;
    }
    // A null value stands for "no such event". Calling value() on it throws, which GoogleTest
    // reports as a failure of the test; tests that want a clearer message check is_object() first.
    return json();
  }

  // One variable for CliTest and all fixtures derived from it. GoogleTest runs set-up and
  // tear-down once for each suite and the suites one after another, so each suite replaces the
  // path of the one before and no image is carried over between them.
  static inline fs::path s_dir;
};

// --- command line -----------------------------------------------------------

TEST_F(CliTest, HelpAndVersionGoToStdoutWithExitZero) {
  const ProcessResult help = Cli({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* word : {"list", "version", "update", "inspect", "--simulate", "--timeout",
                           "--json", "--version"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  // The options of a command are looked for in that command's own help, apart from the general
  // help checked above.
  const ProcessResult updateHelp = Cli({"update", "--help"});
  EXPECT_EQ(updateHelp.exitCode, 0);
  EXPECT_NE(updateHelp.out.find("--yes"), std::string::npos);
  EXPECT_NE(updateHelp.out.find("--device"), std::string::npos);

  const ProcessResult version = Cli({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // Only the program name and the blank are fixed, so a new version number does not break the
  // test.
  EXPECT_TRUE(version.out.starts_with("kavrix-update-cli ")) << version.out;
}

TEST_F(CliTest, UsageErrorsExitTwo) {
  // Each row is run twice, first as it stands and then with --json at its end. Exit code 2 must
  // come with a text on stderr and an empty stdout, so that a script reading stdout never takes an
  // error for a result.
  const std::vector<std::vector<std::string>> cases = {
      {},                                       // no command
      {"frobnicate"},                           // unknown command
      {"update"},                               // IMAGE missing
      {"inspect", "a.dat", "b.dat"},            // one image only
      {"--timeout", "0", "list"},               // not positive
      {"--timeout", "soon", "list"},            // not a number
      {"--timeout", "nan", "list"},
      {"--timeout", "1e10", "version"},         // beyond a day
      {"--simulate", "bogus", "list"},          // the plan only follows '='
      {"--no-such-option", "list"},
      {"--simulate=fail-at=x", "list"},         // plan does not parse
      {"--simulate=no-such-fault", "update", Image("small.dat"), "--yes"},
  };
  // Taken by value because --json is appended to the row's arguments for the second run.
  for (auto args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    const ProcessResult r = Cli(args);
    EXPECT_EQ(r.exitCode, 2) << shown << "\n" << r.err;
    EXPECT_FALSE(r.err.empty()) << shown;
    EXPECT_TRUE(r.out.empty()) << shown << "\n" << r.out;
    // With --json the usage error is also the result object, alone on stdout.
    args.push_back("--json");
    // The option stands last, behind the word that is wrong. It must take effect although the
    // command line as a whole is refused: "frobnicate --json" still has to print a result object.
    const ProcessResult j = Cli(args);
    EXPECT_EQ(j.exitCode, 2) << shown;
    const std::vector<json> events = Events(j);
    ASSERT_EQ(events.size(), 1u) << shown << "\n" << j.out;
    EXPECT_EQ(events[0].value("event", ""), "result");
    // The default of -1 differs from the expected code, so a missing field fails as a wrong one
    // does. The other tests choose their defaults for value() in the same way wherever absence
    // should count as a failure.
    EXPECT_EQ(events[0].value("exit", -1), 2);
    EXPECT_EQ(events[0].value("outcome", ""), "usage");
    EXPECT_FALSE(events[0].value("error", "").empty());
  }
}

// --- update over the simulated receiver -------------------------------------

struct UpdateCase {
  // Also becomes the last part of the test's name, through the generator at the end of the table.
  // It must therefore be unique in the table and hold only characters GoogleTest allows there,
  // which rules out blanks and hyphens.
  const char* name;
  // The text behind "--simulate=". Several settings are joined with commas, and an empty plan is a
  // receiver without faults.
  std::string plan;
  std::vector<std::string> extra;  // more options
  int exitCode;
  const char* outcome;
};

// GoogleTest finds this overload through the namespace of the argument and prints the case by its
// name; without it a failure would show the raw bytes of the struct.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class CliUpdateTest : public CliTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(CliUpdateTest, ExitCodeAndOutcome) {
  const UpdateCase& c = GetParam();
  std::vector<std::string> args = {"--simulate=" + c.plan, "--json"};
  // The extra options go in before the command word, since the ones used in the table, such as
  // --timeout, belong to the tool as a whole and not to update.
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  args.insert(args.end(), {"update", Image("small.dat"), "--yes"});
  const ProcessResult r = Cli(args);
  // Checked first because a run that had to be killed has no meaningful exit code or last event;
  // the comparisons below would only hide that it hung.
  ASSERT_FALSE(r.killedAtLimit) << r.err;
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;

  const std::vector<json> events = Events(r);
  ASSERT_FALSE(events.empty());
  const json& result = events.back();
  EXPECT_EQ(result.value("event", ""), "result");
  EXPECT_EQ(result.value("exit", -1), c.exitCode);
  EXPECT_EQ(result.value("outcome", ""), c.outcome);

  const json sim = Find(events, "simulation");
  ASSERT_TRUE(sim.is_object()) << r.out;
  // The receiver's own record agrees with the exit status.
  if (c.plan != "drive") {
    // The default is the opposite of what is expected: for exit code 0 it is false where true is
    // wanted, and for exit code 1 the reverse. A record without "accepted" thus fails in both
    // cases. Drive mode is left out, since the image goes there as a file copy and not as HID
    // reports.
    EXPECT_EQ(sim.value("accepted", c.exitCode != 0), c.exitCode == 0) << sim.dump();
  }
  // The plan "notice" is exempt from this count only; the checks of the section and of bytesSent
  // below still apply to it.
  if (c.exitCode == 0 && c.plan != "drive" && c.plan != "notice") {
    EXPECT_EQ(sim.value("acceptedBytes", 0), 4096) << sim.dump();
  }
  if (c.exitCode == 0 && c.plan != "drive") {
    // The receiver got the whole section, as the image holds it.
    EXPECT_EQ(sim.value("startCommands", 0), 1);
    EXPECT_GE(sim.value("sectionBytes", 0), 4096);
    EXPECT_TRUE(sim.value("sectionMatchesImage", false));
  }
  if (c.exitCode == 1) {
    EXPECT_FALSE(result.value("reason", "").empty()) << result.dump();
  }
  if (c.exitCode == 0 && c.plan != "drive") {
    EXPECT_EQ(result.value("bytesSent", 0), 4096) << result.dump();
    EXPECT_EQ(result.value("total", 0), 4096) << result.dump();
  }
}

// Rows with exit code 0 must bring the whole image across in spite of the disturbance; the others
// must name the right kind of failure. Both plans with duplicate-at=1 and fail-at=128 test the
// last chunk: the additional answer near the start must not be counted as the answer to chunk 128,
// or the run would end as a success. The silent plans set a timeout of one second to keep the run
// short.
INSTANTIATE_TEST_SUITE_P(
    Plans, CliUpdateTest,
    ::testing::Values(
        UpdateCase{"Clean", "", {}, 0, "success"},
        UpdateCase{"FramesOneMsApart", "usb-frame", {}, 0, "success"},
        UpdateCase{"GarbageBetweenAnswers", "garbage", {}, 0, "success"},
        UpdateCase{"CompletionNotice", "notice", {}, 0, "success"},
        UpdateCase{"FailureReplyMidway", "fail-at=5", {}, 1, "failed"},
        UpdateCase{"FailureReplyToStart", "fail-at=0", {}, 1, "failed"},
        UpdateCase{"Rejected", "reject", {}, 1, "rejected"},
        UpdateCase{"SilentFromTheStart", "silent", {"--timeout", "1"}, 1, "silence"},
        UpdateCase{"SilentMidway", "silent-from=20", {"--timeout", "1"}, 1, "silence"},
        UpdateCase{"UnpluggedMidway", "unplug-at=10", {}, 1, "device-gone"},
        // small.dat's 4,096 bytes are 128 chunks: the last one fails.
        UpdateCase{"DuplicateThenFailureOfTheLastChunk", "duplicate-at=1,fail-at=128", {}, 1, "failed"},
        UpdateCase{"DuplicatesEverywhere", "duplicate-every=3,usb-frame", {}, 0, "success"},
        UpdateCase{"LateFailureOfTheLastChunk", "duplicate-at=1,duplicate-gap=2,delay=5,last-delay=200,fail-at=128",
                   {}, 1, "failed"},
        UpdateCase{"UpdateDrive", "drive", {}, 0, "success"}),
    [](const ::testing::TestParamInfo<UpdateCase>& param) { return std::string(param.param.name); });

// Uses the image whose lead block is 896 bytes long, so that a copy with a fixed length of 512
// bytes would be noticed. The file on the drive is the lead block alone, without the header and
// the section.
TEST_F(CliTest, UpdateDriveGetsTheLeadBlock) {
  const ProcessResult r = Cli({"--simulate=drive", "--json", "update", Image("beta.dat"), "--yes"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const json sim = Find(Events(r), "simulation");
  EXPECT_EQ(sim.value("driveFileBytes", 0), 896);  // lead length field 384 + 512
  EXPECT_TRUE(sim.value("driveFileMatchesLead", false));
  EXPECT_EQ(sim.value("updateRequests", -1), 0);   // no HID report in this mode
}

// Two receivers in drive mode, each with a drive of its own: list shows
// each on its own drive, and --all copies once onto each, never twice
// onto one.
TEST_F(CliTest, TwoReceiversInDriveModeNeverShareADrive) {
  const ProcessResult list = Cli({"--simulate=receivers=2,drive", "list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  std::vector<std::string> drives;
  for (const std::string id : {"usb:sim-1  serial SIM0001", "usb:sim-2  serial SIM0002"}) {
    const std::size_t at = list.out.find(id);
    ASSERT_NE(at, std::string::npos) << list.out;
    // If the identifier is on the first line, rfind finds no line break and returns npos; adding 1
    // wraps that round to 0, the start of the text. Otherwise the sum is the first character of
    // the line.
    const std::size_t start = list.out.rfind('\n', at) + 1;
    drives.push_back(list.out.substr(start, at - start));
  }
  // The text before the identifier starts with the mode word and two blanks. Cutting up to those
  // blanks leaves the columns that tell the drive, so the comparison does not rest on the mode,
  // which is the same on both lines.
  EXPECT_NE(drives[0].substr(drives[0].find("  ")), drives[1].substr(drives[1].find("  ")))
      << list.out;

  // The -v option is needed for the line on stderr that names the receiver's own volume, checked
  // at the end. With --json, stdout still holds events only.
  const ProcessResult r =
      Cli({"--simulate=receivers=2,drive", "--json", "-v", "update", Image("beta.dat"), "--yes", "--all"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> copiedTo;
  for (const json& e : Events(r)) {
    if (e.value("event", "") != "simulation") continue;
    EXPECT_EQ(e.value("driveFileBytes", 0), 896);
    EXPECT_TRUE(e.value("driveFileMatchesLead", false));
    copiedTo.push_back(e.value("drive", ""));
  }
  // Stops here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(copiedTo.size(), 2u) << r.out;
  // The inequality alone would accept one named and one missing drive, because a missing name
  // reads as empty and differs from any real one.
  EXPECT_FALSE(copiedTo[0].empty());
  EXPECT_NE(copiedTo[0], copiedTo[1]);
  // Compares with the second receiver's drive: a tool that took the first volume it found for both
  // receivers would name the wrong one here.
  EXPECT_NE(r.err.find("The receiver's own volume is " + copiedTo[1] + "."), std::string::npos) << r.err;
}

struct AnswerCase {
  const char* name;
  std::string image;
  std::string stdinText;
  int exitCode;
  // How many start commands the simulated receiver counted. Zero shows that a no left the receiver
  // alone, which the exit code by itself does not prove.
  int startCommands;
  // The full question, line break included. It is looked for in stderr and must equal the text of
  // the prompt event, so both channels have to carry the same words.
  std::string question;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class CliAnswerTest : public CliTest, public ::testing::WithParamInterface<AnswerCase> {};

// The confirmation is read from stdin; only a yes lets CMD_START go out.
TEST_P(CliAnswerTest, ConfirmationDecides) {
  const AnswerCase& c = GetParam();
  // No --yes here, so the answer can come from nowhere but the text handed to stdin.
  const ProcessResult r = Cli({"--simulate", "--json", "update", Image(c.image)}, c.stdinText);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_NE(r.err.find(c.question), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[y/N]"), std::string::npos);
  const std::vector<json> events = Events(r);
  EXPECT_EQ(Find(events, "prompt").value("text", ""), c.question);
  EXPECT_EQ(Find(events, "answer").value("confirmed", !c.exitCode), c.exitCode == 0);
  EXPECT_EQ(Find(events, "simulation").value("startCommands", -1), c.startCommands);
}

// Anything but a clear yes is a no: the end of input, "maybe" and "n" all end with exit code 4 and
// no start command. Upper case and blanks around the word do not matter, as " YES " shows. The
// second line of the question sets the installed version against the new one.
INSTANTIATE_TEST_SUITE_P(
    Answers, CliAnswerTest,
    ::testing::Values(
        AnswerCase{"No", "small.dat", "n\n", 4, 0, "Update firmware version: V2.20\nV2.10 \u2192 V2.20"},
        AnswerCase{"EndOfInput", "small.dat", "", 4, 0, "Update firmware version: V2.20\nV2.10 \u2192 V2.20"},
        AnswerCase{"Garbled", "small.dat", "maybe\n", 4, 0, "Update firmware version: V2.20\nV2.10 \u2192 V2.20"},
        AnswerCase{"Yes", "small.dat", "y\n", 0, 1, "Update firmware version: V2.20\nV2.10 \u2192 V2.20"},
        AnswerCase{"YesSpelledOut", "small.dat", " YES \n", 0, 1, "Update firmware version: V2.20\nV2.10 \u2192 V2.20"},
        AnswerCase{"BetaQuestion", "beta.dat", "n\n", 4, 0,
                   "Update firmware version: V2.10  Beta3\nV2.10 \u2192 V2.10  Beta3, the same version"}),
    [](const ::testing::TestParamInfo<AnswerCase>& param) { return std::string(param.param.name); });

TEST_F(CliTest, ProgressLinesWhenStderrIsNotATerminal) {
  // The usb-frame plan spaces the receiver's frames out, so the transfer lasts long enough for its
  // progress to be reported step by step.
  const ProcessResult r = Cli({"--simulate=usb-frame", "update", Image("sample.dat"), "--yes"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Updated to V2.20 (the receiver now reports V2.20).\n") << "stdout is for the result";
  EXPECT_NE(r.err.find("Firmware upgraded successful!"), std::string::npos) << r.err;

  // The byte counts carry commas between the thousands, so the total has to be written as 65,536
  // and the count is matched as digits and commas.
  const std::regex line(R"(Progress: +(\d+) %  \(([\d,]+) / 65,536 bytes\))");
  std::vector<int> percents;
  for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), line); it != std::sregex_iterator();
       ++it) {
    percents.push_back(std::stoi((*it)[1]));
  }
  ASSERT_GE(percents.size(), 9u) << r.err;
  EXPECT_EQ(percents.back(), 100);
  EXPECT_LE(percents.front(), 19);  // no jump from 0 to the end
  for (std::size_t i = 1; i < percents.size(); ++i) {
    // Strictly greater, so the same percentage may not be printed on two lines.
    EXPECT_GT(percents[i], percents[i - 1]);
    // A line is due in each new ten, but a value can land anywhere within it: 10 and 29 lie in
    // neighbouring tens and are 19 apart. A difference of 20 or more always skips a whole ten.
    EXPECT_LE(percents[i] - percents[i - 1], 19) << "a step of more than 10 % at " << percents[i];
  }
}

// Without --json the result is the one line on stdout; what led to it is
// on stderr.
TEST_F(CliTest, HumanRunEndsWithItsResultOnStdout) {
  struct Case {
    std::string plan;
    std::string stdinText;
    int exitCode;
    std::string result;
  };
  const Case cases[] = {
      {"", "y\n", 0, "Updated to V2.20 (the receiver now reports V2.20).\n"},
      // The receiver's completion notice after the third chunk: a success,
      // with what was sent.
      {"notice-at=3", "y\n", 0,
       "Updated to V2.20 (the receiver now reports V2.20). The receiver reported completion "
       "after 96 of 4,096 bytes.\n"},
      {"fail-at=3", "y\n", 1, "Update failed: the receiver reported a failure.\n"},
      // A completion notice before anything was announced: nothing was
      // updated, and no question was asked.
      {"notice-at-request", "", 1,
       "Update failed: the receiver ended the update before it began; its firmware was not changed.\n"},
      // The receiver restarts into the old firmware: the update did not take.
      {"restart-old", "y\n", 1,
       "The receiver came back with V2.10, not V2.20: the update did not take.\n"},
      {"", "n\n", 4, "Update cancelled; the receiver's firmware was not changed.\n"},
      {"absent", "", 3, "Not updated: no receiver.\n"},
  };
  // An empty plan gives "--simulate=", the receiver without faults. There is no --yes, so a row
  // with an empty answer must end before the question or else be cancelled by the end of input.
  for (const Case& c : cases) {
    const ProcessResult r = Cli({"--simulate=" + c.plan, "update", Image("small.dat")}, c.stdinText);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.plan << "\n" << r.err;
    // Compares all of stdout and not a part of it, so one more line there fails the test. The
    // check after it makes sure that the explanation on stderr is not lost either.
    EXPECT_EQ(r.out, c.result) << c.plan;
    EXPECT_FALSE(r.err.empty()) << c.plan;
  }
  const ProcessResult early =
      Cli({"--simulate=notice-at=3", "--json", "update", Image("small.dat"), "--yes"});
  // Taken as a copy: the vector that Events returns is gone at the end of this statement, and a
  // reference into it would dangle.
  const json result = Events(early).back();
  EXPECT_EQ(result.value("outcome", ""), "success");
  EXPECT_EQ(result.value("bytesSent", 0), 96);
  EXPECT_EQ(result.value("total", 0), 4096);
}

// On a terminal the bar is redrawn in place and the question is answered
// by typing.
TEST_F(CliTest, ProgressBarOnATerminal) {
  ProcessSpec spec;
  spec.program = KAVRIX_CLI_PATH;
  spec.args = {"--simulate=usb-frame", "update", Image("sample.dat")};
  spec.env = ENGLISH;
  spec.stdinText = "y\n";
  // The answer is typed once "[y/N] " has appeared, as a user would do it. What the tool draws and
  // asks is read from r.out here, since a terminal does not keep stdout and stderr apart.
  const ProcessResult r = testing::RunInTerminal(spec, "[y/N] ");
  // The runner reports a failed forkpty through this text in err. Such a machine cannot run the
  // test at all, so it is skipped and not failed.
  if (r.err == "forkpty failed") GTEST_SKIP() << "no pseudo-terminals here";
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.find("Progress:"), std::string::npos) << "lines instead of a bar";
  // A redraw starts with a carriage return, which goes back to the start of the same line. The bar
  // must have at least ten cells of # or -, followed by the percentage and the byte counts.
  const std::regex redraw(R"(\r\[[#-]{10,}\] +(\d+) %  ([\d,]+) / 65,536 bytes)");
  std::vector<int> percents;
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), redraw); it != std::sregex_iterator();
       ++it) {
    percents.push_back(std::stoi((*it)[1]));
  }
  ASSERT_GE(percents.size(), 10u) << r.out;
  EXPECT_EQ(percents.back(), 100);
  // Sorted but not strictly rising: the bar may be drawn again with more bytes at the same
  // percentage, unlike the separate lines written when there is no terminal.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_NE(r.out.find("65,536 / 65,536 bytes"), std::string::npos);
  // The bar's line is ended before the success text.
  EXPECT_NE(r.out.find("\n" "Firmware upgraded successful!"), std::string::npos) << r.out;
}

TEST_F(CliTest, JsonModeWritesOnlyEventsOnStdout) {
  const ProcessResult r = Cli({"--simulate", "--json", "update", Image("sample.dat"), "--yes"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<json> events = Events(r);
  // Starts below zero so that a first event of 0 percent counts as a rise.
  int last = -1;
  int progressEvents = 0;
  for (const json& e : events) {
    if (e["event"] != "progress") continue;
    ++progressEvents;
    const int percent = e["percent"];
    EXPECT_GT(percent, last);
    EXPECT_EQ(e["total"], 65536);
    // Data goes out in chunks of 32 bytes, so a count in whole chunks can pass the total by at
    // most 31 bytes.
    EXPECT_LE(e["bytes"].get<int>(), 65536 + 31);
    last = percent;
  }
  // A lower bound well under the 101 possible percentages, since several chunks may arrive between
  // two events; the strict rise above rules out repeats.
  EXPECT_GE(progressEvents, 50);
  EXPECT_EQ(last, 100);
  bool success = false;
  for (const json& e : events) {
    success |= e["event"] == "message" && e.value("text", "") == "Firmware upgraded successful!";
  }
  EXPECT_TRUE(success) << r.out;
  EXPECT_EQ(events.back()["event"], "result");
  EXPECT_EQ(events.back()["exit"], 0);
}

// A script that stops reading the events must not cut the transfer short.
TEST_F(CliTest, UpdateOutlivesItsStdoutReader) {
  ProcessSpec spec;
  spec.program = KAVRIX_CLI_PATH;
  spec.args = {"--simulate=usb-frame", "--json", "update", Image("sample.dat"), "--yes"};
  spec.env = ENGLISH;
  // Stdout is closed by its reader after 200 bytes, early in the stream of events. A write to a
  // pipe without a reader raises SIGPIPE, whose default action ends the process, so the update
  // survives only if the tool deals with that.
  spec.closeStdoutAfter = 200;
  const ProcessResult r = RunProcess(spec);
  // Zero means the process ended by itself and not through a signal.
  EXPECT_EQ(r.termSignal, 0);
  // The update goes on to its end; the results it could not hand over
  // make the exit say so.
  EXPECT_EQ(r.exitCode, 5) << r.err;
  EXPECT_NE(r.err.find("results on stdout were lost"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Firmware upgraded successful!"), std::string::npos) << r.err;
}

TEST_F(CliTest, TextsFollowTheUsersLanguage) {
  // LC_ALL and LC_MESSAGES take precedence over LANG, so a value set on the build machine would
  // decide the language in its place. That is why both names appear in the list beside LANG.
  const ProcessResult r = Cli({"--simulate", "update", Image("small.dat")}, "y\n",
                              {"LANG=zh_CN.UTF-8", "LC_ALL", "LC_MESSAGES"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("升级固件版本: V2.20"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("升级成功."), std::string::npos) << r.err;
  // The catalogue's words and the tool's own English ones never share a line.
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    // In UTF-8, every byte of a Chinese character has its top bit set. English is recognised by
    // lower-case letters only, so a version such as V2.20 may stand on a Chinese line without
    // counting as a mix.
    const bool chinese = std::any_of(line.begin(), line.end(), [](char c) { return (c & 0x80) != 0; });
    const bool english = std::any_of(line.begin(), line.end(), [](char c) { return std::islower(c) != 0; });
    EXPECT_FALSE(chinese && english) << line;
  }
}

TEST_F(CliTest, ImageIsCheckedBeforeTheReceiverIsAsked) {
  struct Case {
    std::string image;
    int exitCode;  // as inspect: 2 for a file that cannot be read, 1 for an invalid image
    std::string message;
  };
  // The receiver is present and --yes is given, so nothing but the image can stop these runs. A
  // path that is a directory is named as such, apart from a file that is missing.
  const std::vector<Case> cases = {
      {Image("no-such-file.dat"), 2, "Cannot read " + Image("no-such-file.dat") + ": not found."},
      {s_dir.string(), 2, "Cannot read " + s_dir.string() + ": is a directory."},
      {Image("zero-length.dat"), 1, "The image is not valid"},
      {Image("truncated.dat"), 1, "The image is not valid"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = Cli({"--simulate", "update", c.image, "--yes"});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.image << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// Ctrl-C (or SIGTERM) in the middle of the transfer: a clean stop, the way
// back, 128 + the signal.
TEST_F(CliTest, InterruptDuringTransfer) {
  // SIGINT is 2 and SIGTERM is 15, which gives 130 and 143, the codes a shell reports for a
  // process ended by those signals.
  for (const auto& [signo, exitCode] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    ProcessSpec spec;
    spec.program = KAVRIX_CLI_PATH;
    spec.args = {"--simulate=usb-frame", "--json", "update", Image("it's a sample.dat"), "--yes"};
    spec.env = ENGLISH;
    // The comma ends the number, so 5 does not match 50 to 59. At 5 percent the receiver has begun
    // to take data and most of the 65,536 bytes are still to come, which leaves time for the
    // signal to arrive in the middle.
    spec.signalWhen = [](const std::string& out, const std::string&) {
      return out.find("\"percent\":5,") != std::string::npos;
    };
    spec.signalToSend = signo;
    const ProcessResult r = RunProcess(spec);
    // If the run ended before the text appeared, no signal was sent and the checks below would
    // judge an ordinary run, so the test stops here.
    ASSERT_TRUE(r.signalSent) << r.err;
    EXPECT_EQ(r.exitCode, exitCode) << r.err;
    EXPECT_NE(r.err.find("The receiver may need"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1.  Connect the receiver to the USB port"), std::string::npos) << r.err;
    // Pasted back, the command practises again: --simulate stays. It keeps
    // a line of its own when it does not fit beside the step's number.
    EXPECT_NE(r.err.find("3. Run:"), std::string::npos) << r.err;
    // The path holds an apostrophe, which cannot stand inside a single-quoted shell word. It has
    // to be shown as '\'' : close the quotes, add an escaped apostrophe, open them again. The
    // options --json and --yes of this run do not appear in the command.
    EXPECT_NE(r.err.find(" kavrix-update-cli --simulate=usb-frame update '" + s_dir.string() +
                         "/it'\\''s a sample.dat'\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\"USB_Update\""), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Firmware upgraded successful!"), std::string::npos);
    const std::vector<json> events = Events(r);
    EXPECT_EQ(events.back().value("outcome", ""), "stopped");
    const json sim = Find(events, "simulation");
    EXPECT_EQ(sim.value("startCommands", 0), 1);
    // The default is the full size, so a record without the field fails and is not taken for a
    // short transfer.
    EXPECT_LT(sim.value("sectionBytes", 65536), 65536) << "the transfer was not cut short";
  }
}

// Without a system bus the update goes on; --verbose tells why nothing
// holds sleep off, once, and plain output does not mention it at all.
// --- waiting for a receiver ---------------------------------------------------

TEST_F(CliTest, WaitForAReceiver) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    bool waits;  // says it waits
  };
  // The wait must end in one of three ways: a receiver appears, the limit runs out with exit code
  // 3, or there is nothing to wait for and the notice stays away. A bare --wait has no limit, and
  // giving the option twice is a usage error even when the two forms differ.
  const Case cases[] = {
      {"plugged in while waiting", {"--simulate=plug-after=300", "--wait=20", "update",
                                    Image("small.dat"), "--yes"}, 0, true},
      {"version after waiting", {"--simulate=plug-after=300", "--wait", "version"}, 0, true},
      {"the drive appears", {"--simulate=plug-after=300,drive", "--wait=20", "list"}, 0, true},
      {"none within the limit", {"--simulate=absent", "--wait=0.3", "list"}, 3, true},
      {"present at once", {"--simulate", "--wait=20", "version"}, 0, false},
      {"no wait asked", {"--simulate=absent", "list"}, 3, false},
      {"not seconds", {"--simulate=absent", "--wait=soon", "list"}, 2, false},
      {"twice", {"--simulate=absent", "--wait", "--wait=3", "list"}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = Cli(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // Compares presence with the expected flag, so it fails both when the notice is missing and
    // when it is printed without a wait.
    EXPECT_EQ(r.err.find("Waiting for a Kavrix Orvan Receiver") != std::string::npos, c.waits) << r.err;
  }
  // Ctrl-C ends a wait without a limit.
  ProcessSpec spec;
  spec.program = KAVRIX_CLI_PATH;
  spec.args = {"--simulate=absent", "--wait", "update", Image("small.dat"), "--yes"};
  spec.env = ENGLISH;
  spec.signalWhen = [](const std::string&, const std::string& err) {
    return err.find("Ctrl-C ends the wait") != std::string::npos;
  };
  spec.signalToSend = SIGINT;
  spec.resignalAfter = std::chrono::seconds(5);
  // A wait without a limit would never end by itself if the signal were ignored, so the run gets a
  // bound of its own.
  spec.limit = std::chrono::seconds(30);
  const ProcessResult r = RunProcess(spec);
  ASSERT_TRUE(r.signalSent) << r.err;
  EXPECT_EQ(r.exitCode, 130) << r.err;
}

// --- several receivers ---------------------------------------------------------

TEST_F(CliTest, ListShowsEveryReceiverWithItsIdentifier) {
  // A setting with @n applies to the n-th receiver only: version=300@2 makes the second one report
  // V3.00, and drive@3 puts the third into drive mode, while the first keeps the default V2.10.
  const ProcessResult r = Cli({"--simulate=receivers=3,version=300@2,drive@3", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> expected = {
      "hid  sim:  V2.10  usb:sim-1  serial SIM0001",
      "hid  sim:2  V3.00  usb:sim-2  serial SIM0002",
  };
  // The line break is part of the search, so nothing may follow the serial number on these lines.
  for (const std::string& line : expected) EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << r.out;
  // The drive's USB device is named as the platform's enumerator names one.
#ifdef _WIN32
  EXPECT_NE(r.out.find("update-drive  USB\\VID_7C5D&PID_6A33\\SIM0003"), std::string::npos) << r.out;
#else
  EXPECT_NE(r.out.find("update-drive  /sys/devices/sim/usb1/sim-3  "), std::string::npos) << r.out;
#endif
  EXPECT_NE(r.out.find("usb:sim-3  serial SIM0003"), std::string::npos) << r.out;

  // --device takes the identifier (port or serial) as well as a node.
  struct Case {
    std::string device;
    int exitCode;
    std::string out;
  };
  const Case cases[] = {
      {"usb:sim-2", 0, "V3.00\n"}, {"serial:SIM0002", 0, "V3.00\n"}, {"sim:2", 0, "V3.00\n"},
      {"usb:sim-1", 0, "V2.10\n"}, {"usb:sim-9", 3, ""},             {"serial:NOPE", 3, ""},
  };
  for (const Case& c : cases) {
    // The second receiver is the only one at V3.00, so the printed version shows which one was
    // reached. An identifier that fits no receiver gives exit code 3 and an empty stdout; the tool
    // must not fall back to another receiver.
    const ProcessResult v = Cli({"--simulate=receivers=3,version=300@2,drive@3", "version", "--device", c.device});
    EXPECT_EQ(v.exitCode, c.exitCode) << c.device << v.err;
    EXPECT_EQ(v.out, c.out) << c.device;
  }
}

TEST_F(CliTest, UpdateAllGoesOnAfterAFailureUnlessAskedToStop) {
  // The fault is in the middle of three receivers: the one before it must be unaffected, and the
  // one after it shows whether the run went on.
  const std::string plan = "--simulate=receivers=3,fail-at=5@2";
  ProcessResult r = Cli({plan, "--json", "update", Image("small.dat"), "--yes", "--all"});
  EXPECT_EQ(r.exitCode, 1) << r.err;  // the worst status
  json summary;
  std::vector<json> simulations;  // one per receiver, in order
  for (const json& e : Events(r)) {
    if (e.value("event", "") == "result") summary = e;
    if (e.value("event", "") == "simulation") simulations.push_back(e);
  }
  ASSERT_TRUE(summary.contains("receivers")) << r.out;
  // Each receiver's simulation record is its own: the second stopped at
  // its failure, the others took the whole section.
  ASSERT_EQ(simulations.size(), 3u) << r.out;
  EXPECT_EQ(simulations[0].value("sectionMatchesImage", false), true);
  // The frame that was answered with the failure counts too, so fail-at=5 leaves exactly five data
  // frames on record.
  EXPECT_EQ(simulations[1].value("dataFrames", 0), 5);
  EXPECT_EQ(simulations[2].value("sectionMatchesImage", false), true);
  // Identifier, outcome and new version in the order of updating. A receiver whose update failed
  // has "-" as its new version, while its old version is still given.
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"usb:sim-1", "success", "V2.20"}, {"usb:sim-2", "failed", "-"}, {"usb:sim-3", "success", "V2.20"}};
  ASSERT_EQ(summary["receivers"].size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json& row = summary["receivers"][i];
    EXPECT_EQ(row.value("id", ""), std::get<0>(rows[i]));
    EXPECT_EQ(row.value("oldVersion", ""), "V2.10");
    EXPECT_EQ(row.value("outcome", ""), std::get<1>(rows[i]));
    EXPECT_EQ(row.value("newVersion", ""), std::get<2>(rows[i]));
  }

  // With --stop-on-error the third receiver is left out but keeps its row in the table, marked as
  // not tried, so the user sees that it still has the old firmware.
  r = Cli({plan, "update", Image("small.dat"), "--yes", "--all", "--stop-on-error"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.out.find("usb:sim-3   -             not tried"), std::string::npos) << r.out;

  // Contradictory or pointless combinations are refused as usage errors: --all with a single
  // --device, and --stop-on-error without --all.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{plan, "update", Image("small.dat"), "--all", "--device", "usb:sim-1"},
        std::vector<std::string>{plan, "update", Image("small.dat"), "--stop-on-error"}}) {
    EXPECT_EQ(Cli(args).exitCode, 2);
  }
}

// What the user is told besides the result: a file of another kind by
// name, a refused downgrade with the option that allows it, the receiver
// chosen among several, and a success the receiver could not confirm.
TEST_F(CliTest, TheUserIsToldWhatTheToolJudged) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // stdout, the result line
    std::string err;  // a text stderr holds
  };
  // An empty text means that this channel is not checked. The rows with old.dat show the
  // difference --yes makes: with it, V1.00 over V2.10 is refused with exit code 2 unless
  // --allow-older is given; without it, the user is asked, told that the image is older, and may
  // decide.
  const Case cases[] = {
      {"inspect a program", {"inspect", Image("program.dat")}, 1,
       "valid:          no: this is an ELF executable, not a firmware image\n",
       ""},
      {"update with a program", {"--simulate", "update", Image("program.dat"), "--yes"}, 1,
       "Update failed: this is an ELF executable, not a firmware image.\n",
       "The image is not valid: this is an ELF executable, not a firmware image"},
      {"older with --yes", {"--simulate", "update", Image("old.dat"), "--yes"}, 2,
       "Not updated: the image V1.00 is older than the receiver's firmware V2.10; give "
       "--allow-older to install it.\n",
       ""},
      {"same with --yes", {"--simulate", "update", Image("same.dat"), "--yes"}, 2,
       "Not updated: the receiver already runs V2.10; give --allow-reinstall to install it again.\n",
       ""},
      {"older asked", {"--simulate", "update", Image("old.dat")}, 4, "",
       "Update firmware version: V1.00\nV2.10 \u2192 V1.00, older than the receiver's firmware\n"
       "Continue? [y/N]"},
      {"one of several", {"--simulate=receivers=2,version=200@1", "update", Image("small.dat"), "--yes"}, 0,
       "", "Receiver usb:sim-1 (V2.00): updating this one of 2 receivers (choose one with --device)."},
      {"named by --device", {"--simulate=receivers=2", "update", Image("small.dat"), "--yes", "--device",
                             "usb:sim-2"}, 0, "Updated to V2.20 (the receiver now reports V2.20).\n", ""},
      {"never back", {"--simulate=no-restart", "update", Image("small.dat"), "--yes", "--verify-timeout",
                      "0.2"}, 0, "Updated to V2.20.\n",
       "The receiver did not come back within 0.2 s, so the new version could not be confirmed: unplug "
       "it, plug it in again and run kavrix-update-cli version."},
      {"no verify", {"--simulate=no-restart", "update", Image("small.dat"), "--yes", "--no-verify"},
       0, "Updated to V2.20.\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the row that expects a cancelled run needs an answer; the others get an empty stdin and
    // must finish without asking.
    const ProcessResult r = Cli(c.args, c.exitCode == 4 ? "n\n" : "");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // An expected text that starts with "valid:" is one line of the longer report inspect prints,
    // so it is searched for. Any other expected text must be the whole of stdout.
    if (!c.out.empty() && c.out.find("valid:") == 0) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    } else if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << r.err;
    }
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
  // Only with several receivers and no --device is the receiver named.
  const ProcessResult one = Cli({"--simulate", "update", Image("small.dat"), "--yes"});
  EXPECT_EQ(one.err.find("Receiver usb:"), std::string::npos) << one.err;
  const ProcessResult named =
      Cli({"--simulate=receivers=2", "update", Image("small.dat"), "--yes", "--device", "usb:sim-2"});
  EXPECT_EQ(named.err.find("Receiver usb:"), std::string::npos) << named.err;
}

// --- the JSON contract ---------------------------------------------------------

// The outcomes the man page's JSON section lists.
std::set<std::string> DocumentedOutcomes() {
  // Reads the page line by line with two flags: whether the current section is JSON OUTPUT, and
  // whether the line before was ".TP". A page that cannot be opened gives an empty set, which the
  // caller's lower bound on the size catches.
  std::ifstream in(KAVRIX_MAN_PAGE);
  std::set<std::string> outcomes;
  bool inSection = false;
  bool afterTp = false;
  for (std::string line; std::getline(in, line);) {
    // Each section heading sets the flag anew, so the next heading after JSON OUTPUT switches it
    // off and entries of later sections are not collected.
    if (line.starts_with(".SH ")) inSection = line == ".SH JSON OUTPUT";
    if (!inSection) continue;
    // Only a bold line directly under ".TP" is an entry: ".TP" followed by ".B success" adds
    // "success". Bold text elsewhere in the section is passed over, so an outcome documented in
    // another form would not be found.
    if (afterTp && line.starts_with(".B ")) outcomes.insert(line.substr(3));
    // Set after the test above, so that it speaks of the previous line when the next one is read.
    afterTp = line == ".TP";
  }
  return outcomes;
}

// Every command, every way a run ends: stdout holds only events, the last
// line is the one result, its exit is the process's and its outcome one
// the man page lists; progress stays within its total; listed receivers
// all carry the same fields; an update's success says whether the
// receiver confirmed it.
TEST_F(CliTest, EveryRunEndsWithOneResultThatMatchesItsExit) {
  const std::set<std::string> documented = DocumentedOutcomes();
  ASSERT_GE(documented.size(), 10u) << "the man page's JSON section lists the outcomes";
  // A recording to replay against another image.
  const std::string trace = (s_dir / "contract.trace").string();
  // Recorded with small.dat and later replayed with sample.dat, so the replay has to notice that
  // the image is another one and end with "replay-differs".
  ASSERT_EQ(Cli({"--record", trace, "--simulate", "update", Image("small.dat"), "--yes"}).exitCode, 0);

  struct Row {
    const char* name;
    std::vector<std::string> args;
    int exit;
    std::string outcome;
    std::string stdinText = "";
    // Holds one of four states: no value leaves the field unchecked, true means the receiver came
    // back with the new version, false that it came back with the old one, and a JSON null that no
    // version could be had, as with --no-verify or a receiver that stays away.
    std::optional<json> verified = std::nullopt;  // the update result's "verified", when checked
    const char* signalAfter = nullptr;  // stderr or stdout text after which SIGINT is sent
  };
  const std::string sim = "--simulate";
  // The rows run independently of each other, apart from the replay row, which needs the trace
  // recorded above. A new way for a run to end needs a row here and an entry in the man page.
  const Row rows[] = {
      // The command line itself.
      {"no command", {}, 2, "usage"},
      {"unknown command", {"frobnicate"}, 2, "usage"},
      {"bad timeout", {"--timeout", "0", "list"}, 2, "usage"},
      {"bad verify timeout", {sim, "update", Image("small.dat"), "--verify-timeout", "soon"}, 2, "usage"},
      // Start-up.
      {"unknown plan", {"--simulate=frobnicate", "list"}, 2, "usage"},
      {"unwritable trace", {"--record", "/nonexistent/dir/t.trace", sim, "version"}, 2, "usage"},
      {"unreadable replay", {"--simulate=replay:/nonexistent.trace", "update", Image("small.dat"), "--yes"},
       2, "usage"},
      {"replay of another run", {"--simulate=replay:" + trace, "update", Image("sample.dat"), "--yes"},
       1, "replay-differs"},
      // list and version.
      {"list", {sim, "list"}, 0, "success"},
      {"list of a drive", {"--simulate=drive", "list"}, 0, "success"},
      {"list of several", {"--simulate=receivers=3,drive@3", "list"}, 0, "success"},
      {"list without receiver", {"--simulate=absent", "list"}, 3, "no-receiver"},
      {"wait runs out", {"--simulate=absent", "--wait=0.2", "list"}, 3, "no-receiver"},
      {"version", {sim, "version"}, 0, "success"},
      {"version unanswered", {"--simulate=silent-version", "--timeout", "0.2", "version"}, 1, "silence"},
      {"version in drive mode", {"--simulate=drive", "version"}, 1, "failed"},
      {"version without receiver", {"--simulate=absent", "version"}, 3, "no-receiver"},
      // inspect.
      {"inspect", {"inspect", Image("small.dat")}, 0, "success"},
      {"inspect invalid", {"inspect", Image("zero-length.dat")}, 1, "invalid-image"},
      {"inspect a program", {"inspect", Image("program.dat")}, 1, "invalid-image"},
      {"inspect missing", {"inspect", Image("missing.dat")}, 2, "open-error"},
      // update: how the receiver and the image end it.
      {"update", {sim, "update", Image("small.dat"), "--yes"}, 0, "success", "", json(true)},
      {"update answered yes", {sim, "update", Image("small.dat")}, 0, "success", "y\n", json(true)},
      {"early end", {"--simulate=notice-at=3", "update", Image("small.dat"), "--yes"}, 0, "success", "",
       json(true)},
      {"back with the old version", {"--simulate=restart-old", "update", Image("small.dat"), "--yes"},
       1, "not-taken", "", json(false)},
      {"early end, old version", {"--simulate=notice-at=3,restart-old", "update", Image("small.dat"), "--yes"},
       1, "not-taken", "", json(false)},
      {"never back", {"--simulate=no-restart", "update", Image("small.dat"), "--yes", "--verify-timeout", "0.3"},
       0, "success", "", json(nullptr)},
      {"back but silent", {"--simulate=silent-version", "--timeout", "0.3", "update", Image("small.dat"),
                           "--yes", "--verify-timeout", "0.5"}, 0, "success", "", json(nullptr)},
      {"no verify", {sim, "update", Image("small.dat"), "--yes", "--no-verify"}, 0, "success", "",
       json(nullptr)},
      {"declined", {sim, "update", Image("small.dat")}, 4, "cancelled", "n\n"},
      {"older refused", {sim, "update", Image("old.dat"), "--yes"}, 2, "refused"},
      {"older allowed", {sim, "update", Image("old.dat"), "--yes", "--allow-older"}, 0, "success", "",
       json(true)},
      {"same refused", {sim, "update", Image("same.dat"), "--yes"}, 2, "refused"},
      {"same allowed", {sim, "update", Image("same.dat"), "--yes", "--allow-reinstall"}, 0, "success", "",
       json(true)},
      {"older asked", {sim, "update", Image("old.dat")}, 0, "success", "y\n", json(true)},
      {"failure", {"--simulate=fail-at=3", "update", Image("small.dat"), "--yes"}, 1, "failed"},
      {"rejected", {"--simulate=reject", "update", Image("small.dat"), "--yes"}, 1, "rejected"},
      {"silent", {"--simulate=silent-from=2", "--timeout", "0.2", "update", Image("small.dat"), "--yes"},
       1, "silence"},
      {"unplugged", {"--simulate=unplug-at=3", "update", Image("small.dat"), "--yes"}, 1, "device-gone"},
      {"write fails", {"--simulate=write-fail-at=2", "update", Image("small.dat"), "--yes"}, 1,
       "write-failed"},
      {"invalid image", {sim, "update", Image("zero-length.dat"), "--yes"}, 1, "invalid-image"},
      {"a program", {sim, "update", Image("program.dat"), "--yes"}, 1, "invalid-image"},
      {"missing image", {sim, "update", Image("missing.dat"), "--yes"}, 2, "open-error"},
      {"no receiver", {"--simulate=absent", "update", Image("small.dat"), "--yes"}, 3, "no-receiver"},
      {"update drive", {"--simulate=drive", "update", Image("small.dat"), "--yes"}, 0, "success", "",
       json(nullptr)},
      // update --all.
      {"all", {"--simulate=receivers=2", "update", Image("small.dat"), "--yes", "--all"}, 0, "success"},
      {"all, the first fails", {"--simulate=receivers=2,fail-at=3@1", "update", Image("small.dat"), "--yes",
                                "--all"}, 1, "failed"},
      {"all, one not taken", {"--simulate=receivers=2,restart-old@2", "update", Image("small.dat"), "--yes",
                              "--all"}, 1, "not-taken"},
      {"all, stop on error", {"--simulate=receivers=3,fail-at=3@1", "update", Image("small.dat"), "--yes",
                              "--all", "--stop-on-error"}, 1, "failed"},
      {"all without receiver", {"--simulate=absent", "update", Image("small.dat"), "--yes", "--all"}, 3,
       "no-receiver"},
      {"all, wait runs out", {"--simulate=absent", "--wait=0.2", "update", Image("small.dat"), "--yes",
                              "--all"}, 3, "no-receiver"},
      // Ctrl-C: in the transfer, in the wait for a receiver, in the wait for its return.
      {"interrupted transfer", {"--simulate=usb-frame", "update", Image("sample.dat"), "--yes"}, 130,
       "stopped", "", std::nullopt, "\"percent\":5,"},
      {"interrupted wait", {"--simulate=absent", "--wait", "version"}, 130, "stopped", "", std::nullopt,
       "Ctrl-C ends the wait"},
      {"interrupted verification", {"--simulate=no-restart", "update", Image("small.dat"), "--yes"}, 130,
       "stopped", "", std::nullopt, "\"event\":\"verifying\""},
      // Back, but silent: the version query's wait ends at Ctrl-C too, not at
      // the --verify-timeout (beyond this table's limit).
      {"interrupted query of the returned receiver", {"--simulate=silent-version", "update", Image("small.dat"),
                                                      "--yes", "--verify-timeout", "60"},
       130, "stopped", "", std::nullopt, "\"event\":\"verifying\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProcessSpec spec;
    spec.program = KAVRIX_CLI_PATH;
    spec.args = row.args;
    // Put in front of the row's arguments, where it also works for rows that have no command or an
    // unknown one.
    spec.args.insert(spec.args.begin(), "--json");
    spec.env = ENGLISH;
    spec.stdinText = row.stdinText;
    if (row.signalAfter) {
      const std::string mark = row.signalAfter;
      // Looks at both channels because the marks differ: the progress and verifying events come on
      // stdout, while the text about the wait goes to stderr. The mark is copied into the function
      // object, which keeps it independent of the row.
      spec.signalWhen = [mark](const std::string& out, const std::string& err) {
        return out.find(mark) != std::string::npos || err.find(mark) != std::string::npos;
      };
      spec.signalToSend = SIGINT;
      spec.limit = std::chrono::seconds(30);
    }
    const ProcessResult r = RunProcess(spec);
    EXPECT_EQ(r.exitCode, row.exit) << r.err;
    const std::vector<json> events = Events(r);
    ASSERT_FALSE(events.empty()) << r.err;
    const json& result = events.back();
    EXPECT_EQ(result.value("event", ""), "result") << result.dump();
    // The last event being a result does not rule out an earlier one, so they are counted as well.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const json& e) { return e.value("event", "") == "result"; }),
              1);
    // Compared with the code the process really returned and not with the row, so the two cannot
    // drift apart even when the row's own expectation has already failed.
    EXPECT_EQ(result.value("exit", -1), r.exitCode) << result.dump();
    EXPECT_EQ(result.value("outcome", ""), row.outcome) << result.dump();
    EXPECT_TRUE(documented.contains(result.value("outcome", ""))) << result.dump();
    if (row.verified) {
      ASSERT_TRUE(result.contains("verified")) << result.dump();
      EXPECT_EQ(result["verified"], *row.verified) << result.dump();
      // A version is reported exactly when the receiver was heard from again: with false there is
      // one too, the old version that came back, and only a null goes without.
      EXPECT_EQ(result["reportedVersion"].is_null(), row.verified->is_null()) << result.dump();
    }
    std::set<std::string> receiverFields;
    for (const json& e : events) {
      if (e.value("event", "") == "progress") {
        EXPECT_LE(e.value("bytes", 0u), e.value("total", 0u)) << e.dump();
      }
      if (e.value("event", "") == "receiver") {
        std::set<std::string> fields;
        for (const auto& [key, value] : e.items()) fields.insert(key);
        // The first receiver sets the pattern and the others must have the same keys, whichever
        // mode they are in. Values are not compared, so a field that does not apply has to be
        // present and not left out.
        if (receiverFields.empty()) receiverFields = fields;
        EXPECT_EQ(fields, receiverFields) << e.dump();
      }
    }
    if (result.value("all", false)) {
      for (const json& rowResult : result["receivers"]) {
        // Holds in both directions: a receiver that was tried has an exit code, and one that was
        // not tried has a null, so a script cannot mistake it for a success with code 0.
        EXPECT_TRUE(rowResult["exit"].is_null() == (rowResult.value("outcome", "") == "not tried"))
            << rowResult.dump();
      }
    }
  }
}

// An update that fails once the receiver has begun taking the image tells
// the way back, as an interrupted one does; one that never began does not.
TEST_F(CliTest, AFailedUpdateTellsHowToRunItAgain) {
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    int exitCode;
    std::string rerun;  // the command shown to run it again; empty: no guidance
  };
  const std::string image = Image("small.dat");
  // The command shown keeps --simulate with its plan but drops --yes, so the next run asks again.
  // After --all it names the one receiver that failed, usb:sim-2, in place of --all, since the
  // other one is already updated.
  const std::vector<Case> cases = {
      {{"--simulate=fail-at=5", "update", image, "--yes"}, "", 1,
       "kavrix-update-cli --simulate=fail-at=5 update " + image},
      {{"--simulate=unplug-at=3", "update", image, "--yes"}, "", 1,
       "kavrix-update-cli --simulate=unplug-at=3 update " + image},
      {{"--simulate=reject-at=3", "update", image, "--yes"}, "", 1,
       "kavrix-update-cli --simulate=reject-at=3 update " + image},
      {{"--simulate=receivers=2,fail-at=5@2", "update", image, "--yes", "--all"}, "", 1,
       "kavrix-update-cli --simulate=receivers=2,fail-at=5@2 update " + image + " --device usb:sim-2"},
      {{"--simulate=reject", "update", image, "--yes"}, "", 1, ""},  // refused at the start
      {{"--simulate", "update", image}, "n\n", 4, ""},
      {{"--simulate", "update", image, "--yes"}, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ProcessResult r = Cli(c.args, c.answer);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    const bool guided = r.err.find("The update did not finish") != std::string::npos;
    // Fails both ways: when guidance is missing after a broken transfer, and when it is printed
    // although the receiver never began to take the image.
    EXPECT_EQ(guided, !c.rerun.empty()) << r.err;
    if (guided) {
      EXPECT_NE(r.err.find("\n3. Run:"), std::string::npos) << r.err;
      // The blank in front and the line break behind make this the complete command; an option
      // left over at its end would break the match.
      EXPECT_NE(r.err.find(" " + c.rerun + "\n"), std::string::npos) << r.err;
    }
  }
}

// --- record and replay -------------------------------------------------------


std::vector<std::string> Lines(const std::string& text) {
  // Splits at line breaks and drops them. A final line without a break is still returned, and a
  // text that ends with a break gives no empty line at the end.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void WriteText(const fs::path& path, const std::string& text) {
  // Replaces any earlier content, and binary mode keeps the line breaks as they are. The temporary
  // stream is closed at the end of the statement, so the file is complete before a tool is started
  // on it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string Hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Goes through the bytes as unsigned, because a plain char may be negative from 0x80 on and the
  // shift would then give an index outside the table. The byte 0xA3 becomes "a3".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

class CliTraceTest : public CliTest {
 protected:
  // Hides the set-up of the base class, which GoogleTest then no longer calls by itself, so it is
  // called here, and first: it makes the directory and the small.dat that the recording needs.
  static void SetUpTestSuite() {
    CliTest::SetUpTestSuite();
    // An earlier file, readable by all: the trace must not stay so.
    WriteText(s_dir / "small.trace", "old");
    ::chmod((s_dir / "small.trace").c_str(), 0644);
    // One recording serves all tests of the suite. They only read it; a test that needs a changed
    // trace writes it to another file.
    const ProcessResult r =
        Cli({"--record", Trace(), "--simulate", "update", Image("small.dat"), "--yes"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  static std::string Trace() { return (s_dir / "small.trace").string(); }

  // Replays trace against image; the replay's exit code and messages.
  static ProcessResult Replay(const std::string& trace, const std::string& image,
                              const std::string& pacing = "") {
    // The pacing text is appended to the path within the plan, so ",paced" becomes a setting of
    // its own behind the comma. With -v the tool also reports on stderr how the replay compared,
    // which the tests look for.
    return Cli({"-v", "--simulate=replay:" + trace + pacing, "update", image, "--yes"});
  }
};

TEST_F(CliTraceTest, RecordingIsPrivateCompleteAndHoldsNoImageBytes) {
  struct stat st{};
  ASSERT_EQ(::stat(Trace().c_str(), &st), 0);
  // The mode given to open() counts only when the file is created; an existing one keeps its bits.
  // As set-up left a file with mode 0644 here, 0600 shows that the tool takes care of this case
  // too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string text = ReadText(Trace());
  std::vector<json> events;
  for (const std::string& line : Lines(text)) {
    const json e = json::parse(line, nullptr, false);
    ASSERT_TRUE(e.is_object()) << line;
    events.push_back(e);
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().value("trace", ""), "kavrix-update-trace");
  EXPECT_NE(events.front().value("tool", "").find("kavrix-update-cli"), std::string::npos);
  // The lines of a trace name their kind under "ev" and not under "event", so Find cannot be used
  // on them. As there, the first match is returned, or null if there is none.
  const auto find = [&](const std::string& ev) {
    for (const json& e : events) {
      if (e.value("ev", "") == ev) return e;
    }
    return json();
  };
  const json image = find("image");
  EXPECT_EQ(image.value("sha256", "").size(), 64u);
  EXPECT_EQ(image.value("leadLength", 0), 512);
  EXPECT_EQ(image["header"].size(), 7u);
  EXPECT_EQ(find("device").value("vendorId", 0), 0x7C5D);
  EXPECT_EQ(find("prompt").value("answer", ""), "ok");
  EXPECT_EQ(events.back().value("ev", ""), "result");
  EXPECT_EQ(events.back().value("outcome", ""), "success");
  std::int64_t last = 0;
  int writes = 0;
  for (const json& e : events) {
    // Lines without a time stamp are passed over. Among the others equal times are allowed, since
    // two events can fall into the same tick, but none may be earlier than the one before it.
    if (!e.contains("t")) continue;
    EXPECT_GE(e["t"].get<std::int64_t>(), last) << "time runs backwards at " << e.dump();
    last = e["t"].get<std::int64_t>();
    if (e.value("ev", "") == "write") ++writes;
  }
  // For this image that is 4,096 / 32 = 128 chunks and 3 more writes, at least 131 in all.
  EXPECT_GE(writes, 4096 / 32 + 3);  // request, start, every chunk, end

  // Not one 16-byte run of the section appears, in any chunk.
  const std::string file = ReadText(Image("small.dat"));
  // The section starts behind the 512 bytes of lead block and the 28 bytes of header record, whose
  // seven words the trace may hold openly.
  const std::string section = file.substr(512 + 28, 4096);
  // A chunk of 32 bytes holds two of these runs, so a chunk written out in hex anywhere would be
  // found by either half. The assertion stops at the first hit and so avoids up to 256 reports of
  // the same failure.
  for (std::size_t at = 0; at + 16 <= section.size(); at += 16) {
    ASSERT_EQ(text.find(Hex(section.substr(at, 16))), std::string::npos) << "image bytes at " << at;
  }
}

TEST_F(CliTraceTest, ReplayMatchesTheRecording) {
  // Replayed both without and with the recorded pacing; the outcome must not depend on the speed
  // at which the answers come.
  for (const std::string pacing : {"", ",paced"}) {
    const ProcessResult r = Replay(Trace(), Image("small.dat"), pacing);
    EXPECT_EQ(r.exitCode, 0) << pacing << r.err;
    EXPECT_NE(r.err.find("matches the recording"), std::string::npos) << r.err;
  }
}

// A trace recorded in the end-to-end VM, on a real kernel's hidraw and a
// USB gadget, replays here byte for byte.
TEST_F(CliTraceTest, KernelRecordedTraceReplays) {
  // The macro has to be a string literal, since it is joined with the file name by the compiler
  // and not at run time.
  const std::string trace = KAVRIX_TRACE_DATA "/vm-update-1000.trace";
  // The options must stay as they are: the trace identifies its image by a hash, so another size
  // or version would make the replay differ. With 1,000 bytes the last chunk holds only 8, a case
  // that small.dat with its whole chunks does not cover.
  MakeImage("vm-small.dat", {"--section-size", "1000", "--image-version", "2.40"});
  // The same image as in the VM: kavrix-make-image is deterministic.
  const std::string text = ReadText(trace);
  ASSERT_NE(text.find("\"sha256\":\"21574e84547941f41b0f298dfd853ade06621294ddee6ac75621ea9402fee754\""),
            std::string::npos);
  ASSERT_NE(text.find("\"platform\":\"Linux "), std::string::npos);
  for (const std::string pacing : {"", ",paced"}) {
    const ProcessResult r = Replay(trace, Image("vm-small.dat"), pacing);
    EXPECT_EQ(r.exitCode, 0) << pacing << r.err;
    EXPECT_NE(r.err.find("matches the recording"), std::string::npos) << r.err;
  }
}

// The queries replay too: their recording ends with their result.
TEST_F(CliTraceTest, QueriesReplayTheirRecording) {
  for (const std::string command : {"list", "version"}) {
    SCOPED_TRACE(command);
    const std::string trace = (s_dir / (command + ".trace")).string();
    const ProcessResult recorded = Cli({"--record", trace, "--simulate", command});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
    const ProcessResult replayed = Cli({"-v", "--simulate=replay:" + trace, command});
    EXPECT_EQ(replayed.exitCode, 0) << replayed.err;
    EXPECT_NE(replayed.err.find("matches the recording"), std::string::npos) << replayed.err;
    // A recording cut before its result is not taken as a match.
    const std::string text = ReadText(trace);
    const fs::path cut = s_dir / (command + "-cut.trace");
    // Cuts inside the result line, just before its "ev" field, so that everything up to the result
    // is kept. If the text were not found, the whole trace would be written and the expected exit
    // code 1 would not come.
    WriteText(cut, text.substr(0, text.find("\"ev\":\"result\"")));
    const ProcessResult short_ = Cli({"--simulate=replay:" + cut.string(), command});
    EXPECT_EQ(short_.exitCode, 1) << short_.err;
    EXPECT_NE(short_.err.find("without an outcome"), std::string::npos) << short_.err;
  }
}

TEST_F(CliTraceTest, ChangedOrCutTracesFailWithTheDifference) {
  const std::string text = ReadText(Trace());
  const std::vector<std::string> lines = Lines(text);
  // The line of the n-th event of a kind.
  const auto nth = [&](const std::string& needle, int n) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos && --n == 0) return i;
    }
    return lines.size();
  };
  // Builds the trace anew with the first occurrence replaced on that one line. If the text is not
  // on the line, or the index is past the end, the trace stays unchanged and replays as a match,
  // so the row that expects a difference fails.
  const auto edited = [&](std::size_t line, const std::string& from, const std::string& to) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string l = lines[i];
      if (i == line) {
        const std::size_t at = l.find(from);
        EXPECT_NE(at, std::string::npos) << l;
        if (at != std::string::npos) l.replace(at, from.size(), to);
      }
      out += l + "\n";
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string trace;
    std::string image;
    int exitCode;
    std::string says;
  };
  // The tenth chunk and the twentieth matching answer lie inside the 128 chunks of small.dat, so
  // the edits hit the middle of the transfer and leave recorded events behind them.
  const std::size_t chunk = nth("\"fnv\"", 10);
  const std::size_t ack = nth("\"hex\":\"81050016010014\"", 20);
  // The edits change what the replay expects, not what the tool sends: with 0x28 in the trace the
  // message names 0x28 as expected and 0x27 as received, at byte 1 counted from zero. An answer
  // turned into a failure makes the tool stop early, hence "the recording goes on". A first line
  // that is no trace header is refused at the start, with exit code 2.
  const Case cases[] = {
      {"a report header changed", edited(chunk, "\"hex\":\"8127", "\"hex\":\"8128"), Image("small.dat"),
       1, "first difference at byte 1: expected 0x28, got 0x27"},
      {"a chunk changed", edited(chunk, "\"fnv\":\"", "\"fnv\":\"f"), Image("small.dat"), 1,
       "the image bytes differ"},
      {"a reply changed to a failure", edited(ack, "010014\"", "010015\""), Image("small.dat"), 1,
       "the recording goes on"},
      {"cut short mid-line", text.substr(0, text.size() / 2), Image("small.dat"), 1, "cut short"},
      {"cut short after its last write", text.substr(0, text.find("\"ev\":\"message\"")),
       Image("small.dat"), 1, "without an outcome"},
      {"another image", text, Image("beta.dat"), 1, "differs from the recording"},
      {"not a trace", "{\"hello\":1}\n" + text, Image("small.dat"), 2, "Cannot replay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = s_dir / "changed.trace";
    WriteText(path, c.trace);
    const ProcessResult r = Replay(path.string(), c.image);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // A trace that no longer fits must end the run with a message, not leave the tool waiting for
    // an answer that is not in it.
    EXPECT_FALSE(r.killedAtLimit);
  }
  const ProcessResult missing = Replay((s_dir / "no-such.trace").string(), Image("small.dat"));
  EXPECT_EQ(missing.exitCode, 2) << missing.err;
}

TEST_F(CliTest, UpdateWithoutASystemBus) {
  std::vector<std::string> env = ENGLISH;
  // D-Bus clients use this address in place of the usual system socket. Pointing it at a path that
  // does not exist makes the test independent of whether the build machine runs a bus.
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/kavrix-no-bus");
  for (const bool verbose : {true, false}) {
    std::vector<std::string> args = {"--simulate", "update", Image("small.dat"), "--yes"};
    if (verbose) args.insert(args.begin(), "--verbose");
    const ProcessResult r = Cli(args, "", env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::size_t lines = 0;
    // Searches on from one character behind each hit, so every occurrence is counted. A mere check
    // for presence would not notice the text being printed twice.
    for (std::size_t at = r.err.find("No sleep inhibitor"); at != std::string::npos;
         at = r.err.find("No sleep inhibitor", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, verbose ? 1u : 0u) << r.err;
  }
}

TEST_F(CliTest, InterruptAtTheQuestion) {
  ProcessSpec spec;
  spec.program = KAVRIX_CLI_PATH;
  spec.args = {"--simulate", "--json", "update", Image("small.dat")};
  spec.env = ENGLISH;
  // With stdin closed the question would meet the end of input and end as a no with exit code 4
  // before the signal came. Left open, the read is still waiting when SIGINT arrives.
  spec.closeStdin = false;  // nobody answers
  spec.signalWhen = [](const std::string&, const std::string& err) {
    return err.find("[y/N]") != std::string::npos;
  };
  spec.signalToSend = SIGINT;
  const ProcessResult r = RunProcess(spec);
  ASSERT_TRUE(r.signalSent) << r.err;
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_NE(r.err.find("not changed"), std::string::npos) << r.err;
  EXPECT_EQ(Find(Events(r), "simulation").value("startCommands", -1), 0);
}

TEST_F(CliTest, ExplicitDeviceMustBeTheReceiver) {
  EXPECT_EQ(Cli({"--simulate", "update", Image("small.dat"), "--yes", "--device", "sim:"}).exitCode, 0);
  // The path exists and can be opened but is no receiver, so the tool has to look at what the
  // device is. It must not use the simulated receiver that is present instead, and the message
  // must name the path that was given.
  const ProcessResult other = Cli({"--simulate", "update", Image("small.dat"), "--yes", "--device",
                                   "/dev/null"});
  EXPECT_EQ(other.exitCode, 3);
  EXPECT_NE(other.err.find("/dev/null"), std::string::npos) << other.err;
}

// --- version and list -------------------------------------------------------

TEST_F(CliTest, VersionAsTheWindowShowsIt) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    bool waited = false;  // the user is told that the receiver is waited for
  };
  // Only the lower 16 bits count as the version: 305136850 is 0x123004D2, and 0x04D2 is 1234,
  // shown as V12.34. With all bits set they are 65535, which is shown as "?". A timeout of 1 s
  // passes without the notice, while 1.5 s is long enough for it to be given.
  const std::vector<Case> cases = {
      {{"--simulate", "version"}, 0, "V2.10\n"},
      {{"--simulate=version=305136850", "version"}, 0, "V12.34\n"},  // upper bits ignored
      {{"--simulate=version=4294967295", "version"}, 0, "?\n"},
      {{"--simulate", "version", "--device", "sim:"}, 0, "V2.10\n"},
      {{"--simulate=silent-version", "--timeout", "1", "version"}, 1, ""},  // no time to tell
      {{"--simulate=silent-version", "--timeout", "1.5", "version"}, 1, "", true},
      {{"--simulate=drive", "version"}, 1, ""},
  };
  for (const Case& c : cases) {
    const ProcessResult r = Cli(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    // The notice must repeat the limit that was really set, and it is compared as a whole line for
    // that reason.
    EXPECT_EQ(r.err.find("Waiting for the receiver to report its version (at most 1.5 s; see "
                         "--timeout)...\n") != std::string::npos,
              c.waited)
        << r.err;
  }
}

TEST_F(CliTest, ListShowsModePathAndVersion) {
  const ProcessResult hid = Cli({"--simulate", "list"});
  EXPECT_EQ(hid.exitCode, 0) << hid.err;
  // Compares all of stdout: one line for the one receiver, with mode, node, version, port and
  // serial number, and nothing before or after it.
  EXPECT_EQ(hid.out, "hid  sim:  V2.10  usb:sim-1  serial SIM0001\n");

  const ProcessResult drive = Cli({"--simulate=drive", "--json", "list"});
  EXPECT_EQ(drive.exitCode, 0) << drive.err;
  const json receiver = Find(Events(drive), "receiver");
  EXPECT_EQ(receiver.value("mode", ""), "update-drive");
  EXPECT_TRUE(receiver.value("mounted", false));
  EXPECT_NE(receiver.value("mountPoint", ""), "");
}

// Without --simulate the real device layer runs; no receiver is attached
// to a build machine.
TEST_F(CliTest, NoReceiverExitsThree) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"version"}, {"update", Image("small.dat"), "--yes"}}) {
    // The simulated receiver that is not plugged in, and the real platform
    // (no receiver on a build machine).
    for (const bool simulated : {true, false}) {
      std::vector<std::string> full = args;
      if (simulated) full.insert(full.begin(), "--simulate=absent");
      const ProcessResult r = Cli(full);
      // Where the real device layer cannot search at all, exit code 1 with this text is accepted
      // and the round is skipped with a note. Any other code, or the same code in the simulated
      // round, still goes through the checks below.
      if (!simulated && r.exitCode == 1 &&
          r.err.find("Cannot look for receivers") != std::string::npos) {
        std::cout << "no udev here, real platform not checked: " << r.err;
        continue;
      }
      EXPECT_EQ(r.exitCode, 3) << args[0] << (simulated ? " simulated\n" : "\n") << r.err;
      // update ends every run with its result line; list and version have none to give.
      EXPECT_EQ(r.out, args[0] == "update" ? "Not updated: no receiver.\n" : "") << args[0];
      EXPECT_NE(r.err.find("No Kavrix Orvan Receiver found"), std::string::npos) << r.err;
    }
  }
}

// --- inspect ----------------------------------------------------------------

TEST_F(CliTest, InspectShowsLayoutAndVerdict) {
  struct Case {
    std::string image;
    int exitCode;
    std::vector<std::string> lines;
  };
  // The header words match the lines above them: 0x000000DC is 220, shown as V2.20, and the third
  // word 0x00010000 is 65,536, the section length. For beta.dat the lead length is the field plus
  // 512, so 384 is shown as 896 (0x380).
  const std::vector<Case> cases = {
      {Image("sample.dat"), 0,
       {"lead length L:  512 (0x00000200)", "header offset:  512", "version:        V2.20",
        "section length: 65536", "valid:          yes",
        "header words:   0x000000DC 0x00004000 0x00010000 0x00000000 0xA3A2A1A0 0xA7A6A5A4 "
        "0xABAAA9A8"}},
      {Image("beta.dat"), 0,
       {"lead length L:  896 (0x00000380)", "version:        V2.10  Beta3", "section length: 1000"}},
      {Image("zero-length.dat"), 1, {"section length: 0", "valid:          no: "}},
      {Image("truncated.dat"), 1, {"section length: 4096", "valid:          no: "}},
  };
  for (const Case& c : cases) {
    const ProcessResult r = Cli({"inspect", c.image});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.image << "\n" << r.err;
    for (const std::string& expected : c.lines) {
      EXPECT_NE(r.out.find(expected), std::string::npos) << "missing: " << expected << "\n" << r.out;
    }
  }
}

// Files too short for the lead length or the header record: only what is
// there is shown, and what is missing is named.
TEST_F(CliTest, InspectShowsOnlyWhatTheFileHolds) {
  const std::vector<std::uint8_t> sample = [] {
    std::ifstream in(Image("sample.dat"), std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }();
  struct Case {
    std::size_t bytes;  // the first bytes of sample.dat
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  // The sizes lie around the limits: 13 is one byte short of the 14 that the lead length needs,
  // and 530 holds the lead block but only 18 of the 28 header bytes, which would end at 512 + 28 =
  // 540.
  const Case cases[] = {
      {0,
       {"size:           0 bytes", "lead length L:  missing",
        "valid:          no: the file is 0 bytes; the lead length needs at least 14"},
       {"lead length L:  512", "version:", "header words:", "section length:"}},
      {13, {"size:           13 bytes", "lead length L:  missing"}, {"version:"}},
      {530,
       {"lead length L:  512 (0x00000200)", "header record:  missing (28 bytes at offset 512)",
        "valid:          no: the file is 530 bytes; the header record at offset 512 needs at least "
        "540"},
       {"version:", "header words:", "section length:"}},
  };
  for (const Case& c : cases) {
    const fs::path file = s_dir / ("first-" + std::to_string(c.bytes) + ".dat");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(sample.data()), static_cast<std::streamsize>(c.bytes));
    const ProcessResult r = Cli({"inspect", file.string()});
    EXPECT_EQ(r.exitCode, 1) << c.bytes;
    for (const std::string& line : c.shown) {
      EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "\n" << r.out;
    }
    for (const std::string& line : c.absent) {
      // A value listed here could only have been read past the end of the file or made up, so its
      // label must not appear at all.
      EXPECT_EQ(r.out.find(line), std::string::npos) << "invented: " << line << "\n" << r.out;
    }
    const std::vector<json> events = Events(Cli({"--json", "inspect", file.string()}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["size"], c.bytes);
    // In JSON the fields stay in place with a null where the file is too short, while the text
    // output leaves their lines out.
    EXPECT_TRUE(events[0]["version"].is_null());
    EXPECT_TRUE(events[0]["sectionLength"].is_null());
    // The lead length is known from 14 bytes on: it is null for 0 and 13 bytes and given for 530,
    // although the header is still incomplete there.
    EXPECT_EQ(events[0]["leadLength"].is_null(), c.bytes < 14);
  }
}

TEST_F(CliTest, InspectUnreadableExitsTwo) {
  for (const std::string& path : {Image("no-such-file.dat"), s_dir.string()}) {
    const ProcessResult r = Cli({"inspect", path});
    EXPECT_EQ(r.exitCode, 2) << path;
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("Cannot read"), std::string::npos);
  }
}

TEST_F(CliTest, InspectJson) {
  // The header of this image is whole and only its section is short, 100 bytes out of 4,096. The
  // fields can therefore all be given, and the verdict and the problem text tell what is wrong.
  const ProcessResult r = Cli({"--json", "inspect", Image("truncated.dat")});
  EXPECT_EQ(r.exitCode, 1);
  const std::vector<json> events = Events(r);
  ASSERT_EQ(events.size(), 1u) << r.out;
  const json& e = events[0];
  EXPECT_EQ(e["event"], "result");
  EXPECT_EQ(e["leadLength"], 512);
  EXPECT_EQ(e["headerWords"].size(), 7u);
  // The third word is the section length: 4,096 is 0x1000, written with eight digits as a string,
  // while sectionLength gives the same value as a number.
  EXPECT_EQ(e["headerWords"][2], "0x00001000");
  EXPECT_EQ(e["version"], "V2.20");
  EXPECT_EQ(e["sectionLength"], 4096);
  EXPECT_FALSE(e["valid"].get<bool>());
  EXPECT_FALSE(e["problem"].get<std::string>().empty());
}

}  // namespace
}  // namespace kavrix
