#include "ui/qt/qt_resources.h"

#include <QFile>
#include <QIconEngine>
#include <QImage>
#include <QImageReader>
#include <QList>
#include <QSize>
#include <QString>

namespace kavrix {
namespace {

// The sizes of the application icon's bitmaps; kavrix-update.png is the
// 32-pixel one.
constexpr int kIconSizes[] = {16, 32, 48, 64, 128, 256};

QString IconPath(int size) {
  return size == 32 ? QStringLiteral(":/kavrix/icons/kavrix-update.png")
                    : QStringLiteral(":/kavrix/icons/kavrix-update-%1.png").arg(size);
}

// An image of the resources, in a format Qt reads itself. The format is
// named and not guessed: with guessing on, Qt asks every image plugin
// whether it reads the format (loading each, and libjpeg with one) before
// it takes its own reader.
QPixmap ReadImage(const QString& path, const char* format) {
  QImageReader reader(path, format);
  reader.setAutoDetectImageFormat(false);
  const QImage image = reader.read();
  return image.isNull() ? QPixmap() : QPixmap::fromImage(image);
}

// The application icon, whose bitmaps are decoded when the icon is first
// drawn or asked for a pixmap, not when it is made: a window is given its
// icon before it is shown, and a platform that never shows window icons
// (offscreen) never decodes them.
class BitmapIconEngine : public QIconEngine {
 public:
  BitmapIconEngine() = default;
  BitmapIconEngine(const BitmapIconEngine& other) : QIconEngine(other), m_icon(other.m_icon), m_loaded(other.m_loaded) {}

  QIconEngine* clone() const override { return new BitmapIconEngine(*this); }
  QString key() const override { return QStringLiteral("kavrix-bitmaps"); }

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    Icon().paint(painter, rect, Qt::AlignCenter, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return Icon().pixmap(size, mode, state);
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    return Icon().pixmap(size, scale, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return Icon().actualSize(size, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    // Known without decoding anything.
    QList<QSize> sizes;
    for (int size : kIconSizes) sizes << QSize(size, size);
    return sizes;
  }
  bool isNull() override { return false; }

 private:
  const QIcon& Icon() {
    if (!m_loaded) {
      m_loaded = true;
      for (int size : kIconSizes) {
        const QPixmap pixmap = ReadImage(IconPath(size), "png");
        if (!pixmap.isNull()) m_icon.addPixmap(pixmap);
      }
    }
    return m_icon;
  }

  QIcon m_icon;
  bool m_loaded = false;
};

}  // namespace

QPixmap LoadBitmapResource(unsigned id) {
  const QString path = QStringLiteral(":/kavrix/bitmaps/%1.bmp").arg(id & 0xFFFFu);
  if (!QFile::exists(path)) return {};
  return ReadImage(path, "bmp");
}

QIcon LoadAppIcon() {
  // The scalable drawing stays with the desktop's icon theme; as a window
  // icon it would need the SVG plugin for sizes the bitmaps already cover.
  if (!QFile::exists(IconPath(32))) return {};
  return QIcon(new BitmapIconEngine);
}

}  // namespace kavrix
