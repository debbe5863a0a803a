// SIGTERM, SIGINT and SIGHUP for the window: instead of killing the
// process where it stands, a signal reaches the event loop, which closes
// the window as the close box does (without asking), so threads are
// joined and temporary directories removed on the way out.
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace kavrix {

class TerminationSignals : public QObject {
  Q_OBJECT

 public:
  // Installs the handlers. A signal that comes before an action is set is
  // kept and delivered once one is. A second signal while the first is
  // still being handled ends the process as the signal's default would.
  explicit TerminationSignals(QObject* parent = nullptr);
  // Restores the default handlers.
  ~TerminationSignals() override;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // What the event loop does on a signal; an empty function keeps them. A
  // kept signal is delivered from the event loop, not from this call.
  void SetAction(std::function<void(int)> action);

  // The first signal received, 0 if none.
  int Received() const;

  // The exit status of a process ended by signal number signo: 128 + signo,
  // as a shell reports it (SIGHUP 129, SIGINT 130, SIGTERM 143).
  static int ExitStatus(int signo) { return 128 + signo; }

 private:
  void Deliver();

  QSocketNotifier* m_pNotifier = nullptr;
  std::function<void(int)> m_action;
  int m_nPending = 0;
};

}  // namespace kavrix
