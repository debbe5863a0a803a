#include "app/update_app.h"

#include "app/platform/platform.h"
#include "app/update_dlg.h"
#include "device/sim/receiver_emulator.h"

namespace kavrix {

CUpdateApp theApp;

std::optional<GuiOptions> ParseGuiArguments(const std::vector<std::string>& args,
                                            std::string* error) {
  static constexpr std::string_view kSimulate = "--simulate";
  GuiOptions options;
  for (const std::string& arg : args) {
    if (options.simulatePlan) {
      if (error) *error = "only one --simulate is accepted";
      return std::nullopt;
    }
    if (arg == kSimulate) {
      options.simulatePlan = std::string();
    } else if (arg.starts_with(kSimulate) && arg.size() > kSimulate.size() &&
               arg[kSimulate.size()] == '=') {
      options.simulatePlan = arg.substr(kSimulate.size() + 1);
    } else {
      if (error) *error = "unknown argument: " + arg;
      return std::nullopt;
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
  frontEnd.AttachSimulatedReceiver(platform->emulator.get());
  {
    CUpdateDlg dlg(*platform->ports, *platform->enumerator, platform->watcher.get(),
                   *platform->drives);
    frontEnd.RunMainWindow(dlg);
  }  // the window object goes: its threads are joined before the platform ends
  m_nExitCode = 0;
  return false;
}

}  // namespace kavrix
