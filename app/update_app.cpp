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
  if (!rest.empty()) {
    if (error) {
      *error = simulate.wordAfterBare == rest.front() ? StrayWordAfterSimulate(rest.front())
                                                      : "unknown argument: " + rest.front();
    }
    return std::nullopt;
  }
  GuiOptions options;
  options.simulatePlan = simulate.plan;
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
  {
    CUpdateDlg dlg(*platform->ports, *platform->enumerator, platform->watcher.get(),
                   *platform->drives);
    frontEnd.RunMainWindow(dlg);
  }  // the window object goes: its threads are joined before the platform ends
  m_nExitCode = 0;
  return false;
}

}  // namespace kavrix
