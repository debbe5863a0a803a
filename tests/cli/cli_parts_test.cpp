// The CLI's pieces that need no process: the command line and the
// progress line's layout.
#include <gtest/gtest.h>

#include "app/cli/answer_line.h"
#include "app/cli/arguments.h"
#include "app/cli/receiver.h"
#include "device/device_globals.h"
#include "app/cli/console.h"
#include "app/cli/exit_codes.h"
#include "app/cli/texts.h"
#include "text/lang.h"

#include <fstream>
#include <set>
#include <sstream>

namespace kavrix::cli {
namespace {

// Interfaces as the platforms list them: what each receiver is called, and
// one entry per receiver however many interfaces it has. wine tells no USB
// port, only the HID serial string; then the serial names the receiver.
TEST(CliReceivers, EachReceiverOnceByItsPortElseItsSerialElseItsPath) {
  class Listed final : public DeviceEnumerator {
   public:
    std::vector<UsbDeviceRecord> UsbDevices() override { return {}; }
    std::vector<HidInterfaceRecord> HidInterfaces() override {
      return {
          // One receiver under wine: two interfaces, the second carries updates.
          {"\\\\?\\hid#vid_7c5d&pid_6a45&mi_00#528&e2e0001&0&0#{x}", "", false, "", "E2E0001"},
          {"\\\\?\\hid#vid_7c5d&pid_6a45&mi_01#528&e2e0001&0&1#{x}", "", true, "", "E2E0001"},
          // One on real Windows, by its port.
          {"\\\\?\\hid#vid_7c5d&pid_6a45#7&1&0&0000#{x}", "", true, "1400-2", "KX0001"},
          // One that tells neither.
          {"\\\\?\\hid#vid_7c5d&pid_6a45#7&2&0&0000#{x}", "", true, "", ""},
      };
    }
    HidProbe ProbeHidInterface(const HidInterfaceRecord&) override {
      return {HidProbeStatus::Ok, KAVRIX_VENDOR_ID, RECEIVER_HID_PRODUCT_ID};
    }
  } listed;
  const std::vector<ReceiverEntry> receivers = FindReceivers(listed);
  std::vector<std::string> ids, paths;
  for (const ReceiverEntry& e : receivers) {
    ids.push_back(ReceiverId(e));
    paths.push_back(e.path);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"serial:E2E0001", "usb:1400-2",
                                           "\\\\?\\hid#vid_7c5d&pid_6a45#7&2&0&0000#{x}"}));
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_NE(paths[0].find("&mi_01#"), std::string::npos) << "the interface that carries updates";
  for (const std::string& id : ids) EXPECT_EQ(IsReceiverId(id), !id.starts_with("\\"));
}

// The man page's JSON section lists every outcome a result can carry, and
// no other.
TEST(CliResult, TheManPageListsEveryOutcome) {
  std::ifstream in(KAVRIX_MAN_PAGE);
  ASSERT_TRUE(in) << KAVRIX_MAN_PAGE;
  std::set<std::string> listed;
  bool inSection = false;
  bool afterTp = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(".SH ")) inSection = line == ".SH JSON OUTPUT";
    if (inSection && afterTp && line.starts_with(".B ")) listed.insert(line.substr(3));
    afterTp = line == ".TP";
  }
  const std::vector<std::string>& outcomes = ResultOutcomes();
  EXPECT_EQ(listed, std::set<std::string>(outcomes.begin(), outcomes.end()));
  for (const int code : {0, 1, 2, 3, 4, 130, 143}) {
    EXPECT_TRUE(listed.contains(OutcomeForExit(code))) << code;
  }
}

// ParseArguments keeps three states apart: no value when --simulate is absent, an empty plan for
// the bare option or "--simulate=", and otherwise the text after '='. A following word is not
// taken as the plan: in "--simulate update a.dat", update is the command.
TEST(CliArguments, SimulateTakesItsPlanOnlyAfterTheEqualsSign) {
  struct Row {
    std::vector<std::string> args;
    std::optional<std::string> plan;
    std::string image;
  };
  const Row rows[] = {
      {{"update", "--simulate", "a.dat"}, "", "a.dat"},
      {{"--simulate", "update", "a.dat"}, "", "a.dat"},
      {{"update", "a.dat", "--simulate=fail-at=3"}, "fail-at=3", "a.dat"},
      {{"--simulate=", "update", "a.dat"}, "", "a.dat"},
      {{"update", "a.dat"}, std::nullopt, "a.dat"},
      {{"update", "--", "--simulate"}, std::nullopt, "--simulate"},  // an image of that name
  };
  for (const Row& row : rows) {
    const ParsedArguments parsed = ParseArguments(row.args);
    // Stops the test on a failed parse, since the lines below dereference commandLine. The message
    // reads args[0] and args[1], so each row needs at least two words.
    ASSERT_TRUE(parsed.commandLine) << row.args[0] << " " << row.args[1] << ": " << parsed.error;
    EXPECT_EQ(parsed.commandLine->command, Command::Update);
    EXPECT_EQ(parsed.commandLine->global.simulate, row.plan);
    EXPECT_EQ(parsed.commandLine->update.image, row.image);
  }
}

TEST(CliArguments, UsageErrorsSayWhatIsWrongInOneLine) {
  struct Row {
    std::vector<std::string> args;
    std::string says;
  };
  const Row rows[] = {
      {{"--simulate", "bogus", "list"}, "unknown simulation plan 'bogus'"},
      {{"--simulate", "drive", "list"}, "--simulate=drive"},
      {{"--simulate=bogus", "list"}, "unknown simulation plan 'bogus'"},
      {{"--simulate=version=2.3", "version"}, "version=230 for V2.30"},  // what N is
      {{"--simulate=fail-at=x", "list"}, "N is a whole number"},
      {{"--simulate", "--simulate=drive", "list"}, "only one --simulate"},
      {{"--timeout", "abc", "list"}, "from 0.001 to 86400"},
      {{"--timeout", "nan", "list"}, "from 0.001 to 86400"},
      {{"update", "--timeout=0", "a.dat"}, "from 0.001 to 86400"},
      {{"inspect"}, "IMAGE is required"},
      {{}, "subcommand"},
  };
  for (const Row& row : rows) {
    const ParsedArguments parsed = ParseArguments(row.args);
    EXPECT_FALSE(parsed.commandLine);
    EXPECT_EQ(parsed.exitCode, EXIT_USAGE);
    EXPECT_NE(parsed.error.find(row.says), std::string::npos) << parsed.error;
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
  }
  // What a JSON result for the error needs.
  const ParsedArguments json = ParseArguments({"update", "--json", "--timeout", "-1", "a.dat"});
  EXPECT_TRUE(json.json);
  EXPECT_EQ(json.command, "update");
}

TEST(CliArguments, HelpIsACommandToo) {
  struct Row {
    std::vector<std::string> args;
    std::string shows;  // a line only that help has
  };
  const Row rows[] = {
      {{"help"}, "Exit codes:"},
      {{"--help"}, "Exit codes:"},
      {{"help", "update"}, "--yes"},
      {{"update", "--help"}, "--yes"},
      {{"--simulate", "help", "inspect"}, "whether it is valid"},
      {{"--timeout", "5", "help"}, "Exit codes:"},
  };
  for (const Row& row : rows) {
    const ParsedArguments parsed = ParseArguments(row.args);
    EXPECT_FALSE(parsed.commandLine);
    EXPECT_EQ(parsed.exitCode, EXIT_OK) << parsed.error;
    EXPECT_NE(parsed.out.find(row.shows), std::string::npos) << parsed.out;
  }
  // Listed among the commands; an image may still be called help.
  EXPECT_NE(ParseArguments({"--help"}).out.find("help COMMAND"), std::string::npos);
  const ParsedArguments image = ParseArguments({"update", "help"});
  ASSERT_TRUE(image.commandLine) << image.error;
  EXPECT_EQ(image.commandLine->update.image, "help");
  EXPECT_EQ(ParseArguments({"help", "bogus"}).exitCode, EXIT_USAGE);
}

TEST(CliArguments, HelpTellsTheWholePlanLanguage) {
  const std::string help = ParseArguments({"--help"}).out;
  for (const char* item : {"receivers=N", "ITEM@K", "version=N", "V2.30", "plug-after=MS"}) {
    EXPECT_NE(help.find(item), std::string::npos) << item;
  }
}

TEST(CliArguments, TimeoutIsBoundedSecondsWithDecimals) {
  using std::chrono::milliseconds;
  struct Row {
    const char* text;
    std::optional<milliseconds> ms;
  };
  // The limits are inclusive: 0.001 s is 1 ms and 86400 s is one day. 0.0004 s is less than a
  // millisecond. 1e3 would be in range, but exponents are not accepted, nor are trailing letters
  // as in "5s".
  const Row rows[] = {
      {"30", milliseconds(30000)}, {"0.5", milliseconds(500)},     {"0.001", milliseconds(1)},
      {"86400", milliseconds(86400000)},                           {"0", std::nullopt},
      {"0.0004", std::nullopt},    {"-1", std::nullopt},           {"86400.5", std::nullopt},
      {"9.3e9", std::nullopt},     {"1e3", std::nullopt},          {"nan", std::nullopt},
      {"inf", std::nullopt},       {"abc", std::nullopt},          {"", std::nullopt},
      {"5s", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(ParseTimeoutSeconds(row.text), row.ms) << row.text;
}

TEST(ProgressLine, FitsEveryWidthAndDropsDetailWhenNarrow) {
  // Every width and position: the line never reaches the last column.
  for (int columns = 1; columns <= 200; ++columns) {
    for (int position : {0, 7, 50, 99, 100}) {
      const std::string line = ProgressBarLine(position, position * 655u, 65536, columns);
      // At 6 columns the line may take 5, leaving the last column free; at 5 or fewer the percent
      // is still printed whole, so the bound stays 5.
      const std::size_t room = columns > 5 ? columns - 1 : 5;  // the percent alone is 5 wide
      ASSERT_LE(line.size(), room) << columns << " columns: " << line;
    }
  }
  struct Row {
    int columns;
    std::string line;
  };
  // The line takes at most columns - 1: at 40 columns the brackets, a space and the percent use 8,
  // leaving 31 cells, of which 50 % fills 15. When space runs short the bytes go first, then the
  // bar once fewer than 10 cells remain: 19 columns give 10 cells, 18 would give 9. A width of 0
  // is laid out like 80, where the bar has 40 cells.
  const Row rows[] = {
      {80, "[####################--------------------]  50 %  32,768 / 65,536 bytes"},
      {0, "[####################--------------------]  50 %  32,768 / 65,536 bytes"},
      {60, "[##############--------------]  50 %  32,768 / 65,536 bytes"},
      {40, "[###############----------------]  50 %"},
      {19, "[#####-----]  50 %"},
      {18, " 50 %"},
  };
  for (const Row& row : rows) EXPECT_EQ(ProgressBarLine(50, 32768, 65536, row.columns), row.line);
  // The bytes never pass the total (the last chunk may read past the section).
  EXPECT_NE(ProgressBarLine(100, 65568, 65536, 80).find("65,536 / 65,536"), std::string::npos);
}

TEST(CliAnswers, EveryEndOfLineEndsAnAnswerOnce) {
  struct Row {
    std::string input;  // the bytes of standard input, then its end
    std::vector<std::string> answers;
  };
  const Row rows[] = {
      {"y\n", {"y"}},
      {"y\r", {"y"}},             // a console that sends Enter as CR alone
      {"y\r\nn\r\n", {"y", "n"}},  // CR LF: one end of line, not an empty second answer
      {"y\rn\r", {"y", "n"}},
      {"\r\n\r\ny\n", {"", "", "y"}},
      {"y\n\nn\n", {"y", "", "n"}},  // two LF: the second is an empty answer
      {"y\r\r", {"y", ""}},
      {"yes", {"yes"}},  // the end of input ends the last answer
      {"y\n\r\n", {"y", ""}},
      {"", {}},
  };
  for (const Row& row : rows) {
    AnswerLine reader;
    std::vector<std::string> answers;
    for (char c : row.input) {
      if (std::optional<std::string> answer = reader.Take(c)) answers.push_back(*answer);
    }
    if (std::optional<std::string> answer = reader.End()) answers.push_back(*answer);
    EXPECT_EQ(answers, row.answers) << testing::PrintToString(row.input);
  }
}

TEST(CliTexts, PathsArePastedBackIntoAShellUnchanged) {
  struct Row {
    std::string path;
    std::string word;
  };
  const Row rows[] = {
      {"/tmp/fw-2.20.dat", "/tmp/fw-2.20.dat"},
      {"/tmp/my images/fw 2.20.dat", "'/tmp/my images/fw 2.20.dat'"},
      {"/tmp/it's.dat", "'/tmp/it'\\''s.dat'"},
      {"/tmp/$HOME;rm *.dat", "'/tmp/$HOME;rm *.dat'"},
      {"/tmp/固件.dat", "'/tmp/固件.dat'"},
      {"", "''"},
      // Control characters: $'...' with C escapes, backslashes and quotes kept.
      {"/tmp/a\033[2K\rb.dat", "$'/tmp/a\\033[2K\\rb.dat'"},
      {"C:\\fw\n'x'.dat", "$'C:\\\\fw\\n\\'x\\'.dat'"},
  };
  for (const Row& row : rows) EXPECT_EQ(ShellQuoted(row.path), row.word) << row.path;
}

TEST(CliTexts, RecoveryTextHasOneLayoutInEveryLanguage) {
  const std::string command = RerunCommand(std::nullopt, "", "/tmp/my images/fw.dat");
  for (const RecoveryCause cause : {RecoveryCause::Interrupted, RecoveryCause::Failed}) {
    for (const int base : {LANG_BASE_ENGLISH, LANG_BASE_CHINESE}) {
      const bool english = base == LANG_BASE_ENGLISH;
      // As a pipe or an 80-column terminal shows it.
      const std::string text =
          WrapToColumns(RecoveryText(cause, LoadStringById(base + IDS_GUIDE_TEXT), command), 80);
      std::istringstream lines(text);
      std::vector<std::string> all;
      for (std::string line; std::getline(lines, line);) all.push_back(line);
      ASSERT_EQ(all.size(), english ? 8u : 6u) << text;
      for (const std::string& line : all) {
        EXPECT_FALSE(line.empty()) << text;
        EXPECT_LE(TextColumns(line), 79u) << line;  // fits an 80-column terminal unwrapped
        EXPECT_EQ(line.find('\r'), std::string::npos);
      }
      EXPECT_EQ(text.find("USB Update"), std::string::npos) << "the window's button reads USB_Update";
      EXPECT_NE(text.find("\"USB_Update\""), std::string::npos);
      EXPECT_NE(text.find("3. Run: kavrix-update-cli update '/tmp/my images/fw.dat'\n"),
                std::string::npos)
          << text;
      EXPECT_EQ(text.starts_with("Interrupted:"), cause == RecoveryCause::Interrupted) << text;
    }
  }
}

TEST(CliTexts, TheRerunCommandTargetsWhatTheRunTargeted) {
  struct Row {
    std::optional<std::string> simulate;
    std::string device;
    std::string command;
  };
  const Row rows[] = {
      {std::nullopt, "", "kavrix-update-cli update fw.dat"},
      {"", "", "kavrix-update-cli --simulate update fw.dat"},  // practice stays practice
      {"fail-at=5", "", "kavrix-update-cli --simulate=fail-at=5 update fw.dat"},
      {"receivers=2,unplug-at=3@2", "usb:sim-2",
       "kavrix-update-cli --simulate=receivers=2,unplug-at=3@2 update fw.dat --device usb:sim-2"},
      {"replay:my trace.jsonl", "", "kavrix-update-cli '--simulate=replay:my trace.jsonl' update fw.dat"},
      {std::nullopt, "/dev/hidraw3", "kavrix-update-cli update fw.dat --device /dev/hidraw3"},
  };
  for (const Row& row : rows) EXPECT_EQ(RerunCommand(row.simulate, row.device, "fw.dat"), row.command);
}

// Every word of text, in order, whatever the line breaks.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

TEST(CliTexts, WrappingBreaksLinesOnlyBetweenWords) {
  struct Row {
    std::string text;
    int columns;
    std::string wrapped;
  };
  const Row rows[] = {
      {"short line", 40, "short line"},
      {"one two three four", 11, "one two\nthree four"},
      {"one two three", 0, "one two three"},                        // width unknown
      {"a unbreakablewordthatislong b", 10, "a\nunbreakablewordthatislong\nb"},  // never split
      {"1. Plug the receiver into a port", 17, "1. Plug the\n   receiver into\n   a port"},
      {"  --yes     Confirm the update without asking", 31,
       "  --yes     Confirm the update\n            without asking"},
      // A description column past the middle: the text goes on just past the option.
      {"  --timeout SECONDS           Seconds of silence", 40,
       "  --timeout SECONDS\n      Seconds of silence"},
      {"first line\n\nthird is a longer one", 12, "first line\n\nthird is a\nlonger one"},
      // CJK breaks between characters (two columns each), never before 。 or ，.
      {"\u5c06\u63a5\u6536\u5668\u3002\u8fde\u63a5", 9,
       "\u5c06\u63a5\u6536\n\u5668\u3002\u8fde\u63a5"},
  };
  for (const Row& row : rows) EXPECT_EQ(WrapToColumns(row.text, row.columns), row.wrapped) << row.text;

  // A command to paste back stays one line, however narrow the terminal.
  EXPECT_EQ(WrapToColumns("3. Run: tool --simulate update fw.dat", 16, "tool --simulate update fw.dat"),
            "3. Run:\n   tool --simulate update fw.dat");
}

TEST(CliTexts, HelpAndGuidanceFitAFortyColumnTerminal) {
  const std::string command = RerunCommand("fail-at=5", "", "/tmp/fw.dat");
  const std::string recovery = RecoveryText(
      RecoveryCause::Interrupted, LoadStringById(LANG_BASE_ENGLISH + IDS_GUIDE_TEXT), command);
  EXPECT_NE(WrapToColumns(recovery, 40, command).find("\n   " + command + "\n"), std::string::npos);
  for (const std::string& text :
       {ParseArguments({"--help"}).out, ParseArguments({"update", "--help"}).out, recovery}) {
    const std::string wrapped = WrapToColumns(text, 40);
    std::istringstream lines(wrapped);
    for (std::string line; std::getline(lines, line);) {
      // Only a word wider than the terminal may reach past it, alone.
      if (TextColumns(line) > 39) {
        EXPECT_EQ(Words(line).size(), 1u) << line;
      }
    }
    EXPECT_EQ(Words(wrapped), Words(text));
  }
}

TEST(CliTexts, EarlyCompletionSaysWhatWasSent) {
  EXPECT_EQ(EarlyCompletionText(96, 65536),
            "The receiver reported completion after 96 of 65,536 bytes.");
  EXPECT_EQ(EarlyCompletionText(0, 4096), "The receiver reported completion after 0 of 4,096 bytes.");
  EXPECT_EQ(EarlyCompletionText(4096, 4096), "");
}

}  // namespace
}  // namespace kavrix::cli
