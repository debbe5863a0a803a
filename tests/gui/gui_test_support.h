// Helpers for the Qt view tests: answering modal windows as a user would
// and sending pointer events with exact screen positions.
#pragma once

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

namespace kavrix::test {

// Calls action(window) once a modal window of type T is active, checking
// every few milliseconds from the event loop (also from nested loops).
// Gives up after timeoutMs. Returns a flag that tells whether it ran.
template <class T>
std::shared_ptr<bool> WhenModal(std::function<void(T*)> action, int timeoutMs = 30000) {
  auto ran = std::make_shared<bool>(false);
  auto* timer = new QTimer(qApp);
  auto deadline = std::make_shared<QDeadlineTimer>(timeoutMs);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, ran, deadline, action] {
    if (auto* window = qobject_cast<T*>(QApplication::activeModalWidget()); window && window->isVisible()) {
      timer->stop();
      timer->deleteLater();
      *ran = true;
      action(window);
    } else if (deadline->hasExpired()) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start(5);
  return ran;
}

// Calls action(window) for every modal window of type T that becomes
// active, for as long as the returned timer lives.
template <class T>
std::unique_ptr<QTimer> AnswerEvery(std::function<void(T*)> action) {
  auto timer = std::make_unique<QTimer>();
  auto answered = std::make_shared<QPointer<T>>();
  QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [answered, action] {
    auto* window = qobject_cast<T*>(QApplication::activeModalWidget());
    if (window == nullptr || !window->isVisible() || *answered == window) return;
    *answered = window;
    action(window);
  });
  timer->start(5);
  return timer;
}

// A mouse event at a widget-relative position with the matching screen
// position, delivered as the window system would.
inline void SendMouse(QWidget* widget, QEvent::Type type, QPoint local, Qt::MouseButton button,
                      Qt::MouseButtons buttons) {
  const QPointF global = widget->mapToGlobal(QPointF(local));
  QMouseEvent event(type, QPointF(local), global, button, buttons, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

// The same with an explicit screen position (for drags, where the widget
// moves under the pointer).
inline void SendMouseAt(QWidget* widget, QEvent::Type type, QPoint global, Qt::MouseButton button,
                        Qt::MouseButtons buttons) {
  const QPointF local = widget->mapFromGlobal(QPointF(global));
  QMouseEvent event(type, local, QPointF(global), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

inline void SendEnter(QWidget* widget, QPoint local) {
  const QPointF at(local);
  QEnterEvent event{at, at, widget->mapToGlobal(at)};
  QApplication::sendEvent(widget, &event);
}

inline void SendLeave(QWidget* widget) {
  QEvent event(QEvent::Leave);
  QApplication::sendEvent(widget, &event);
}

}  // namespace kavrix::test
