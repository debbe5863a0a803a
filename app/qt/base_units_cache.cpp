/*
 * Measures the dialog base units of a font and keeps the last result in a small cache file. The
 * key gathers what the measurement depends on. A caller builds it, tries the cache with it, and
 * after a miss measures and writes the result under the same key. The file holds a single entry,
 * so writing for one font or screen displaces the entry for another. Every failure to read counts
 * as a miss.
 */
#include "app/qt/base_units_cache.h"

#include <fontconfig/fontconfig.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QPaintDevice>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <QtGlobal>
#include <memory>

namespace kavrix {
namespace {

// The files fontconfig lists for a family, as "path:size:mtime", sorted.
// A listing, not a match: no substitution rules run.
QStringList FamilyFiles(const QString& family) {
  // An empty list is returned when fontconfig fails; the key is then still usable, but does not
  // notice changed font files.
  QStringList files;
  const QByteArray name = family.toUtf8();
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(
      FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, reinterpret_cast<const FcChar8*>(name.constData()),
                     static_cast<char*>(nullptr)),
      &FcPatternDestroy);
  std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> objects(
      FcObjectSetBuild(FC_FILE, static_cast<char*>(nullptr)), &FcObjectSetDestroy);
  if (!pattern || !objects) return files;
  std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> set(FcFontList(nullptr, pattern.get(), objects.get()),
                                                              &FcFontSetDestroy);
  if (!set) return files;
  for (int i = 0; i < set->nfont; ++i) {
    FcChar8* file = nullptr;
    // The string belongs to the pattern inside the set, so it must not be freed or used after the
    // set is gone.
    if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
    const QString path = QFile::decodeName(reinterpret_cast<const char*>(file));
    const QFileInfo info(path);
    files << QStringLiteral("%1:%2:%3")
                 .arg(path)
                 .arg(info.size())
                 .arg(info.lastModified().toMSecsSinceEpoch());
  }
  // The listing has no promised order; unsorted, the same fonts could give different keys. A
  // collection file holding several faces is listed once per face, hence the removal of
  // duplicates.
  files.sort();
  files.removeDuplicates();
  return files;
}

}  // namespace

DialogBaseUnits MeasureBaseUnits(const QFont& font, QPaintDevice& device) {
  // Metrics are tied to the device so that its resolution counts, which is why the key includes
  // the dpi.
  const QFontMetrics metrics(font, &device);
  const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  return BaseUnitsFromFont(metrics.horizontalAdvance(alphabet), metrics.height());
}

QString BaseUnitsKey(const QFont& font, QPaintDevice& device) {
  QStringList parts;
  // A new input to the measurement must be added here, or stale units would be served. qVersion()
  // is the Qt library running, not the one compiled against, so a library update also causes a
  // miss.
  parts << QStringLiteral("qt=%1").arg(QString::fromLatin1(qVersion()))
        << QStringLiteral("family=%1").arg(font.family())
        << QStringLiteral("pt=%1").arg(font.pointSizeF())
        << QStringLiteral("dpi=%1").arg(device.logicalDpiY())
        << QStringLiteral("dpr=%1").arg(device.devicePixelRatioF())
        << QStringLiteral("fontdpi=%1").arg(qEnvironmentVariable("QT_FONT_DPI"))
        << QStringLiteral("files=%1").arg(FamilyFiles(font.family()).join(QLatin1Char(',')));
  QString key = parts.join(QLatin1Char(';'));
  // One line, one tab: the separators may not occur inside the key.
  key.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\t'), QLatin1Char(' '));
  return key;
}

QString BaseUnitsCacheFile() {
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  // An empty name means no cache: the reader then reports a miss and the writer returns false.
  if (cache.isEmpty()) return {};
  return cache + QStringLiteral("/kavrix-update/dialog-units");
}

std::optional<DialogBaseUnits> ReadCachedBaseUnits(const QString& file, const QString& key) {
  if (file.isEmpty()) return std::nullopt;
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) return std::nullopt;
  // A few hundred bytes; anything far longer is not ours.
  const QByteArray bytes = in.read(64 * 1024);
  const QString line = QString::fromUtf8(bytes).trimmed();
  // The key contains no tab, so the last one separates it from the units: "KEY\t7 15" yields x = 7
  // and y = 15 when KEY equals the key asked for.
  const qsizetype tab = line.lastIndexOf(QLatin1Char('\t'));
  if (tab < 0 || line.left(tab) != key) return std::nullopt;
  const QStringList units = line.mid(tab + 1).split(QLatin1Char(' '));
  if (units.size() != 2) return std::nullopt;
  bool okX = false;
  bool okY = false;
  const int x = units[0].toInt(&okX);
  const int y = units[1].toInt(&okY);
  // A dialog base unit is a few pixels; 0 or a huge value is a damaged file.
  if (!okX || !okY || x < 1 || y < 1 || x > 1000 || y > 1000) return std::nullopt;
  return DialogBaseUnits{x, y};
}

bool WriteCachedBaseUnits(const QString& file, const QString& key, DialogBaseUnits units) {
  if (file.isEmpty() || !QDir().mkpath(QFileInfo(file).absolutePath())) return false;
  QSaveFile out(file);
  if (!out.open(QIODevice::WriteOnly)) return false;
  // The result goes unchecked here because QSaveFile remembers a write error and commit() then
  // returns false. Until commit() the old file stays in place, so a reader never sees half a line.
  out.write(QStringLiteral("%1\t%2 %3\n").arg(key).arg(units.x).arg(units.y).toUtf8());
  return out.commit();
}

}  // namespace kavrix
