#include "app/update_app.h"

#include "app/platform/platform.h"
#include "app/platform/simulate_option.h"
#include "app/update_dlg.h"
#include "device/sim/receiver_emulator.h"

namespace kavrix {

CUpdateApp theApp;

std::optional<GuiOptions> ParseGuiArguments(const std::vector<std::string>& args,
                                            std::string* error) {
  std::vector<std::string> rest = args;
  SimulateOption simulate;
  if (!ExtractSimulateOption(rest, &simulate, error)) return std::nullopt;
  // --record FILE or --record=FILE, once.
  std::optional<std::string> recordFile;
  static constexpr std::string_view kRecord = "--record";
  // i advances only past other words, since after an erase the next word slides into its place.
  // With "--record a.dat x" the first two words go, i stays 0 and x is looked at next.
  for (std::size_t i = 0; i < rest.size();) {
    const std::string& arg = rest[i];
    if (arg != kRecord && !arg.starts_with(std::string(kRecord) + "=")) {
      ++i;
      continue;
    }
    std::string file;
    std::size_t words = 1;
    if (arg == kRecord) {
      if (i + 1 < rest.size()) file = rest[i + 1];
      words = 2;
    } else {
      file = arg.substr(kRecord.size() + 1);
    }
    // A second --record is reported as such even when its FILE is missing too, because recordFile
    // decides the message.
    if (file.empty() || recordFile) {
      if (error) *error = recordFile ? "only one --record is accepted" : "--record needs a FILE";
      return std::nullopt;
    }
    recordFile = file;
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i),
               rest.begin() + static_cast<std::ptrdiff_t>(std::min(i + words, rest.size())));
  }
  if (!rest.empty()) {
    if (error) {
      *error = simulate.wordAfterBare == rest.front() ? StrayWordAfterSimulate(rest.front())
                                                      : "unknown argument: " + rest.front();
    }
    return std::nullopt;
  }
  GuiOptions options;
  options.simulatePlan = simulate.plan;
  options.recordFile = recordFile;
  return options;
}

bool CUpdateApp::InitInstance(const GuiOptions& options, UpdateFrontEnd& frontEnd) {
  std::string error;
  std::optional<Platform> platform = CreatePlatform(options.simulatePlan, &error);
  if (!platform || !platform->ports || !platform->enumerator || !platform->drives) {
    frontEnd.ReportStartError(error.empty() ? "the device layer could not be started" : error);
    m_nExitCode = 1;
    return false;
  }
  if (options.recordFile &&
      !StartRecording(*platform, *options.recordFile, "kavrix-update", &error)) {
    frontEnd.ReportStartError(error);
    m_nExitCode = 1;
    return false;
  }
  frontEnd.AttachSimulatedReceiver(platform->emulator.get());
  {
    CUpdateDlg dlg(*platform->ports, *platform->enumerator, platform->watcher.get(),
                   *platform->drives, platform->power.get(), platform->trace.get());
    dlg.ShowSimulation(options.simulatePlan);
    frontEnd.RunMainWindow(dlg);
  }  // the window object goes: its threads are joined before the platform ends
  m_nExitCode = 0;
  return false;
}

}  // namespace kavrix
