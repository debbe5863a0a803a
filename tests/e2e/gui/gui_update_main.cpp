// kavrix-e2e-gui: the GUI's update flow against the real Linux platform
// (hidraw, libudev watcher, mount table), on Qt's offscreen platform, with
// the file dialog, the confirmation and the message box answered as a user
// would. Prints an "ok"/"FAIL" line per check; exit 0 when all passed.
//
//   kavrix-e2e-gui IMAGE EXPECTED_VERSION_TEXT [SCRIPT [UPDATED_VERSION_TEXT]]
//
// With SCRIPT, once the HID update is done, the window must follow the
// receiver through "SCRIPT unplug" and "SCRIPT plug" (it leaves the bus and
// comes back, running UPDATED_VERSION_TEXT), then "SCRIPT drive" (it comes back as its update drive, which
// the script mounts), where the button runs the copy update.
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/platform/platform.h"
#include "app/qt/update_window.h"
#include "app/update_dlg.h"
#include "device/device_globals.h"
#include "ui/prompt_dlg.h"
#include "ui/qt/qt_prompt_dlg.h"

namespace {

constexpr int kLong = 60000;  // ms; the VM's emulated CPU is slow
int g_failures = 0;

void Check(const char* what, bool ok) {
  std::printf("  %s %s\n", ok ? "ok  " : "FAIL", what);
  std::fflush(stdout);
  if (!ok) ++g_failures;
}

// Runs the event loop until pred holds or timeoutMs passed.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = kLong) {
  QElapsedTimer clock;
  clock.start();
  while (!pred()) {
    if (clock.elapsed() > timeoutMs) return false;
    QTest::qWait(10);
  }
  return true;
}

// Calls action once a visible modal window of type T is active, from the
// event loop (nested loops included). The flag tells whether it ran.
template <class T>
std::shared_ptr<bool> WhenModal(std::function<void(T*)> action) {
  auto ran = std::make_shared<bool>(false);
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, ran, action] {
    if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget()); w && w->isVisible()) {
      timer->stop();
      timer->deleteLater();
      *ran = true;
      action(w);
    }
  });
  timer->start(10);
  return ran;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: kavrix-e2e-gui IMAGE EXPECTED_VERSION_TEXT [SCRIPT [UPDATED_VERSION_TEXT]]\n");
    return 2;
  }
  const QString image = QString::fromLocal8Bit(argv[1]);
  const QString expectedVersion = QString::fromLocal8Bit(argv[2]);
  const QString script = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
  // What the receiver runs when it is plugged in again after the update.
  const QString updatedVersion = argc > 4 ? QString::fromLocal8Bit(argv[4]) : expectedVersion;

  std::string error;
  std::optional<kavrix::Platform> platform = kavrix::CreatePlatform(std::nullopt, &error);
  if (!platform) {
    std::fprintf(stderr, "kavrix-e2e-gui: %s\n", error.c_str());
    return 1;
  }
  Check("the real platform has a device watcher", platform->watcher != nullptr);

  kavrix::CUpdateDlg dlg(*platform->ports, *platform->enumerator, platform->watcher.get(),
                         *platform->drives);
  kavrix::QtUpdateWindow view(dlg);
  dlg.Create(view);
  view.show();

  Check("the window finds the receiver: the button is enabled",
        WaitUntil([&] { return view.UpdateButton()->isEnabled(); }));
  Check("the window shows the receiver's version",
        WaitUntil([&] { return view.VersionLabel()->text() == expectedVersion; }));
  std::printf("  version label: \"%s\"\n", view.VersionLabel()->text().toLocal8Bit().constData());

  QString confirmText;
  QString boxText;
  auto file = WhenModal<QFileDialog>([&](QFileDialog* d) {
    d->selectFile(image);
    static_cast<QDialog*>(d)->accept();  // QFileDialog::accept, through its public base
  });
  auto prompt = WhenModal<kavrix::QtPromptDlg>([&](kavrix::QtPromptDlg* d) {
    confirmText = d->Message()->text();
    d->OnCommand(kavrix::IDC_PROMPT_OK);
  });
  auto box = WhenModal<QMessageBox>([&](QMessageBox* d) {
    boxText = d->text();
    d->button(QMessageBox::Ok)->click();
  });
  int highest = 0;
  QObject::connect(view.Progress(), &QProgressBar::valueChanged,
                   [&](int v) { highest = std::max(highest, v); });

  QTest::mouseClick(view.UpdateButton(), Qt::LeftButton);
  Check("the update ends with the success message", WaitUntil([&] { return *box; }, 5 * kLong));
  Check("the file dialog and the confirmation were shown", *file && *prompt);
  std::printf("  confirmation: \"%s\"; message: \"%s\"\n", confirmText.toLocal8Bit().constData(),
              boxText.toLocal8Bit().constData());
  Check("the message says the firmware was upgraded",
        boxText == QStringLiteral("Firmware upgraded successful!"));
  Check("the progress bar reached 100", highest == 100);
  Check("the outcome is success", dlg.LastOutcome() == kavrix::UpdateOutcome::Success);
  Check("the button comes back", WaitUntil([&] { return view.UpdateButton()->isEnabled(); }));
  // From here on no prompt may appear: the receiver comes back with the
  // image's version, so the success stands. One that does is answered, so
  // that the run goes on and says so.
  QString laterPrompt;
  auto unexpected = WhenModal<kavrix::QtPromptDlg>([&](kavrix::QtPromptDlg* d) {
    laterPrompt = d->Message()->text();
    d->OnCommand(kavrix::IDC_PROMPT_OK);
  });

  if (!script.isEmpty()) {
    // Unplug: the window must notice through udev and disable the button.
    QProcess unplug;
    unplug.start(script, {QStringLiteral("unplug")});
    Check("the window sees the receiver leave",
          WaitUntil([&] { return !view.UpdateButton()->isEnabled(); }));
    unplug.waitForFinished(kLong);
    QProcess plug;
    plug.start(script, {QStringLiteral("plug")});
    Check("the window sees it come back",
          WaitUntil([&] { return view.UpdateButton()->isEnabled(); }));
    Check("... and shows the version it runs now",
          WaitUntil([&] { return view.VersionLabel()->text() == updatedVersion; }));
    plug.waitForFinished(kLong);

    // The receiver turns into its update drive; the button copies to it.
    QProcess drive;
    drive.start(script, {QStringLiteral("drive")});
    Check("the window follows the receiver into its update-drive mode", WaitUntil([&] {
            return kavrix::g_bMassStorageMode.load() && view.UpdateButton()->isEnabled();
          }));
    Check("the drive is mounted", drive.waitForFinished(kLong) && drive.exitCode() == 0);
    QString copyText;
    auto copyFile = WhenModal<QFileDialog>([&](QFileDialog* d) {
      d->selectFile(image);
      static_cast<QDialog*>(d)->accept();
    });
    auto copyBox = WhenModal<QMessageBox>([&](QMessageBox* d) {
      copyText = d->text();
      d->button(QMessageBox::Ok)->click();
    });
    QTest::mouseClick(view.UpdateButton(), Qt::LeftButton);
    Check("the copy update ends with a message", WaitUntil([&] { return *copyBox; }, 2 * kLong));
    std::printf("  copy message: \"%s\"\n", copyText.toLocal8Bit().constData());
    Check("the file dialog was shown for the copy", *copyFile);
    Check("the message says the firmware was upgraded",
          copyText == QStringLiteral("Firmware upgraded successful!"));
    Check("the copy's outcome is success", dlg.LastOutcome() == kavrix::UpdateOutcome::Success);
  }

  if (*unexpected) std::printf("  prompt after the success: \"%s\"\n", laterPrompt.toLocal8Bit().constData());
  Check("the success stands: no failure prompt followed it", !*unexpected);

  dlg.Destroy();
  return g_failures == 0 ? 0 : 1;
}
