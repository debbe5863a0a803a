// The main window on Qt (offscreen) against the receiver emulator: layout,
// keys, dragging, hotplug, a whole update answered as a user would,
// failures, and closing while an update runs.
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontInfo>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "app/dialog_layout.h"
#include "app/qt/base_units_cache.h"
#include "app/qt/update_window.h"
#include "app/update_dlg.h"
#include "device/device_globals.h"
#include "device/sim/receiver_emulator.h"
#include "device/sim/sim_device_watcher.h"
#include "device/sim/sim_drive_list.h"
#include "tests/gui/gui_test_support.h"
#include "tests/gui/sim_rig.h"
#include "text/lang.h"
#include "text/language.h"
#include "ui/qt/qt_button_ex.h"
#include "ui/qt/qt_prompt_dlg.h"

namespace kavrix {
namespace {

// The QTRY macros return as soon as their condition holds, so a passing run does not wait this
// long.
constexpr int kLong = 30000;  // generous bound for "ends within", in ms

// A watcher with a descriptor, as the udev one has: readable while events
// are pending.
class PipeWatcher : public DeviceWatcher {
 public:
  // Non-blocking matters for TakeEvents(): its read loop ends when the pipe is empty, where a
  // blocking read would hang the GUI thread.
  PipeWatcher() {
    if (::pipe2(m_fds, O_NONBLOCK | O_CLOEXEC) != 0) qFatal("pipe2 failed");
  }
  ~PipeWatcher() override {
    ::close(m_fds[0]);
    ::close(m_fds[1]);
  }
  bool RegisterHidNotification() override { return true; }
  void UnregisterHidNotification() override {}
  int EventFd() const override { return m_fds[0]; }
  // Empties the pipe and then hands over the whole list. A push writes one byte but one call may
  // take several events, so every waiting byte has to go, or the descriptor would stay readable
  // with no event behind it.
  std::vector<DeviceEvent> TakeEvents() override {
    char buffer[64];
    while (::read(m_fds[0], buffer, sizeof buffer) > 0) {
    }
    ++takes;
    // Leaves m_events empty, so an event is delivered once.
    return std::exchange(m_events, {});
  }
  // The event is stored before the byte is written, so whoever is woken by the descriptor finds it
  // in the list.
  void Push(DeviceEvent event) {
    m_events.push_back(event);
    const char byte = 1;
    if (::write(m_fds[1], &byte, 1) != 1) qFatal("pipe write failed");
  }
  // Counts the calls of TakeEvents(), which lets a test show that nobody asked the watcher.
  int takes = 0;

 private:
  int m_fds[2] = {-1, -1};
  std::vector<DeviceEvent> m_events;
};

// Answers every close question with the given command for as long as the
// returned timer lives, and counts them.
struct CloseAnswers {
  // The handler keeps this, so the object has to stay where it was built.
  explicit CloseAnswers(int command)
      : timer(test::AnswerEvery<QtPromptDlg>([this, command](QtPromptDlg* prompt) {
          // The confirmation and the failure prompts are of the same class; the text tells them
          // apart, and they are left to other handlers.
          if (prompt->Message()->text() != QString::fromStdString(LoadLangString(IDS_CLOSE_WHILE_UPDATING))) return;
          ++asked;
          // Noted before OnCommand() ends the prompt.
          withCancel = prompt->Button(IDC_PROMPT_CANCEL) != nullptr;
          prompt->OnCommand(command);
        })) {}
  int asked = 0;
  bool withCancel = false;
  // Declared last on purpose: the counters exist before the timer can fire, and the timer goes
  // before them.
  std::unique_ptr<QTimer> timer;
};

// Uses the same conversion as the window; what the tests supply independently is the base units.
QRect Px(const DialogRect& units, const DialogBaseUnits& base) {
  const DialogRect r = DialogUnitsToPixels(units, base);
  return {r.x, r.y, r.width, r.height};
}

// The template font's base units measured here, independently of the window.
DialogBaseUnits MeasuredTemplateUnits(QWidget& on) {
  // resolve() fills in what the template font leaves open from the application's font. The widget
  // is passed so that the metrics are those of its screen.
  const QFontMetrics metrics(QtUpdateWindow::TemplateFont().resolve(QApplication::font()), &on);
  return BaseUnitsFromFont(
      metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")),
      metrics.height());
}

// A missing or unreadable file gives an empty array, which then simply differs from the expected
// line.
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteAll(const QString& path, const QByteArray& bytes) {
  // The cache directory may not exist yet, since the tests begin with an empty cache.
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

}  // namespace

// Qt Test calls initTestCase() once, and init() and cleanup() around every test slot. The cache
// directory is the one thing the tests share through the object; the device globals and the
// language source are put back between them.
class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // The windows keep the template's base units in the user's cache: a
    // private one, empty at the start.
    QVERIFY(m_cache.isValid());
    // Set before the first window is built, because a window looks for its cached units when it is
    // laid out.
    qputenv("XDG_CACHE_HOME", m_cache.path().toUtf8());
  }

  // The device globals outlive a presenter, so a test would otherwise start with what the last
  // receiver left in them. English is fixed because many tests compare texts literally.
  void init() {
    g_nDeviceType = 0;
    g_bMassStorageMode = false;
    SetUiLanguageSource([] { return LANGID_EN_US; });
  }
  // Some tests install a source that refers to a local row; it must not stay installed after the
  // test has returned.
  void cleanup() { SetUiLanguageSource({}); }

  void laysOutTheTemplateInDialogUnitsOfItsFont() {
    SimRig rig("");
    // Unplugged before the window is built, so the button is off and the version empty from the
    // start, with no change to wait for.
    rig.emulator->Unplug();
    Window w(rig);
    QVERIFY(QTest::qWaitForWindowExposed(&w.view));
    QCOMPARE(w.view.windowTitle(), QStringLiteral("Kavrix Update V1.0"));
    QCOMPARE(w.view.UpdateButton()->text(), QStringLiteral("USB_Update"));
    QVERIFY(!w.view.UpdateButton()->isEnabled());
    QCOMPARE(w.view.VersionLabel()->text(), QString());
    QCOMPARE(w.view.VersionLabel()->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    QCOMPARE(w.view.Progress()->minimum(), 0);
    QCOMPARE(w.view.Progress()->maximum(), 100);
    QCOMPARE(w.view.Progress()->value(), 0);
    QVERIFY(w.view.GuideText()->text().startsWith(QStringLiteral("1.  Connect the receiver")));
    QVERIFY(!w.view.GuideText()->text().contains(QLatin1Char('\r')));

    // The expected geometry comes from units measured here, not from the window, so an error in
    // the window's own measuring would show.
    const DialogBaseUnits base = MeasuredTemplateUnits(w.view);
    QCOMPARE(w.view.size(), Px(DLG_CLIENT, base).size());
    QCOMPARE(w.view.Progress()->geometry(), Px(DLG_PROGRESS, base));
    QCOMPARE(w.view.GuideText()->geometry(), Px(DLG_GUIDE_TEXT, base));
    QCOMPARE(w.view.VersionLabel()->geometry(), Px(DLG_VERSION_TEXT, base));
    QCOMPARE(w.view.UpdateButton()->geometry(), Px(DLG_USB_UPDATE, base));
    QVERIFY(w.view.GuideText()->geometry().right() > w.view.width());  // clipped at the edge

    const QFont guide = w.view.GuideText()->font();
    QVERIFY(QFontMetrics(guide).height() <= 15);
    QVERIFY(QFontMetrics(guide).height() >= 12);
    // families() gives the name that was asked for, not the face the system found for it. The real
    // face may vary, which is why the height above is a range.
    QCOMPARE(guide.families().value(0), QStringLiteral("Arial"));
    QCOMPARE(guide.weight(), QFont::Normal);
    QCOMPARE(w.view.UpdateButton()->font(), w.view.font());  // other controls keep the dialog font
    // Stands after the layout checks, so a build without the icon has still gone through those.
    if (!QFile::exists(QStringLiteral(":/kavrix/icons/kavrix-update.png"))) QSKIP("no icon linked into this build");
    QVERIFY(!w.view.windowIcon().isNull());
    QVERIFY(w.view.windowIcon().availableSizes().contains(QSize(32, 32)));
    // Decoded when asked for: each size its own bitmap, every mode drawn.
    for (int size : {16, 32, 48, 256}) {
      const QImage image = w.view.windowIcon().pixmap(QSize(size, size)).toImage();
      QCOMPARE(image.size(), QSize(size, size));
      QVERIFY(image.hasAlphaChannel());
    }
    QVERIFY(!w.view.windowIcon().pixmap(QSize(32, 32), QIcon::Disabled).isNull());
  }

  void dialogKeysHaveNoEffectWhileAltF4AndTheCloseBoxClose() {
    SimRig rig("drive");  // the button is enabled and would start a copy
    Window w(rig);
    QVERIFY(QTest::qWaitForWindowExposed(&w.view));
    QVERIFY(w.view.UpdateButton()->isEnabled());
    w.view.activateWindow();
    w.view.UpdateButton()->setFocus();
    // Keys a dialog would normally act on: Enter presses a button, Escape closes, Tab and the
    // arrows move the focus. Each goes to the button and to the window itself, since either may be
    // the receiver.
    const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
        {Qt::Key_Return, {}}, {Qt::Key_Enter, Qt::KeypadModifier}, {Qt::Key_Escape, {}}, {Qt::Key_Tab, {}},
        {Qt::Key_Backtab, Qt::ShiftModifier}, {Qt::Key_Left, {}}, {Qt::Key_Up, {}}, {Qt::Key_Right, {}},
        {Qt::Key_Down, {}}, {Qt::Key_F1, {}}, {Qt::Key_Alt, {}},
    };
    for (const auto& [key, modifiers] : keys) {
      QTest::keyClick(w.view.UpdateButton(), key, modifiers);
      QTest::keyClick(&w.view, key, modifiers);
      // Lets queued consequences of the key happen before they are looked for.
      QCoreApplication::processEvents();
      QVERIFY2(w.view.isVisible(), qPrintable(QKeySequence(key).toString()));
      // The focus may be absent when the window is not active; what it must not do is sit on
      // another widget.
      QVERIFY2(QApplication::focusWidget() == w.view.UpdateButton() || QApplication::focusWidget() == nullptr,
               qPrintable(QKeySequence(key).toString()));
      QVERIFY2(!w.dlg.Copy().Running(), qPrintable(QKeySequence(key).toString()));
      QVERIFY(QApplication::activeModalWidget() == nullptr);
    }
    QTest::keyClick(&w.view, Qt::Key_F4, Qt::AltModifier);
    QTRY_VERIFY(!w.view.isVisible());
    // Closing by key ends the dialog with the same result as a cancel.
    QCOMPARE(w.view.result(), IDCANCEL);

    // The close box closes it too.
    Window again(rig);
    QVERIFY(QTest::qWaitForWindowExposed(&again.view));
    again.view.close();
    QVERIFY(!again.view.isVisible());
  }

  // The counterpart of the key test: with the filter taken off the application, Escape closes the
  // window. This shows that the filter, and not some other cause, makes the keys harmless there.
  void withoutTheFilterEscapeWouldCloseTheWindow() {
    SimRig rig("drive");
    Window w(rig);
    QVERIFY(QTest::qWaitForWindowExposed(&w.view));
    qApp->removeEventFilter(w.view.KeyFilter());
    QTest::keyClick(&w.view, Qt::Key_Escape);
    QTRY_VERIFY(!w.view.isVisible());
  }

  void dragsFromTheBackgroundAndTheTextsButNotFromTheButton() {
    SimRig rig("");
    Window w(rig);
    QVERIFY(QTest::qWaitForWindowExposed(&w.view));
    // A known start, with room for the three drags that add up.
    w.view.move(200, 150);
    struct Row {
      const char* name;
      QWidget* target;
      QPoint at;
      bool moves;
    };
    const Row rows[] = {
        {"background", &w.view, {3, 3}, true},
        {"guide text", w.view.GuideText(), {20, 20}, true},
        {"version label", w.view.VersionLabel(), {5, 5}, true},
        {"button", w.view.UpdateButton(), {10, 10}, false},
    };
    for (const Row& row : rows) {
      // Read again for each row, since the drag before has moved the window.
      const QPoint before = w.view.pos();
      const QPoint start = row.target->mapToGlobal(row.at);
      const QPoint delta(37, 21);
      test::SendMouseAt(row.target, QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
      test::SendMouseAt(row.target, QEvent::MouseMove, start + delta, Qt::NoButton, Qt::LeftButton);
      test::SendMouseAt(row.target, QEvent::MouseButtonRelease, start + delta, Qt::LeftButton, Qt::NoButton);
      // The three drags that count move the window by exactly (37, 21); the button keeps its press
      // for itself, so the position stays.
      QCOMPARE(w.view.pos(), row.moves ? before + delta : before);
      QVERIFY2(w.view.isVisible(), row.name);
    }
  }

  void followsTheReceiverComingAndGoing() {
    SimRig rig("");
    Window w(rig);
    // The version is the receiver's answer and arrives some time after the window shows, hence the
    // wait.
    QTRY_COMPARE_WITH_TIMEOUT(w.view.VersionLabel()->text(), QStringLiteral("V2.10"), kLong);
    QVERIFY(w.view.UpdateButton()->isEnabled());
    rig.emulator->Unplug();
    QTRY_VERIFY_WITH_TIMEOUT(!w.view.UpdateButton()->isEnabled(), kLong);
    // No wait here: the label has to be empty by the time the button is seen off.
    QCOMPARE(w.view.VersionLabel()->text(), QString());
    rig.emulator->Plug();
    QTRY_VERIFY_WITH_TIMEOUT(w.view.UpdateButton()->isEnabled(), kLong);
    // The last known version shows at once, before the receiver answers again.
    QCOMPARE(w.view.VersionLabel()->text(), QStringLiteral("V2.10"));
    rig.emulator->SetDriveMode(true);
    // The flag is waited for first. The button was already enabled before the switch, so looking
    // at it alone would not show that the change had been noticed.
    QTRY_VERIFY_WITH_TIMEOUT(g_bMassStorageMode.load(), kLong);
    QTRY_VERIFY_WITH_TIMEOUT(w.view.UpdateButton()->isEnabled(), kLong);
  }

  void eventsOnTheWatchersDescriptorRunThePresenceReactions() {
    SimRig rig("");
    PipeWatcher watcher;
    // Built by hand instead of through Window, which would hand over the rig's own watcher. The
    // pipe watcher is declared earlier and so outlives the presenter, and Destroy() is called
    // explicitly at the end.
    CUpdateDlg dlg(*rig.ports, *rig.devices, &watcher, *rig.drives);
    QtUpdateWindow view(dlg);
    dlg.Create(view);
    view.show();
    QVERIFY(view.UpdateButton()->isEnabled());
    rig.emulator->Unplug();
    // Long enough for a window that polled the devices to give itself away: the receiver is gone,
    // but with no event the button must stay on.
    QTest::qWait(400);
    QVERIFY(view.UpdateButton()->isEnabled());  // nothing asked: no event yet
    QCOMPARE(watcher.takes, 0);
    watcher.Push(DeviceEvent::RemoveComplete);
    QTRY_VERIFY_WITH_TIMEOUT(!view.UpdateButton()->isEnabled(), kLong);
    rig.emulator->Plug();
    // Two events in quick succession may be taken in one call; the outcome must be the same.
    watcher.Push(DeviceEvent::DevNodesChanged);
    watcher.Push(DeviceEvent::Arrival);
    QTRY_VERIFY_WITH_TIMEOUT(view.UpdateButton()->isEnabled(), kLong);
    // The listener may still be running or may already have shown the version, depending on
    // timing. Either proves that the arrival started one.
    QTRY_VERIFY_WITH_TIMEOUT(dlg.Session().ListenerRunning() || view.VersionLabel()->text() == "V2.10", kLong);
    dlg.Destroy();
  }

  void updatesTheReceiverThroughTheWindow() {
    // The receiver stays on its node afterwards, so the label and the button
    // are the session's alone (a restart would replug it).
    SimRig rig("no-restart");
    const auto image = rig.Image(32 * 50);
    Window w(rig);
    QTRY_COMPARE_WITH_TIMEOUT(w.view.VersionLabel()->text(), QStringLiteral("V2.10"), kLong);
    // Collects the values in order. The signal comes only when the value changes, so repeats are
    // not recorded.
    QVector<int> positions;
    connect(w.view.Progress(), &QProgressBar::valueChanged, this, [&](int v) { positions << v; });

    bool fileChecked = false;
    // The handlers are installed before the click. They gather their findings in flags, judged at
    // the end: a failing QVERIFY in here would leave only the lambda, with the dialog still open.
    auto file = test::WhenModal<QFileDialog>([&](QFileDialog* dialog) {
      fileChecked = dialog->nameFilters() == QStringList{QStringLiteral("File type(*.dat)")} &&
                    dialog->directory().absolutePath() == QDir::currentPath() &&
                    !w.view.UpdateButton()->isEnabled() && w.view.Progress()->value() == 0;
      ChooseFile(dialog, image);
    });
    bool promptChecked = false;
    auto prompt = test::WhenModal<QtPromptDlg>([&](QtPromptDlg* dialog) {
      // QRect::right() and bottom() name the last pixel inside, while ScreenRect takes the edge
      // after it: a frame at 100 that is 300 wide has right() 399 and edge 400.
      const ScreenRect window{w.view.frameGeometry().left(), w.view.frameGeometry().top(),
                              w.view.frameGeometry().right() + 1, w.view.frameGeometry().bottom() + 1};
      const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
      const auto [x, y] = PromptPosition(window, {screen.width(), screen.height()});
      // The image's version word 123 reads V1.23. The receiver runs V2.10, so the question adds
      // that the image is older.
      promptChecked = dialog->Message()->text() == QStringLiteral("Update firmware version: V1.23\nV2.10 \u2192 V1.23, older than the receiver's firmware") &&
                      dialog->Button(IDC_PROMPT_CANCEL) != nullptr && dialog->pos() == QPoint(x, y) &&
                      w.view.VersionLabel()->text() == QStringLiteral("V2.10") && !w.view.UpdateButton()->isEnabled();
      QTest::mouseClick(dialog->Button(IDC_PROMPT_OK), Qt::LeftButton, {}, QPoint(30, 10));
    });
    bool boxChecked = false;
    auto box = test::WhenModal<QMessageBox>([&](QMessageBox* dialog) {
      boxChecked = dialog->text() == QStringLiteral("Firmware upgraded successful!") &&
                   dialog->windowTitle() == QStringLiteral("Kavrix Update") &&
                   w.view.Progress()->value() == 100 && !w.view.UpdateButton()->isEnabled();
      dialog->button(QMessageBox::Ok)->click();
    });

    QTest::mouseClick(w.view.UpdateButton(), Qt::LeftButton);
    // Checked straight after the click, with no wait: there must be no gap in which a second press
    // could start another update.
    QVERIFY(!w.view.UpdateButton()->isEnabled());
    // The waits follow the order of events: the box is answered, the worker ends, and then the
    // button comes back.
    QTRY_VERIFY_WITH_TIMEOUT(*box, kLong);
    QTRY_VERIFY_WITH_TIMEOUT(!w.dlg.Session().WorkerRunning(), kLong);
    QTRY_VERIFY_WITH_TIMEOUT(w.view.UpdateButton()->isEnabled(), kLong);
    QVERIFY(*file && fileChecked);
    QVERIFY(*prompt && promptChecked);
    QVERIFY(boxChecked);
    QCOMPARE(w.view.Progress()->value(), 0);
    QCOMPARE(w.view.VersionLabel()->text(), QStringLiteral("V2.10"));
    QCOMPARE(w.dlg.LastOutcome(), UpdateOutcome::Success);

    // The bar only moved forward, to 100, and then back to 0.
    QVERIFY(positions.size() >= 5);
    QCOMPARE(positions.back(), 0);
    // With the final 0 removed, what is left has to be sorted: 10, 60, 100, 0 would pass, 60, 10,
    // 100, 0 would not.
    positions.pop_back();
    QVERIFY(std::is_sorted(positions.begin(), positions.end()));
    QCOMPARE(positions.back(), 100);
    const sim::EmulatorRecord record = rig.emulator->Record();
    QCOMPARE(record.endCommands, 1u);
    // Given both ends, std::equal compares the lengths as well. The cast is needed because char
    // may be signed: the byte 0xFF would be -1 on one side and 255 on the other.
    QVERIFY(std::equal(rig.section.begin(), rig.section.end(), record.section.begin(), record.section.end(),
                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
  }

  void failureAndRejectionShowTheFailurePrompt() {
    struct Row {
      const char* plan;
      UpdateOutcome outcome;
      bool buttonAfter;    // the receiver is still there
      const char* detail;  // the reason under the failure text
    };
    const Row rows[] = {
        {"fail-at=3", UpdateOutcome::Failed, true, "The receiver reported a failure."},
        {"reject-at=0", UpdateOutcome::Rejected, true, "The receiver rejected the image."},
        {"reject-at=5", UpdateOutcome::Rejected, true, "The receiver rejected the image."},
        {"unplug-at=4", UpdateOutcome::DeviceGone, false, "The receiver vanished during the update."},
    };
    for (const Row& row : rows) {
      // Qt Test calls init() once per slot, not per row, so the globals that the last row's
      // receiver changed are reset by hand.
      init();
      SimRig rig(row.plan);
      const auto image = rig.Image(32 * 20);
      Window w(rig);
      auto file = test::WhenModal<QFileDialog>([&](QFileDialog* dialog) {
        ChooseFile(dialog, image);
      });
      // Every prompt is read and answered with OK: the confirmation, then
      // whatever the session says.
      QStringList texts;
      int withCancel = 0;
      auto answers = test::AnswerEvery<QtPromptDlg>([&](QtPromptDlg* p) {
        texts << p->Message()->text();
        if (p->Button(IDC_PROMPT_CANCEL) != nullptr) ++withCancel;
        p->OnCommand(IDC_PROMPT_OK);
      });
      QTRY_VERIFY_WITH_TIMEOUT(w.view.UpdateButton()->isEnabled(), kLong);
      // Once the receiver has told its version, the question compares.
      QTRY_COMPARE_WITH_TIMEOUT(w.view.VersionLabel()->text(), QStringLiteral("V2.10"), kLong);
      QTest::mouseClick(w.view.UpdateButton(), Qt::LeftButton);
      // The confirmation is waited for first: directly after the click the worker might not have
      // started, and the next wait would then pass too early.
      QTRY_VERIFY_WITH_TIMEOUT(!texts.isEmpty(), kLong);
      QTRY_VERIFY_WITH_TIMEOUT(!w.dlg.Session().WorkerRunning(), kLong);
      QCOMPARE(withCancel, 1);  // only the confirmation is a question
      QCOMPARE(texts.value(0), QStringLiteral("Update firmware version: V1.23\nV2.10 \u2192 V1.23, older than the receiver's firmware"));
      QVERIFY2(!w.dlg.Session().WorkerRunning(), row.plan);
      QCOMPARE(w.dlg.LastOutcome(), row.outcome);
      // The failure text stays as it is; the reason is a line of its own.
      const QString failure = QStringLiteral("Firmware update failure\n") + QString::fromUtf8(row.detail);
      // mid(1) drops the confirmation and leaves what came after it. When the receiver vanishes, a
      // failure prompt may or may not appear in time; if it does, its text has to be the same as
      // for the other failures.
      if (row.outcome != UpdateOutcome::DeviceGone) {
        QCOMPARE(texts.mid(1), QStringList{failure});
      } else if (texts.size() > 1) {
        QCOMPARE(texts.mid(1), QStringList{failure});
      }
      if (row.buttonAfter) {
        QTRY_VERIFY_WITH_TIMEOUT(w.view.UpdateButton()->isEnabled(), kLong);
      } else {
        // The receiver is gone: the label clears and the button stays off.
        QTRY_COMPARE_WITH_TIMEOUT(w.view.VersionLabel()->text(), QString(), kLong);
        // Gives a button that is wrongly switched on late the time to show it.
        QTest::qWait(600);
        QVERIFY2(!w.view.UpdateButton()->isEnabled(), row.plan);
      }
      QVERIFY(*file);
    }
  }

  void closingDuringTheConfirmationAnswersItWithCancel() {
    SimRig rig("");
    const auto image = rig.Image(32 * 10);
    Window w(rig);
    auto file = test::WhenModal<QFileDialog>([&](QFileDialog* dialog) {
      ChooseFile(dialog, image);
    });
    // Turns null when the prompt is destroyed, so it shows that the dialog is gone and not merely
    // hidden.
    QPointer<QtPromptDlg> open;
    // Must exist before the handler below, which calls close() while the confirmation is open:
    // close() then asks its own question, and this answers it.
    CloseAnswers closeAnyway(IDC_PROMPT_OK);
    auto prompt = test::WhenModal<QtPromptDlg>([&](QtPromptDlg* dialog) {
      open = dialog;
      w.view.close();  // the user closes the main window under the question
    });
    QTRY_VERIFY_WITH_TIMEOUT(w.view.UpdateButton()->isEnabled(), kLong);
    QTest::mouseClick(w.view.UpdateButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(*prompt, kLong);
    // Nobody answered the confirmation itself; it has to disappear because the window was closed.
    QTRY_VERIFY_WITH_TIMEOUT(open.isNull(), kLong);
    QVERIFY(!w.view.isVisible());
    QCOMPARE(closeAnyway.asked, 1);
    QElapsedTimer clock;
    clock.start();
    // The time is taken around Destroy(), which joins the worker. It would not return if the
    // worker still waited for an answer.
    w.dlg.Destroy();
    QVERIFY(clock.elapsed() < kLong);
    QVERIFY(!w.dlg.Session().WorkerRunning());
    // The confirmation counted as Cancel, so neither a start command nor any data reached the
    // receiver.
    QCOMPARE(rig.emulator->Record().startCommands, 0u);
    QCOMPARE(rig.emulator->Record().dataFrames, 0u);
    // Later questions are answered at once, without a window.
    QCOMPARE(w.dlg.ShowPrompt("after", PROMPT_OKCANCEL), IDCANCEL);
    QVERIFY(QApplication::activeModalWidget() == nullptr);
  }

  void closingWhileStreamingAsksAndCancelKeepsItRunning() {
    SimRig rig("usb-frame");
    // 3000 frames of 32 bytes, so that both attempts to close fall within the transfer.
    const auto image = rig.Image(32 * 3000);
    Window w(rig);
    auto file = test::WhenModal<QFileDialog>([&](QFileDialog* dialog) {
      ChooseFile(dialog, image);
    });
    auto prompt = test::WhenModal<QtPromptDlg>([](QtPromptDlg* dialog) { dialog->OnCommand(IDC_PROMPT_OK); });
    QTRY_VERIFY_WITH_TIMEOUT(w.view.UpdateButton()->isEnabled(), kLong);
    QTest::mouseClick(w.view.UpdateButton(), Qt::LeftButton);
    // Past ten frames the data is surely streaming and the questions before it are done.
    QTRY_VERIFY_WITH_TIMEOUT(rig.emulator->Record().dataFrames > 10, kLong);
    {
      // The question, in the user's language, with Cancel: the update goes on.
      CloseAnswers keepRunning(IDC_PROMPT_CANCEL);
      w.view.close();
      QCOMPARE(keepRunning.asked, 1);
      QVERIFY(keepRunning.withCancel);
      QVERIFY(w.view.isVisible());
      QVERIFY(w.dlg.Session().WorkerRunning());
      // WorkerRunning() alone could also be true for a stalled worker. More than ten further
      // frames prove that data still flows after Cancel.
      const auto frames = rig.emulator->Record().dataFrames;
      QTRY_VERIFY_WITH_TIMEOUT(rig.emulator->Record().dataFrames > frames + 10, kLong);
    }
    CloseAnswers closeAnyway(IDC_PROMPT_OK);
    w.view.close();
    QCOMPARE(closeAnyway.asked, 1);
    QVERIFY(!w.view.isVisible());
    QElapsedTimer clock;
    clock.start();
    w.dlg.Destroy();
    QVERIFY(clock.elapsed() < kLong);
    QVERIFY(!w.dlg.Session().WorkerRunning());
    // The whole image takes 3000 frames, so a smaller number shows that the transfer was cut
    // short.
    QVERIFY(rig.emulator->Record().dataFrames < 3000);
    QVERIFY(QApplication::activeModalWidget() == nullptr);
  }

  void theCloseQuestionIsWithdrawnWhenTheUpdateEndsMeanwhile() {
    SimRig rig("usb-frame");
    // 200 frames: long enough for the close question to open during the transfer, short enough for
    // it to end by itself while the question stands.
    const auto image = rig.Image(32 * 200);
    Window w(rig);
    auto file = test::WhenModal<QFileDialog>([&](QFileDialog* dialog) { ChooseFile(dialog, image); });
    auto prompt = test::WhenModal<QtPromptDlg>([](QtPromptDlg* dialog) { dialog->OnCommand(IDC_PROMPT_OK); });
    QTRY_VERIFY_WITH_TIMEOUT(w.view.UpdateButton()->isEnabled(), kLong);
    QTest::mouseClick(w.view.UpdateButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(rig.emulator->Record().dataFrames > 2, kLong);
    const QString closeText = QString::fromStdString(LoadLangString(IDS_CLOSE_WHILE_UPDATING));
    // Searches the application's top-level windows, since the test holds no pointer to the prompt.
    // The cast gives null for windows of another class, and a hidden prompt does not count as
    // shown.
    const auto closeQuestionShown = [&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* open = qobject_cast<QtPromptDlg*>(widget);
        if (open != nullptr && open->isVisible() && open->Message()->text() == closeText) return true;
      }
      return false;
    };
    // The close question is left open; the update ends beneath it. The
    // success box then stands alone, and is answered.
    int asked = 0;
    // Starts as true, so the check below also fails if the success box never appears.
    bool questionWithTheBox = true;
    int boxes = 0;
    // Counts the question but does not answer it: the point is that the end of the update removes
    // it.
    auto seeQuestion = test::AnswerEvery<QtPromptDlg>([&](QtPromptDlg* dialog) {
      if (dialog->Message()->text() == closeText) ++asked;
    });
    auto answerBox = test::AnswerEvery<QMessageBox>([&](QMessageBox* box) {
      ++boxes;
      // Looked up before the box is accepted, while both could still be on the screen together.
      questionWithTheBox = closeQuestionShown();
      box->accept();
      // A question still open after the box would hold the window: it is
      // answered Cancel, so that the test fails instead of hanging.
      QTimer::singleShot(200, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
          auto* open = qobject_cast<QtPromptDlg*>(widget);
          if (open != nullptr && open->isVisible() && open->Message()->text() == closeText) {
            open->OnCommand(IDC_PROMPT_CANCEL);
          }
        }
      });
    });
    // The question's loop runs inside this call, and the update ends and the box is answered in
    // there, so the counters can be checked right after it.
    w.view.close();  // returns once the question has gone
    QCOMPARE(asked, 1);
    QCOMPARE(boxes, 1);
    QVERIFY2(!questionWithTheBox, "the stale question is gone when the success box shows");
    QVERIFY(!closeQuestionShown());
    QVERIFY2(w.view.isVisible(), "a withdrawn question keeps the window open");
    QTRY_COMPARE_WITH_TIMEOUT(w.dlg.LastOutcome(), UpdateOutcome::Success, kLong);
    const sim::EmulatorRecord record = rig.emulator->Record();
    // The open question must not have disturbed the transfer: the bytes received equal the section
    // of the image.
    QVERIFY(std::equal(rig.section.begin(), rig.section.end(), record.section.begin(), record.section.end(),
                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
    // Nothing runs now: closing asks nothing.
    QTRY_VERIFY_WITH_TIMEOUT(!w.dlg.UpdateRunning(), kLong);
    w.view.close();
    // Still one: the second close found no update running and went through without a question.
    QCOMPARE(asked, 1);
    QVERIFY(!w.view.isVisible());
  }

  void closingDuringACopyCancelsItsFileDialog() {
    SimRig rig("drive");
    Window w(rig);
    QPointer<QFileDialog> open;
    // Stands ready before the file dialog's handler calls close(), which asks from inside that
    // dialog's loop.
    CloseAnswers closeAnyway(IDC_PROMPT_OK);
    auto file = test::WhenModal<QFileDialog>([&](QFileDialog* dialog) {
      open = dialog;
      w.view.close();
    });
    QTest::mouseClick(w.view.UpdateButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(*file, kLong);
    // The dialog was given no file and no answer; closing the window has to take it down.
    QTRY_VERIFY_WITH_TIMEOUT(open.isNull(), kLong);
    QCOMPARE(closeAnyway.asked, 1);  // a copy counts as an update running
    QElapsedTimer clock;
    clock.start();
    w.dlg.Destroy();
    QVERIFY(clock.elapsed() < kLong);
    QVERIFY(!w.dlg.Copy().Running());
    // No file was chosen, so nothing may have been written to the drive.
    QVERIFY(!std::filesystem::exists(rig.dir / "drive" / "1.dat"));
  }

  void aSecondPressWhileACopyRunsStartsNothing() {
    SimRig rig("drive");
    const auto image = rig.Image(64);
    Window w(rig);
    QVERIFY(w.view.UpdateButton()->isEnabled());
    int fileDialogs = 0;
    QPointer<QFileDialog> first;
    auto file = test::WhenModal<QFileDialog>([&](QFileDialog* dialog) {
      ++fileDialogs;
      first = dialog;
      // The window is blocked by the dialog; a press reaches the presenter
      // only programmatically, and must be refused while the copy runs.
      w.dlg.OnBnClickedUsbUpdate();
      // The delay leaves time for a second file dialog to appear if the press above were accepted;
      // the counter would then show two. The dialog is the timer's context, so the call is dropped
      // if it goes first.
      QTimer::singleShot(100, dialog, [dialog, &image] { ChooseFile(dialog, image); });
    });
    auto box = test::WhenModal<QMessageBox>([](QMessageBox* dialog) { dialog->accept(); });
    QTest::mouseClick(w.view.UpdateButton(), Qt::LeftButton);
    // In a copy the button stays enabled, unlike in an update over the port, so the refusal has to
    // come from the presenter.
    QVERIFY(w.view.UpdateButton()->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(*box, kLong);
    QTRY_VERIFY_WITH_TIMEOUT(!w.dlg.Copy().Running(), kLong);
    QCOMPARE(fileDialogs, 1);
    QVERIFY(w.view.UpdateButton()->isEnabled());
    QVERIFY(std::filesystem::exists(rig.dir / "drive" / "1.dat"));
    // The image is 512 + 28 + 64 = 604 bytes long; the file on the drive is expected to be 512.
    QCOMPARE(std::filesystem::file_size(rig.dir / "drive" / "1.dat"), std::uintmax_t{512});
  }
  void aTerminationClosesWithoutAskingAndStopsTheUpdate() {
    SimRig rig("usb-frame");
    const auto image = rig.Image(32 * 3000);
    Window w(rig);
    auto file = test::WhenModal<QFileDialog>([&](QFileDialog* dialog) {
      ChooseFile(dialog, image);
    });
    auto prompt = test::WhenModal<QtPromptDlg>([](QtPromptDlg* dialog) { dialog->OnCommand(IDC_PROMPT_OK); });
    QTRY_VERIFY_WITH_TIMEOUT(w.view.UpdateButton()->isEnabled(), kLong);
    QTest::mouseClick(w.view.UpdateButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(rig.emulator->Record().dataFrames > 10, kLong);
    // If a question came after all, this would count it and answer Cancel, so the test would fail
    // instead of waiting.
    CloseAnswers never(IDC_PROMPT_CANCEL);
    w.dlg.OnTerminate();
    // Checked without a wait: OnTerminate() has closed the window by the time it returns.
    QVERIFY(!w.view.isVisible());
    QCOMPARE(w.view.result(), IDCANCEL);
    w.dlg.Destroy();
    QCOMPARE(never.asked, 0);
    QVERIFY(!w.dlg.Session().WorkerRunning());
    QVERIFY(rig.emulator->Record().dataFrames < 3000);
    // An update cut off this way is reported as Stopped, distinct from a failure.
    QCOMPARE(w.dlg.LastOutcome(), UpdateOutcome::Stopped);
  }

  void withoutAWatcherTheWindowPollsTheDeviceSet() {
    SimRig rig("");
    // The null watcher is what this test is about: no events arrive, so the changes below can be
    // noticed only by asking for the device set again.
    CUpdateDlg dlg(*rig.ports, *rig.devices, nullptr, *rig.drives);
    QtUpdateWindow view(dlg);
    dlg.Create(view);
    view.show();
    QTRY_COMPARE_WITH_TIMEOUT(view.VersionLabel()->text(), QStringLiteral("V2.10"), kLong);
    QVERIFY(view.UpdateButton()->isEnabled());
    rig.emulator->Unplug();
    QTRY_VERIFY_WITH_TIMEOUT(!view.UpdateButton()->isEnabled(), kLong);
    QCOMPARE(view.VersionLabel()->text(), QString());
    QVERIFY(view.StatusText()->isVisible());
    // Back again: the button, the last known version at once, and a new
    // listener that asks the receiver (as an arrival starts one).
    const auto queries = rig.emulator->Record().versionQueries;
    rig.emulator->Plug();
    QTRY_VERIFY_WITH_TIMEOUT(view.UpdateButton()->isEnabled(), kLong);
    QCOMPARE(view.VersionLabel()->text(), QStringLiteral("V2.10"));
    QVERIFY(!view.StatusText()->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(rig.emulator->Record().versionQueries > queries, kLong);
    // Update-drive mode is a change of the device set too.
    rig.emulator->SetDriveMode(true);
    QTRY_VERIFY_WITH_TIMEOUT(g_bMassStorageMode.load(), kLong);
    // The button was on before the switch and must still be on once the flag is seen.
    QVERIFY(view.UpdateButton()->isEnabled());
    dlg.Destroy();
  }

  void statusLineTakesTheVersionsPlaceOnlyWhileNoReceiverIsPresent() {
    struct Row {
      std::uint16_t language;
      const char* status;
    };
    const Row rows[] = {
        {LANGID_EN_US, "No receiver found — plug it in"},
        {LANGID_ZH_CN, "未找到接收器 — 请插入接收器"},
    };
    for (const Row& row : rows) {
      SetUiLanguageSource([&row] { return row.language; });
      // No receiver from the start, so the status line has to be there when the window first
      // shows.
      SimRig rig("absent");
      Window w(rig);
      QVERIFY(QTest::qWaitForWindowExposed(&w.view));
      QCOMPARE(w.view.StatusText()->text(), QString::fromUtf8(row.status));
      QVERIFY(w.view.StatusText()->isVisible());
      QCOMPARE(w.view.VersionLabel()->text(), QString());
      // One line, inside the window, where the version label sits.
      const QRect status = w.view.StatusText()->geometry();
      QCOMPARE(status.top(), w.view.VersionLabel()->geometry().top());
      QVERIFY(status.left() >= 0 && status.right() < w.view.width());
      // The text is measured in the label's own font and has to fit its width, so nothing is cut
      // off in either language.
      QVERIFY(QFontMetrics(w.view.StatusText()->font()).horizontalAdvance(w.view.StatusText()->text()) <=
              status.width());
      QVERIFY(!w.view.StatusText()->wordWrap());

      rig.emulator->Plug();
      // The arrival is handed to the presenter directly, after the emulator has the receiver back.
      w.dlg.OnDeviceChange(DeviceEvent::Arrival);
      QTRY_COMPARE_WITH_TIMEOUT(w.view.VersionLabel()->text(), QStringLiteral("V2.10"), kLong);
      QVERIFY(!w.view.StatusText()->isVisible());
    }
  }

  void messageBoxFitsItsTitleAndText() {
    for (const std::uint16_t language : {LANGID_EN_US, LANGID_ZH_CN}) {
      SetUiLanguageSource([language] { return language; });
      SimRig rig("");
      Window w(rig);
      const QString title = QString::fromStdString(LoadLangString(IDS_APP_TITLE));
      // Measured while it shows; judged after it is gone.
      int width = 0, titleNeeds = 0, textRight = 0, margin = 0;
      QString text;
      auto box = test::WhenModal<QMessageBox>([&](QMessageBox* dialog) {
        // The object name Qt gives the text label inside a message box. If it is not found, the
        // measurements stay empty and the text comparison below fails.
        const auto* label = dialog->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        if (QTest::qWaitForWindowExposed(dialog) && label != nullptr) {
          const QFontMetrics textFont(label->font());
          width = dialog->width();
          titleNeeds = MessageBoxTitleWidth(QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")), title);
          text = label->text();
          // The label's left edge in the box's coordinates plus the width of the text gives the
          // text's right edge, even if the label is wider than its text.
          textRight = label->mapTo(dialog, QPoint(0, 0)).x() + textFont.horizontalAdvance(text);
          margin = MessageBoxTextMargin(textFont);
        }
        // Outside the condition, so the box is closed even when it could not be measured.
        dialog->accept();
      });
      // Returns once the box has been accepted, so the values can be judged right after it.
      w.dlg.ShowMessageBox(LoadLangString(IDS_UPDATE_SUCCESS), LoadLangString(IDS_APP_TITLE));
      QVERIFY(*box);
      QCOMPARE(text, QString::fromStdString(LoadLangString(IDS_UPDATE_SUCCESS)));
      QVERIFY2(width >= titleNeeds, qPrintable(QStringLiteral("%1 < %2").arg(width).arg(titleNeeds)));
      QVERIFY2(width - textRight >= margin, qPrintable(text));
    }
  }

  void oneWindowSizeInEveryLanguage() {
    // The application's default font follows the locale (fontconfig picks a
    // CJK face for Chinese); the window must not.
    struct Row {
      const char* name;
      std::uint16_t language;
      QFont appFont;
    };
    const Row rows[] = {
        {"en", LANGID_EN_US, QFont(QStringLiteral("DejaVu Sans"), 10)},
        {"zh_CN", LANGID_ZH_CN, QFont(QStringLiteral("Noto Sans CJK SC"), 11)},
        {"zh_TW", 0x0404, QFont(QStringLiteral("Noto Sans CJK TC"), 12)},
    };
    // Puts the application's font back in its destructor, so a comparison that leaves the test
    // early does not change the font for later tests.
    struct RestoreFont {
      QFont font = QApplication::font();
      ~RestoreFont() { QApplication::setFont(font); }
    } restore;
    std::optional<QSize> size;
    for (const Row& row : rows) {
      QApplication::setFont(row.appFont);
      SetUiLanguageSource([&row] { return row.language; });
      SimRig rig("absent");
      Window w(rig);
      QCOMPARE(w.view.font().pointSize(), 9);
      QCOMPARE(w.view.font().family(), QtUpdateWindow::DialogFont().family());
      // The first row sets the size and the others are held against it; no fixed number is used,
      // since the size depends on the installed faces.
      if (!size) size = w.view.size();
      QVERIFY2(w.view.size() == *size, row.name);
    }
  }

  void englishTextsDrawInALatinFaceChineseInTheTemplateFace() {
    struct Row {
      const char* name;
      std::uint16_t language;
      bool templateFace;
    };
    const Row rows[] = {{"en", LANGID_EN_US, false}, {"zh_CN", LANGID_ZH_CN, true}, {"zh_TW", 0x0404, false}};
    for (const Row& row : rows) {
      SetUiLanguageSource([&row] { return row.language; });
      SimRig rig("absent");
      Window w(rig);
      // QFontInfo names the face really in use, while QFont would only repeat the name that was
      // requested.
      const QString family = QFontInfo(w.view.UpdateButton()->font()).family();
      QVERIFY2((family == QtUpdateWindow::TemplateFont().family()) == row.templateFace,
               qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(row.name), family)));
      // Choosing another face for the language must leave the size at 9 points.
      QCOMPARE(QFontInfo(w.view.font()).pointSize(), 9);
    }
  }

  void templateUnitsAreTakenFromTheCacheOnlyWhenItsKeyMatches() {
    // A cache of units no face has (9 x 20) shows whether the window
    // measured or believed the file.
    QTemporaryDir cache;
    QVERIFY(cache.isValid());
    // A cache of its own, because the rows below plant and remove the file that the other tests
    // share.
    qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
    const QString file = BaseUnitsCacheFile();
    QVERIFY(file.startsWith(cache.path()));
    QWidget probe;
    const DialogBaseUnits measured = MeasuredTemplateUnits(probe);
    // Built from the same font and widget as the measurement, so it is the key a window here looks
    // for.
    const QString key = BaseUnitsKey(QtUpdateWindow::TemplateFont().resolve(QApplication::font()), probe);
    const DialogBaseUnits planted{9, 20};
    // One line: the key, a tab, then the two units parted by a space.
    const QByteArray plantedLine = (key + QStringLiteral("\t9 20\n")).toUtf8();
    const QByteArray measuredLine = (key + QStringLiteral("\t%1 %2\n").arg(measured.x).arg(measured.y)).toUtf8();
    struct Row {
      const char* name;
      std::uint16_t language;
      std::optional<QByteArray> before;  // nothing: no file
      DialogBaseUnits used;
      QByteArray after;
    };
    // The planted 9 and 20 are used only by an English window whose key matches exactly. A file
    // that is missing, damaged or for another key is measured over and replaced by the correct
    // line, and so is a matching one when the window is Chinese.
    const Row rows[] = {
        {"no file: measured and kept", LANGID_EN_US, std::nullopt, measured, measuredLine},
        {"kept units for this key", LANGID_EN_US, plantedLine, planted, plantedLine},
        {"a Chinese window measures and corrects", LANGID_ZH_CN, plantedLine, measured, measuredLine},
        {"another key", LANGID_EN_US, ("x" + key + "\t9 20\n").toUtf8(), measured, measuredLine},
        {"no units", LANGID_EN_US, (key + "\t").toUtf8(), measured, measuredLine},
        {"one unit", LANGID_EN_US, (key + "\t9").toUtf8(), measured, measuredLine},
        {"not numbers", LANGID_EN_US, (key + "\tnine twenty").toUtf8(), measured, measuredLine},
        {"zero", LANGID_EN_US, (key + "\t0 20").toUtf8(), measured, measuredLine},
        {"no tab", LANGID_EN_US, key.toUtf8(), measured, measuredLine},
        {"binary", LANGID_EN_US, QByteArray("\0\xff\t\x01", 4), measured, measuredLine},
    };
    for (const Row& row : rows) {
      // Removed first, so the row without a file really starts without one.
      QFile::remove(file);
      if (row.before) WriteAll(file, *row.before);
      SetUiLanguageSource([&row] { return row.language; });
      SimRig rig("absent");
      Window w(rig);
      QVERIFY2(w.view.size() == Px(DLG_CLIENT, row.used).size(), row.name);
      QVERIFY2(w.view.UpdateButton()->geometry() == Px(DLG_USB_UPDATE, row.used), row.name);
      // Read as soon as the window exists: the file is kept or replaced while the window is being
      // built.
      QVERIFY2(ReadAll(file) == row.after, row.name);
    }

    // A cache that cannot be written: measured every time, no failure.
    const QString blocked = cache.filePath(QStringLiteral("blocked"));
    // A plain file stands where the directory is needed, so neither the directory nor the cache
    // file can be created.
    WriteAll(blocked, "a file where the cache directory would be");
    qputenv("XDG_CACHE_HOME", blocked.toUtf8());
    SetUiLanguageSource([] { return LANGID_EN_US; });
    SimRig rig("absent");
    Window w(rig);
    QCOMPARE(w.view.size(), Px(DLG_CLIENT, measured).size());
    // The directory set above is deleted when this test returns, so later tests get the shared one
    // back.
    qputenv("XDG_CACHE_HOME", m_cache.path().toUtf8());
  }

  void aFixedSizeDialogWithoutMaximize() {
    SimRig rig("absent");
    Window w(rig);
    const Qt::WindowFlags flags = w.view.windowFlags();
    QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));  // only the buttons asked for
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    QCOMPARE(w.view.minimumSize(), w.view.maximumSize());
    QCOMPARE(w.view.size(), w.view.minimumSize());
  }

 private:
  // Deleted from the disk together with the test object, after the last test.
  QTemporaryDir m_cache;
};

}  // namespace kavrix

// Starts the application object and then the slots in the order they are declared.
QTEST_MAIN(kavrix::WindowTest)
#include "window_test.moc"
