// How long one device search takes on a busy bus: 50 USB devices and 20
// hidraw interfaces (the receiver's two among them), real libudev over a
// umockdev testbed. Prints median and p99 over many searches.
// Run: umockdev-wrapper bench_find_device [searches]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/chid.h"
#include "device/device_globals.h"
#include "device/linux/linux_devices.h"
#include "tests/linux/umockdev_bed.h"

using namespace kavrix;
using namespace kavrix::test;

namespace {

template <typename F>
double Time(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

void Print(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))];
  };
  std::printf("  %-14s median %8.0f us   p99 %8.0f us   (n=%zu)\n", what, at(0.5), at(0.99),
              us.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int searches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;

  Testbed bed;
  if (!umockdev_in_mock_environment()) {
    std::fprintf(stderr, "bench_find_device: run under umockdev-wrapper\n");
    return 2;
  }
  // 50 USB devices; 18 of the others have one HID interface each, the
  // receiver two (the update interface listed last, so the search has to
  // look past its other interface).
  int hidraw = 0;
  for (int i = 0; i < 49; ++i) {
    UsbSpec s;
    s.port = "1-" + std::to_string(i + 1);
    char pid[8];
    std::snprintf(pid, sizeof pid, "%04x", 0x1000 + i);
    s.idVendor = "046d";
    s.idProduct = pid;
    if (i < 18) {
      s.descriptorsHex = {kOtherDescriptorHex};
      s.firstHidraw = hidraw++;
    } else {
      s.firstHidraw = 100 + i;  // only numbers the USB node
    }
    if (!bed.Add(Record(s))) return 1;
  }
  UsbSpec receiver{"2-1", "7c5d", "6a45", {kOtherDescriptorHex, kUpdateDescriptorHex}, hidraw};
  if (!bed.Add(Record(receiver))) return 1;

  auto enumerator = MakeUdevEnumerator();
  auto ports = MakeLinuxPortOpener();
  if (!enumerator || !ports) return 1;
  CHid hid(*ports, *enumerator);
  const auto usb = enumerator->UsbDevices().size();
  const auto ifaces = enumerator->HidInterfaces().size();

  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(searches));
  for (int i = 0; i < searches; ++i) {
    bool found = false;
    us.push_back(Time([&] { found = hid.FindDevice(); }));
    if (!found) {
      std::fprintf(stderr, "bench_find_device: the receiver was not found\n");
      return 1;
    }
  }
  std::printf("FindDevice over %zu USB devices and %zu hidraw interfaces, %d searches:\n", usb,
              ifaces, searches);
  Print("search", us);

  // Where the time goes: the three enumerator calls a search makes.
  const int parts = std::max(1, searches / 5);
  std::vector<double> usbUs, hidUs, probeUs;
  for (int i = 0; i < parts; ++i) {
    usbUs.push_back(Time([&] { enumerator->UsbDevices(); }));
    std::vector<HidInterfaceRecord> list;
    hidUs.push_back(Time([&] { list = enumerator->HidInterfaces(); }));
    probeUs.push_back(Time([&] {
      for (const auto& iface : list) enumerator->ProbeHidInterface(iface);
    }));
  }
  Print("UsbDevices", usbUs);
  Print("HidInterfaces", hidUs);
  Print("all probes", probeUs);
  std::printf("(umockdev's preload library diverts every /sys access; on a real /sys the same\n"
              " calls are cheaper.)\n");
  return 0;
}
