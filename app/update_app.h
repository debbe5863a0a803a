// CUpdateApp: the GUI program's start-up. theApp builds the platform (the
// real devices, or the built-in simulated receiver behind --simulate),
// constructs the main window, runs it modally through the toolkit front
// end and ends when it closes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavrix {

class CUpdateDlg;
namespace sim {
class ReceiverEmulator;
}  // namespace sim

struct GuiOptions {
  // Set by --simulate (empty plan) or --simulate=PLAN.
  std::optional<std::string> simulatePlan;
  // Set by --record FILE (or --record=FILE): the trace to write.
  std::optional<std::string> recordFile;
};

// The GUI reads two optional arguments, each at most once: --simulate[=PLAN]
// with PLAN one of the simulated receiver's fault plans, and --record FILE;
// anything else, or a plan that does not parse, is refused with *error
// set. args excludes the program name.
std::optional<GuiOptions> ParseGuiArguments(const std::vector<std::string>& args,
                                            std::string* error);

// What the start-up needs of a toolkit.
class UpdateFrontEnd {
 public:
  virtual ~UpdateFrontEnd() = default;
  // Creates the toolkit window for dlg and runs dlg.DoModal with it.
  virtual void RunMainWindow(CUpdateDlg& dlg) = 0;
  // Tells the user that the program cannot start, and why.
  virtual void ReportStartError(const std::string& message) = 0;
  // Behind --simulate, before RunMainWindow: the simulated receiver, which
  // lives until RunMainWindow has returned. Front ends that let a test plug
  // it in and out keep it; the default ignores it.
  virtual void AttachSimulatedReceiver(sim::ReceiverEmulator* /*emulator*/) {}
};

class CUpdateApp {
 public:
  // Builds the platform for options, runs the main window modally and
  // destroys it (its threads stopped and joined). Returns false, so that
  // no further message loop runs; ExitCode tells how it went.
  bool InitInstance(const GuiOptions& options, UpdateFrontEnd& frontEnd);

  // 0 after the window ran, 1 when the platform could not be started.
  int ExitCode() const { return m_nExitCode; }

 private:
  int m_nExitCode = 0;
};

extern CUpdateApp theApp;

}  // namespace kavrix
