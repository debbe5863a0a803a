// The power inhibitor on Windows: the system stays awake while the thread
// that took the lock has ES_SYSTEM_REQUIRED set. SetThreadExecutionState
// belongs to the calling thread, so Acquire and Release must come from one
// thread: InhibitingHost makes both calls on a thread of its own, whichever
// thread starts or ends the update.
// Our header first: windows.h defines IDOK and IDCANCEL as macros.
#include "app/platform/power_inhibitor.h"

#include <windows.h>

#include <atomic>
#include <thread>

#include "device/win32/wide_text.h"
#include "text/lang.h"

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

// Refuses a logoff or restart while held, from a hidden top-level window
// on a thread of its own (a console program has no window the system asks;
// message-only windows are not asked either). The refusal itself is an
// atomic the window reads, so it holds from Acquire on; the reason shown
// on the logoff screen is registered on the window's thread (the only one
// that may) from a posted message.
constexpr UINT WM_BLOCKER_REASON = WM_APP + 1;
constexpr wchar_t kBlockerClass[] = L"KavrixShutdownBlocker";

class ShutdownRefusingInhibitor final : public PowerInhibitor {
 public:
  explicit ShutdownRefusingInhibitor(PowerInhibitor* inner) : m_inner(inner) {
    m_thread = std::thread([this] { Run(); });
  }
  ~ShutdownRefusingInhibitor() override {
    Release();
    m_quit = true;
    if (HWND window = m_window.load(); window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
    if (m_thread.joinable()) m_thread.join();
  }
  ShutdownRefusingInhibitor(const ShutdownRefusingInhibitor&) = delete;
  ShutdownRefusingInhibitor& operator=(const ShutdownRefusingInhibitor&) = delete;

  bool Acquire(std::string* why) override {
    const bool inner = m_inner != nullptr && m_inner->Acquire(why);
    m_refusing = true;
    if (HWND window = m_window.load(); window != nullptr) PostMessageW(window, WM_BLOCKER_REASON, 1, 0);
    return m_inner == nullptr || inner;
  }
  void Release() override {
    if (m_inner != nullptr) m_inner->Release();
    if (!m_refusing.exchange(false)) return;
    if (HWND window = m_window.load(); window != nullptr) PostMessageW(window, WM_BLOCKER_REASON, 0, 0);
  }

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<ShutdownRefusingInhibitor*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) {
      switch (msg) {
        case WM_QUERYENDSESSION:
          return self->m_refusing.load() ? FALSE : TRUE;
        case WM_BLOCKER_REASON:
          if (wParam != 0 && self->m_refusing.load()) {
            ShutdownBlockReasonCreate(hwnd, win32::Widen(LoadLangString(IDS_SHUTDOWN_BLOCK_REASON)).c_str());
          } else if (wParam == 0) {
            ShutdownBlockReasonDestroy(hwnd);
          }
          return 0;
        case WM_CLOSE:
          DestroyWindow(hwnd);
          return 0;
        case WM_DESTROY:
          PostQuitMessage(0);
          return 0;
        default:
          break;
      }
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

  void Run() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kBlockerClass;
    RegisterClassExW(&wc);  // a second blocker finds it registered
    // Top-level (no parent, never shown): the system asks it at a logoff.
    // A desktop that is still coming up (wine's) may refuse it for a
    // while: asked again for a few seconds, without holding up the caller.
    HWND window = nullptr;
    for (int attempt = 0; attempt < 40 && window == nullptr && !m_quit.load(); ++attempt) {
      window = CreateWindowExW(WS_EX_TOOLWINDOW, kBlockerClass, L"Kavrix Update", WS_POPUP, 0, 0, 0, 0,
                               nullptr, nullptr, instance, this);
      if (window == nullptr) Sleep(250);
    }
    if (window == nullptr) return;
    m_window = window;
    if (m_quit.load()) {
      DestroyWindow(window);
    } else if (m_refusing.load()) {
      PostMessageW(window, WM_BLOCKER_REASON, 1, 0);  // held before the window was there
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    m_window = nullptr;
  }

  PowerInhibitor* m_inner;
  std::atomic<bool> m_refusing{false};
  std::atomic<bool> m_quit{false};
  std::atomic<HWND> m_window{nullptr};
  std::thread m_thread;
};

}  // namespace

std::unique_ptr<PowerInhibitor> MakePowerInhibitor() {
  return std::make_unique<ExecutionStateInhibitor>();
}

std::unique_ptr<PowerInhibitor> MakeShutdownRefusingInhibitor(PowerInhibitor* inner) {
  return std::make_unique<ShutdownRefusingInhibitor>(inner);
}

}  // namespace kavrix
