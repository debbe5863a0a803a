// kavrix-update-cli: the command-line front end of Kavrix Update.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <iostream>

#include "app/cli/commands.h"
#include "app/cli/console.h"
#include "app/cli/exit_codes.h"

#ifndef KAVRIX_VERSION
#define KAVRIX_VERSION "0"
#endif

namespace {

constexpr const char* DESCRIPTION =
    "Updates the firmware of the Kavrix Orvan Receiver over USB, or lists receivers,\n"
    "reads their firmware version and inspects image files.\n"
    "Exit codes: 0 done, 1 failed, 2 usage error (inspect: image unreadable),\n"
    "3 no receiver, 4 cancelled by the user, 130 interrupted.";

int Main(int argc, char** argv) {
  CLI::App app{DESCRIPTION, "kavrix-update-cli"};
  app.set_version_flag("--version", std::string("kavrix-update-cli ") + KAVRIX_VERSION,
                       "Print the program's version and exit");
  app.require_subcommand(1);
  app.fallthrough();  // global options may also follow the subcommand

  std::optional<std::string> simulate;
  std::string plan;
  CLI::Option* simulateOption =
      app.add_option("--simulate", plan,
                     "Run against the built-in simulated receiver instead of hardware. PLAN is a "
                     "comma-separated fault plan: fail-at=N, reject, reject-at=N, notice, "
                     "notice-at=N, silent, silent-from=N, unplug-at=N, duplicate-at=N, garbage, "
                     "silent-version, drive (update-drive mode), usb-frame (1 ms per answer), "
                     "version=N, absent (no receiver plugged in). Write it as --simulate=PLAN.")
          ->expected(0, 1)
          ->type_name("PLAN");
  double timeoutSeconds = 30;
  app.add_option("--timeout", timeoutSeconds,
                 "Seconds of silence from the receiver before the update or query gives up "
                 "(default 30)")
      ->check(CLI::PositiveNumber)
      ->type_name("SECONDS");
  bool json = false;
  app.add_flag("--json", json,
               "Write one JSON object per line on stdout for every event and result, and "
               "nothing else there");

  bool verbose = false;
  app.add_flag("-v,--verbose", verbose,
               "Also tell what the tool does on the side (e.g. the sleep inhibitor)");

  std::string recordFile;
  CLI::Option* recordOption =
      app.add_option("--record", recordFile,
                     "Write a trace of the session with the receiver to FILE (JSON lines, "
                     "created readable by you only; the image's bytes are never written)")
          ->type_name("FILE");

  CLI::App* list = app.add_subcommand("list", "List the receivers present (exit 3 if none)");

  std::string versionDevice;
  CLI::App* version = app.add_subcommand(
      "version", "Print the receiver's firmware version (exit 1 if it does not answer in time)");
  version->add_option("--device", versionDevice, "The receiver's HID interface, e.g. /dev/hidraw3")
      ->type_name("PATH");

  kavrix::cli::UpdateArgs updateArgs;
  std::string image;
  CLI::App* update = app.add_subcommand(
      "update", "Update the receiver with IMAGE (asks for confirmation unless --yes)");
  update->add_option("IMAGE", image, "The firmware image file (.dat)")->required();
  update->add_flag("-y,--yes", updateArgs.assumeYes, "Confirm the update without asking");
  update->add_option("--device", updateArgs.device,
                     "The receiver's HID interface, e.g. /dev/hidraw3")
      ->type_name("PATH");

  std::string inspectImage;
  CLI::App* inspect = app.add_subcommand(
      "inspect", "Show what IMAGE holds and whether it is valid (exit 1 invalid, 2 unreadable)");
  inspect->add_option("IMAGE", inspectImage, "The firmware image file (.dat)")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, std::cout, std::cerr);
    return code == 0 ? kavrix::cli::EXIT_OK : kavrix::cli::EXIT_USAGE;
  }
  if (simulateOption->count() > 0) simulate = plan;

  kavrix::cli::GlobalOptions global;
  global.simulate = simulate;
  global.json = json;
  global.verbose = verbose;
  if (recordOption->count() > 0) global.record = recordFile;
  global.timeout = std::chrono::milliseconds(std::llround(timeoutSeconds * 1000.0));

  kavrix::cli::Console console({json, ::isatty(STDERR_FILENO) == 1, verbose});
  if (list->parsed()) return kavrix::cli::RunList(global, console);
  if (version->parsed()) return kavrix::cli::RunVersion(global, versionDevice, console);
  if (update->parsed()) {
    updateArgs.image = image;
    return kavrix::cli::RunUpdate(global, updateArgs, console);
  }
  if (inspect->parsed()) return kavrix::cli::RunInspect(inspectImage, console);
  return kavrix::cli::EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "kavrix-update-cli: " << e.what() << "\n";
    return kavrix::cli::EXIT_FAILED;
  }
}
