// Tells, on stdout, when a window has been painted for the first time,
// and closes it then. Used by the start-up benchmark's child programs.
#pragma once

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <cstdio>

namespace kavrix::bench {

class FirstPaint : public QObject {
 public:
  explicit FirstPaint(QWidget& window) : QObject(&window), m_window(window) {
    window.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &m_window && event->type() == QEvent::Paint && !m_seen) {
      m_seen = true;
      // Once this paint (and its children's) has been handed to the
      // backing store: the next turn of the event loop.
      QTimer::singleShot(0, &m_window, [this] {
        std::printf("painted %d %d\n", m_window.width(), m_window.height());
        std::fflush(stdout);
        m_window.close();
      });
    }
    return false;
  }

 private:
  QWidget& m_window;
  bool m_seen = false;
};

}  // namespace kavrix::bench
