/*
 * A left press first asks the platform to run the move; only when that is refused does Press set
 * the flag and offset that Move and Release depend on.
 */
#include "ui/qt/window_drag.h"

#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace kavrix {

bool WindowDrag::Press(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return false;
  event->accept();
  if (QWindow* window = m_window.windowHandle(); window != nullptr && window->startSystemMove()) {
    return true;
  }
  m_bDragging = true;
  // Pressed at (130, 60) with the frame at (100, 50), the offset is (30, 10); a pointer at (200,
  // 90) then puts the frame at (170, 80).
  m_dragOffset = event->globalPosition().toPoint() - m_window.frameGeometry().topLeft();
  return true;
}

bool WindowDrag::Move(QMouseEvent* event) {
  if (!m_bDragging || !(event->buttons() & Qt::LeftButton)) return false;
  m_window.move(event->globalPosition().toPoint() - m_dragOffset);
  event->accept();
  return true;
}

bool WindowDrag::Release(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !m_bDragging) return false;
  m_bDragging = false;
  event->accept();
  return true;
}

}  // namespace kavrix
