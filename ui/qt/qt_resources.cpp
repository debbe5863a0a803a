#include "ui/qt/qt_resources.h"

#include <QFile>
#include <QString>
#include <QStringList>

namespace kavrix {

QPixmap LoadBitmapResource(unsigned id) {
  const QString path = QStringLiteral(":/kavrix/bitmaps/%1.bmp").arg(id & 0xFFFFu);
  if (!QFile::exists(path)) return {};
  return QPixmap(path);
}

QIcon LoadAppIcon() {
  // The bitmaps, read as PNG by name: told the format, Qt's own PNG reader
  // takes them without trying every image plugin on each file first. The
  // scalable drawing stays with the desktop's icon theme; as a window icon
  // it would load those plugins for sizes the bitmaps already cover.
  QIcon icon;
  QStringList paths{QStringLiteral(":/kavrix/icons/kavrix-update.png")};
  for (int size : {16, 48, 64, 128, 256}) paths << QStringLiteral(":/kavrix/icons/kavrix-update-%1.png").arg(size);
  for (const QString& path : paths) {
    const QPixmap pixmap(path, "PNG");
    if (!pixmap.isNull()) icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace kavrix
