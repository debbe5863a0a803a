// kavrix-update: the firmware updater's window.
#include <QApplication>
#include <QMessageBox>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/qt/qt_app_setup.h"
#include "app/qt/termination_signals.h"
#include "app/qt/update_window.h"
#include "app/update_app.h"
#include "app/update_dlg.h"
#include "text/lang.h"

#ifndef KAVRIX_VERSION
// Stands in when the build passes no version; a definition from outside must also be a string
// literal, since --version prints it with %s.
#define KAVRIX_VERSION "0"
#endif

namespace {

constexpr const char* kUsage = "usage: kavrix-update [--simulate[=PLAN]] [--record FILE]\n";

// The exit statuses listed here mirror what main returns, so change both together.
constexpr const char* kHelp =
    "usage: kavrix-update [--simulate[=PLAN]] [--record FILE]\n"
    "\n"
    "The window that updates the firmware of a Kavrix Orvan Receiver.\n"
    "\n"
    "  --simulate[=PLAN]  run against the built-in simulated receiver; PLAN is one of\n"
    "                     its fault plans, as kavrix-update-cli(1) lists them\n"
    "  --record FILE      write what passes between the window and the receiver\n"
    "                     to FILE as a JSON-lines trace (--record=FILE too)\n"
    "  --help             show this help and exit\n"
    "  --version          show the program's version and exit\n"
    "\n"
    "Exit status: 0 when the window was closed; 1 when it could not start; 2 for a\n"
    "usage error; 128 + N when signal N ended it (SIGHUP 129, SIGINT 130,\n"
    "SIGTERM 143), after it closed as the close box does.\n";

bool EnvironmentSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Why Qt would find no display to open the window on, or empty when there
// is one. Qt aborts the process when its platform cannot start; this asks
// first. QT_QPA_PLATFORM names the platforms Qt tries (a ';' list): X11
// needs DISPLAY, Wayland WAYLAND_DISPLAY; the others (offscreen, vnc, the
// framebuffers) are taken as able to start. Without it, either display.
std::string MissingDisplay() {
  const char* platforms = std::getenv("QT_QPA_PLATFORM");
  if (platforms == nullptr || *platforms == '\0') {
    if (EnvironmentSet("DISPLAY") || EnvironmentSet("WAYLAND_DISPLAY")) return {};
    return "no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is set); "
           "kavrix-update-cli updates from a terminal";
  }
  std::string list = platforms;
  std::string first;
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t end = std::min(list.find(';', start), list.size());
    const std::string platform = list.substr(start, end - start);
    const std::string name = platform.substr(0, platform.find(':'));
    if (first.empty()) first = name;
    if (name == "xcb") {
      if (EnvironmentSet("DISPLAY")) return {};
    } else if (name.rfind("wayland", 0) == 0) {
      if (EnvironmentSet("WAYLAND_DISPLAY")) return {};
    } else if (!name.empty()) {
      return {};
    }
    start = end + 1;
  }
  return "no display to show the window on (QT_QPA_PLATFORM is " + list + ", but " +
         (first == "xcb" ? "DISPLAY" : "WAYLAND_DISPLAY") +
         " is not set); kavrix-update-cli updates from a terminal";
}

class QtFrontEnd : public kavrix::UpdateFrontEnd {
 public:
  explicit QtFrontEnd(kavrix::TerminationSignals& termination) : m_signals(termination) {}

  void RunMainWindow(kavrix::CUpdateDlg& dlg) override {
    // Lives on this stack frame, so the window is destroyed when the modal run is over and this
    // method returns.
    kavrix::QtUpdateWindow window(dlg);
    // A signal closes the window as the close box does, without asking.
    m_signals.SetAction([&dlg](int) { dlg.OnTerminate(); });
    dlg.DoModal(window);
    // The action holds dlg by reference, so it is dropped before this call returns. A signal
    // arriving later is kept undelivered, but Received() still reports it to main.
    m_signals.SetAction({});
  }

  void ReportStartError(const std::string& message) override {
    // Written before the message box, which blocks until it is dismissed, so a terminal shows the
    // reason at once.
    std::fprintf(stderr, "kavrix-update: %s\n", message.c_str());
    QMessageBox::critical(nullptr, QString::fromStdString(kavrix::LoadLangString(kavrix::IDS_APP_TITLE)),
                          QString::fromStdString(message));
  }

 private:
  // Not owned: main declares the signals before the front end, so they outlive it.
  kavrix::TerminationSignals& m_signals;
};

}  // namespace

int main(int argc, char** argv) {
  // The program reads no arguments but --simulate[=PLAN], --record FILE,
  // --help and --version; Qt's own options are not taken either
  // (QT_QPA_PLATFORM and friends still work).
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args.front() == "--help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (args.size() == 1 && args.front() == "--version") {
    std::printf("kavrix-update %s\n", KAVRIX_VERSION);
    return 0;
  }
  std::string error;
  const std::optional<kavrix::GuiOptions> options = kavrix::ParseGuiArguments(args, &error);
  if (!options) {
    std::fprintf(stderr, "kavrix-update: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  if (const std::string missing = MissingDisplay(); !missing.empty()) {
    std::fprintf(stderr, "kavrix-update: %s\n", missing.c_str());
    return 1;
  }
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QApplication application(qtArgc, qtArgv);
  kavrix::PrepareApplication(application);
  QGuiApplication::setDesktopFileName(QStringLiteral("io.github.kavrix.Update"));
  kavrix::TerminationSignals termination;
  QtFrontEnd frontEnd(termination);
  kavrix::theApp.InitInstance(*options, frontEnd);
  if (const int signo = termination.Received(); signo != 0) return kavrix::TerminationSignals::ExitStatus(signo);
  return kavrix::theApp.ExitCode();
}
