// The window under a decimal-comma locale and Qt's own translations for
// Chinese. main() generates de_DE.UTF-8 into a private directory and makes
// it the process locale before QApplication exists, as a user's session
// would; the tests then look at what the window shows.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "app/qt/qt_app_setup.h"
#include "device/device_globals.h"
#include "tests/gui/gui_test_support.h"
#include "tests/gui/sim_rig.h"
#include "text/format.h"
#include "text/lang.h"
#include "text/language.h"
#include "ui/qt/qt_prompt_dlg.h"
#include "update/image.h"

namespace kavrix {
namespace {

// Why the decimal-comma rows cannot run here, empty when they can.
QString g_localeProblem;

constexpr int kLong = 30000;

// Builds de_DE.UTF-8 with localedef into dir and points the process at it.
QString UseGeneratedDecimalCommaLocale(const QString& dir) {
  const QString target = dir + QStringLiteral("/de_DE.UTF-8");
  const QString command = QStringLiteral("localedef -c -i de_DE -f UTF-8 '%1' >/dev/null 2>&1").arg(target);
  const int rc = std::system(command.toLocal8Bit().constData());
  if (!QFile::exists(target)) {
    return QStringLiteral("localedef could not build de_DE.UTF-8 (status %1; the 'locales' package holds its sources)")
        .arg(rc);
  }
  ::setenv("LOCPATH", dir.toLocal8Bit().constData(), 1);
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ::setenv("LANG", "de_DE.UTF-8", 1);
  return {};
}

}  // namespace

class LocaleTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    g_nDeviceType = 0;
    g_bMassStorageMode = false;
  }

  void versionTextsKeepTheirPointUnderADecimalCommaLocale() {
    if (!g_localeProblem.isEmpty()) QSKIP(qPrintable(g_localeProblem));
    // Everything of the C library but numbers stays as the user has it.
    QCOMPARE(QString::fromLatin1(std::setlocale(LC_CTYPE, nullptr)), QStringLiteral("de_DE.UTF-8"));
    char number[16];
    std::snprintf(number, sizeof number, "%.2f", 2.1);
    QCOMPARE(QString::fromLatin1(number), QStringLiteral("2.10"));
    QCOMPARE(DeviceVersionText(1234), std::string("V12.34"));

    // The window: the receiver's version in the label, the image's in the
    // confirmation.
    SimRig rig("");
    const auto image = rig.Image(32 * 4);
    Window w(rig);
    QTRY_COMPARE_WITH_TIMEOUT(w.view.VersionLabel()->text(), QStringLiteral("V2.10"), kLong);
    auto file = test::WhenModal<QFileDialog>([&](QFileDialog* dialog) { ChooseFile(dialog, image); });
    QString question;
    auto prompt = test::WhenModal<QtPromptDlg>([&](QtPromptDlg* dialog) {
      question = dialog->Message()->text();
      dialog->OnCommand(IDC_PROMPT_CANCEL);
    });
    QTest::mouseClick(w.view.UpdateButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(*prompt, kLong);
    QCOMPARE(question, QStringLiteral("Update firmware version: V1.23\nV2.10 \u2192 V1.23, older than the receiver's firmware"));
    QTRY_VERIFY_WITH_TIMEOUT(!w.dlg.Session().WorkerRunning(), kLong);
  }

  void chineseTextsBringQtsOwnChineseTranslations() {
    if (!QFile::exists(QtTranslationsDirectory() + QStringLiteral("/qtbase_zh_CN.qm"))) {
      QSKIP("Qt's Chinese translations (qt6-translations-l10n) are not installed");
    }
    SetUiLanguageSource([] { return LANGID_ZH_CN; });
    PrepareApplication(*qApp);
    QFileDialog dialog;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    QVERIFY(buttons != nullptr);
    QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
    QCOMPARE(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("查找范围："));

    // English texts leave Qt's texts English.
    for (QTranslator* translator : qApp->findChildren<QTranslator*>()) {
      QCoreApplication::removeTranslator(translator);
      delete translator;
    }
    SetUiLanguageSource([] { return LANGID_EN_US; });
    PrepareApplication(*qApp);
    QVERIFY(qApp->findChildren<QTranslator*>().isEmpty());
    SetUiLanguageSource({});
  }
};

}  // namespace kavrix

int main(int argc, char** argv) {
  QTemporaryDir locales;
  kavrix::g_localeProblem = locales.isValid() ? kavrix::UseGeneratedDecimalCommaLocale(locales.path())
                                              : QStringLiteral("no temporary directory");
  QApplication application(argc, argv);  // applies the user's locale, as in the program
  if (kavrix::g_localeProblem.isEmpty()) {
    const char* point = std::localeconv()->decimal_point;
    if (point == nullptr || std::string(point) != ",") {
      kavrix::g_localeProblem = QStringLiteral("de_DE.UTF-8 was built but did not give a decimal comma");
    }
  }
  kavrix::PrepareApplication(application);
  kavrix::LocaleTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "locale_test.moc"
