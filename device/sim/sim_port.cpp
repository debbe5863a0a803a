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
  SimPort(std::shared_ptr<ReceiverEmulator> emulator, HidAccess access)
      : m_emulator(std::move(emulator)), m_access(access), m_connection(m_emulator->Connection()) {}

  bool Write(std::span<const std::uint8_t> report) override {
    if (m_access == HidAccess::Read) return false;
    return m_emulator->HandleOutputReport(report.data(), report.size(), m_connection);
  }

  HidReadResult Read(std::span<std::uint8_t> buffer, std::uint32_t timeoutMs) override {
    if (m_access == HidAccess::Write) return {HidReadStatus::Failed, 0};
    std::array<std::uint8_t, 64> report{};
    switch (m_emulator->WaitInputReport(std::chrono::milliseconds(timeoutMs), m_connection,
                                        &m_cancelled, report)) {
      case InputWait::Report: {
        const std::size_t n = std::min(buffer.size(), report.size());
        std::copy_n(report.begin(), n, buffer.begin());
        return {HidReadStatus::Report, n};
      }
      case InputWait::Timeout: return {HidReadStatus::Timeout, 0};
      case InputWait::Gone: return {HidReadStatus::Gone, 0};
      case InputWait::Cancelled: return {HidReadStatus::Cancelled, 0};
    }
    return {HidReadStatus::Failed, 0};
  }

  void Cancel() override {
    m_cancelled = true;
    m_emulator->WakeWaiters();
  }

  bool Alive() override {
    return m_emulator->HidPresent() && m_emulator->Connection() == m_connection;
  }

 private:
  std::shared_ptr<ReceiverEmulator> m_emulator;
  const HidAccess m_access;
  const std::uint64_t m_connection;
  std::atomic<bool> m_cancelled{false};
};

class SimPortOpener : public HidPortOpener {
 public:
  explicit SimPortOpener(std::shared_ptr<ReceiverEmulator> emulator) : m_emulator(std::move(emulator)) {}

  std::unique_ptr<HidPort> Open(const std::string& path, HidAccess access,
                                HidOpenError* error) override {
    if (path != SIM_DEVICE_PATH || !m_emulator->HidPresent()) {
      if (error) *error = HidOpenError::NotFound;
      return nullptr;
    }
    if (error) *error = HidOpenError::None;
    return std::make_unique<SimPort>(m_emulator, access);
  }

 private:
  std::shared_ptr<ReceiverEmulator> m_emulator;
};

constexpr std::uint16_t SIM_DRIVE_PRODUCT_ID = 0x6A33;

class SimEnumerator : public DeviceEnumerator {
 public:
  explicit SimEnumerator(std::shared_ptr<ReceiverEmulator> emulator) : m_emulator(std::move(emulator)) {}

  std::vector<UsbDeviceRecord> UsbDevices() override {
    if (m_emulator->Unplugged()) return {};
    const bool drive = m_emulator->DriveMode();
    const std::uint16_t product = drive ? SIM_DRIVE_PRODUCT_ID : RECEIVER_HID_PRODUCT_ID;
    return {{drive ? "USB\\VID_7C5D&PID_6A33\\SIM0001" : "USB\\VID_7C5D&PID_6A45\\SIM0001",
             KAVRIX_VENDOR_ID, product}};
  }

  std::vector<HidInterfaceRecord> HidInterfaces() override {
    if (!m_emulator->HidPresent()) return {};
    return {{SIM_DEVICE_PATH, "sim", true}};
  }

  HidProbe ProbeHidInterface(const HidInterfaceRecord& iface) override {
    if (iface.path != SIM_DEVICE_PATH || !m_emulator->HidPresent()) return {};
    return {HidProbeStatus::Ok, KAVRIX_VENDOR_ID, RECEIVER_HID_PRODUCT_ID};
  }

 private:
  std::shared_ptr<ReceiverEmulator> m_emulator;
};

}  // namespace

std::unique_ptr<HidPortOpener> MakeSimPortOpener(std::shared_ptr<ReceiverEmulator> emulator) {
  return std::make_unique<SimPortOpener>(std::move(emulator));
}

std::unique_ptr<DeviceEnumerator> MakeSimEnumerator(std::shared_ptr<ReceiverEmulator> emulator) {
  return std::make_unique<SimEnumerator>(std::move(emulator));
}

}  // namespace kavrix::sim
