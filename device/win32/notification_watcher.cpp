// DeviceWatchers on WM_DEVICECHANGE: one with a message-only window on a
// thread of its own (the command-line tool), one on the caller's window
// (the GUI's main window).
#include <windows.h>
#include <dbt.h>
#include <objbase.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "device/win32/hid_sdk.h"
#include "device/win32/win32_devices.h"

namespace kavrix::win32 {
namespace {

// The USB device interface class, GUID_DEVINTERFACE_USB_DEVICE.
constexpr wchar_t kUsbDeviceClass[] = L"{A5DCBF10-6530-11D2-901F-00C04FB951ED}";

GUID HidClass() {
  GUID guid{};
  HidD_GetHidGuid(&guid);
  return guid;
}

GUID UsbDeviceClass() {
  GUID guid{};
  CLSIDFromString(kUsbDeviceClass, &guid);
  return guid;
}

// The zeroed filter leaves the name empty, so only the class GUID selects devices. Null means the
// registration failed; otherwise the caller owns the handle and must unregister it.
HDEVNOTIFY RegisterInterfaceClass(HWND window, const GUID& classGuid) {
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = classGuid;
  return RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

// The event one WM_DEVICECHANGE carries. HID interface arrivals and
// removals count only while registered; a USB device's arrival or removal
// counts as the device nodes changing.
std::optional<DeviceEvent> EventOf(WPARAM wParam, LPARAM lParam, bool hidRegistered) {
  // This message has no device data behind lParam, so it must be answered before the header is
  // read.
  if (wParam == DBT_DEVNODES_CHANGED) return DeviceEvent::DevNodesChanged;
  if (wParam != DBT_DEVICEARRIVAL && wParam != DBT_DEVICEREMOVECOMPLETE) return std::nullopt;
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
  // Arrivals of volumes and ports share the header but have other structures behind it, so the
  // type is checked before the cast below.
  if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return std::nullopt;
  const auto* iface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
  if (IsEqualGUID(iface->dbcc_classguid, HidClass())) {
    // A message sent before the notification was unregistered may still turn up afterwards; it is
    // dropped here.
    if (!hidRegistered) return std::nullopt;
    return wParam == DBT_DEVICEARRIVAL ? DeviceEvent::Arrival : DeviceEvent::RemoveComplete;
  }
  if (IsEqualGUID(iface->dbcc_classguid, UsbDeviceClass())) return DeviceEvent::DevNodesChanged;
  return std::nullopt;
}

// The queue and the callback both watchers share.
class EventQueue {
 public:
  // The event is queued before the callback runs, so a callback that takes the events at once
  // finds it. The queue lock is released by then, so Take can be called from inside the callback.
  // SetCallback cannot: m_callbackMutex is still held and is not recursive.
  void Push(DeviceEvent event) {
    {
      std::lock_guard lock(m_mutex);
      m_events.push_back(event);
    }
    std::lock_guard lock(m_callbackMutex);
    if (m_pending) m_pending();
  }
  std::vector<DeviceEvent> Take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_events, {});
  }
  // Waits for a call in progress to end, so after it returns the objects the old callback used may
  // be destroyed. An empty function turns the calls off.
  void SetCallback(std::function<void()> pending) {
    std::lock_guard lock(m_callbackMutex);
    m_pending = std::move(pending);
  }

 private:
  std::mutex m_mutex;
  std::vector<DeviceEvent> m_events;
  std::mutex m_callbackMutex;  // held while calling, so a replaced callback is never called late
  std::function<void()> m_pending;
};

// Messages the watcher's own window takes from other threads.
constexpr UINT WM_WATCHER_REGISTER = WM_APP + 1;
constexpr UINT WM_WATCHER_UNREGISTER = WM_APP + 2;
constexpr UINT WM_WATCHER_QUIT = WM_APP + 3;
constexpr wchar_t kWindowClass[] = L"KavrixDeviceWatcher";

class NotificationWatcher final : public DeviceWatcher {
 public:
  NotificationWatcher() = default;
  // A window can be destroyed only by the thread that made it, so the thread is asked to quit and
  // does that itself. The join must finish before the members go, because the window procedure
  // reaches the queue through a plain pointer to this object. After a failed Start there is no
  // window, and only the join is left to do.
  ~NotificationWatcher() override {
    if (m_window) PostMessageW(m_window, WM_WATCHER_QUIT, 0, 0);
    if (m_thread.joinable()) m_thread.join();
  }
  NotificationWatcher(const NotificationWatcher&) = delete;
  NotificationWatcher& operator=(const NotificationWatcher&) = delete;

  // Starts the thread and waits until its window exists (or could not be made).
  bool Start() {
    std::promise<HWND> made;
    std::future<HWND> window = made.get_future();
    // The promise lives on this stack frame; the get() below keeps the frame alive until Run has
    // set the value.
    m_thread = std::thread([this, &made] { Run(made); });
    m_window = window.get();
    return m_window != nullptr;
  }

  bool RegisterHidNotification() override {
    // SendMessageW runs the handler on the watcher's thread and waits for its result. An
    // events-pending callback runs on that same thread, so it must not block on a thread that is
    // making this call.
    return SendMessageW(m_window, WM_WATCHER_REGISTER, 0, 0) != 0;
  }
  void UnregisterHidNotification() override { SendMessageW(m_window, WM_WATCHER_UNREGISTER, 0, 0); }
  void SetEventsPendingCallback(std::function<void()> pending) override {
    m_queue.SetCallback(std::move(pending));
  }
  std::vector<DeviceEvent> TakeEvents() override { return m_queue.Take(); }

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // The creation message brings the `this` given to CreateWindowExW. Messages before it find a
    // null pointer and get the default handling, as does this one, whose default result lets the
    // creation go on.
    if (msg == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<NotificationWatcher*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) {
      switch (msg) {
        case WM_DEVICECHANGE:
          if (const auto event = EventOf(wParam, lParam, self->m_hidNotify != nullptr)) {
            self->m_queue.Push(*event);
          }
          return TRUE;
        case WM_WATCHER_REGISTER:
          // A second request keeps the existing registration and still reports success.
          if (self->m_hidNotify == nullptr) self->m_hidNotify = RegisterInterfaceClass(hwnd, HidClass());
          return self->m_hidNotify != nullptr;
        case WM_WATCHER_UNREGISTER:
          if (self->m_hidNotify != nullptr) UnregisterDeviceNotification(self->m_hidNotify);
          self->m_hidNotify = nullptr;
          return 0;
        case WM_WATCHER_QUIT:
          // Ends the GetMessageW loop in Run, which then does the cleanup.
          PostQuitMessage(0);
          return 0;
        default:
          break;
      }
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

  void Run(std::promise<HWND>& made) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    // The window class belongs to the process, so later watchers reuse the one registered first.
    static std::once_flag registered;
    std::call_once(registered, [instance] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &WindowProc;
      wc.hInstance = instance;
      wc.lpszClassName = kWindowClass;
      RegisterClassExW(&wc);
    });
    HWND window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  instance, this);
    // Registered before the promise is set, so USB changes are already being queued when Start
    // returns.
    HDEVNOTIFY usbNotify = window ? RegisterInterfaceClass(window, UsbDeviceClass()) : nullptr;
    made.set_value(window);  // `made` is gone after this
    if (window == nullptr) return;
    MSG msg;
    // Zero is WM_QUIT and -1 an error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (m_hidNotify != nullptr) UnregisterDeviceNotification(m_hidNotify);
    m_hidNotify = nullptr;
    if (usbNotify != nullptr) UnregisterDeviceNotification(usbNotify);
    DestroyWindow(window);
  }

  HWND m_window = nullptr;
  HDEVNOTIFY m_hidNotify = nullptr;  // used on the watcher's thread only
  EventQueue m_queue;
  std::thread m_thread;
};

// Has no thread or message loop: events arrive only through HandleDeviceChange. The window stays
// the caller's and is not destroyed here.
class WindowWatcher final : public WindowDeviceWatcher {
 public:
  explicit WindowWatcher(HWND window) : m_window(window) {}
  ~WindowWatcher() override { UnregisterHidNotification(); }
  WindowWatcher(const WindowWatcher&) = delete;
  WindowWatcher& operator=(const WindowWatcher&) = delete;

  bool RegisterHidNotification() override {
    if (m_hidNotify == nullptr) m_hidNotify = RegisterInterfaceClass(m_window, HidClass());
    return m_hidNotify != nullptr;
  }
  void UnregisterHidNotification() override {
    if (m_hidNotify != nullptr) UnregisterDeviceNotification(m_hidNotify);
    m_hidNotify = nullptr;
  }
  void SetEventsPendingCallback(std::function<void()> pending) override {
    m_queue.SetCallback(std::move(pending));
  }
  std::vector<DeviceEvent> TakeEvents() override { return m_queue.Take(); }
  void HandleDeviceChange(WPARAM wParam, LPARAM lParam) override {
    if (const auto event = EventOf(wParam, lParam, m_hidNotify != nullptr)) m_queue.Push(*event);
  }

 private:
  HWND m_window;
  HDEVNOTIFY m_hidNotify = nullptr;
  EventQueue m_queue;
};

}  // namespace

std::unique_ptr<DeviceWatcher> MakeNotificationWatcher() {
  auto watcher = std::make_unique<NotificationWatcher>();
  // The watcher is destroyed on this path, and its destructor joins the thread that has already
  // given up.
  if (!watcher->Start()) return nullptr;
  return watcher;
}

std::unique_ptr<WindowDeviceWatcher> MakeWindowDeviceWatcher(HWND window) {
  if (window == nullptr) return nullptr;
  return std::make_unique<WindowWatcher>(window);
}

}  // namespace kavrix::win32
