// The peer of the start-up benchmark: a bare Qt Widgets dialog with what
// the window shows (the guide text in the user's language, a progress bar,
// a button), at the size given, with Qt's default fonts; closed at its
// first paint.
//
//   bench_gui_peer WIDTH HEIGHT
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <cstdlib>

#include "bench/gui/first_paint.h"
#include "text/lang.h"

int main(int argc, char** argv) {
  const int width = argc > 2 ? std::atoi(argv[1]) : 476;
  const int height = argc > 2 ? std::atoi(argv[2]) : 343;
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QApplication application(qtArgc, qtArgv);
  QDialog dialog;
  dialog.setFixedSize(width, height);
  auto* label = new QLabel(QString::fromStdString(kavrix::LoadLangString(kavrix::IDS_GUIDE_TEXT)),
                           &dialog);
  label->setWordWrap(true);
  label->setGeometry(10, 10, width - 20, height - 90);
  auto* progress = new QProgressBar(&dialog);
  progress->setGeometry(10, height - 70, width - 20, 20);
  auto* button = new QPushButton(QStringLiteral("Update"), &dialog);
  button->setGeometry(width / 2 - 50, height - 40, 100, 28);
  new kavrix::bench::FirstPaint(dialog);
  dialog.show();
  return application.exec();
}
