// The command line of kavrix-update-cli, read into what the commands run
// with. Nothing here writes or exits: the caller prints what it is given.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/commands.h"

namespace kavrix::cli {

enum class Command { List, Version, Update, Inspect };

struct CommandLine {
  Command command = Command::List;
  GlobalOptions global;
  std::string versionDevice;  // version --device
  UpdateArgs update;
  std::filesystem::path inspectImage;
};

struct ParsedArguments {
  std::optional<CommandLine> commandLine;  // set when a command is to run
  // Otherwise: 0 after --help or --version (text in out), EXIT_USAGE for a
  // bad command line (a one-line reason in error, a hint in hint).
  int exitCode = 0;
  std::string out;
  std::string error;
  std::string hint;
  bool json = false;    // --json was given, so a usage error is also told as a JSON result
  std::string command;  // the subcommand named, if any (for that result)
  std::string shown;    // after exit 0 without a command: "help" or "version"
};

// args excludes the program name.
ParsedArguments ParseArguments(const std::vector<std::string>& args);

// --timeout: seconds from TIMEOUT_MIN_TEXT to TIMEOUT_MAX_TEXT, decimals
// allowed ("0.5", "90"), rounded to milliseconds. Empty for anything else
// (not a number, nan, inf, out of range).
inline constexpr const char* TIMEOUT_MIN_TEXT = "0.001";
inline constexpr const char* TIMEOUT_MAX_TEXT = "86400";
std::optional<std::chrono::milliseconds> ParseTimeoutSeconds(const std::string& text);

}  // namespace kavrix::cli
