#include "ui/qt/qt_resources.h"

#include <QFile>
#include <QString>

namespace kavrix {

QPixmap LoadBitmapResource(unsigned id) {
  const QString path = QStringLiteral(":/kavrix/bitmaps/%1.bmp").arg(id & 0xFFFFu);
  if (!QFile::exists(path)) return {};
  return QPixmap(path);
}

QIcon LoadAppIcon() {
  QIcon icon;
  for (const char* path : {":/kavrix/icons/kavrix-update.png", ":/kavrix/icons/kavrix-update.svg"}) {
    const QString name = QString::fromLatin1(path);
    if (QFile::exists(name)) icon.addFile(name);
  }
  return icon;
}

}  // namespace kavrix
