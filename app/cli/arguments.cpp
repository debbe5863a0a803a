/*
 * Turns the command line into a command to run, the text of --help or --version, or a usage error.
 * ParseArguments first works on the raw words: it notes --json and the command, turns the word
 * help into --help, and takes out --simulate and --wait. CLI11 then parses what is left into local
 * variables and into line. Ranges and options that exclude each other are checked after that, by
 * hand. Failures return through usageError, so commandLine is set only at the very end.
 */
#include "app/cli/arguments.h"
#include "app/cli/utf8_path.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <sstream>

#include "app/cli/exit_codes.h"
#include "app/platform/simulate_option.h"

#ifndef KAVRIX_VERSION
#define KAVRIX_VERSION "0"
#endif

namespace kavrix::cli {
namespace {

constexpr const char* DESCRIPTION =
    "Updates the firmware of the Kavrix Orvan Receiver over USB, or lists receivers, "
    "reads their firmware version and inspects image files.\n"
    "Results go to stdout, messages and progress to stderr.\n"
    "Exit codes: 0 done, 1 failed, 2 usage error (image unreadable; --record:\n"
    "a trace path that is refused), 3 no receiver, 4 cancelled by the user, 5 output\n"
    "lost (a result on stdout or the trace could not be written), 130 interrupted.\n"
    "With --json, --help and --version print one JSON result line (the text in it).";

// Must agree with TIMEOUT_MAX_TEXT in the header: the check uses this number, while the help and
// the error messages quote the text.
constexpr double TIMEOUT_MAX_SECONDS = 86400;
constexpr std::int64_t DEFAULT_TIMEOUT_SECONDS = 30;
constexpr std::int64_t DEFAULT_VERIFY_SECONDS = 20;

constexpr const char* WAIT_USAGE = "--wait[=SECONDS]";

// --simulate is read before CLI11 sees the command line (its plan only ever
// follows '='); the help shows it in that form.
class HelpFormatter : public CLI::Formatter {
 public:
  // Changes only how the names look in the help. The two options are registered as plain flags, so
  // CLI11 would not show the form with '='.
  std::string make_option_name(const CLI::Option* option, bool positional) const override {
    if (option->get_name() == "--simulate") return SIMULATE_USAGE;
    if (option->get_name() == "--wait") return WAIT_USAGE;
    return CLI::Formatter::make_option_name(option, positional);
  }
};

// A lone "-" is an ordinary word here, while "--" counts as an option word; callers that treat
// "--" specially test for it first.
bool IsOptionWord(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

// Keep in step with the subcommands registered in ParseArguments. "help" is left out on purpose:
// it is rewritten before CLI11 runs and has no Command value.
bool IsCommandWord(const std::string& arg) {
  return arg == "list" || arg == "version" || arg == "update" || arg == "inspect";
}

// --wait takes its limit only after '=' (like --simulate), so the word
// after it is never eaten. Takes every --wait out of args; false, with
// *error set, for a second one or a limit that is not seconds.
bool ExtractWaitOption(std::vector<std::string>& args, GlobalOptions* global, std::string* error) {
  std::vector<std::string> rest;
  for (std::string& arg : args) {
    if (arg == "--") {
      rest.push_back(std::move(arg));
      continue;
    }
    const bool bare = arg == "--wait";
    // The '=' is part of the test, so a longer name that merely starts with --wait stays in args
    // for CLI11 to judge.
    if (!bare && !arg.starts_with("--wait=")) {
      rest.push_back(std::move(arg));
      continue;
    }
    if (global->wait) {
      *error = "only one --wait is accepted";
      return false;
    }
    global->wait = true;
    if (!bare) {
      // 7 is the length of "--wait=". With nothing after the '=' the text is empty, which
      // ParseTimeoutSeconds refuses; only the bare form means no limit.
      const std::string text = arg.substr(7);
      global->waitLimit = ParseTimeoutSeconds(text);
      if (!global->waitLimit) {
        *error = "--wait: '" + text + "' is not a number of seconds from " +
                 std::string(TIMEOUT_MIN_TEXT) + " to " + TIMEOUT_MAX_TEXT;
        return false;
      }
    }
  }
  // Reached only on success. After a false return args still has its old length but holds
  // moved-from strings, so the caller must not go on with it.
  args = std::move(rest);
  return true;
}

}  // namespace

// The whole text has to be one plain decimal number: "1e3" stops at the 'e' and " 5" fails at the
// space. "0.5" gives 500 ms.
std::optional<std::chrono::milliseconds> ParseTimeoutSeconds(const std::string& text) {
  double seconds = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  const auto [stop, ec] = std::from_chars(begin, end, seconds, std::chars_format::fixed);
  if (text.empty() || ec != std::errc{} || stop != end || !std::isfinite(seconds)) return std::nullopt;
  // Tested before the conversion, so a huge number never reaches llround, whose result would not
  // fit.
  if (seconds > TIMEOUT_MAX_SECONDS) return std::nullopt;
  const auto ms = static_cast<std::int64_t>(std::llround(seconds * 1000.0));
  // Tested after rounding, which also catches zero and negative input: "0.0004" becomes 0.4,
  // rounds to 0 and is refused.
  if (ms < 1) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

ParsedArguments ParseArguments(const std::vector<std::string>& argsIn) {
  ParsedArguments parsed;
  std::vector<std::string> args = argsIn;
  // Done on the raw words ahead of all parsing, so that json and command are already filled in
  // when a later step fails. The first command word wins.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--json") parsed.json = true;
    if (parsed.command.empty() && IsCommandWord(arg)) {
      parsed.command = arg;
    }
  }
  // Captures parsed by reference and returns a copy of it, so the json and command found above
  // travel with the error.
  const auto usageError = [&](std::string error) {
    parsed.exitCode = EXIT_USAGE;
    parsed.error = std::move(error);
    parsed.hint = "Run with --help for more information.";
    return parsed;
  };

  // "help" and "help COMMAND" are --help and "COMMAND --help".
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;
    if (IsOptionWord(args[i])) {
      // These two take the next word as their value. Without the skip, "--record help list" would
      // take the file name for the help command. The form with '=' is a single word and needs no
      // skip.
      if (args[i] == "--timeout" || args[i] == "--record") ++i;  // and its value
      continue;
    }
    if (args[i] == "help") {
      if (i + 1 < args.size() && !IsOptionWord(args[i + 1]) && !IsCommandWord(args[i + 1])) {
        return usageError("help: unknown command '" + args[i + 1] +
                          "' (list, version, update, inspect)");
      }
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      // Puts --help behind the word that followed help: "help update" becomes "update --help". For
      // "help" alone the erase leaves an empty list, and min(1, 0) keeps the insert position at
      // its end.
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(std::min(i + 1, args.size())),
                  "--help");
    }
    // Only the first word that is neither an option nor an option's value can be the help command;
    // in "update help" the second word stays an image name.
    break;
  }

  SimulateOption simulate;
  std::string simulateError;
  if (!ExtractSimulateOption(args, &simulate, &simulateError)) return usageError(simulateError);
  GlobalOptions waitOptions;
  std::string waitError;
  if (!ExtractWaitOption(args, &waitOptions, &waitError)) return usageError(waitError);

  CLI::App app{DESCRIPTION, "kavrix-update-cli"};
  // The same options everywhere: CLI11 would take "/x" for an option on
  // Windows, and so a path like /tmp/fw.dat (under wine) for one.
  app.allow_windows_style_options(false);
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_version_flag("--version", std::string("kavrix-update-cli ") + KAVRIX_VERSION,
                       "Print the program's version and exit");
  // Exactly one subcommand: parse() throws when there is none.
  app.require_subcommand(1);
  app.fallthrough();  // global options may also follow the subcommand

  bool simulateShown = false;  // never set: the option is taken out above
  app.add_flag("--simulate", simulateShown,
               std::string("Run against the built-in simulated receiver instead of hardware. ") +
                   SimulatePlanSummary() + " The plan follows '=': --simulate=PLAN.");
  // Kept as text so that ParseTimeoutSeconds, not CLI11, decides what a number is and the error
  // can quote what was typed.
  std::string timeoutText;
  app.add_option("--timeout", timeoutText,
                 std::string("Seconds of silence from the receiver before the update or query "
                             "gives up: ") +
                     TIMEOUT_MIN_TEXT + " to " + TIMEOUT_MAX_TEXT + ", decimals allowed (default " +
                     std::to_string(DEFAULT_TIMEOUT_SECONDS) + ")")
      ->type_name("SECONDS");
  bool json = false;
  app.add_flag("--json", json,
               "Write one JSON object per line on stdout for every event and result, and "
               "nothing else there");

  bool waitShown = false;  // never set: the option is taken out above
  app.add_flag("--wait", waitShown,
               "(list, version, update) When no receiver is there, wait until one is plugged in "
               "(at most SECONDS; no limit without it) instead of exiting with 3; Ctrl-C ends "
               "the wait. The limit follows '=': --wait=SECONDS.");
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose,
               "Also tell what the tool does on the side (e.g. the sleep inhibitor)");
  std::string recordFile;
  app.add_option("--record", recordFile,
                 "Write a trace of the session with the receiver to FILE (JSON lines, created "
                 "readable by you only; the image's bytes are never written)")
      ->type_name("FILE");

  // Never parsed: the word is turned into --help above.
  app.add_subcommand("help", "Show this help, or a command's (help COMMAND)");
  CLI::App* list = app.add_subcommand("list", "List the receivers present (exit 3 if none)");

  // CLI11 holds references to the fields bound below and writes them during parse(), so line must
  // stay in place until then; it is moved out only at the end.
  CommandLine line;
  CLI::App* version = app.add_subcommand(
      "version", "Print the receiver's firmware version (exit 1 if it does not answer in time)");
  version->add_option("--device", line.versionDevice,
                      "The receiver to ask: its HID interface (e.g. /dev/hidraw3) or its "
                      "identifier from list (usb:PORT, serial:SERIAL)")
      ->type_name("PATH");

  // Taken as a UTF-8 string and converted by PathFromUtf8 later. A path built straight from a
  // narrow string would be read in the ANSI code page on Windows.
  std::string image;
  CLI::App* update = app.add_subcommand(
      "update", "Update the receiver with IMAGE (asks for confirmation unless --yes)");
  update->add_option("IMAGE", image, "The firmware image file (.dat)")->required();
  update->add_flag("-y,--yes", line.update.assumeYes, "Confirm the update without asking");
  update->add_flag("--all", line.update.all,
                   "Update every receiver present, one after another, and print a summary "
                   "(exit: the worst status)");
  update->add_flag("--stop-on-error", line.update.stopOnError,
                   "With --all: stop at the first receiver that fails");
  update->add_flag("--allow-older", line.update.allowOlder,
                   "With --yes: install an image older than the receiver's firmware (refused "
                   "with exit 2 otherwise)");
  update->add_flag("--allow-reinstall", line.update.allowReinstall,
                   "With --yes: install the version the receiver already runs (refused with "
                   "exit 2 otherwise)");
  std::string verifyTimeoutText;
  update->add_option("--verify-timeout", verifyTimeoutText,
                     "After the update, wait at most SECONDS for the receiver to come back and "
                     "report the image's version (default " +
                         std::to_string(DEFAULT_VERIFY_SECONDS) +
                         "); a receiver that reports another version fails the update (exit 1)")
      ->type_name("SECONDS");
  bool noVerify = false;
  update->add_flag("--no-verify", noVerify,
                   "Do not wait for the receiver to come back after the update");
  update->add_option("--device", line.update.device,
                     "The receiver to update: its HID interface (e.g. /dev/hidraw3) or its "
                     "identifier from list (usb:PORT, serial:SERIAL)")
      ->type_name("PATH");

  std::string inspectImage;
  CLI::App* inspect = app.add_subcommand(
      "inspect", "Show what IMAGE holds and whether it is valid (exit 1 invalid, 2 unreadable)");
  inspect->add_option("IMAGE", inspectImage, "The firmware image file (.dat)")->required();

  // CLI11 takes the words last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // CLI11 reports --help and --version by throwing too, as ParseError types whose exit code is
    // 0, so the handler below serves both success and failure.
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    // exit() only formats the message into the two streams. err is not used: the reason for a
    // failure comes from what(), which keeps it free of CLI11's own help hint.
    const int code = app.exit(e, out, err);
    if (code == 0) {  // --help, --version
      parsed.exitCode = EXIT_OK;
      parsed.out = out.str();
      parsed.shown = dynamic_cast<const CLI::CallForVersion*>(&e) != nullptr ? "version" : "help";
      return parsed;
    }
    std::string reason = e.what();
    // "--simulate drive list": the word after a bare --simulate was meant
    // as its plan.
    if (simulate.wordAfterBare && !IsOptionWord(*simulate.wordAfterBare) &&
        reason.find(*simulate.wordAfterBare) != std::string::npos) {
      reason = StrayWordAfterSimulate(*simulate.wordAfterBare);
    }
    return usageError(reason);
  }

  line.global.simulate = simulate.plan;
  line.global.json = json;
  line.global.verbose = verbose;
  line.global.wait = waitOptions.wait;
  line.global.waitLimit = waitOptions.waitLimit;
  // count() tells an empty value from an option that was not given: --record "" is refused instead
  // of silently recording nothing.
  if (app.get_option("--record")->count() > 0) {
    if (recordFile.empty()) return usageError("--record needs a FILE");
    line.global.record = recordFile;
  }
  // The default goes in first and is replaced only by a value that parsed, so the timeout is set
  // for every command.
  line.global.timeout = std::chrono::seconds(DEFAULT_TIMEOUT_SECONDS);
  if (!timeoutText.empty() || app.get_option("--timeout")->count() > 0) {
    const std::optional<std::chrono::milliseconds> timeout = ParseTimeoutSeconds(timeoutText);
    if (!timeout) {
      return usageError("--timeout: '" + timeoutText + "' is not a number of seconds from " +
                        TIMEOUT_MIN_TEXT + " to " + TIMEOUT_MAX_TEXT);
    }
    line.global.timeout = *timeout;
  }

  if (list->parsed()) {
    line.command = Command::List;
  } else if (version->parsed()) {
    line.command = Command::Version;
  } else if (update->parsed()) {
    line.command = Command::Update;
    line.update.image = PathFromUtf8(image);
    // These rules need the whole command line, since the options may come in either order; so they
    // are checked after parse().
    if (line.update.all && !line.update.device.empty()) {
      return usageError("--all updates every receiver: it does not go with --device");
    }
    if (line.update.stopOnError && !line.update.all) {
      return usageError("--stop-on-error goes with --all");
    }
    line.update.verify = !noVerify;
    // Set with --no-verify as well; verify is what says whether the wait is wanted.
    line.update.verifyTimeout = std::chrono::seconds(DEFAULT_VERIFY_SECONDS);
    if (update->get_option("--verify-timeout")->count() > 0) {
      if (noVerify) return usageError("--verify-timeout does not go with --no-verify");
      const std::optional<std::chrono::milliseconds> wait = ParseTimeoutSeconds(verifyTimeoutText);
      if (!wait) {
        return usageError("--verify-timeout: '" + verifyTimeoutText +
                          "' is not a number of seconds from " + TIMEOUT_MIN_TEXT + " to " +
                          TIMEOUT_MAX_TEXT);
      }
      line.update.verifyTimeout = *wait;
    }
  } else if (inspect->parsed()) {
    line.command = Command::Inspect;
    line.inspectImage = PathFromUtf8(inspectImage);
  } else {
    // Also catches the help subcommand, which CLI11 knows but which none of the branches above
    // handles.
    return usageError("a command is required: list, version, update or inspect");
  }
  // exitCode is still 0 here, as it is after --help, so a caller has to look at commandLine to
  // tell a command to run from text to print.
  parsed.commandLine = std::move(line);
  return parsed;
}

}  // namespace kavrix::cli
