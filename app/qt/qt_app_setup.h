// What the window's process sets up once QApplication exists: numbers in
// the C locale and Qt's own translations for the text language.
#pragma once

class QApplication;
class QString;

namespace kavrix {

// QApplication applies the user's locale to the C library, so a decimal-
// comma locale would turn "V2.10" into "V2,10" wherever the C library
// formats a number. This puts LC_NUMERIC back to "C" (dates, collation and
// the rest keep the user's locale) and, when the texts are Chinese, loads
// Qt's own Chinese translations so the file dialog and the standard
// buttons match them. Call right after constructing the application.
void PrepareApplication(QApplication& application);

// The directory Qt's own translations are read from.
QString QtTranslationsDirectory();

}  // namespace kavrix
