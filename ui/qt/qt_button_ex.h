// QtButtonEx: the bitmap button on Qt. The CButtonEx model decides the
// image and the click; this widget feeds it Qt's pointer events and draws
// the image it names, unscaled at the top-left corner.
#pragma once

#include <QAbstractButton>
#include <QPixmap>

#include "ui/button_ex.h"

namespace kavrix {

class QtButtonEx : public QAbstractButton {
  Q_OBJECT

 public:
  explicit QtButtonEx(QWidget* parent = nullptr);

  // Loads the three images by resource ID. A missing image is drawn as a
  // flat face in the prompt's colours.
  void LoadBitmaps(unsigned normal, unsigned hover, unsigned disabled);

  // The image drawn now.
  ButtonImage CurrentImage() const;
  const CButtonEx& Model() const { return m_model; }
  // The pixmap behind an image (null when it could not be loaded).
  const QPixmap& Pixmap(ButtonImage image) const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  CButtonEx m_model;
  QPixmap m_normal;
  QPixmap m_hover;
  QPixmap m_disabled;
};

}  // namespace kavrix
