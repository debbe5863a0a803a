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
  QIcon icon;
  QStringList paths{QStringLiteral(":/kavrix/icons/kavrix-update.png")};
  for (int size : {16, 48, 64, 128, 256}) paths << QStringLiteral(":/kavrix/icons/kavrix-update-%1.png").arg(size);
  paths << QStringLiteral(":/kavrix/icons/kavrix-update.svg");
  for (const QString& path : paths) {
    if (QFile::exists(path)) icon.addFile(path);
  }
  return icon;
}

}  // namespace kavrix
