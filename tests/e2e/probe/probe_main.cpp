// kavrix-e2e-probe: the Linux device layer's own view of the machine, for
// the end-to-end scenarios in the test VM.
//
//   kavrix-e2e-probe enumerate          USB devices and HID interfaces, one per line
//   kavrix-e2e-probe drives             mounted volumes with their capacity
//   kavrix-e2e-probe watch SECONDS      device events as they come, until
//                                       an arrival and then a removal were
//                                       seen (exit 0) or SECONDS passed (exit 1)
//
// Lines are "key=value" fields separated by blanks, easy to grep.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/linux/linux_devices.h"

namespace {

using Clock = std::chrono::steady_clock;

// Text for the probe= field. The switch has no default, so a compiler that warns about unhandled
// enumerators can point at a new status; without a case of its own it prints as "?".
const char* ProbeStatusName(kavrix::HidProbeStatus s) {
  switch (s) {
    case kavrix::HidProbeStatus::Ok: return "ok";
    case kavrix::HidProbeStatus::OpenFailed: return "open-failed";
    case kavrix::HidProbeStatus::PermissionDenied: return "permission-denied";
    case kavrix::HidProbeStatus::AttributesFailed: return "attributes-failed";
  }
  return "?";
}

const char* EventName(kavrix::DeviceEvent e) {
  switch (e) {
    case kavrix::DeviceEvent::DevNodesChanged: return "devnodes-changed";
    case kavrix::DeviceEvent::Arrival: return "arrival";
    case kavrix::DeviceEvent::RemoveComplete: return "remove-complete";
  }
  return "?";
}

// Fails only when no enumerator could be made; a machine with no devices prints nothing and still
// exits 0.
int Enumerate() {
  auto enumerator = kavrix::MakeUdevEnumerator();
  if (!enumerator) {
    std::fprintf(stderr, "kavrix-e2e-probe: libudev is not available\n");
    return 1;
  }
  for (const auto& usb : enumerator->UsbDevices()) {
    // An ID the enumerator has no value for prints as 0000.
    std::printf("usb vid=%04x pid=%04x id=%s\n", usb.vendorId.value_or(0), usb.productId.value_or(0),
                usb.instanceId.c_str());
  }
  for (const auto& hid : enumerator->HidInterfaces()) {
    // A failed probe does not drop the interface: its line is still printed, with the reason in
    // probe=.
    const kavrix::HidProbe probe = enumerator->ProbeHidInterface(hid);
    std::printf("hid path=%s update_report=%d probe=%s vid=%04x pid=%04x syspath=%s\n",
                hid.path.c_str(), hid.declaresUpdateReport ? 1 : 0, ProbeStatusName(probe.status),
                probe.vendorId, probe.productId, hid.syspath.c_str());
  }
  return 0;
}

// Mounted volumes come out as "drive" lines, receiver volumes without a mount as "unmounted"
// lines, so a script can tell the two states apart.
int Drives() {
  auto drives = kavrix::MakeMountDriveList();
  if (!drives) return 1;
  for (const auto& d : drives->Drives()) {
    std::printf("drive name=%s root=%s capacity=%llu receiver=%d\n", d.name.c_str(),
                d.root.c_str(), static_cast<unsigned long long>(d.capacity), d.isReceiver ? 1 : 0);
  }
  for (const auto& v : drives->UnmountedReceiverVolumes()) {
    std::printf("unmounted volume=%s\n", v.c_str());
  }
  return 0;
}

int Watch(int seconds) {
  auto watcher = kavrix::MakeUdevWatcher();
  if (!watcher) {
    std::fprintf(stderr, "kavrix-e2e-probe: no udev monitor\n");
    return 1;
  }
  if (!watcher->RegisterHidNotification()) {
    std::fprintf(stderr, "kavrix-e2e-probe: registration failed\n");
    return 1;
  }
  const int fd = watcher->EventFd();
  if (fd < 0) {
    std::fprintf(stderr, "kavrix-e2e-probe: the watcher has no descriptor\n");
    return 1;
  }
  // Printed only after registration succeeded and flushed at once, since stdout into a pipe is
  // block-buffered: a script can wait for this line before it plugs anything.
  std::printf("watching\n");
  std::fflush(stdout);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  bool arrived = false;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The clock may pass the deadline after the loop test, making this negative, and poll takes a
    // negative timeout as "wait forever"; hence the clamp to 0 below. With SECONDS 5 and 1.25 s
    // gone, poll waits at most 3750 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A timeout (0) and an error such as an interrupting signal (-1) both go back to the deadline
    // test.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) continue;
    for (const kavrix::DeviceEvent e : watcher->TakeEvents()) {
      const double at = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("event=%s at=%.2f\n", EventName(e), at);
      std::fflush(stdout);
      if (e == kavrix::DeviceEvent::Arrival) arrived = true;
      // A removal counts only after an arrival: remove, arrive, remove ends at the third event,
      // though all three are printed.
      if (e == kavrix::DeviceEvent::RemoveComplete && arrived) return 0;
    }
  }
  std::printf("timeout arrived=%d\n", arrived ? 1 : 0);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "enumerate") return Enumerate();
  if (cmd == "drives") return Drives();
  // atoi turns text that is not a number into 0, so the watch times out at once with exit 1; a
  // missing SECONDS gets the usage text and exit 2.
  if (cmd == "watch" && argc > 2) return Watch(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: kavrix-e2e-probe enumerate | drives | watch SECONDS\n");
  return 2;
}
