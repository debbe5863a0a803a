// The power inhibitor on Windows: the system stays awake while the thread
// that took the lock has ES_SYSTEM_REQUIRED set. SetThreadExecutionState
// belongs to the calling thread, so Acquire and Release must come from one
// thread: InhibitingHost makes both calls on a thread of its own, whichever
// thread starts or ends the update.
// Our header first: windows.h defines IDOK and IDCANCEL as macros.
#include "app/platform/power_inhibitor.h"

#include <windows.h>

namespace kavrix {
namespace {

class ExecutionStateInhibitor final : public PowerInhibitor {
 public:
  bool Acquire(std::string* why) override {
    if (m_held) return true;
    if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) {
      if (why) *why = "SetThreadExecutionState failed";
      return false;
    }
    m_held = true;
    m_thread = GetCurrentThreadId();
    return true;
  }

  void Release() override {
    if (!m_held) return;
    if (GetCurrentThreadId() == m_thread) SetThreadExecutionState(ES_CONTINUOUS);
    m_held = false;
  }

 private:
  bool m_held = false;
  DWORD m_thread = 0;
};

}  // namespace

std::unique_ptr<PowerInhibitor> MakePowerInhibitor() {
  return std::make_unique<ExecutionStateInhibitor>();
}

}  // namespace kavrix
