// Scripted stand-ins for the device seams: an enumerator whose devices a
// test lists by hand, a port opener that hands out inert ports, and a
// watcher that counts registrations.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/device_enumerator.h"
#include "device/device_watcher.h"
#include "device/hid_port.h"

namespace kavrix::test {

// Lets a test describe the attached devices as plain lists and then check how the code under test
// used them. Each interface pairs the record that enumeration returns with the probe result that
// the same path yields later, so a test can make the two disagree. The enumerator counts its calls
// and how many ran at once, the opener logs paths, and the watcher counts registrations. The
// device lists are read without a lock, so a test must change them only while no search is
// running.
struct ScriptedInterface {
  HidInterfaceRecord record;
  HidProbe probe;
};

inline ScriptedInterface Iface(std::string path, HidProbeStatus status, std::uint16_t vid,
                               std::uint16_t pid, bool declaresUpdateReport = false) {
  ScriptedInterface i;
  i.record.path = std::move(path);
  i.record.declaresUpdateReport = declaresUpdateReport;
  i.probe.status = status;
  i.probe.vendorId = vid;
  i.probe.productId = pid;
  return i;
}

// Both IDs are given as numbers here, while UsbByText leaves them empty so that only the instance
// text can supply them.
inline UsbDeviceRecord UsbById(std::uint16_t vid, std::uint16_t pid) {
  return UsbDeviceRecord{"/sys/devices/usb", vid, pid};
}
inline UsbDeviceRecord UsbByText(std::string instanceId) {
  return UsbDeviceRecord{std::move(instanceId), std::nullopt, std::nullopt};
}

class ScriptedEnumerator : public DeviceEnumerator {
 public:
  std::vector<UsbDeviceRecord> usb;
  std::vector<ScriptedInterface> hid;

  // How often each call ran, and the most calls that ever overlapped.
  std::atomic<int> usbCalls{0};
  std::atomic<int> hidCalls{0};
  std::atomic<int> maxOverlap{0};
  std::map<std::string, int> probesByPath;  // guarded by mutex_
  // Slows every call down so that overlapping searches would show.
  bool slow = false;

  std::vector<UsbDeviceRecord> UsbDevices() override {
    Enter();
    ++usbCalls;
    auto copy = usb;
    Leave();
    return copy;
  }
  std::vector<HidInterfaceRecord> HidInterfaces() override {
    Enter();
    ++hidCalls;
    std::vector<HidInterfaceRecord> out;
    for (const auto& i : hid) out.push_back(i.record);
    Leave();
    return out;
  }
  HidProbe ProbeHidInterface(const HidInterfaceRecord& iface) override {
    Enter();
    HidProbe result;
    {
      std::lock_guard lock(mutex_);
      ++probesByPath[iface.path];
    }
    // The loop runs to the end, so the last entry with a given path wins. A path that is not
    // listed gets a default-constructed HidProbe.
    for (const auto& i : hid) {
      if (i.record.path == iface.path) result = i.probe;
    }
    Leave();
    return result;
  }
  int Probes(const std::string& path) {
    std::lock_guard lock(mutex_);
    // A path that was never probed reads as 0, and the lookup adds that zero entry to the map,
    // which leaves TotalProbes unchanged.
    return probesByPath[path];
  }
  int TotalProbes() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [path, count] : probesByPath) n += count;
    return n;
  }

 private:
  void Enter() {
    const int now = ++active_;
    int seen = maxOverlap.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
    // another thread has stored a value at least as high: with now at 2 and seen at 1 it stores 2,
    // and a late thread with now at 1 stores nothing.
    while (now > seen && !maxOverlap.compare_exchange_weak(seen, now)) {
    }
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void Leave() { --active_; }

  std::atomic<int> active_{0};
  std::mutex mutex_;
};

class InertPort : public HidPort {
 public:
  bool Write(std::span<const std::uint8_t>) override { return false; }
  HidReadResult Read(std::span<std::uint8_t>, std::uint32_t) override {
    return {HidReadStatus::Timeout, 0};
  }
  void Cancel() override {}
};

class ScriptedOpener : public HidPortOpener {
 public:
  HidOpenError failWith = HidOpenError::None;  // None: opening succeeds
  std::vector<std::string> opened;

  std::unique_ptr<HidPort> Open(const std::string& path, HidAccess, HidOpenError* error) override {
    // Logged before failWith is checked, so refused attempts appear in the list as well.
    opened.push_back(path);
    if (failWith != HidOpenError::None) {
      if (error) *error = failWith;
      return nullptr;
    }
    if (error) *error = HidOpenError::None;
    return std::make_unique<InertPort>();
  }
};

class CountingWatcher : public DeviceWatcher {
 public:
  bool succeed = true;
  int registrations = 0;
  int unregistrations = 0;

  bool RegisterHidNotification() override {
    ++registrations;
    return succeed;
  }
  void UnregisterHidNotification() override { ++unregistrations; }
  int EventFd() const override { return -1; }
  std::vector<DeviceEvent> TakeEvents() override { return {}; }
};

}  // namespace kavrix::test
