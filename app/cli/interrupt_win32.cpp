// Ctrl-C on a Windows console: SetConsoleCtrlHandler. Ctrl-C and Ctrl-Break
// count as SIGINT (exit 130), closing the console or logging off as SIGTERM;
// a second one of the same kind is left to the default handler, which ends
// the process, so a stuck shutdown can still be interrupted.
//
// A console cannot refuse its window being closed: the process ends as soon
// as the handler returns (and at the latest after the system's grace of
// about five seconds). So the handler holds on for most of that grace, and
// the main thread meanwhile stops the update in order and exits, which ends
// this thread too. A logoff or restart is refused instead, while the
// receiver is written, by the hidden window of the update's inhibitor
// (consoles that load user32 get WM_QUERYENDSESSION, not these events).
#include "app/cli/interrupt.h"

#include <windows.h>

#include <atomic>
#include <csignal>

namespace kavrix::cli {
namespace {

std::atomic<int> pendingSignal{0};

// How long a closing console's handler holds the process for the orderly
// stop: within the system's grace for a closed console window.
constexpr DWORD kEndingGraceMs = 4000;

BOOL WINAPI OnConsoleControl(DWORD type) {
  int signo = 0;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      signo = SIGINT;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      signo = SIGTERM;
      break;
    default:
      return FALSE;
  }
  int expected = 0;
  if (pendingSignal.compare_exchange_strong(expected, signo)) {
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
      Sleep(kEndingGraceMs);
    }
    return TRUE;
  }
  return expected == signo ? FALSE : TRUE;  // the same kind again: the default ends the process
}

}  // namespace

void InstallInterruptHandler() { SetConsoleCtrlHandler(&OnConsoleControl, TRUE); }

bool Interrupted() { return pendingSignal.load() != 0; }

int InterruptSignal() { return pendingSignal.load(); }

}  // namespace kavrix::cli
