// CHid's report I/O: opening the interface, the 0x81 envelope, bounded
// reads. The device search lives in hid_search.cpp.
//
// Handles are shared_ptr<HidPort>. A reader or writer copies the pointer
// under m_handleMutex and does its I/O outside the lock, so OpenDevice or
// CloseDevice on another thread can retire a port at any moment: the
// retired port is Cancel()ed (a waiting reader wakes) and lives on until
// its last user lets go, so no thread ever touches a closed or reused
// descriptor.
#include "device/chid.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <span>
#include <utility>

#include "device/coarse_clock.h"
#include "device/device_globals.h"

namespace kavrix {
namespace {

// Every report fits this; a payload is bounded by it (127 bytes).
constexpr std::size_t REPORT_BUFFER_SIZE = 128;
constexpr int FOREIGN_REPORTS_PAST_DEADLINE = 64;

constexpr std::uint32_t OPEN_READ_TIMEOUT_MS = 200;

// The length of a report on port: what its interface declares where the
// platform tells (and a report buffer holds it), else the device type's.
std::size_t PortReportLength(std::size_t declared, std::size_t typeLength) {
  return declared > 1 && declared <= REPORT_BUFFER_SIZE ? declared : typeLength;
}

void Retire(std::shared_ptr<HidPort>& port) {
  if (port) port->Cancel();
  port.reset();
}

}  // namespace

std::size_t OutputReportLength(int deviceType) {
  switch (deviceType) {
    case 0: case 1: case 2: case 3: return 9;
    case 4: case 5: return 9;
    case DEVICE_TYPE_RECEIVER: return 64;
    default: return 0;
  }
}

std::size_t InputReportLength(int deviceType) {
  switch (deviceType) {
    case 0: case 1: case 2: case 3: return 8;
    case 4: case 5: return 10;
    case DEVICE_TYPE_RECEIVER: return 64;
    default: return 0;
  }
}

CHid::CHid(HidPortOpener& opener, DeviceEnumerator& enumerator)
    : m_opener(opener), m_enumerator(enumerator) {}

CHid::~CHid() {
  if (m_hDevNotify && m_hNotifyWnd != nullptr) m_hNotifyWnd->UnregisterHidNotification();
  m_hDevNotify = false;
  m_bNotifyRegistered = false;
  CloseDevice();
}

bool CHid::OpenDevice() {
  std::lock_guard lock(m_handleMutex);

  // The ports in hand serve another caller as they are: reopening would
  // give a second read descriptor, and a report read on one would be read
  // again on the other.
  const bool keep = m_hWriteHandle && m_hReadHandle && m_openedPath == m_DevicePath &&
                    !m_bPortsFailed && !m_bReadGone && m_hWriteHandle->Alive() &&
                    m_hReadHandle->Alive();
  if (!keep) {
    Retire(m_hWriteHandle);
    Retire(m_hReadHandle);
    m_bPortsFailed = false;
    m_bReadGone = false;
    m_bRemoved = false;
    m_openedPath = m_DevicePath;

    std::unique_ptr<HidPort> writer = m_opener.Open(m_DevicePath, HidAccess::Write, nullptr);
    if (!writer) return false;
    m_hWriteHandle = std::move(writer);
    std::unique_ptr<HidPort> reader = m_opener.Open(m_DevicePath, HidAccess::Read, nullptr);
    if (!reader) return false;  // the write handle stays open
    m_hReadHandle = std::move(reader);
  }
  m_nReadTimeout = OPEN_READ_TIMEOUT_MS;
  return true;
}

void CHid::SetReadTimeout(std::uint32_t nMilliseconds) { m_nReadTimeout = nMilliseconds; }

bool CHid::WriteHid(const std::uint8_t* pPayload, std::uint8_t nLength) {
  if (pPayload == nullptr && nLength > 0) return false;
  std::lock_guard writeLock(m_writeMutex);

  std::shared_ptr<HidPort> port;
  {
    std::lock_guard lock(m_handleMutex);
    port = m_hWriteHandle;
  }
  if (!port) return false;

  const std::size_t n =
      PortReportLength(port->DeclaredOutputLength(), OutputReportLength(g_nDeviceType.load()));
  std::array<std::uint8_t, REPORT_BUFFER_SIZE> report{};
  report[0] = UPDATE_REPORT_ID;
  const std::size_t copied = std::min<std::size_t>(nLength, REPORT_BUFFER_SIZE - 1);
  if (copied > 0) std::memcpy(report.data() + 1, pPayload, copied);
  const bool written = port->Write(std::span<const std::uint8_t>(report.data(), n));
  if (!written) {
    std::lock_guard lock(m_handleMutex);
    if (m_hWriteHandle == port) m_bPortsFailed = true;
  }
  return written;
}

// A read that ended with Cancelled means the handle was retired (replaced
// by OpenDevice, or closed) while this call waited on it. That is reported
// like "no read handle" (HID_READ_NO_HANDLE): the caller takes it as no
// report and its next call picks up whatever handle is current.
std::uint32_t CHid::ReadHid(std::uint8_t* pData) { return ReadHid(pData, m_nReadTimeout.load()); }

std::uint32_t CHid::ReadHid(std::uint8_t* pData, std::uint32_t timeoutMs) {
  const std::size_t n = InputReportLength(g_nDeviceType.load());

  std::shared_ptr<HidPort> port;
  {
    std::lock_guard lock(m_handleMutex);
    if (!m_hReadHandle) return m_bRemoved ? HID_READ_GONE : HID_READ_NO_HANDLE;
    // Once the device has gone, every read says so at once until
    // OpenDevice opens it afresh: a caller must never spin on a dead port.
    if (m_bReadGone) return HID_READ_GONE;
    port = m_hReadHandle;
  }

  std::array<std::uint8_t, REPORT_BUFFER_SIZE> received{};
  // With no report length for this device type, a report that arrives is
  // still taken off the port (the wait stays bounded) but not handed over.
  // The read asks for the whole report the interface declares (Windows
  // takes nothing shorter); the caller gets the device type's length of it.
  const std::size_t want = PortReportLength(port->DeclaredInputLength(), n > 0 ? n : received.size());
  // Only the update reports (ID 0x81) are handed over. A report with
  // another ID is taken off and the wait goes on for what is left of the
  // timeout, never longer. The start comes from the coarse clock, which
  // costs no system call; only a foreign report reads the precise one.
  const auto deadline = CoarseSteadyNow() + std::chrono::milliseconds(timeoutMs);
  std::uint32_t waitMs = timeoutMs;
  int foreignPastDeadline = 0;
  HidReadResult result;
  for (;;) {
    received.fill(0);
    result = port->Read(std::span<std::uint8_t>(received.data(), want), waitMs);
    if (result.status != HidReadStatus::Report ||
        (result.length > 0 && received[0] == UPDATE_REPORT_ID)) {
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Past the deadline only what is already waiting is taken, and only
      // a bounded run of foreign reports, so that an update report queued
      // behind them is still found by a read that does not wait.
      if (++foreignPastDeadline > FOREIGN_REPORTS_PAST_DEADLINE) return HID_READ_TIMEOUT;
      waitMs = 0;
      continue;
    }
    waitMs = static_cast<std::uint32_t>(left.count());
  }

  switch (result.status) {
    case HidReadStatus::Report:
      if (n <= 1 || pData == nullptr) return HID_READ_FAILED;
      std::memcpy(pData, received.data() + 1, n - 1);
      return HID_READ_OK;
    case HidReadStatus::Timeout:
      return HID_READ_TIMEOUT;
    case HidReadStatus::Cancelled: {
      std::lock_guard lock(m_handleMutex);
      return m_bRemoved && !m_hReadHandle ? HID_READ_GONE : HID_READ_NO_HANDLE;
    }
    case HidReadStatus::Gone: {
      std::lock_guard lock(m_handleMutex);
      if (m_hReadHandle == port) m_bReadGone = true;
      return HID_READ_GONE;
    }
    case HidReadStatus::Failed: {
      std::lock_guard lock(m_handleMutex);
      if (m_hReadHandle == port) m_bPortsFailed = true;
      return HID_READ_FAILED;
    }
  }
  return HID_READ_FAILED;
}

void CHid::CloseDevice() {
  std::lock_guard lock(m_handleMutex);
  Retire(m_hWriteHandle);
  Retire(m_hReadHandle);
  m_openedPath.clear();
  m_bPortsFailed = false;
  m_bReadGone = false;
  m_bRemoved = false;
}

bool CHid::ReleaseIfRemoved() {
  std::string opened;
  {
    std::lock_guard lock(m_handleMutex);
    if ((!m_hWriteHandle && !m_hReadHandle) || m_openedPath.empty()) return false;
    opened = m_openedPath;
  }
  for (const HidInterfaceRecord& iface : m_enumerator.HidInterfaces()) {
    if (iface.path == opened) return false;
  }
  std::lock_guard lock(m_handleMutex);
  if (m_openedPath != opened) return false;  // reopened meanwhile
  Retire(m_hWriteHandle);
  Retire(m_hReadHandle);
  m_bRemoved = true;
  return true;
}

bool CHid::DeviceRemoved() const {
  std::lock_guard lock(m_handleMutex);
  return m_bRemoved;
}

bool CHid::ReceiverStillOpen() const {
  if (!m_bDeviceFound.load() || g_bMassStorageMode.load() ||
      g_nDeviceType.load() != DEVICE_TYPE_RECEIVER) {
    return false;
  }
  std::lock_guard lock(m_handleMutex);
  return m_hWriteHandle && m_hReadHandle && m_openedPath == m_DevicePath && !m_bPortsFailed &&
         !m_bReadGone && m_hReadHandle->Alive();
}

bool CHid::PortsGone() const {
  std::lock_guard lock(m_handleMutex);
  return m_bReadGone || (m_hWriteHandle && !m_hWriteHandle->Alive()) ||
         (m_hReadHandle && !m_hReadHandle->Alive());
}

std::string CHid::DevicePath() const {
  std::lock_guard lock(m_handleMutex);
  return m_DevicePath;
}

void CHid::SetDevicePath(const std::string& path) {
  std::lock_guard lock(m_handleMutex);
  m_DevicePath = path;
}

std::shared_ptr<HidPort> CHid::ReadPort() const {
  std::lock_guard lock(m_handleMutex);
  return m_hReadHandle;
}

}  // namespace kavrix
