#include "app/update_app.h"

#include "app/platform/platform.h"
#include "app/update_dlg.h"
#include "device/sim/receiver_emulator.h"

namespace kavrix {

CUpdateApp theApp;

std::optional<GuiOptions> ParseGuiArguments(const std::vector<std::string>& args,
                                            std::string* error) {
  static constexpr std::string_view kSimulate = "--simulate";
  static constexpr std::string_view kRecord = "--record";
  const auto fail = [&](const std::string& message) -> std::optional<GuiOptions> {
    if (error) *error = message;
    return std::nullopt;
  };
  GuiOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool simulate = arg == kSimulate || (arg.starts_with(kSimulate) &&
                                               arg.size() > kSimulate.size() &&
                                               arg[kSimulate.size()] == '=');
    const bool record = arg == kRecord || arg.starts_with(std::string(kRecord) + "=");
    if (simulate) {
      if (options.simulatePlan) return fail("only one --simulate is accepted");
      options.simulatePlan = arg == kSimulate ? std::string() : arg.substr(kSimulate.size() + 1);
    } else if (record) {
      if (options.recordFile) return fail("only one --record is accepted");
      if (arg == kRecord) {
        if (i + 1 >= args.size()) return fail("--record needs a FILE");
        options.recordFile = args[++i];
      } else {
        options.recordFile = arg.substr(kRecord.size() + 1);
      }
      if (options.recordFile->empty()) return fail("--record needs a FILE");
    } else {
      return fail("unknown argument: " + arg);
    }
  }
  if (options.simulatePlan) {
    std::string planError;
    if (!sim::FaultPlan::Parse(*options.simulatePlan, &planError)) {
      if (error) *error = "--simulate: " + planError;
      return std::nullopt;
    }
  }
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
  {
    CUpdateDlg dlg(*platform->ports, *platform->enumerator, platform->watcher.get(),
                   *platform->drives, platform->power.get(), platform->trace.get());
    frontEnd.RunMainWindow(dlg);
  }  // the window object goes: its threads are joined before the platform ends
  m_nExitCode = 0;
  return false;
}

}  // namespace kavrix
