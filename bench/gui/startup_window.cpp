// The program's own window started as kavrix-update starts it (simulated
// receiver), closed at its first paint: the child that bench_gui times.
#include <QApplication>
#include <cstdio>

#include "app/qt/update_window.h"
#include "app/update_app.h"
#include "app/update_dlg.h"
#include "bench/gui/first_paint.h"

namespace {

class FirstPaintFrontEnd : public kavrix::UpdateFrontEnd {
 public:
  void RunMainWindow(kavrix::CUpdateDlg& dlg) override {
    kavrix::QtUpdateWindow window(dlg);
    new kavrix::bench::FirstPaint(window);
    dlg.DoModal(window);
  }
  void ReportStartError(const std::string& message) override {
    std::fprintf(stderr, "bench_gui_window: %s\n", message.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  (void)argc;
  QApplication application(qtArgc, qtArgv);
  FirstPaintFrontEnd frontEnd;
  kavrix::GuiOptions options;
  options.simulatePlan = std::string();
  kavrix::theApp.InitInstance(options, frontEnd);
  return kavrix::theApp.ExitCode();
}
