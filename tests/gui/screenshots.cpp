// Renders the README's pictures of the window: the main window with a
// simulated receiver and without one, the prompt with one and with two
// buttons, a failure with its reason, and the window in the middle of an
// update. Run under a real X server (Xvfb) by
// scripts/screenshots.sh; the texts follow the locale (LANG).
//   kavrix-gui-screenshots OUTPUT_DIRECTORY
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QLabel>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>

#include "app/qt/qt_app_setup.h"
#include "app/qt/update_window.h"
#include "app/update_dlg.h"
#include "device/sim/receiver_emulator.h"
#include "device/sim/sim_device_watcher.h"
#include "device/sim/sim_drive_list.h"
#include "tests/gui/gui_test_support.h"
#include "text/format.h"
#include "text/lang.h"
#include "text/language.h"
#include "ui/qt/qt_prompt_dlg.h"

namespace kavrix {
namespace {

// Polls the condition on the GUI thread and handles events in between, so results posted by worker
// threads can arrive. The condition is tested before the clock, so one that already holds returns
// at once. A timeout gives false instead of ending the program.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    // Handles pending events for at most 20 ms and returns sooner when there are none, so the
    // deadline is checked often.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Unlike WaitUntil it has no condition and runs the full time, so that pending layout and painting
// are done before a picture is taken.
void Settle(int ms = 300) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// grab() renders the widget itself, so the window manager's frame is not in the picture. The image
// format follows from the suffix of the name.
bool Save(QWidget& widget, const QDir& dir, const QString& name) {
  const QString path = dir.filePath(name);
  if (!widget.grab().save(path)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

// The emulator is shared by the ports, the device list, the watcher and the drives, so they all
// see one and the same receiver.
struct Sim {
  explicit Sim(const char* planText, const std::filesystem::path& root) {
    std::string error;
    emulator = std::make_shared<sim::ReceiverEmulator>(sim::FaultPlan::Parse(planText, &error).value());
    ports = sim::MakeSimPortOpener(emulator);
    devices = sim::MakeSimEnumerator(emulator);
    watcher = std::make_unique<sim::SimDeviceWatcher>(emulator);
    // This also creates root itself, which WriteImage needs later: it opens a file there and makes
    // no directory.
    std::filesystem::create_directories(root / "drive");
    drives = sim::MakeSimDriveList(emulator, root / "drive");
  }
  std::shared_ptr<sim::ReceiverEmulator> emulator;
  std::unique_ptr<HidPortOpener> ports;
  std::unique_ptr<DeviceEnumerator> devices;
  std::unique_ptr<sim::SimDeviceWatcher> watcher;
  std::unique_ptr<DriveList> drives;
};

// The file is 540 + n bytes, zero except for three words from offset 512 on: the version word 123
// first, and the section length n at 520. The stream is a temporary, so the file is closed before
// the path is returned.
std::filesystem::path WriteImage(const std::filesystem::path& path, std::uint32_t n) {
  std::vector<char> bytes(512 + 28 + n, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    // Low byte first: n = 640 is 0x280 and is stored as 80 02 00 00.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  };
  put32(512, 123);
  put32(516, 0x08004000);
  put32(520, n);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// The answers an update asks for: IMAGE in the file dialog, then OK to the
// confirmation. Both stand ready while the returned guards live.
std::pair<std::shared_ptr<bool>, std::shared_ptr<bool>> ChooseAndConfirm(const std::filesystem::path& image) {
  // The image path is captured by value because the handler runs after this function has returned.
  auto file = test::WhenModal<QFileDialog>([image](QFileDialog* dialog) {
    dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QString::fromStdString(image.string()));
    // accept() is not public in QFileDialog, so it is called through QDialog. The call is virtual,
    // so the file dialog's own version still runs.
    static_cast<QDialog*>(dialog)->accept();
  });
  auto prompt = test::WhenModal<QtPromptDlg>([](QtPromptDlg* dialog) { dialog->OnCommand(IDC_PROMPT_OK); });
  return {std::move(file), std::move(prompt)};
}

}  // namespace
}  // namespace kavrix

// Each window scene goes through the same order: simulator, presenter, window, Create, show, wait,
// save, close, Destroy. Exit code 2 means wrong arguments, 1 that a wait or a picture failed, 0
// that everything was written.
int main(int argc, char** argv) {
  using namespace kavrix;
  QApplication app(argc, argv);
  PrepareApplication(app);
  if (argc != 2) {
    std::fprintf(stderr, "usage: kavrix-gui-screenshots OUTPUT_DIRECTORY\n");
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  const QString lang = UiLanguage() == LANGID_ZH_CN ? QStringLiteral("zh") : QStringLiteral("en");
  // The process id keeps the working files of two runs at the same time apart.
  const auto work = std::filesystem::temp_directory_path() /
                    ("kavrix-screenshots-" + std::to_string(QCoreApplication::applicationPid()));
  bool ok = true;

  {  // The main window with a receiver that reported V2.10.
    Sim sim("", work / "main");
    CUpdateDlg dlg(*sim.ports, *sim.devices, sim.watcher.get(), *sim.drives);
    QtUpdateWindow window(dlg);
    dlg.Create(window);
    window.show();
    // The call stands left of && ok, so it still runs after an earlier failure and the remaining
    // pictures are attempted.
    ok = WaitUntil([&] { return window.VersionLabel()->text() == QStringLiteral("V2.10"); }) && ok;
    Settle();
    ok = Save(window, out, QStringLiteral("main-%1.png").arg(lang)) && ok;
    window.close();
    // Locals go in reverse order, the window before dlg. Destroy() is therefore called while the
    // window that dlg got in Create() still exists.
    dlg.Destroy();
  }

  {  // No receiver plugged in: the status line in the version's place.
    Sim sim("absent", work / "absent");
    CUpdateDlg dlg(*sim.ports, *sim.devices, sim.watcher.get(), *sim.drives);
    QtUpdateWindow window(dlg);
    dlg.Create(window);
    window.show();
    ok = WaitUntil([&] { return window.StatusText()->isVisible(); }) && ok;
    Settle();
    ok = Save(window, out, QStringLiteral("absent-%1.png").arg(lang)) && ok;
    window.close();
    dlg.Destroy();
  }

  {  // A receiver that rejects the image: the failure prompt with its reason.
    Sim sim("reject-at=3", work / "failure");
    // Comes after sim, whose constructor makes the directory this file is written to.
    const auto image = WriteImage(work / "failure" / "firmware.dat", 32 * 20);
    CUpdateDlg dlg(*sim.ports, *sim.devices, sim.watcher.get(), *sim.drives);
    QtUpdateWindow window(dlg);
    dlg.Create(window);
    window.show();
    // Has to stand ready before the click below; without it the file dialog would wait with nobody
    // to answer it.
    auto file = test::WhenModal<QFileDialog>([&](QFileDialog* dialog) {
      dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QString::fromStdString(image.string()));
      static_cast<QDialog*>(dialog)->accept();
    });
    bool saved = false;
    // An update brings two prompts, the question and then the outcome. Both are answered with OK,
    // but only the one without a Cancel button is saved.
    auto answers = test::AnswerEvery<QtPromptDlg>([&](QtPromptDlg* dialog) {
      if (dialog->Button(IDC_PROMPT_CANCEL) == nullptr) {  // the outcome, not the question
        Settle();
        saved = Save(*dialog, out, QStringLiteral("prompt-failure-%1.png").arg(lang));
      }
      dialog->OnCommand(IDC_PROMPT_OK);
    });
    ok = WaitUntil([&] { return window.UpdateButton()->isEnabled(); }) && ok;
    window.UpdateButton()->click();
    // saved is set by the handler, which runs inside the events that WaitUntil processes.
    ok = WaitUntil([&] { return saved; }) && ok;
    // Closing while an update runs brings up a question, so the worker is waited for first.
    ok = WaitUntil([&] { return !dlg.Session().WorkerRunning(); }) && ok;
    window.close();
    dlg.Destroy();
  }

  {  // The prompt as a notice and as a question.
    CPromptDlg notice;
    notice.SetText(LoadLangString(IDS_UPDATE_SUCCESS));
    notice.SetMode(PROMPT_OK);
    QtPromptDlg one(notice);
    // show() instead of Run(): no modal loop is entered, so the picture can be taken right here.
    one.show();
    Settle();
    ok = Save(one, out, QStringLiteral("prompt-ok-%1.png").arg(lang)) && ok;
    one.reject();

    CPromptDlg question;
    question.SetText(FormatText(LoadLangString(IDS_UPDATE_VERSION), {1.23}).value_or(std::string()));
    question.SetMode(PROMPT_OKCANCEL);
    QtPromptDlg two(question);
    two.show();
    Settle();
    ok = Save(two, out, QStringLiteral("prompt-okcancel-%1.png").arg(lang)) && ok;
    two.reject();
  }

  {  // In the middle of an update.
    Sim sim("usb-frame", work / "update");
    // 32 * 3000 = 96,000 bytes keep the transfer going long enough to be caught half way.
    const auto image = WriteImage(work / "update" / "firmware.dat", 32 * 3000);
    CUpdateDlg dlg(*sim.ports, *sim.devices, sim.watcher.get(), *sim.drives);
    QtUpdateWindow window(dlg);
    dlg.Create(window);
    window.show();
    const auto answers = ChooseAndConfirm(image);
    ok = WaitUntil([&] { return window.UpdateButton()->isEnabled(); }) && ok;
    window.UpdateButton()->click();
    // The value may jump past 40 between two polls, hence >=. The picture follows without
    // Settle(), since the bar keeps moving.
    ok = WaitUntil([&] { return window.Progress()->value() >= 40; }) && ok;
    ok = Save(window, out, QStringLiteral("update-%1.png").arg(lang)) && ok;
    // Closing asks first while the update runs.
    bool asked = false;
    auto question = test::WhenModal<QtPromptDlg>([&](QtPromptDlg* dialog) {
      Settle();
      asked = Save(*dialog, out, QStringLiteral("prompt-close-%1.png").arg(lang));
      dialog->OnCommand(IDC_PROMPT_OK);
    });
    // Returns after the question has been answered, so asked is final on the next line.
    window.close();
    ok = asked && ok;
    dlg.Destroy();
  }

  {  // The message box of a successful update.
    Sim sim("", work / "success");
    const auto image = WriteImage(work / "success" / "firmware.dat", 32 * 4);
    CUpdateDlg dlg(*sim.ports, *sim.devices, sim.watcher.get(), *sim.drives);
    QtUpdateWindow window(dlg);
    dlg.Create(window);
    window.show();
    const auto answers = ChooseAndConfirm(image);
    bool saved = false;
    auto box = test::WhenModal<QMessageBox>([&](QMessageBox* dialog) {
      Settle();
      saved = Save(*dialog, out, QStringLiteral("box-success-%1.png").arg(lang));
      dialog->accept();
    });
    ok = WaitUntil([&] { return window.UpdateButton()->isEnabled(); }) && ok;
    window.UpdateButton()->click();
    ok = WaitUntil([&] { return saved; }) && ok;
    ok = WaitUntil([&] { return !dlg.Session().WorkerRunning(); }) && ok;
    window.close();
    dlg.Destroy();
  }

  std::error_code ec;
  // The error_code form does not throw, so files that cannot be removed leave the exit code as it
  // is.
  std::filesystem::remove_all(work, ec);
  return ok ? 0 : 1;
}
