// kavrix-update: the firmware updater's window.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <string>
#include <vector>

#include "app/qt/update_window.h"
#include "app/update_app.h"
#include "app/update_dlg.h"
#include "ui/lang.h"

namespace {

class QtFrontEnd : public kavrix::UpdateFrontEnd {
 public:
  void RunMainWindow(kavrix::CUpdateDlg& dlg) override {
    kavrix::QtUpdateWindow window(dlg);
    dlg.DoModal(window);
  }

  void ReportStartError(const std::string& message) override {
    std::fprintf(stderr, "kavrix-update: %s\n", message.c_str());
    QMessageBox::critical(nullptr, QString::fromStdString(kavrix::LoadLangString(kavrix::IDS_APP_TITLE)),
                          QString::fromStdString(message));
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The program reads no arguments but --simulate[=PLAN] and --record FILE; Qt's own options
  // are not taken either (QT_QPA_PLATFORM and friends still work).
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  const std::optional<kavrix::GuiOptions> options = kavrix::ParseGuiArguments(args, &error);
  if (!options) {
    std::fprintf(stderr, "kavrix-update: %s\nusage: kavrix-update [--simulate[=PLAN]] [--record FILE]\n",
                 error.c_str());
    return 2;
  }
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QApplication application(qtArgc, qtArgv);
  QGuiApplication::setDesktopFileName(QStringLiteral("io.github.kavrix.Update"));
  QtFrontEnd frontEnd;
  kavrix::theApp.InitInstance(*options, frontEnd);
  return kavrix::theApp.ExitCode();
}
