/*
 * Connects a Qt widget to the model that tracks hover, capture and presses. Pointer handlers
 * update the model first and then schedule a repaint, in which paintEvent asks the model which
 * loaded pixmap to draw. The press and release handlers bypass the base class, so a mouse click is
 * emitted here, when the model reports one.
 */
#include "ui/qt/qt_button_ex.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

#include "ui/prompt_dlg.h"
#include "ui/qt/qt_resources.h"

namespace kavrix {

QtButtonEx::QtButtonEx(QWidget* parent) : QAbstractButton(parent) {
  // Movement over the button must reach it without a button held.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover, false);
}

void QtButtonEx::LoadBitmaps(unsigned normal, unsigned hover, unsigned disabled) {
  m_model.LoadBitmaps(normal, hover, disabled);
  m_normal = LoadBitmapResource(m_model.NormalBitmap());
  m_hover = LoadBitmapResource(m_model.HoverBitmap());
  m_disabled = LoadBitmapResource(m_model.DisabledBitmap());
  updateGeometry();
  update();
}

ButtonImage QtButtonEx::CurrentImage() const { return m_model.Image(!isEnabled()); }

const QPixmap& QtButtonEx::Pixmap(ButtonImage image) const {
  switch (image) {
    case ButtonImage::Hover:
      return m_hover;
    case ButtonImage::Disabled:
      return m_disabled;
    case ButtonImage::Normal:
      break;
  }
  return m_normal;
}

QSize QtButtonEx::sizeHint() const {
  // The size of the normal image, as the images are drawn unscaled.
  if (!m_normal.isNull()) return m_normal.size();
  // Without a normal image, the size matches the prompt's OK button, 70 by 22.
  return {70, 22};
}

void QtButtonEx::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  const ButtonImage image = CurrentImage();
  const QPixmap& pixmap = Pixmap(image);
  if (!pixmap.isNull()) {
    painter.drawPixmap(QPoint(0, 0), pixmap);
    return;
  }
  // No image: a flat face, amber while hovered, so the button stays usable.
  const QColor face = image == ButtonImage::Hover ? QColor(0xD7, 0x98, 0x1B) : QColor(PROMPT_FACE_COLOR);
  painter.fillRect(rect(), face);
  painter.setPen(QColor(0xBD, 0x70, 0x76));
  // A one-pixel outline extends one pixel past the given width and height, so a 70 by 22 face
  // needs a 69 by 21 rectangle to stay inside.
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void QtButtonEx::enterEvent(QEnterEvent* event) {
  if (m_model.OnMouseMove(true)) update();
  QAbstractButton::enterEvent(event);
}

void QtButtonEx::leaveEvent(QEvent* event) {
  if (m_model.OnMouseMove(false)) update();
  QAbstractButton::leaveEvent(event);
}

void QtButtonEx::mouseMoveEvent(QMouseEvent* event) {
  // Qt keeps sending moves to a pressed widget even from outside it. Once tracking, the model
  // cancels a press that leaves the rectangle, and coming back does not revive it.
  if (m_model.OnMouseMove(rect().contains(event->position().toPoint()))) update();
  event->accept();
}

void QtButtonEx::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  m_model.OnLButtonDown();
  if (!hasFocus()) setFocus(Qt::MouseFocusReason);
  update();
  event->accept();
}

void QtButtonEx::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  const bool click = m_model.OnLButtonUp(rect().contains(event->position().toPoint()));
  if (!hasFocus()) setFocus(Qt::MouseFocusReason);
  update();
  event->accept();
  // Emitted last, because a connected slot may end the dialog that holds this button.
  if (click) emit clicked(false);
}

void QtButtonEx::changeEvent(QEvent* event) {
  // Disabling drops a pending press, so a later release cannot complete a click.
  if (event->type() == QEvent::EnabledChange && !isEnabled()) m_model.OnCaptureLost();
  QAbstractButton::changeEvent(event);
  update();
}

}  // namespace kavrix
