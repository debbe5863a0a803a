#include "app/qt/qt_app_setup.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <clocale>

#include "text/lang.h"
#include "text/language.h"

namespace kavrix {

QString QtTranslationsDirectory() { return QLibraryInfo::path(QLibraryInfo::TranslationsPath); }

void PrepareApplication(QApplication& application) {
  std::setlocale(LC_NUMERIC, "C");

  // Qt's translations follow the same rule as the catalogue: Chinese for
  // zh_CN, English (Qt's own texts as built) for everything else.
  if (UiLanguage() != LANGID_ZH_CN) return;
  const QLocale chinese(QLocale::Chinese, QLocale::China);
  for (const char* domain : {"qtbase"}) {
    auto* translator = new QTranslator(&application);
    if (translator->load(chinese, QString::fromLatin1(domain), QStringLiteral("_"), QtTranslationsDirectory())) {
      QCoreApplication::installTranslator(translator);
    } else {
      delete translator;  // qt6-translations-l10n is not installed: Qt's texts stay English
    }
  }
}

}  // namespace kavrix
