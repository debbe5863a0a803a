#include "app/cli/interrupt.h"

#include <atomic>
#include <csignal>

namespace kavrix::cli {
namespace {

std::atomic<int> pendingSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

// The first signal asks for a clean stop; a second of any of them ends the
// process as that signal does by default. (Not SA_RESETHAND: under a
// sanitizer's own signal handling the reset can come without the handler
// having run, and the first signal is lost.)
extern "C" void OnInterruptSignal(int signo) {
  if (pendingSignal.exchange(signo) != 0) {
    std::signal(signo, SIG_DFL);
    std::raise(signo);
  }
}

}  // namespace

void InstallInterruptHandler() {
  struct sigaction action = {};
  action.sa_handler = OnInterruptSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed terminal (or ssh session) ends the run as SIGTERM does: the
  // receiver is left where the recovery text says, the trace gets its result.
  sigaction(SIGHUP, &action, nullptr);

  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

bool Interrupted() { return pendingSignal.load() != 0; }

int InterruptSignal() { return pendingSignal.load(); }

}  // namespace kavrix::cli
