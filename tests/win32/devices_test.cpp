// The Win32 enumerator, watcher and language on wine's own services. Wine
// has no receiver: the search finds nothing.
#include <gtest/gtest.h>

#include <windows.h>
#include <dbt.h>

#include <atomic>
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

TEST(Win32Enumerator, FindsNoReceiverWhereThereIsNone) {
  auto ports = win32::MakeWin32PortOpener();
  auto enumerator = win32::MakeSetupApiEnumerator();
  ASSERT_TRUE(ports && enumerator);
  for (const UsbDeviceRecord& usb : enumerator->UsbDevices()) {
    EXPECT_FALSE(usb.instanceId.empty());
    const auto ids = ParseInstanceIds(usb.instanceId);
    EXPECT_FALSE(ids && ids->vendorId == KAVRIX_VENDOR_ID) << usb.instanceId;
  }
  for (const HidInterfaceRecord& iface : enumerator->HidInterfaces()) {
    EXPECT_FALSE(iface.path.empty());
    const HidProbe probe = enumerator->ProbeHidInterface(iface);  // must not crash or hang
    EXPECT_FALSE(probe.status == HidProbeStatus::Ok && probe.vendorId == KAVRIX_VENDOR_ID);
  }
  g_nDeviceType = 0;
  CHid hid(*ports, *enumerator);
  EXPECT_FALSE(hid.FindDevice());
  EXPECT_FALSE(g_bMassStorageMode.load());
  EXPECT_FALSE(hid.m_bDeviceFound.load());
}

// What WM_DEVICECHANGE messages become, for both watchers.
struct Change {
  const char* name;
  WPARAM wParam;
  DWORD deviceType;  // DBT_DEVTYP_*, 0 for no broadcast record
  GUID classGuid;
  bool hidRegistered;
  std::vector<DeviceEvent> expected;
};

GUID Hid() {
  GUID g{};
  HidD_GetHidGuid(&g);
  return g;
}
constexpr GUID kUsb = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
constexpr GUID kOther = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

std::vector<Change> Changes() {
  using E = DeviceEvent;
  return {
      {"nodes changed", DBT_DEVNODES_CHANGED, 0, {}, false, {E::DevNodesChanged}},
      {"HID arrival before registration", DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, Hid(), false, {}},
      {"HID arrival", DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, Hid(), true, {E::Arrival}},
      {"HID removal", DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_DEVICEINTERFACE, Hid(), true, {E::RemoveComplete}},
      {"HID removal pending", DBT_DEVICEREMOVEPENDING, DBT_DEVTYP_DEVICEINTERFACE, Hid(), true, {}},
      {"USB device arrival", DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, kUsb, false, {E::DevNodesChanged}},
      {"USB device removal", DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_DEVICEINTERFACE, kUsb, true, {E::DevNodesChanged}},
      {"another interface class", DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, kOther, true, {}},
      {"a volume", DBT_DEVICEARRIVAL, DBT_DEVTYP_VOLUME, {}, true, {}},
      {"no record", DBT_DEVICEARRIVAL, 0, {}, true, {}},
  };
}

// Sends one change to `send` with a broadcast record built as the system builds it.
template <typename Send>
void Deliver(const Change& c, Send send) {
  DEV_BROADCAST_DEVICEINTERFACE_W iface{};
  iface.dbcc_size = sizeof iface;
  iface.dbcc_devicetype = c.deviceType;
  iface.dbcc_classguid = c.classGuid;
  DEV_BROADCAST_VOLUME volume{};
  volume.dbcv_size = sizeof volume;
  volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  LPARAM lParam = 0;
  if (c.deviceType == DBT_DEVTYP_DEVICEINTERFACE) lParam = reinterpret_cast<LPARAM>(&iface);
  if (c.deviceType == DBT_DEVTYP_VOLUME) lParam = reinterpret_cast<LPARAM>(&volume);
  send(c.wParam, lParam);
}

// wine brings up its desktop with a prefix's first window; while many
// wine programs start at once that can take a moment, and a window asked
// for meanwhile is refused. Asks again for a few seconds.
template <class Make>
auto Eventually(Make make) {
  for (int i = 0; i < 40; ++i) {
    if (auto made = make()) return made;
    Sleep(250);
  }
  return make();
}

TEST(Win32Watcher, OwnWindowOnItsOwnThreadMapsTheNotifications) {
  auto watcher = Eventually([] { return win32::MakeNotificationWatcher(); });
  ASSERT_TRUE(watcher);
  HWND window = FindWindowExW(HWND_MESSAGE, nullptr, L"KavrixDeviceWatcher", nullptr);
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
  SendMessageW(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
  EXPECT_EQ(calls.load(), expectedCalls) << "a cleared callback is not called";
  watcher.reset();  // joins its thread
  EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, L"KavrixDeviceWatcher", nullptr), nullptr);
}

TEST(Win32Watcher, OnTheCallersWindow) {
  HWND window = Eventually([] {
    return CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                           nullptr);
  });
  ASSERT_NE(window, nullptr);
  auto watcher = win32::MakeWindowDeviceWatcher(window);
  ASSERT_TRUE(watcher);
  int calls = 0;
  watcher->SetEventsPendingCallback([&] { ++calls; });
  bool registered = false;
  int expectedCalls = 0;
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
    Deliver(c, [&](WPARAM w, LPARAM l) { watcher->HandleDeviceChange(w, l); });
    EXPECT_EQ(watcher->TakeEvents(), c.expected);
    expectedCalls += static_cast<int>(c.expected.size());
  }
  EXPECT_EQ(calls, expectedCalls);
  watcher.reset();
  DestroyWindow(window);
}

TEST(Win32Language, ThePlatformAsksTheSystemAtEveryCall) {
  SetUiLanguageSource([] { return std::uint16_t{0x0411}; });
  std::string error;
  auto platform = CreatePlatform(std::string(""), &error);
  ASSERT_TRUE(platform) << error;
  EXPECT_EQ(UiLanguage(), GetUserDefaultUILanguage());
  EXPECT_EQ(win32::UserUiLanguage(), GetUserDefaultUILanguage());
  SetUiLanguageSource({});
}


}  // namespace
}  // namespace kavrix
