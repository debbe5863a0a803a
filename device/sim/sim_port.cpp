// The HidPort and DeviceEnumerator seams over one emulator: the receiver
// at "sim:", as a HID interface or, in drive mode, as a USB drive only.
#include <atomic>
#include <utility>

#include "device/device_globals.h"
#include "device/sim/receiver_emulator.h"

namespace kavrix::sim {
namespace {

// One opened node. It belongs to the emulator's connection it was opened
// on: once that ends (unplug, drive mode) it stays dead, like a hidraw
// descriptor after its device went away.
class SimPort : public HidPort {
 public:
  // The connection number is taken once, at open, and never refreshed: after an unplug and a new
  // plug-in the emulator's number differs, so the host has to open a new port. It is read through
  // the member m_emulator, because the parameter is already empty after the move.
  SimPort(std::shared_ptr<ReceiverEmulator> emulator, HidAccess access)
      : m_emulator(std::move(emulator)), m_access(access), m_connection(m_emulator->Connection()) {}

  bool Write(std::span<const std::uint8_t> report) override {
    // Refused before it reaches the emulator, so a write on a read-only port leaves no trace in
    // the record.
    if (m_access == HidAccess::Read) return false;
    return m_emulator->HandleOutputReport(report.data(), report.size(), m_connection);
  }

  HidReadResult Read(std::span<std::uint8_t> buffer, std::uint32_t timeoutMs) override {
    if (m_access == HidAccess::Write) return {HidReadStatus::Failed, 0};
    std::array<std::uint8_t, 64> report{};
    switch (m_emulator->WaitInputReport(std::chrono::milliseconds(timeoutMs), m_connection,
                                        &m_cancelled, report)) {
      case InputWait::Report: {
        // A short buffer gets the start of the report and the rest is discarded: with 32 bytes, n
        // is 32 and bytes 32 to 63 are not delivered. In a longer buffer the bytes past n are left
        // as they were.
        const std::size_t n = std::min(buffer.size(), report.size());
        std::copy_n(report.begin(), n, buffer.begin());
        return {HidReadStatus::Report, n};
      }
      case InputWait::Timeout: return {HidReadStatus::Timeout, 0};
      case InputWait::Gone: return {HidReadStatus::Gone, 0};
      case InputWait::Cancelled: return {HidReadStatus::Cancelled, 0};
    }
    // The cases cover every InputWait value; this return is for a value outside the enumeration.
    return {HidReadStatus::Failed, 0};
  }

  void Cancel() override {
    // The flag is set before the waiters are woken; the other way round, a reader could wake, see
    // false and go back to waiting. It is never cleared, so a cancelled port cannot be reused for
    // reading.
    m_cancelled = true;
    m_emulator->WakeWaiters();
  }

  bool Alive() override {
    // Both checks are needed: after a new plug-in HidPresent is true again, and only the
    // connection number shows that this port belongs to the earlier one.
    return m_emulator->HidPresent() && m_emulator->Connection() == m_connection;
  }

 private:
  // Must stay declared before m_connection: members are initialised in declaration order, and that
  // one's initialiser calls through this pointer.
  std::shared_ptr<ReceiverEmulator> m_emulator;
  const HidAccess m_access;
  const std::uint64_t m_connection;
  std::atomic<bool> m_cancelled{false};
};

// The node path, port and serial of receiver k (from 1).
std::string PortPathOf(std::size_t k) { return "sim-" + std::to_string(k); }
std::string SerialOf(std::size_t k) { return SimSerial(k); }

// The USB device as the platform's own enumerator names it: a device
// instance ID on Windows, a sysfs path elsewhere.
std::string InstanceIdOf(std::size_t k, bool drive) {
#ifdef _WIN32
  // The product ID is part of the name, so a switch to drive mode changes the instance ID here,
  // while the sysfs form below stays the same in both modes.
  return std::string(drive ? "USB\\VID_7C5D&PID_6A33\\" : "USB\\VID_7C5D&PID_6A45\\") + SerialOf(k);
#else
  (void)drive;
  return "/sys/devices/sim/usb1/" + PortPathOf(k);
#endif
}

class SimPortOpener : public HidPortOpener {
 public:
  explicit SimPortOpener(std::vector<std::shared_ptr<ReceiverEmulator>> emulators)
      : m_emulators(std::move(emulators)) {}

  std::unique_ptr<HidPort> Open(const std::string& path, HidAccess access,
                                HidOpenError* error) override {
    for (std::size_t k = 1; k <= m_emulators.size(); ++k) {
      const std::shared_ptr<ReceiverEmulator>& emulator = m_emulators[k - 1];
      // Presence is tested before denied, so an unplugged receiver gives NotFound even when its
      // plan denies access.
      if (path != SimDevicePath(k) || !emulator->HidPresent()) continue;
      if (emulator->Plan().denied) {
        if (error) *error = HidOpenError::PermissionDenied;
        return nullptr;
      }
      if (error) *error = HidOpenError::None;
      return std::make_unique<SimPort>(emulator, access);
    }
    if (error) *error = HidOpenError::NotFound;
    return nullptr;
  }

 private:
  // Shared ownership: each SimPort takes its own share of its emulator, so a port may outlive the
  // opener that made it.
  std::vector<std::shared_ptr<ReceiverEmulator>> m_emulators;
};

constexpr std::uint16_t SIM_DRIVE_PRODUCT_ID = 0x6A33;

class SimEnumerator : public DeviceEnumerator {
 public:
  explicit SimEnumerator(std::vector<std::shared_ptr<ReceiverEmulator>> emulators)
      : m_emulators(std::move(emulators)) {}

  std::vector<UsbDeviceRecord> UsbDevices() override {
    std::vector<UsbDeviceRecord> out;
    for (std::size_t k = 1; k <= m_emulators.size(); ++k) {
      const std::shared_ptr<ReceiverEmulator>& emulator = m_emulators[k - 1];
      // A skipped receiver keeps its number: with receiver 1 unplugged, receiver 2 is still listed
      // as "sim-2".
      if (emulator->Unplugged()) continue;
      // Read once, so that the instance ID and the product ID of one record agree even if the mode
      // switches meanwhile.
      const bool drive = emulator->DriveMode();
      UsbDeviceRecord rec;
      rec.instanceId = InstanceIdOf(k, drive);
      rec.vendorId = KAVRIX_VENDOR_ID;
      rec.productId = drive ? SIM_DRIVE_PRODUCT_ID : RECEIVER_HID_PRODUCT_ID;
      rec.portPath = PortPathOf(k);
      rec.serial = SerialOf(k);
      out.push_back(std::move(rec));
    }
    return out;
  }

  std::vector<HidInterfaceRecord> HidInterfaces() override {
    std::vector<HidInterfaceRecord> out;
    for (std::size_t k = 1; k <= m_emulators.size(); ++k) {
      if (!m_emulators[k - 1]->HidPresent()) continue;
      HidInterfaceRecord rec;
      rec.path = SimDevicePath(k);
      // No hyphen here, unlike the port path: receiver 2 has syspath "sim2" and port path "sim-2".
      rec.syspath = k == 1 ? "sim" : "sim" + std::to_string(k);
      rec.declaresUpdateReport = true;
      rec.portPath = PortPathOf(k);
      rec.serial = SerialOf(k);
      out.push_back(std::move(rec));
    }
    return out;
  }

  HidProbe ProbeHidInterface(const HidInterfaceRecord& iface) override {
    for (std::size_t k = 1; k <= m_emulators.size(); ++k) {
      if (iface.path != SimDevicePath(k) || !m_emulators[k - 1]->HidPresent()) continue;
      // A denied node still reports its vendor and product IDs, so the caller can tell which
      // device it may not open.
      const HidProbeStatus status = m_emulators[k - 1]->Plan().denied ? HidProbeStatus::PermissionDenied
                                                                       : HidProbeStatus::Ok;
      return {status, KAVRIX_VENDOR_ID, RECEIVER_HID_PRODUCT_ID};
    }
    // Reached for an unknown path, and for a node that vanished after HidInterfaces listed it.
    return {};
  }

 private:
  std::vector<std::shared_ptr<ReceiverEmulator>> m_emulators;
};

}  // namespace

std::string SimSerial(std::size_t k) { return "SIM000" + std::to_string(k); }

std::string SimDevicePath(std::size_t k) {
  return k <= 1 ? std::string(SIM_DEVICE_PATH) : std::string(SIM_DEVICE_PATH) + std::to_string(k);
}

std::unique_ptr<HidPortOpener> MakeSimPortOpener(std::shared_ptr<ReceiverEmulator> emulator) {
  // A list of one makes this emulator receiver 1, so it answers at "sim:" with no number.
  return MakeSimPortOpener(std::vector<std::shared_ptr<ReceiverEmulator>>{std::move(emulator)});
}

std::unique_ptr<DeviceEnumerator> MakeSimEnumerator(std::shared_ptr<ReceiverEmulator> emulator) {
  return MakeSimEnumerator(std::vector<std::shared_ptr<ReceiverEmulator>>{std::move(emulator)});
}

std::unique_ptr<HidPortOpener> MakeSimPortOpener(
    std::vector<std::shared_ptr<ReceiverEmulator>> emulators) {
  return std::make_unique<SimPortOpener>(std::move(emulators));
}

std::unique_ptr<DeviceEnumerator> MakeSimEnumerator(
    std::vector<std::shared_ptr<ReceiverEmulator>> emulators) {
  return std::make_unique<SimEnumerator>(std::move(emulators));
}

}  // namespace kavrix::sim
