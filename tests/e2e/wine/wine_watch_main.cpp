// kavrix-e2e-wine-watch.exe: the Win32 device layer's notification watcher
// on the real device notifications, for the end-to-end VM's wine scenario.
//
//   kavrix-e2e-wine-watch SECONDS
//
// Prints "watching" once registered, then one line per event
// ("event=arrival at=1.23"), and exits 0 once an arrival and then a removal
// were seen, 1 when SECONDS pass first or the watcher cannot be made.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cwchar>

#include "device/win32/win32_devices.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* EventName(kavrix::DeviceEvent e) {
  switch (e) {
    case kavrix::DeviceEvent::DevNodesChanged: return "devnodes-changed";
    case kavrix::DeviceEvent::Arrival: return "arrival";
    case kavrix::DeviceEvent::RemoveComplete: return "remove-complete";
  }
  return "?";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kavrix-e2e-wine-watch SECONDS\n");
    return 2;
  }
  const long seconds = std::wcstol(argv[1], nullptr, 10);
  auto watcher = kavrix::win32::MakeNotificationWatcher();
  if (!watcher) {
    std::printf("error=no-watcher\n");
    return 1;
  }
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  watcher->SetEventsPendingCallback([wake] { SetEvent(wake); });
  if (!watcher->RegisterHidNotification()) {
    std::printf("error=registration-failed\n");
    return 1;
  }
  std::printf("watching\n");
  std::fflush(stdout);

  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  bool arrived = false;
  bool removed = false;
  while (!removed && Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    WaitForSingleObject(wake, static_cast<DWORD>(left.count() > 0 ? left.count() : 0));
    for (const kavrix::DeviceEvent e : watcher->TakeEvents()) {
      const double at = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("event=%s at=%.2f\n", EventName(e), at);
      std::fflush(stdout);
      if (e == kavrix::DeviceEvent::Arrival) arrived = true;
      if (e == kavrix::DeviceEvent::RemoveComplete && arrived) removed = true;
    }
  }
  watcher->SetEventsPendingCallback({});
  watcher->UnregisterHidNotification();
  CloseHandle(wake);
  if (!removed) std::printf("timeout arrived=%d\n", arrived ? 1 : 0);
  return removed ? 0 : 1;
}
