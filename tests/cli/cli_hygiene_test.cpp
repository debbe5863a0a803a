// kavrix-update-cli in a hostile environment: closed standard descriptors,
// outputs that cannot be written, file names with control characters,
// trace paths that are not a file of the user's to replace, a file that
// changes while the question is open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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



void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line a JSON object; the objects.
std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> out;
  for (const std::string& line : Lines(text)) {
    const json e = json::parse(line, nullptr, false);
    EXPECT_TRUE(e.is_object()) << "not JSON: " << line;
    if (e.is_object()) out.push_back(e);
  }
  return out;
}

json Find(const std::vector<json>& events, const std::string& key, const std::string& value) {
  for (const json& e : events) {
    if (e.value(key, "") == value) return e;
  }
  return json();
}

class CliHygiene : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "kavrix-cli-hygiene-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    s_dir = pattern;
    ProcessSpec make;
    make.program = KAVRIX_MAKE_IMAGE_PATH;
    make.args = {Image(), "--section-size", "4096"};
    const ProcessResult r = RunProcess(make);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    s_image = ReadText(Image());
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(s_dir, ec);
  }

  static std::string Image() { return (s_dir / "fw.dat").string(); }
  static std::string Path(const std::string& name) { return (s_dir / name).string(); }

  static ProcessResult Cli(std::vector<std::string> args, std::string stdinText = "") {
    ProcessSpec spec;
    spec.program = KAVRIX_CLI_PATH;
    spec.args = std::move(args);
    spec.env = ENGLISH;
    spec.stdinText = std::move(stdinText);
    spec.limit = std::chrono::seconds(30);
    return RunProcess(spec);
  }

  // The program run by sh with a redirection (e.g. "1>&-", ">/dev/full").
  static ProcessResult CliRedirected(const std::string& redirection, const std::vector<std::string>& args) {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "exec \"$@\" " + redirection, "sh", KAVRIX_CLI_PATH};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = ENGLISH;
    spec.limit = std::chrono::seconds(30);
    return RunProcess(spec);
  }

  static inline fs::path s_dir;
  static inline std::string s_image;
};

// --- descriptors and output ------------------------------------------------

// A closed 0, 1 or 2 is never taken by the trace: the trace holds trace
// lines only, and the run ends as it would with them open.
TEST_F(CliHygiene, ClosedStandardDescriptorsAreNotReused) {
  for (const std::string closed : {"0<&-", "1>&-", "2>&-", "1>&- 2>&-", "0<&- 1>&- 2>&-"}) {
    SCOPED_TRACE(closed);
    const std::string trace = Path("closed.trace");
    fs::remove(trace);
    const ProcessResult r =
        CliRedirected(closed, {"--simulate", "--json", "--record", trace, "update", Image(), "--yes"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<json> lines = JsonLines(ReadText(trace));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().value("trace", ""), "kavrix-update-trace");
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].contains("ev") && !lines[i].contains("event")) << lines[i].dump();
    }
    EXPECT_EQ(lines.back().value("outcome", ""), "success");
  }
}

// Results that cannot be written are a failure of their own (exit 5),
// told on stderr; the run itself still ends as it did.
TEST_F(CliHygiene, LostResultsAreAFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"list", {"--simulate", "list"}},
      {"JSON list", {"--simulate", "--json", "list"}},
      {"JSON update", {"--simulate", "--json", "update", Image(), "--yes"}},
      {"update", {"--simulate", "update", Image(), "--yes"}},
      {"version", {"--simulate", "version"}},
      {"inspect", {"inspect", Image()}},
      {"help", {"--help"}},
      {"JSON version of the program", {"--json", "--version"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = CliRedirected(">/dev/full", c.args);
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_NE(r.err.find("results on stdout were lost"), std::string::npos) << r.err;
  }
  // A failure keeps its own code: it says more than the lost output.
  const ProcessResult failed = CliRedirected(">/dev/full", {"--simulate=reject", "update", Image(), "--yes"});
  EXPECT_EQ(failed.exitCode, 1) << failed.err;
  EXPECT_NE(failed.err.find("results on stdout were lost"), std::string::npos) << failed.err;
}

// A trace that cannot be written: before the update starts the run stops
// with the receiver untouched; later the update goes to its end and the
// exit says the trace is incomplete.
TEST_F(CliHygiene, LostTraceLinesAreAFailure) {
  struct Case {
    const char* name;
    int fileSizeLimit;  // bytes any file of the run may reach
    bool updated;
  };
  const Case cases[] = {
      {"its second line", 160, false},
      {"midway through the transfer", 6000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = Path("limited.trace");
    fs::remove(trace);
    ProcessSpec spec;
    spec.program = "/usr/bin/python3";
    spec.args = {"-c",
                 "import os, resource, signal, sys\n"
                 "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
                 "limit = int(sys.argv[1])\n"
                 "resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))\n"
                 "os.execv(sys.argv[2], sys.argv[2:])\n",
                 std::to_string(c.fileSizeLimit), KAVRIX_CLI_PATH, "--simulate", "--json", "--record", trace,
                 "update", Image(), "--yes"};
    spec.env = ENGLISH;
    const ProcessResult r = RunProcess(spec);
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_NE(r.err.find("could not be written in full"), std::string::npos) << r.err;
    const std::vector<json> events = JsonLines(r.out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("exit", -1), 5);
    // The exit is 5 either way, and the outcome goes with the exit.
    EXPECT_EQ(events.back().value("outcome", ""), "output-lost");
    // The question comes once the receiver asked for the image.
    EXPECT_EQ(Find(events, "event", "prompt").is_object(), c.updated) << r.out;
    EXPECT_LE(fs::file_size(trace), static_cast<std::uintmax_t>(c.fileSizeLimit));
  }
}

// Control characters of a name never reach text output as they are; JSON
// carries the name exactly.
TEST_F(CliHygiene, NamesAreShownEscaped) {
  const std::string name = "evil\033[2K\rUpdated to V9.99.\n\xc2\x9b" "31m.dat";
  const std::string shown = "evil\\033[2K\\rUpdated to V9.99.\\n\\302\\23331m.dat";
  WriteText(Path(name), s_image);
  const auto raw = [](const std::string& text) {
    return text.find_first_of("\033\r") != std::string::npos || text.find("\xc2\x9b") != std::string::npos;
  };

  const ProcessResult inspect = Cli({"inspect", Path(name)});
  EXPECT_EQ(inspect.exitCode, 0) << inspect.err;
  EXPECT_FALSE(raw(inspect.out)) << inspect.out;
  EXPECT_NE(inspect.out.find(shown), std::string::npos) << inspect.out;

  const std::string missing = Path("gone\033]0;title\007.dat");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"inspect", missing},
                                               {"--simulate", "update", missing, "--yes"}}) {
    const ProcessResult r = Cli(args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_FALSE(raw(r.err) || r.err.find('\007') != std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Cannot read " + s_dir.string() + "/gone\\033]0;title\\007.dat"), std::string::npos)
        << r.err;
  }

  const ProcessResult inJson = Cli({"--json", "inspect", Path(name)});
  EXPECT_FALSE(raw(inJson.out)) << inJson.out;
  const std::vector<json> events = JsonLines(inJson.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("path", ""), Path(name));

  // The way back after an interrupt names the file as a shell reads it back.
  ProcessSpec spec;
  spec.program = KAVRIX_CLI_PATH;
  spec.args = {"--simulate=usb-frame", "--json", "update", Path(name), "--yes"};
  spec.env = ENGLISH;
  spec.signalWhen = [](const std::string& out, const std::string&) {
    return out.find("\"percent\":5,") != std::string::npos;
  };
  spec.signalToSend = SIGINT;
  const ProcessResult interrupted = RunProcess(spec);
  ASSERT_TRUE(interrupted.signalSent) << interrupted.err;
  EXPECT_FALSE(raw(interrupted.err)) << interrupted.err;
  EXPECT_NE(interrupted.err.find("update $'" + s_dir.string() + "/" + shown + "'"), std::string::npos)
      << interrupted.err;
}

// With --json, -h and --version answer in one JSON result line.
TEST_F(CliHygiene, HelpAndVersionAnswerInJson) {
  struct Case {
    std::vector<std::string> args;
    const char* outcome;
    const char* text;
  };
  const Case cases[] = {
      {{"--json", "--help"}, "help", "Exit codes:"},
      {{"-h", "--json"}, "help", "Exit codes:"},
      {{"--json", "update", "-h"}, "help", "IMAGE"},
      {{"--json", "--version"}, "version", "kavrix-update-cli "},
      {{"--version", "--json"}, "version", "kavrix-update-cli "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const ProcessResult r = Cli(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<json> events = JsonLines(r.out);
    ASSERT_EQ(events.size(), 1u) << r.out;
    EXPECT_EQ(events[0].value("event", ""), "result");
    EXPECT_EQ(events[0].value("exit", -1), 0);
    EXPECT_EQ(events[0].value("outcome", ""), c.outcome);
    EXPECT_NE(events[0].value("text", "").find(c.text), std::string::npos) << events[0].dump();
  }
  // Both together: one of them, still JSON alone.
  const ProcessResult both = Cli({"--json", "-h", "--version"});
  EXPECT_EQ(both.exitCode, 0);
  EXPECT_EQ(JsonLines(both.out).size(), 1u) << both.out;
  // The help says how the exit codes of lost output and refused traces read.
  const ProcessResult help = Cli({"--help"});
  EXPECT_NE(help.out.find("5 output"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--record:"), std::string::npos) << help.out;
}

// --- the user's files ---------------------------------------------------------

// A trace path that names a file the run reads, however it is spelt, is
// refused before anything is opened for writing: the file stays whole.
TEST_F(CliHygiene, TraceNeverReplacesAFileTheRunReads) {
  fs::remove(Path("link.dat"));
  fs::remove(Path("hard.dat"));
  fs::create_symlink(Image(), Path("link.dat"));
  fs::create_hard_link(Image(), Path("hard.dat"));
  const std::string recorded = Path("recorded.trace");
  ASSERT_EQ(Cli({"--simulate", "--record", recorded, "update", Image(), "--yes"}).exitCode, 0);
  const std::string trace = ReadText(recorded);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"the image", {"--simulate", "--record", Image(), "update", Image(), "--yes"}},
      {"the image, spelt otherwise", {"--simulate", "--record", s_dir.string() + "/./fw.dat", "update", Image(), "--yes"}},
      {"a link to the image", {"--simulate", "--record", Path("link.dat"), "update", Image(), "--yes"}},
      {"a hard link to the image", {"--simulate", "--record", Path("hard.dat"), "update", Image(), "--yes"}},
      {"the image, with --all", {"--simulate", "--record", Image(), "update", Image(), "--all", "--yes"}},
      {"the image through its link", {"--simulate", "--record", Image(), "update", Path("link.dat"), "--yes"}},
      {"the replayed trace", {"--simulate=replay:" + recorded, "--record", recorded, "update", Image(), "--yes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = Cli(c.args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("which this run reads"), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(Image()), s_image);
    EXPECT_EQ(ReadText(recorded), trace);
  }
}

// What exists at the trace path and is not a regular file of this user's
// is refused at once (never waited on, never written, its mode kept).
TEST_F(CliHygiene, TraceRefusesWhatIsNotTheUsersFile) {
  const std::string fifo = Path("fifo");
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct stat nullBefore{};
  ASSERT_EQ(::stat("/dev/null", &nullBefore), 0);
  struct Case {
    std::string path;
    const char* says;
  };
  std::vector<Case> cases = {
      {fifo, "is not a regular file"},
      {"/dev/null", "is not a regular file"},
      {s_dir.string(), "is not a regular file"},
  };
  // Someone else's file that this user may write to: only root can make one.
  const std::string others = Path("others.trace");
  WriteText(others, "someone else's notes\n");
  ::chmod(others.c_str(), 0666);
  if (::geteuid() == 0 && ::chown(others.c_str(), 4242, 4242) == 0) {
    cases.push_back({others, "belongs to another user"});
  } else {
    std::cout << "not root: the other user's file is not checked\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (const std::string command : {"list", "update"}) {
      std::vector<std::string> args = {"--simulate", "--record", c.path, command};
      if (command == "update") args.insert(args.end(), {Image(), "--yes"});
      const ProcessResult r = Cli(args);
      EXPECT_FALSE(r.killedAtLimit) << "hung";
      EXPECT_EQ(r.exitCode, 2) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
  }
  struct stat st{};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_EQ(st.st_mode, nullBefore.st_mode);
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(others.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(ReadText(others), "someone else's notes\n");
}

// --- one image, everywhere -------------------------------------------------------

// The image is replaced while the question is open: the receiver gets
// what the session read, and everything that reports on the run (the
// simulation record, the trace's image record) describes those bytes.
TEST_F(CliHygiene, ReportsDescribeTheBytesTheSessionRead) {
  const std::string image = Path("swapped.dat");
  const std::string trace = Path("swapped.trace");
  WriteText(image, s_image);
  std::string other = s_image;
  for (std::size_t i = other.size() - 4096; i < other.size(); ++i) other[i] = static_cast<char>(~other[i]);
  other += std::string(100, '\x5a');  // and longer

  ProcessSpec spec;
  spec.program = KAVRIX_CLI_PATH;
  spec.args = {"--simulate=usb-frame", "--json", "--record", trace, "update", image};
  spec.env = ENGLISH;
  spec.closeStdin = false;
  spec.stdinText = "";
  bool swapped = false;
  // The question is on stderr: the file changes, then the answer comes.
  spec.signalWhen = [&](const std::string&, const std::string& err) {
    if (!swapped && err.find("Update firmware version") != std::string::npos) {
      const std::string next = image + ".next";
      WriteText(next, other);
      fs::rename(next, image);
      swapped = true;
      return true;
    }
    return false;
  };
  spec.stdinAfterSignal = "y\n";
  const ProcessResult r = RunProcess(spec);
  ASSERT_TRUE(swapped) << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::vector<json> events = JsonLines(r.out);
  const json sim = Find(events, "event", "simulation");
  EXPECT_EQ(sim.value("sectionBytes", 0), 4096) << sim.dump();
  EXPECT_EQ(sim.value("sectionMatchesImage", false), true) << sim.dump();
  const json record = Find(JsonLines(ReadText(trace)), "ev", "image");
  EXPECT_EQ(record.value("size", std::uint64_t{0}), s_image.size()) << record.dump();
}

// A replay compares the recorded image record too, not only the chunks.
TEST_F(CliHygiene, ReplayComparesTheImageRecord) {
  const std::string recorded = Path("image-record.trace");
  ASSERT_EQ(Cli({"--simulate", "--record", recorded, "update", Image(), "--yes"}).exitCode, 0);
  const std::string text = ReadText(recorded);
  const std::size_t at = text.find("\"sha256\":\"") + 10;
  ASSERT_NE(at, std::string::npos + 10);
  std::string changed = text;
  changed[at] = changed[at] == '0' ? '1' : '0';
  const std::string edited = Path("image-record-edited.trace");
  WriteText(edited, changed);
  const ProcessResult same = Cli({"--simulate=replay:" + recorded, "update", Image(), "--yes"});
  EXPECT_EQ(same.exitCode, 0) << same.err;
  const ProcessResult differs = Cli({"--simulate=replay:" + edited, "update", Image(), "--yes"});
  EXPECT_EQ(differs.exitCode, 1) << differs.err;
  EXPECT_NE(differs.err.find("the recorded image differs in its sha256"), std::string::npos) << differs.err;
}

// --- the version query ---------------------------------------------------------------

TEST_F(CliHygiene, AVersionQueryThatCannotBeWrittenSaysSo) {
  const ProcessResult r = Cli({"--simulate=version-write-fail", "--json", "version"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("Could not send the version query"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("did not report its version"), std::string::npos) << r.err;
  const std::vector<json> events = JsonLines(r.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("reason", ""), "write-failed");
}

}  // namespace
}  // namespace kavrix
