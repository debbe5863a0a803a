// The kavrix-update program itself: its few arguments, and the signals
// that end it as closing its window does.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

namespace kavrix {
namespace {

// Starts the built program as a child process and judges it from outside, by exit status, output
// and the files it leaves. Runs that end by themselves and need no special environment go through
// one helper that collects the result; the other tests set up their own environment and process,
// and those that need a running window wait for a visible sign of progress before sending a
// signal. A failed check returns from the test function at once, so the remaining rows of its loop
// do not run. The limit here, in milliseconds, bounds each start, poll and finish.
constexpr int kLong = 30000;

// The defaults describe a run that did not end properly: -1 matches no exit code the tests expect,
// so a run that is cut short fails its first comparison.
struct Run {
  int exitCode = -1;
  QProcess::ExitStatus status = QProcess::CrashExit;
  QString out;
  QString err;
};

Run RunProgram(const QStringList& args) {
  QProcess process;
  process.start(QStringLiteral(KAVRIX_GUI_PROGRAM), args);
  Run run;
  // Also false when the program could not be started. The child is then killed and reaped, and its
  // output is dropped.
  if (!process.waitForFinished(kLong)) {
    process.kill();
    process.waitForFinished();
    return run;
  }
  run.exitCode = process.exitCode();
  run.status = process.exitStatus();
  run.out = QString::fromUtf8(process.readAllStandardOutput());
  run.err = QString::fromUtf8(process.readAllStandardError());
  return run;
}

}  // namespace

class ProgramTest : public QObject {
  Q_OBJECT

 private slots:
  void answersHelpAndVersionAndRefusesTheRest() {
    const Run help = RunProgram({QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    QVERIFY(help.out.startsWith(QStringLiteral("usage: kavrix-update [--simulate[=PLAN]] [--record FILE]\n")));
    QVERIFY(help.out.contains(QStringLiteral("--version")));
    QVERIFY(help.out.contains(QStringLiteral("SIGTERM 143")));
    QVERIFY(help.err.isEmpty());

    const Run version = RunProgram({QStringLiteral("--version")});
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(version.out, QStringLiteral("kavrix-update " KAVRIX_GUI_VERSION "\n"));

    // One option that is unknown, and two that are accepted alone but refused together.
    for (const QStringList& args : {QStringList{QStringLiteral("--bogus")},
                                    QStringList{QStringLiteral("--help"), QStringLiteral("--version")}}) {
      const Run refused = RunProgram(args);
      QVERIFY2(refused.exitCode == 2, qPrintable(args.join(' ')));
      QVERIFY(refused.out.isEmpty());
      QVERIFY(refused.err.contains(QStringLiteral("usage: kavrix-update")));
    }
  }

  // Without a display the program says so in one line and exits with 1,
  // as its help promises, instead of Qt's abort.
  void withoutADisplaySaysSoInOneLine() {
    struct Row {
      const char* platform;  // QT_QPA_PLATFORM; null: unset
      const char* display;   // DISPLAY; null: unset
      const char* missing;   // named in the message
    };
    // The platform decides which variable counts: with "wayland", a DISPLAY of ":99" does not
    // help, and WAYLAND_DISPLAY is still reported.
    const Row rows[] = {
        {nullptr, nullptr, "neither DISPLAY nor WAYLAND_DISPLAY"},
        {"", nullptr, "neither DISPLAY nor WAYLAND_DISPLAY"},
        {"xcb", nullptr, "DISPLAY"},
        {"wayland", ":99", "WAYLAND_DISPLAY"},
        {"wayland;xcb", nullptr, "WAYLAND_DISPLAY"},
    };
    for (const Row& row : rows) {
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      // Cleared first so that the display of the session running the tests cannot leak into a row.
      for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        env.remove(QString::fromLatin1(name));
      }
      // Tests the pointer, not the text: "" sets the variable to an empty value, while null leaves
      // it unset.
      if (row.platform) env.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromLatin1(row.platform));
      if (row.display) env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(row.display));
      QProcess process;
      process.setProcessEnvironment(env);
      process.start(QStringLiteral(KAVRIX_GUI_PROGRAM), {QStringLiteral("--simulate")});
      QVERIFY(process.waitForFinished(kLong));
      const QString err = QString::fromUtf8(process.readAllStandardError());
      // An abort would show up as CrashExit here, before the exit code is looked at.
      QCOMPARE(process.exitStatus(), QProcess::NormalExit);
      QVERIFY2(process.exitCode() == 1, qPrintable(err));
      QVERIFY2(err.startsWith(QStringLiteral("kavrix-update: no display")), qPrintable(err));
      QVERIFY2(err.contains(QString::fromLatin1(row.missing)), qPrintable(err));
      QCOMPARE(err.count(QLatin1Char('\n')), 1);
    }
  }

  void signalsCloseTheWindowAndLeaveNoTemporaryDirectory() {
    struct Row {
      int signo;
      int status;
    };
    // Each status is 128 plus the signal's number, as shells report it: SIGTERM is 15, giving 143.
    const Row rows[] = {{SIGTERM, 143}, {SIGINT, 130}, {SIGHUP, 129}};
    for (const Row& row : rows) {
      QTemporaryDir tmp;
      QVERIFY(tmp.isValid());
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
      env.insert(QStringLiteral("TMPDIR"), tmp.path());
      env.insert(QStringLiteral("XDG_RUNTIME_DIR"), tmp.path());
      // Declared after tmp, so on an early return the child is killed before its directory is
      // removed.
      QProcess process;
      process.setProcessEnvironment(env);
      // The simulated update drive lives in a temporary directory.
      process.start(QStringLiteral(KAVRIX_GUI_PROGRAM), {QStringLiteral("--simulate=drive")});
      QVERIFY(process.waitForStarted(kLong));
      const QDir dir(tmp.path());
      // An entry must exist before the signal goes out; otherwise the empty listing at the end
      // would prove nothing about cleaning up.
      QTRY_VERIFY_WITH_TIMEOUT(!dir.entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty(), kLong);
      QVERIFY(::kill(static_cast<pid_t>(process.processId()), row.signo) == 0);
      QVERIFY2(process.waitForFinished(kLong), qPrintable(QString::number(row.signo)));
      QCOMPARE(process.exitStatus(), QProcess::NormalExit);  // it ended itself
      QCOMPARE(process.exitCode(), row.status);
      QCOMPARE(dir.entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }
  }

  // --record: the window's session with the receiver (here the version
  // query at start-up) goes into a trace, written as it happens.
  void recordsTheSessionWithTheReceiver() {
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString trace = tmp.filePath(QStringLiteral("window.trace"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(KAVRIX_GUI_PROGRAM),
                  {QStringLiteral("--simulate"), QStringLiteral("--record"), trace});
    QVERIFY(process.waitForStarted(kLong));
    // Reads the file afresh on each call and gives an empty text while it cannot be opened, so
    // polling may begin before the trace exists.
    const auto text = [&] {
      QFile file(trace);
      return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    // The listener's query and the receiver's version reply, shown in the label.
    QTRY_VERIFY_WITH_TIMEOUT(text().contains(QStringLiteral("\"ev\":\"version\",\"text\":\"V2.10\"")), kLong);
    QVERIFY(text().contains(QStringLiteral("\"ev\":\"write\",\"hex\":\"81050016010004\"")));
    QVERIFY(::kill(static_cast<pid_t>(process.processId()), SIGTERM) == 0);
    QVERIFY(process.waitForFinished(kLong));
    QVERIFY(text().startsWith(QStringLiteral("{\"trace\":\"kavrix-update-trace\"")));
    QVERIFY(text().contains(QStringLiteral("\"tool\":\"kavrix-update\"")));
    // Leaves only bits beyond the owner's read and write: 0600 gives none, while 0644 would leave
    // group and other read and fail.
    QCOMPARE(QFile::permissions(trace) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ReadOwner |
                                           QFile::WriteOwner),
             QFileDevice::Permissions());
  }
};

}  // namespace kavrix

// Runs without a GUI application in the test process, so the tests themselves need no display.
QTEST_GUILESS_MAIN(kavrix::ProgramTest)
#include "program_test.moc"
