// kavrix-update-cli: the command-line front end of Kavrix Update.
#include <iostream>

#include "app/cli/arguments.h"
#include "app/cli/cli_main.h"
#include "app/cli/commands.h"
#include "app/cli/console.h"
#include "app/cli/exit_codes.h"
#include "app/cli/terminal.h"

namespace {

int Main(const std::vector<std::string>& args) {
  using namespace kavrix::cli;
  const ParsedArguments parsed = ParseArguments(args);
  if (!parsed.commandLine) {
    std::cout << parsed.out << std::flush;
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
  console.WriteResult(code, name);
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
  return kavrix::cli::CliMain(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
