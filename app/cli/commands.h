// The subcommands of kavrix-update-cli. Each returns the process's exit
// code (exit_codes.h) and writes only through the Console.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/cli/console.h"

namespace kavrix::cli {

struct GlobalOptions {
  std::optional<std::string> simulate;  // fault plan when --simulate was given
  std::chrono::milliseconds timeout{30000};
  bool json = false;
  bool verbose = false;
  std::optional<std::filesystem::path> record;  // --record FILE
  // --wait[=SECONDS]: wait for a receiver instead of giving up (no limit
  // when waitLimit is empty).
  bool wait = false;
  std::optional<std::chrono::milliseconds> waitLimit;
};

// The receivers present, one line each.
int RunList(const GlobalOptions& global, Console& console);

// The receiver's firmware version as the main window shows it, on stdout.
// device: the HID interface to ask (empty: the one the search finds).
int RunVersion(const GlobalOptions& global, const std::string& device, Console& console);

struct UpdateArgs {
  std::filesystem::path image;
  bool assumeYes = false;
  std::string device;
  bool all = false;          // --all: every receiver present, one after another
  bool stopOnError = false;  // --stop-on-error: with --all, stop at the first failure
  // With --yes, an image older than the receiver's firmware, or of the
  // same version, is refused unless these allow it.
  bool allowOlder = false;
  bool allowReinstall = false;
  // After a success: wait this long for the receiver to come back and
  // report the image's version (--verify-timeout); --no-verify skips it.
  std::chrono::milliseconds verifyTimeout{20000};
  bool verify = true;
};

// The whole update of the receiver with the image, over HID or by copy.
int RunUpdate(const GlobalOptions& global, const UpdateArgs& args, Console& console);

// What the image holds and whether it is valid.
int RunInspect(const std::filesystem::path& image, Console& console);

// An image's version as users see it before an update: "V2.20", "V2.10  Beta3".
std::string ShownImageVersion(std::uint32_t dwVersion);

}  // namespace kavrix::cli
