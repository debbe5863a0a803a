// kavrix-update-cli: the command-line front end of Kavrix Update.
#include <iostream>

#include "app/cli/arguments.h"
#include "app/cli/cli_main.h"
#include "app/cli/commands.h"
#include "app/cli/console.h"
#include "app/cli/exit_codes.h"
#include "app/cli/terminal.h"
#include "app/cli/texts.h"

namespace {

int Main(const std::vector<std::string>& args) {
  using namespace kavrix::cli;
  const ParsedArguments parsed = ParseArguments(args);
  if (!parsed.commandLine) {
    // Help fitted to the terminal, so that it never breaks a word there.
    std::cout << WrapToColumns(parsed.out, OutputColumns(StdStream::Out)) << std::flush;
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
  switch (line.command) {
    case Command::List:
      return RunList(line.global, console);
    case Command::Version:
      return RunVersion(line.global, line.versionDevice, console);
    case Command::Update:
      return RunUpdate(line.global, line.update, console);
    case Command::Inspect:
      return RunInspect(line.inspectImage, console);
  }
  return EXIT_USAGE;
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
