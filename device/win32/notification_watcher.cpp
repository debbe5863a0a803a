// The DeviceWatcher on WM_DEVICECHANGE: a message-only window on a thread
// of its own, for the command-line tool and the GUI alike. It alone decodes
// the notifications; the GUI's window only takes the events it posts.
#include <windows.h>
#include <dbt.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cwctype>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "device/device_globals.h"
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

// The receiver vendor's product ID in an interface name
// ("\\?\HID#VID_7C5D&PID_6A45&MI_00#...", "\\?\USB#VID_7C5D&PID_6A33#..."),
// read within the record's own size; empty for any other vendor or for a
// name that does not tell.
std::optional<std::uint16_t> OurProductInName(const DEV_BROADCAST_DEVICEINTERFACE_W& iface) {
  constexpr std::size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  if (iface.dbcc_size <= kNameOffset) return std::nullopt;
  const std::size_t room = (iface.dbcc_size - kNameOffset) / sizeof(wchar_t);
  std::wstring name;
  for (std::size_t i = 0; i < room && iface.dbcc_name[i] != L'\0'; ++i) {
    name.push_back(static_cast<wchar_t>(std::towlower(iface.dbcc_name[i])));
  }
  constexpr std::wstring_view kTag = L"vid_7c5d&pid_";
  const std::size_t at = name.find(kTag);
  if (at == std::wstring::npos || name.size() < at + kTag.size() + 4) return std::nullopt;
  unsigned product = 0;
  for (std::size_t i = at + kTag.size(); i < at + kTag.size() + 4; ++i) {
    const wchar_t c = name[i];
    int digit = -1;
    if (c >= L'0' && c <= L'9') digit = c - L'0';
    if (c >= L'a' && c <= L'f') digit = c - L'a' + 10;
    if (digit < 0) return std::nullopt;
    product = product * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<std::uint16_t>(product);
}

bool IsUpdateDriveProduct(std::uint16_t product) {
  return std::find(std::begin(MASS_STORAGE_PRODUCT_IDS), std::end(MASS_STORAGE_PRODUCT_IDS), product) !=
         std::end(MASS_STORAGE_PRODUCT_IDS);
}

}  // namespace

std::optional<DeviceEvent> DecodeDeviceChange(WPARAM wParam, LPARAM lParam, bool hidRegistered) {
  // Only the receiver's own interfaces count, told by the vendor and
  // product in their names before anything is opened: the system-wide
  // DBT_DEVNODES_CHANGED, volumes, ports and every other device are not
  // the receiver.
  if (wParam != DBT_DEVICEARRIVAL && wParam != DBT_DEVICEREMOVECOMPLETE) return std::nullopt;
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
  if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return std::nullopt;
  const auto* iface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
  if (iface->dbcc_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) return std::nullopt;
  const std::optional<std::uint16_t> product = OurProductInName(*iface);
  if (!product) return std::nullopt;
  const bool arrival = wParam == DBT_DEVICEARRIVAL;
  if (IsEqualGUID(iface->dbcc_classguid, HidClass())) {
    if (!hidRegistered || *product != RECEIVER_HID_PRODUCT_ID) return std::nullopt;
    return arrival ? DeviceEvent::Arrival : DeviceEvent::RemoveComplete;
  }
  if (IsEqualGUID(iface->dbcc_classguid, UsbDeviceClass())) {
    // The receiver in update-drive mode shows only as a USB device: its
    // coming or going changes the form the search finds.
    if (IsUpdateDriveProduct(*product)) return DeviceEvent::DevNodesChanged;
    // The HID form's USB device stands for its interface only until the
    // interface notifications are registered; after that the interface's
    // own event is the one event of the plug-in or the unplug.
    if (*product == RECEIVER_HID_PRODUCT_ID && !hidRegistered) {
      return arrival ? DeviceEvent::Arrival : DeviceEvent::RemoveComplete;
    }
  }
  return std::nullopt;
}

namespace {

// The watcher's queue and its events-pending callback.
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
    return SendMessageW(m_window, WM_WATCHER_REGISTER, 0, 0) != 0;
  }
  void UnregisterHidNotification() override { SendMessageW(m_window, WM_WATCHER_UNREGISTER, 0, 0); }
  void SetEventsPendingCallback(std::function<void()> pending) override {
    m_queue.SetCallback(std::move(pending));
  }
  bool TellsPending() const override { return true; }
  std::vector<DeviceEvent> TakeEvents() override { return m_queue.Take(); }

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<NotificationWatcher*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) {
      switch (msg) {
        case WM_DEVICECHANGE:
          if (const auto event = DecodeDeviceChange(wParam, lParam, self->m_hidNotify != nullptr)) {
            self->m_queue.Push(*event);
          }
          return TRUE;
        case WM_WATCHER_REGISTER:
          if (self->m_hidNotify == nullptr) self->m_hidNotify = RegisterInterfaceClass(hwnd, HidClass());
          return self->m_hidNotify != nullptr;
        case WM_WATCHER_UNREGISTER:
          if (self->m_hidNotify != nullptr) UnregisterDeviceNotification(self->m_hidNotify);
          self->m_hidNotify = nullptr;
          return 0;
        case WM_WATCHER_QUIT:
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

}  // namespace

std::unique_ptr<DeviceWatcher> MakeNotificationWatcher() {
  auto watcher = std::make_unique<NotificationWatcher>();
  // The watcher is destroyed on this path, and its destructor joins the thread that has already
  // given up.
  if (!watcher->Start()) return nullptr;
  return watcher;
}

}  // namespace kavrix::win32
