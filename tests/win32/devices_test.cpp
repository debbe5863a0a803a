// The Win32 enumerator, watcher and language on wine's own services. Wine
// has no receiver: the search finds nothing.
// The presenter and its test doubles first: they name constants as the
// Windows headers' macros do.
#include "app/update_dlg.h"
#include "tests/app/app_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <dbt.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>
#include <cstdio>
#include <future>
#include <thread>

#include "app/platform/platform.h"
#include "device/chid.h"
#include "device/device_globals.h"
#include "device/usb_identity.h"
#include "device/win32/hid_sdk.h"
#include "device/win32/win32_devices.h"
#include "tests/session/scripted_host.h"
#include "tests/session/test_files.h"
#include "text/language.h"

namespace kavrix {
namespace {

// Whether a client has opened the server end of pipe, without waiting.
bool PipeWasOpened(HANDLE pipe) {
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const BOOL connected = ConnectNamedPipe(pipe, &ov);
  const DWORD err = GetLastError();
  if (!connected && err == ERROR_IO_PENDING) CancelIo(pipe);
  DWORD ignored = 0;
  if (!connected && err == ERROR_IO_PENDING) GetOverlappedResult(pipe, &ov, &ignored, TRUE);
  CloseHandle(ov.hEvent);
  // Opened and still open, or opened and closed again.
  return !connected && (err == ERROR_PIPE_CONNECTED || err == ERROR_NO_DATA);
}

// The probe opens only paths that name the receiver's vendor and product;
// any other is refused before a handle is made. Pipes stand in for the
// interfaces: the server end sees whether anybody opened it.
TEST(Win32Enumerator, OnlyPathsThatNameTheReceiverAreOpened) {
  auto enumerator = win32::MakeSetupApiEnumerator();
  const std::wstring tag = std::to_wstring(GetCurrentProcessId());
  const struct {
    std::wstring name;
    bool opened;
  } cases[] = {
      {L"\\\\.\\pipe\\kavrix-hid#vid_046d&pid_c52b#" + tag, false},
      {L"\\\\.\\pipe\\kavrix-hid#vid_7c5d&pid_6a33#" + tag, false},
      {L"\\\\.\\pipe\\kavrix-hid#VID_7C5D&PID_6A45#" + tag, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    HANDLE pipe = CreateNamedPipeW(c.name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 64, 64, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    HidInterfaceRecord iface;
    iface.path = std::string(c.name.begin(), c.name.end());
    const HidProbe probe = enumerator->ProbeHidInterface(iface);
    // A pipe is no HID collection: even ours gives no attributes.
    EXPECT_NE(probe.status, HidProbeStatus::Ok);
    EXPECT_EQ(PipeWasOpened(pipe), c.opened);
    CloseHandle(pipe);
  }
  for (const HidInterfaceRecord& iface : enumerator->HidInterfaces()) {
    EXPECT_TRUE(PathNamesReceiverHid(iface.path)) << iface.path << " is listed: not ours";
  }
}

// The two loops assert on whatever the machine lists and pass on an empty list; the FindDevice
// part then runs the full search over the same opener and enumerator.
TEST(Win32Enumerator, FindsNoReceiverWhereThereIsNone) {
  auto ports = win32::MakeWin32PortOpener();
  auto enumerator = win32::MakeSetupApiEnumerator();
  ASSERT_TRUE(ports && enumerator);
  for (const UsbDeviceRecord& usb : enumerator->UsbDevices()) {
    EXPECT_FALSE(usb.instanceId.empty());
    // The parse result is tested before it is used, so an instance id without readable vendor and
    // product ids passes as not being the receiver.
    const auto ids = ParseInstanceIds(usb.instanceId);
    EXPECT_FALSE(ids && ids->vendorId == KAVRIX_VENDOR_ID) << usb.instanceId;
  }
  for (const HidInterfaceRecord& iface : enumerator->HidInterfaces()) {
    EXPECT_FALSE(iface.path.empty());
    const HidProbe probe = enumerator->ProbeHidInterface(iface);  // must not crash or hang
    // The vendor id counts only with status Ok; an interface that could not be probed passes
    // whatever its vendorId holds.
    EXPECT_FALSE(probe.status == HidProbeStatus::Ok && probe.vendorId == KAVRIX_VENDOR_ID);
  }
  // These globals outlive a single test, so the device type is set here instead of being taken as
  // an earlier test left it.
  g_nDeviceType = 0;
  CHid hid(*ports, *enumerator);
  EXPECT_FALSE(hid.FindDevice());
  EXPECT_FALSE(g_bMassStorageMode.load());
  EXPECT_FALSE(hid.m_bDeviceFound.load());
}

// What WM_DEVICECHANGE messages to the watcher's window become.
struct Change {
  const char* name;
  WPARAM wParam;
  DWORD deviceType;      // DBT_DEVTYP_*, 0 for no broadcast record
  GUID classGuid;
  const wchar_t* iface;  // the interface name in the record
  // Whether HID notification must be on when this change is delivered; the tests switch it only
  // where it differs from the row before.
  bool hidRegistered;
  // What TakeEvents must return, in order. Its size is also the number of callbacks the row adds
  // to the expected total.
  std::vector<DeviceEvent> expected;
};

// The HID class GUID is asked from the system at run time, so unlike the two constants below it
// cannot be constexpr.
GUID Hid() {
  GUID g{};
  HidD_GetHidGuid(&g);
  return g;
}
// Carried by the USB rows, which expect DevNodesChanged with HID notification off (arrival) as
// well as on (removal).
constexpr GUID kUsb = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
// Its row runs with HID notification on, so the empty result comes from the class and not from a
// missing registration.
constexpr GUID kOther = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

constexpr wchar_t kOurHid[] = L"\\\\?\\HID#VID_7C5D&PID_6A45&MI_00#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr wchar_t kOurHidLower[] = L"\\\\?\\hid#vid_7c5d&pid_6a45&mi_01#7&1a2b3c4d&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr wchar_t kOurOtherProductHid[] = L"\\\\?\\HID#VID_7C5D&PID_6A46#7&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr wchar_t kMouseHid[] = L"\\\\?\\HID#VID_046D&PID_C52B&MI_00#7&2&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr wchar_t kOurUsb[] = L"\\\\?\\USB#VID_7C5D&PID_6A45#0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
constexpr wchar_t kOurDriveUsb[] = L"\\\\?\\USB#VID_7C5D&PID_6A33#0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
constexpr wchar_t kStickUsb[] = L"\\\\?\\USB#VID_0781&PID_5567#4C530001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
constexpr wchar_t kTruncated[] = L"\\\\?\\HID#VID_7C5D&PID_6A";

std::vector<Change> Changes() {
  using E = DeviceEvent;
  constexpr DWORD I = DBT_DEVTYP_DEVICEINTERFACE;
  return {
      {"nodes changed (any device of the system)", DBT_DEVNODES_CHANGED, 0, {}, nullptr, true, {}},
      {"our HID arrival before registration", DBT_DEVICEARRIVAL, I, Hid(), kOurHid, false, {}},
      {"our USB device before registration: it stands for the interface", DBT_DEVICEARRIVAL, I, kUsb, kOurUsb,
       false, {E::Arrival}},
      {"our USB device gone before registration", DBT_DEVICEREMOVECOMPLETE, I, kUsb, kOurUsb, false,
       {E::RemoveComplete}},
      {"our HID arrival", DBT_DEVICEARRIVAL, I, Hid(), kOurHid, true, {E::Arrival}},
      {"our HID arrival, lower-case name", DBT_DEVICEARRIVAL, I, Hid(), kOurHidLower, true, {E::Arrival}},
      {"our HID removal", DBT_DEVICEREMOVECOMPLETE, I, Hid(), kOurHid, true, {E::RemoveComplete}},
      {"our HID removal pending", DBT_DEVICEREMOVEPENDING, I, Hid(), kOurHid, true, {}},
      {"our USB device once registered: its interface's event counts", DBT_DEVICEARRIVAL, I, kUsb, kOurUsb, true,
       {}},
      {"our vendor's other HID product", DBT_DEVICEARRIVAL, I, Hid(), kOurOtherProductHid, true, {}},
      {"another vendor's HID (a mouse)", DBT_DEVICEARRIVAL, I, Hid(), kMouseHid, true, {}},
      {"another vendor's HID removed", DBT_DEVICEREMOVECOMPLETE, I, Hid(), kMouseHid, true, {}},
      {"the receiver as update drive", DBT_DEVICEARRIVAL, I, kUsb, kOurDriveUsb, true, {E::DevNodesChanged}},
      {"the update drive leaves", DBT_DEVICEREMOVECOMPLETE, I, kUsb, kOurDriveUsb, false, {E::DevNodesChanged}},
      {"a USB stick", DBT_DEVICEARRIVAL, I, kUsb, kStickUsb, true, {}},
      {"our name under another interface class", DBT_DEVICEARRIVAL, I, kOther, kOurHid, true, {}},
      {"a name cut before the product", DBT_DEVICEARRIVAL, I, Hid(), kTruncated, true, {}},
      {"no name", DBT_DEVICEARRIVAL, I, Hid(), nullptr, true, {}},
      {"a volume", DBT_DEVICEARRIVAL, DBT_DEVTYP_VOLUME, {}, nullptr, true, {}},
      {"a port", DBT_DEVICEARRIVAL, DBT_DEVTYP_PORT, {}, nullptr, true, {}},
      {"no record", DBT_DEVICEARRIVAL, 0, {}, nullptr, true, {}},
  };
}

// Sends one change to `send` with a broadcast record built as the system
// builds it: an interface record sized to end just after its name.
template <typename Send>
void Deliver(const Change& c, Send send) {
  std::vector<std::byte> iface(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + 512 * sizeof(wchar_t));
  auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(iface.data());
  const std::wstring name = c.iface ? c.iface : L"";
  record->dbcc_size = static_cast<DWORD>(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                                         (name.size() + 1) * sizeof(wchar_t));
  record->dbcc_size = std::max<DWORD>(record->dbcc_size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W));
  record->dbcc_devicetype = c.deviceType;
  record->dbcc_classguid = c.classGuid;
  std::copy(name.begin(), name.end(), record->dbcc_name);
  DEV_BROADCAST_VOLUME volume{};
  volume.dbcv_size = sizeof volume;
  volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  volume.dbcv_unitmask = 1u << 4;  // E:
  DEV_BROADCAST_PORT_W port{};
  port.dbcp_size = sizeof port;
  port.dbcp_devicetype = DBT_DEVTYP_PORT;
  LPARAM lParam = 0;
  if (c.deviceType == DBT_DEVTYP_DEVICEINTERFACE) lParam = reinterpret_cast<LPARAM>(record);
  if (c.deviceType == DBT_DEVTYP_VOLUME) lParam = reinterpret_cast<LPARAM>(&volume);
  if (c.deviceType == DBT_DEVTYP_PORT) lParam = reinterpret_cast<LPARAM>(&port);
  send(c.wParam, lParam);
}

// wine brings up its desktop with a prefix's first window; while many
// wine programs start at once that can take a moment, and a window asked
// for meanwhile is refused. Asks again for a few seconds.
template <class Make>
auto Eventually(Make make) {
  // Up to 40 tries with 250 ms between them, about 10 seconds of sleeping. The result is tested as
  // a bool, so this works for smart pointers and window handles alike.
  for (int i = 0; i < 40; ++i) {
    if (auto made = make()) return made;
    Sleep(250);
  }
  // One last try after the final sleep; if it fails too, the caller gets the null result and
  // asserts on it.
  return make();
}

// The watcher's message-only window of this process: the tests run side
// by side under one wine server, whose message-only windows are the
// session's, every process's.
static HWND OwnWatcherWindow() {
  for (HWND w = nullptr; (w = FindWindowExW(HWND_MESSAGE, w, L"KavrixDeviceWatcher", nullptr)) != nullptr;) {
    DWORD process = 0;
    GetWindowThreadProcessId(w, &process);
    if (process == GetCurrentProcessId()) return w;
  }
  return nullptr;
}

TEST(Win32Watcher, OwnWindowOnItsOwnThreadMapsTheNotifications) {
  auto watcher = Eventually([] { return win32::MakeNotificationWatcher(); });
  ASSERT_TRUE(watcher);
  HWND window = OwnWatcherWindow();
  ASSERT_NE(window, nullptr) << "the watcher's message-only window";
  std::atomic<int> calls{0};
  std::atomic<bool> offThread{true};
  const DWORD testThread = GetCurrentThreadId();
  watcher->SetEventsPendingCallback([&] {
    ++calls;
    if (GetCurrentThreadId() == testThread) offThread = false;
  });
  EXPECT_TRUE(watcher->TakeEvents().empty()) << "wine has no device to report";
  int expectedCalls = 0;
  bool registered = false;
  for (const Change& c : Changes()) {
    SCOPED_TRACE(c.name);
    if (c.hidRegistered != registered) {
      if (c.hidRegistered) {
        ASSERT_TRUE(watcher->RegisterHidNotification());
      } else {
        watcher->UnregisterHidNotification();
      }
      registered = c.hidRegistered;
    }
    Deliver(c, [&](WPARAM w, LPARAM l) { SendMessageW(window, WM_DEVICECHANGE, w, l); });
    EXPECT_EQ(watcher->TakeEvents(), c.expected);
    expectedCalls += static_cast<int>(c.expected.size());
  }
  EXPECT_EQ(calls.load(), expectedCalls);
  EXPECT_TRUE(offThread.load()) << "called on the watcher's own thread";
  watcher->SetEventsPendingCallback({});
  Deliver(Changes()[4], [&](WPARAM w, LPARAM l) { SendMessageW(window, WM_DEVICECHANGE, w, l); });
  EXPECT_EQ(calls.load(), expectedCalls) << "a cleared callback is not called";
  watcher.reset();  // joins its thread
  EXPECT_EQ(OwnWatcherWindow(), nullptr);
}

TEST(Win32Language, ThePlatformAsksTheSystemAtEveryCall) {
  // A source with a fixed answer is installed first, so the checks below show that CreatePlatform
  // put the system's language in its place.
  SetUiLanguageSource([] { return std::uint16_t{0x0411}; });
  std::string error;
  auto platform = CreatePlatform(std::string(""), &error);
  ASSERT_TRUE(platform) << error;
  EXPECT_EQ(UiLanguage(), GetUserDefaultUILanguage());
  EXPECT_EQ(win32::UserUiLanguage(), GetUserDefaultUILanguage());
  // The source is process-wide; clearing it keeps it from reaching later tests.
  SetUiLanguageSource({});
}


}  // namespace
}  // namespace kavrix

namespace kavrix {
namespace {

// A watcher whose registration is a real cross-thread SendMessageW (to a
// helper thread's window), during which the helper sends a message back to
// the searching thread's window; that message runs a search. The search
// that registers must not hold anything the nested search takes.
class ReenteringWatcher : public DeviceWatcher {
 public:
  ReenteringWatcher(HWND helperWindow) : m_helper(helperWindow) {}
  bool RegisterHidNotification() override {
    ++registrations;
    return SendMessageW(m_helper, WM_APP + 10, 0, 0) != 0;
  }
  void UnregisterHidNotification() override {}
  std::vector<DeviceEvent> TakeEvents() override { return {}; }
  std::atomic<int> registrations{0};

 private:
  HWND m_helper;
};

struct Reentry {
  CHid* hid = nullptr;
  HWND searcherWindow = nullptr;
  std::atomic<int> nestedSearches{0};
};
Reentry* g_reentry = nullptr;

LRESULT CALLBACK SearcherProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_APP + 11 && g_reentry != nullptr) {
    g_reentry->hid->FindDevice();  // as a device change handled on the window's thread would
    ++g_reentry->nestedSearches;
    return 1;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

LRESULT CALLBACK HelperProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_APP + 10 && g_reentry != nullptr) {
    // Delivered to the searching thread while it waits in its own send.
    SendMessageW(g_reentry->searcherWindow, WM_APP + 11, 0, 0);
    return 1;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

HWND MessageWindow(const wchar_t* className, WNDPROC proc) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = className;
  RegisterClassExW(&wc);
  return CreateWindowExW(0, className, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

TEST(Win32Search, AMessageSentDuringTheRegistrationMayRunASearch) {
  std::promise<HWND> helperMade;
  std::atomic<bool> helperQuit{false};
  std::thread helper([&] {
    HWND window = Eventually([] { return MessageWindow(L"KavrixReentryHelper", &HelperProc); });
    helperMade.set_value(window);
    MSG msg;
    while (!helperQuit.load() && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    if (window != nullptr) DestroyWindow(window);
  });
  HWND helperWindow = helperMade.get_future().get();
  ASSERT_NE(helperWindow, nullptr);

  std::atomic<bool> searched{false};
  std::atomic<int> nested{0};
  std::atomic<int> registrations{0};
  // The search runs on a thread of its own, watched: a deadlock fails the
  // test instead of hanging it.
  std::thread searcher([&] {
    auto ports = win32::MakeWin32PortOpener();
    auto enumerator = win32::MakeSetupApiEnumerator();
    CHid hid(*ports, *enumerator);
    ReenteringWatcher watcher(helperWindow);
    hid.m_hNotifyWnd = &watcher;
    Reentry reentry;
    reentry.hid = &hid;
    reentry.searcherWindow = MessageWindow(L"KavrixReentrySearcher", &SearcherProc);
    g_reentry = &reentry;
    hid.FindDevice();  // the first search registers
    searched = true;
    nested = reentry.nestedSearches.load();
    registrations = watcher.registrations.load();
    g_reentry = nullptr;
    hid.m_hNotifyWnd = nullptr;
    DestroyWindow(reentry.searcherWindow);
  });
  for (int i = 0; i < 200 && !searched.load(); ++i) Sleep(50);
  if (!searched.load()) {
    ADD_FAILURE() << "DEADLOCK: the search that registers blocks the search a sent message runs";
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), 1);
  }
  searcher.join();
  EXPECT_EQ(registrations.load(), 1) << "registered once, by the first search";
  EXPECT_EQ(nested.load(), 1) << "the nested search ran inside the registration's send";
  helperQuit = true;
  PostMessageW(helperWindow, WM_NULL, 0, 0);
  helper.join();
}

}  // namespace
}  // namespace kavrix

namespace kavrix {
namespace {

// A plug-in as the watcher's window sees it: the receiver's USB device and
// its HID collections, beside another device's; then the unplug. The window
// takes what is pending at once: one search each.
TEST(Win32Watcher, APlugInAndAnUnplugAreOneSearchEach) {
  auto watcher = Eventually([] { return win32::MakeNotificationWatcher(); });
  ASSERT_TRUE(watcher);
  EXPECT_TRUE(watcher->TellsPending());
  HWND window = OwnWatcherWindow();
  ASSERT_NE(window, nullptr);
  auto ports = win32::MakeWin32PortOpener();
  auto enumerator = win32::MakeSetupApiEnumerator();
  test::NoDrives drives;
  test::FakeView view;
  CUpdateDlg dlg(*ports, *enumerator, watcher.get(), drives);
  dlg.Create(view);
  EXPECT_TRUE(view.timers.empty()) << "no poll timer: the watcher tells when events are pending";
  const int atStart = dlg.PresenceSearches();
  const auto send = [&](WPARAM w, LPARAM l) { SendMessageW(window, WM_DEVICECHANGE, w, l); };
  const auto burst = [&](WPARAM code) {
    Deliver({"", code, DBT_DEVTYP_DEVICEINTERFACE, kUsb, kOurUsb, true, {}}, send);
    Deliver({"", code, DBT_DEVTYP_DEVICEINTERFACE, Hid(), kOurHid, true, {}}, send);
    Deliver({"", code, DBT_DEVTYP_DEVICEINTERFACE, Hid(), kOurHidLower, true, {}}, send);
    Deliver({"", code, DBT_DEVTYP_DEVICEINTERFACE, kUsb, kStickUsb, true, {}}, send);
    Deliver({"", code, DBT_DEVTYP_VOLUME, {}, nullptr, true, {}}, send);
    Deliver({"", DBT_DEVNODES_CHANGED, 0, {}, nullptr, true, {}}, send);
  };
  burst(DBT_DEVICEARRIVAL);
  dlg.PollDeviceEvents();
  EXPECT_EQ(dlg.PresenceSearches(), atStart + 1) << "one search for the plug-in";
  burst(DBT_DEVICEREMOVECOMPLETE);
  dlg.PollDeviceEvents();
  EXPECT_EQ(dlg.PresenceSearches(), atStart + 2) << "one search for the unplug";
  // Only other devices: no search at all.
  Deliver({"", DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, kUsb, kStickUsb, true, {}}, send);
  Deliver({"", DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, Hid(), kMouseHid, true, {}}, send);
  Deliver({"", DBT_DEVNODES_CHANGED, 0, {}, nullptr, true, {}}, send);
  dlg.PollDeviceEvents();
  EXPECT_EQ(dlg.PresenceSearches(), atStart + 2) << "other devices are searched for by nobody";
  dlg.Destroy();
}

}  // namespace
}  // namespace kavrix
