#include "app/qt/termination_signals.h"

#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kavrix {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

int g_pipe[2] = {-1, -1};
std::atomic<int> g_received{0};

extern "C" void OnTerminationSignal(int signo) {
  int expected = 0;
  if (!g_received.compare_exchange_strong(expected, signo)) {
    // Asked again while the first request is still being served: do what
    // the signal would have done without us.
    std::signal(signo, SIG_DFL);
    std::raise(signo);
    return;
  }
  const unsigned char byte = static_cast<unsigned char>(signo);
  const int saved = errno;
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_received = 0;
  m_pNotifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(m_pNotifier, &QSocketNotifier::activated, this, [this] {
    unsigned char byte = 0;
    while (::read(g_pipe[0], &byte, 1) == 1) m_nPending = byte;
    Deliver();
  });
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : kSignals) sigaction(signo, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
  for (int signo : kSignals) std::signal(signo, SIG_DFL);
}

void TerminationSignals::SetAction(std::function<void(int)> action) {
  m_action = std::move(action);
  // A signal kept from before is delivered from the event loop, once the
  // window that the action ends is running.
  QMetaObject::invokeMethod(this, [this] { Deliver(); }, Qt::QueuedConnection);
}

int TerminationSignals::Received() const { return g_received.load(); }

void TerminationSignals::Deliver() {
  if (m_nPending == 0 || !m_action) return;
  const int signo = m_nPending;
  m_nPending = 0;
  m_action(signo);
}

}  // namespace kavrix
