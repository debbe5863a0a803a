// HidPort on an overlapped Win32 handle. A read is one ReadFile of one
// report into a buffer of its own, bounded by WaitForMultipleObjects on
// the read's event and the port's cancel event; a read that did not
// complete in time is cancelled with CancelIo and always waited for
// (GetOverlappedResult with bWait) before its buffer and event go away. A
// report that completes in the gap between the timeout and CancelIo is
// returned, not dropped.
#include "device/win32/win32_hid_port.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "device/win32/hid_sdk.h"
#include "device/win32/wide_text.h"
#include "device/win32/win32_devices.h"

namespace kavrix::win32 {
namespace {

// How long a write may wait for the device to take a report. A HID write
// is quick; this only bounds a device that stopped taking reports.
constexpr DWORD kWriteTimeoutMs = 5000;

// How often, and how far apart, a handle refused with ERROR_ACCESS_DENIED
// looks whether its interface is still listed.
constexpr int kListedLooks = 8;
constexpr DWORD kListedLookGapMs = 250;

std::mutex g_hookMutex;
std::function<void(HANDLE)> g_beforeCancelIo;

void RunBeforeCancelIoHook(HANDLE readDone) {
  std::function<void(HANDLE)> hook;
  {
    std::lock_guard lock(g_hookMutex);
    hook = g_beforeCancelIo;
  }
  if (hook) hook(readDone);
}

// An unnamed manual-reset event, closed with its owner.
class Event {
 public:
  Event() : m_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() {
    if (m_handle) CloseHandle(m_handle);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return m_handle; }
  explicit operator bool() const { return m_handle != nullptr; }

 private:
  HANDLE m_handle;
};

class Win32HidPort final : public HidPort {
 public:
  Win32HidPort(HANDLE handle, HANDLE cancelEvent, Win32PortOptions options)
      : m_handle(handle), m_cancelEvent(cancelEvent), m_options(std::move(options)) {}
  ~Win32HidPort() override {
    CloseHandle(m_handle);
    CloseHandle(m_cancelEvent);
  }
  Win32HidPort(const Win32HidPort&) = delete;
  Win32HidPort& operator=(const Win32HidPort&) = delete;

  bool Write(std::span<const std::uint8_t> report) override {
    if (m_gone || m_cancelled) return false;
    Event done;
    if (!done) return false;
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    const DWORD length = static_cast<DWORD>(report.size());
    DWORD written = 0;
    if (!WriteFile(m_handle, report.data(), length, nullptr, &ov)) {
      const DWORD err = GetLastError();
      if (err != ERROR_IO_PENDING) return Failed(err);
      m_worked = true;
      if (Wait(done.get(), kWriteTimeoutMs) != WAIT_OBJECT_0) {
        CancelIo(m_handle);
        // The write is over only when the system says so; until then its
        // record and the caller's bytes are still in use.
        if (!GetOverlappedResult(m_handle, &ov, &written, TRUE)) return Failed(GetLastError(), true);
        return WholeReport(written, length);
      }
    }
    m_worked = true;
    if (!GetOverlappedResult(m_handle, &ov, &written, FALSE)) return Failed(GetLastError());
    return WholeReport(written, length);
  }

  // A HID write moves a whole report or fails; some HID stacks count the
  // bytes written without the report ID (64 bytes in, 63 counted).
  static bool WholeReport(DWORD written, DWORD length) {
    return written == length || (length > 1 && written + 1 == length);
  }

  HidReadResult Read(std::span<std::uint8_t> buffer, std::uint32_t timeoutMs) override {
    if (m_cancelled) return {HidReadStatus::Cancelled, 0};
    if (m_gone) return {HidReadStatus::Gone, 0};
    if (buffer.empty()) return {HidReadStatus::Failed, 0};
    Event done;
    if (!done) return {HidReadStatus::Failed, 0};
    // The caller's buffer stays untouched unless a report comes, so the
    // read goes into one of its own.
    std::vector<std::uint8_t> report(buffer.size());
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    DWORD got = 0;
    if (!ReadFile(m_handle, report.data(), static_cast<DWORD>(report.size()), nullptr, &ov)) {
      const DWORD err = GetLastError();
      if (err != ERROR_IO_PENDING) return ReadFailed(err);
      m_worked = true;
      const DWORD r = Wait(done.get(), timeoutMs);
      if (r != WAIT_OBJECT_0) {
        RunBeforeCancelIoHook(done.get());
        CancelIo(m_handle);
        if (GetOverlappedResult(m_handle, &ov, &got, TRUE) || GetLastError() == ERROR_MORE_DATA) {
          return Copy(report, got, buffer);  // completed before the cancel took hold
        }
        const DWORD err2 = GetLastError();
        if (err2 != ERROR_OPERATION_ABORTED) return ReadFailed(err2);
        if (r == WAIT_OBJECT_0 + 1 || m_cancelled) return {HidReadStatus::Cancelled, 0};
        if (r == WAIT_TIMEOUT) return {HidReadStatus::Timeout, 0};
        return {HidReadStatus::Failed, 0};
      }
    }
    m_worked = true;
    if (!GetOverlappedResult(m_handle, &ov, &got, FALSE)) {
      const DWORD err = GetLastError();
      // A message longer than the buffer: its head is a (cut) report.
      if (err != ERROR_MORE_DATA) return ReadFailed(err);
    }
    return Copy(report, got, buffer);
  }

  void Cancel() override {
    m_cancelled = true;
    SetEvent(m_cancelEvent);  // stays set: every later wait returns at once
  }

  bool Alive() override { return !m_gone; }

  std::size_t DeclaredInputLength() const override { return m_options.inputReportLength; }
  std::size_t DeclaredOutputLength() const override { return m_options.outputReportLength; }

 private:
  // Whether err says the device has gone. ERROR_ACCESS_DENIED and
  // ERROR_GEN_FAILURE do so on a handle that has taken I/O before (wine
  // gives the first for every call once the device has left, the second
  // for a write it was in the middle of) when the interface is no longer
  // listed; the list is looked at on the first such failure only. On a
  // handle that never worked they are what they say.
  bool GoneBy(DWORD err) {
    if (IsGoneError(err)) return true;
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_GEN_FAILURE) || !m_worked ||
        !m_options.stillListed) {
      return false;
    }
    if (m_askedListed.exchange(true)) return false;
    // The list may lag behind the device by a moment (wine drops a
    // removed device from it after its handles already fail), so a device
    // still listed is looked for again a few times before the failure
    // counts as a failure.
    for (int look = 0;; ++look) {
      if (!m_options.stillListed()) return true;
      if (look + 1 >= kListedLooks || m_cancelled) return false;
      if (WaitForSingleObject(m_cancelEvent, kListedLookGapMs) == WAIT_OBJECT_0) return false;
    }
  }

  // Waits for the I/O's event or the port's cancel event.
  DWORD Wait(HANDLE done, DWORD timeoutMs) {
    const HANDLE handles[2] = {done, m_cancelEvent};
    return WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
  }

  bool Failed(DWORD err, bool afterCancel = false) {
    if (!(afterCancel && err == ERROR_OPERATION_ABORTED) && GoneBy(err)) m_gone = true;
    return false;
  }

  // A read that ended with an error. ERROR_OPERATION_ABORTED here was not
  // asked for by this port: the device went away under the read.
  HidReadResult ReadFailed(DWORD err) {
    if (GoneBy(err)) {
      m_gone = true;
      return {HidReadStatus::Gone, 0};
    }
    return {HidReadStatus::Failed, 0};
  }

  static HidReadResult Copy(const std::vector<std::uint8_t>& report, DWORD got,
                            std::span<std::uint8_t> buffer) {
    if (got == 0) return {HidReadStatus::Failed, 0};  // a report is never empty
    const std::size_t len = std::min<std::size_t>(got, buffer.size());
    std::copy_n(report.begin(), len, buffer.begin());
    return {HidReadStatus::Report, len};
  }

  const HANDLE m_handle;
  const HANDLE m_cancelEvent;
  std::atomic<bool> m_cancelled{false};
  std::atomic<bool> m_gone{false};
  const Win32PortOptions m_options;
  std::atomic<bool> m_worked{false};       // the handle took a read or a write
  std::atomic<bool> m_askedListed{false};  // stillListed was asked
};

class Win32PortOpener final : public HidPortOpener {
 public:
  std::unique_ptr<HidPort> Open(const std::string& path, HidAccess access,
                                HidOpenError* error) override {
    return OpenWin32HidPort(path, access, error);
  }
};

DWORD DesiredAccess(HidAccess access) {
  switch (access) {
    case HidAccess::Read:
      return GENERIC_READ;
    case HidAccess::Write:
      return GENERIC_WRITE;
    case HidAccess::ReadWrite:
      break;
  }
  return GENERIC_READ | GENERIC_WRITE;
}

}  // namespace

bool IsGoneError(DWORD error) {
  switch (error) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_COMMAND:
    case ERROR_OPERATION_ABORTED:
    case ERROR_INVALID_HANDLE:
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_NO_DATA:
      return true;
    default:
      return false;
  }
}

HidOpenError HidOpenErrorFromWin32(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return HidOpenError::NotFound;
    case ERROR_ACCESS_DENIED:
      return HidOpenError::PermissionDenied;
    default:
      return HidOpenError::Failed;
  }
}

std::unique_ptr<HidPort> MakeWin32HidPort(HANDLE handle, Win32PortOptions options) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE cancelEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (cancelEvent == nullptr) {
    CloseHandle(handle);
    return nullptr;
  }
  return std::make_unique<Win32HidPort>(handle, cancelEvent, std::move(options));
}

Win32PortOptions DeclaredReportLengths(HANDLE handle) {
  Win32PortOptions lengths;
  PHIDP_PREPARSED_DATA pp = nullptr;
  if (!HidD_GetPreparsedData(handle, &pp)) return lengths;
  HIDP_CAPS caps{};
  if (HidP_GetCaps(pp, &caps) == HIDP_STATUS_SUCCESS) {
    lengths.inputReportLength = caps.InputReportByteLength;
    lengths.outputReportLength = caps.OutputReportByteLength;
  }
  HidD_FreePreparsedData(pp);
  return lengths;
}

std::unique_ptr<HidPort> OpenWin32HidPort(const std::string& path, HidAccess access,
                                          HidOpenError* error) {
  const std::wstring wide = Widen(path);
  HANDLE h = wide.empty() ? INVALID_HANDLE_VALUE
                          : CreateFileW(wide.c_str(), DesiredAccess(access),
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (error) *error = wide.empty() ? HidOpenError::NotFound : HidOpenErrorFromWin32(GetLastError());
    return nullptr;
  }
  Win32PortOptions options = DeclaredReportLengths(h);
  options.stillListed = [wide] { return HidInterfaceListed(wide); };
  auto port = MakeWin32HidPort(h, std::move(options));
  if (error) *error = port ? HidOpenError::None : HidOpenError::Failed;
  return port;
}

void SetBeforeCancelIoHookForTesting(std::function<void(HANDLE)> hook) {
  std::lock_guard lock(g_hookMutex);
  g_beforeCancelIo = std::move(hook);
}

std::unique_ptr<HidPortOpener> MakeWin32PortOpener() { return std::make_unique<Win32PortOpener>(); }

}  // namespace kavrix::win32
