// The images the GUI takes from Qt's resource system, read back through Qt.
#include <gtest/gtest.h>

#include <QColor>
#include <QFile>
#include <QImage>
#include <QString>

namespace {

struct ResourceCase {
  const char* path;
  int width;
  int height;
  bool alpha;
};

TEST(QtResources, EveryDocumentedPathLoads) {
  const ResourceCase kCases[] = {
      {":/kavrix/bitmaps/4010.bmp", 70, 22, false},
      {":/kavrix/bitmaps/4012.bmp", 70, 22, false},
      {":/kavrix/bitmaps/4013.bmp", 70, 22, false},
      {":/kavrix/bitmaps/4015.bmp", 70, 22, false},
      {":/kavrix/bitmaps/134.bmp", 300, 127, false},
      {":/kavrix/icons/kavrix-update.png", 32, 32, true},
      {":/kavrix/icons/kavrix-update-16.png", 16, 16, true},
      {":/kavrix/icons/kavrix-update-48.png", 48, 48, true},
      {":/kavrix/icons/kavrix-update-64.png", 64, 64, true},
      {":/kavrix/icons/kavrix-update-128.png", 128, 128, true},
      {":/kavrix/icons/kavrix-update-256.png", 256, 256, true},
  };
  for (const ResourceCase& c : kCases) {
    SCOPED_TRACE(c.path);
    QImage image(QString::fromLatin1(c.path));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), c.width);
    EXPECT_EQ(image.height(), c.height);
    EXPECT_EQ(image.hasAlphaChannel(), c.alpha);
  }
  EXPECT_TRUE(QFile::exists(QStringLiteral(":/kavrix/icons/kavrix-update.svg")));
  // Qt reads the bottom-up rows the right way up: the label sits in the middle.
  const QImage ok(QStringLiteral(":/kavrix/bitmaps/4010.bmp"));
  EXPECT_EQ(ok.pixelColor(0, 0), QColor(0x8D, 0x16, 0x1E));
  EXPECT_EQ(ok.pixelColor(35, 0), QColor(0xBD, 0x70, 0x76));
}

}  // namespace
