// kavrix-update-cli: the command-line front end of Kavrix Update.
#include <iostream>

#ifndef _WIN32
#include <fcntl.h>

#include <cerrno>
#endif

#include "app/cli/arguments.h"
#include "app/cli/cli_main.h"
#include "app/cli/commands.h"
#include "app/cli/console.h"
#include "app/cli/exit_codes.h"
#include "app/cli/terminal.h"
#include "app/cli/texts.h"

namespace {

int OutputLost(const std::string& where, const std::string& why) {
  std::cerr << "kavrix-update-cli: results on " << where << " were lost: " << why << "\n";
  return kavrix::cli::EXIT_OUTPUT_LOST;
}

int Main(const std::vector<std::string>& args) {
  using namespace kavrix::cli;
  const ParsedArguments parsed = ParseArguments(args);
  if (!parsed.commandLine) {
    if (parsed.json && parsed.exitCode == EXIT_OK) {
      // --help and --version with --json: the text inside one result, so
      // that stdout stays JSON only.
      nlohmann::json result = {{"event", "result"}, {"command", nullptr}, {"exit", EXIT_OK},
                               {"outcome", parsed.shown}, {"text", parsed.out}};
      std::cout << JsonLine(result) << std::flush;
      return std::cout ? EXIT_OK : OutputLost("stdout", "the result could not be written");
    }
    // Help fitted to the terminal, so that it never breaks a word there.
    std::cout << WrapToColumns(parsed.out, OutputColumns(StdStream::Out)) << std::flush;
    if (parsed.exitCode == EXIT_OK && !std::cout) {
      return OutputLost("stdout", "the text could not be written");
    }
    if (parsed.exitCode != EXIT_OK) {
      std::cerr << "kavrix-update-cli: " << parsed.error << "\n" << parsed.hint << "\n";
      if (parsed.json) {
        nlohmann::json result = {{"event", "result"}, {"exit", parsed.exitCode},
                                 {"outcome", "usage"}, {"error", parsed.error}};
        result["command"] = parsed.command.empty() ? nlohmann::json() : nlohmann::json(parsed.command);
        std::cout << JsonLine(result) << std::flush;
      }
    }
    return parsed.exitCode;
  }
  const CommandLine& line = *parsed.commandLine;
  Console console({line.global.json, IsTerminal(StdStream::Err), line.global.verbose});
  // Whatever way the command ends, the result is the last line on stdout.
  int code = EXIT_USAGE;
  const char* name = "";
  try {
    switch (line.command) {
      case Command::List:
        name = "list";
        code = RunList(line.global, console);
        break;
      case Command::Version:
        name = "version";
        code = RunVersion(line.global, line.versionDevice, console);
        break;
      case Command::Update:
        name = "update";
        code = RunUpdate(line.global, line.update, console);
        break;
      case Command::Inspect:
        name = "inspect";
        code = RunInspect(line.inspectImage, console);
        break;
    }
  } catch (const std::exception& e) {
    console.Message(std::string("kavrix-update-cli: ") + e.what(), "error");
    console.Event({{"event", "result"}, {"outcome", "failed"}, {"error", e.what()}});
    code = EXIT_FAILED;
  }
  // Results that never reached stdout: a run that would have ended well
  // ends with EXIT_OUTPUT_LOST; any other keeps its own status, which
  // says more. The result line is checked too.
  bool toldLost = false;
  const auto checkLost = [&] {
    const std::string lost = console.StdoutLost();
    if (lost.empty() || toldLost) return;
    toldLost = true;
    const int lostCode = OutputLost("stdout", lost);
    if (code == EXIT_OK) code = lostCode;
  };
  checkLost();
  console.WriteResult(code, name);
  checkLost();
  return code;
}

}  // namespace

int kavrix::cli::CliMain(const std::vector<std::string>& args) {
  try {
    return Main(args);
  } catch (const std::exception& e) {
    std::cerr << "kavrix-update-cli: " << e.what() << "\n";
    return kavrix::cli::EXIT_FAILED;
  }
}

// Windows programs start in wmain (main_win32.cpp).
#ifndef _WIN32
int main(int argc, char** argv) {
  // Before anything is opened: a closed 0, 1 or 2 gets /dev/null, so that
  // no file or device opened later takes its number and with it text
  // meant for the terminal.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) return kavrix::cli::EXIT_FAILED;  // nothing to tell it on
  }
  return kavrix::cli::CliMain(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
