// Moving a top-level window with the left mouse button from any point of
// its face: the window system's own move where it offers one, otherwise
// by following the pointer until the button is released.
#pragma once

#include <QPoint>

class QMouseEvent;
class QWidget;

namespace kavrix {

class WindowDrag {
 public:
  explicit WindowDrag(QWidget& window) : m_window(window) {}

  // Each returns true when it took the event; otherwise the caller hands
  // the event to its default processing.
  bool Press(QMouseEvent* event);
  bool Move(QMouseEvent* event);
  bool Release(QMouseEvent* event);

 private:
  QWidget& m_window;
  bool m_bDragging = false;  // a move by hand (no system move available)
  QPoint m_dragOffset;       // pointer position relative to the window
};

}  // namespace kavrix
