// Ctrl-C on a Windows console: SetConsoleCtrlHandler. Ctrl-C and Ctrl-Break
// count as SIGINT (exit 130), closing the console or logging off as SIGTERM;
// a second one of the same kind is left to the default handler, which ends
// the process, so a stuck shutdown can still be interrupted.
#include "app/cli/interrupt.h"

#include <windows.h>

#include <atomic>
#include <csignal>

namespace kavrix::cli {
namespace {

std::atomic<int> pendingSignal{0};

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
  if (pendingSignal.compare_exchange_strong(expected, signo)) return TRUE;
  return expected == signo ? FALSE : TRUE;  // the same kind again: the default ends the process
}

}  // namespace

void InstallInterruptHandler() { SetConsoleCtrlHandler(&OnConsoleControl, TRUE); }

bool Interrupted() { return pendingSignal.load() != 0; }

int InterruptSignal() { return pendingSignal.load(); }

}  // namespace kavrix::cli
