// The far side of a Win32 HID port in tests: two message-mode named pipes,
// one per direction, each message one report. The host side opens them
// with PipeOpener, whichever device path it is given. The receiver end is
// driven by the test (Send, Receive, Close) or by a receiver emulator
// (two pumps carry the reports both ways).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/hid_port.h"
#include "device/sim/receiver_emulator.h"
#include "device/win32/win32_hid_port.h"

namespace kavrix::test {

class PipeReceiver {
 public:
  // With an emulator, the pumps start at once and answer as it does.
  explicit PipeReceiver(std::shared_ptr<sim::ReceiverEmulator> emulator = nullptr) {
    static std::atomic<int> serial{0};
    const std::wstring base = L"\\\\.\\pipe\\kavrix-test-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(serial++);
    m_hostWrites = base + L"-out";
    m_hostReads = base + L"-in";
    m_fromHost = MakePipe(m_hostWrites);
    m_toHost = MakePipe(m_hostReads);
    m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (emulator) {
      m_emulator = std::move(emulator);
      m_output = std::thread([this] { PumpOutput(); });
      m_input = std::thread([this] { PumpInput(); });
    }
  }
  ~PipeReceiver() {
    SetEvent(m_stop);
    if (m_output.joinable()) m_output.join();
    if (m_input.joinable()) m_input.join();
    Close();
    CloseHandle(m_stop);
  }
  PipeReceiver(const PipeReceiver&) = delete;
  PipeReceiver& operator=(const PipeReceiver&) = delete;

  bool Ok() const { return m_fromHost != INVALID_HANDLE_VALUE && m_toHost != INVALID_HANDLE_VALUE; }
  const std::wstring& HostWritesPipe() const { return m_hostWrites; }
  const std::wstring& HostReadsPipe() const { return m_hostReads; }

  // One message to the host; true once the pipe has taken it.
  bool Send(const std::vector<std::uint8_t>& report) { return Transfer(m_toHost, report, true).has_value(); }

  // The next message from the host, within timeoutMs.
  std::optional<std::vector<std::uint8_t>> Receive(DWORD timeoutMs = 5000) {
    std::vector<std::uint8_t> buf(4096);
    return Transfer(m_fromHost, buf, false, timeoutMs);
  }

  // Closes the receiver's ends: the host's handles then see a broken pipe.
  void Close() {
    for (HANDLE* h : {&m_fromHost, &m_toHost}) {
      if (*h != INVALID_HANDLE_VALUE) {
        DisconnectNamedPipe(*h);
        CloseHandle(*h);
      }
      *h = INVALID_HANDLE_VALUE;
    }
  }

 private:
  static HANDLE MakePipe(const std::wstring& name) {
    return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0,
                            nullptr);
  }

  // One overlapped write (of all of bytes) or read (into bytes), waited for
  // up to timeoutMs or until the receiver stops.
  std::optional<std::vector<std::uint8_t>> Transfer(HANDLE pipe, std::vector<std::uint8_t> bytes,
                                                    bool write, DWORD timeoutMs = 5000) {
    if (pipe == INVALID_HANDLE_VALUE) return std::nullopt;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = done;
    const DWORD size = static_cast<DWORD>(bytes.size());
    BOOL ok = write ? WriteFile(pipe, bytes.data(), size, nullptr, &ov)
                    : ReadFile(pipe, bytes.data(), size, nullptr, &ov);
    DWORD n = 0;
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      const HANDLE handles[2] = {done, m_stop};
      if (WaitForMultipleObjects(2, handles, FALSE, timeoutMs) != WAIT_OBJECT_0) CancelIo(pipe);
      ok = GetOverlappedResult(pipe, &ov, &n, TRUE);
    } else if (ok) {
      ok = GetOverlappedResult(pipe, &ov, &n, FALSE);
    }
    CloseHandle(done);
    if (!ok) return std::nullopt;
    bytes.resize(n);
    return bytes;
  }

  bool Stopped() const { return WaitForSingleObject(m_stop, 0) == WAIT_OBJECT_0; }

  void PumpOutput() {
    while (!Stopped()) {
      const auto report = Receive(50);
      if (report && !report->empty()) m_emulator->HandleOutputReport(report->data(), report->size());
    }
  }

  void PumpInput() {
    while (!Stopped()) {
      const auto report = m_emulator->NextInputReport(std::chrono::milliseconds(20));
      if (report) Send(std::vector<std::uint8_t>(report->begin(), report->end()));
    }
  }

  std::wstring m_hostWrites;
  std::wstring m_hostReads;
  HANDLE m_fromHost = INVALID_HANDLE_VALUE;
  HANDLE m_toHost = INVALID_HANDLE_VALUE;
  HANDLE m_stop = nullptr;
  std::shared_ptr<sim::ReceiverEmulator> m_emulator;
  std::thread m_output;
  std::thread m_input;
};

// Opens the receiver's pipes as the product opens a HID interface: an
// overlapped handle wrapped by MakeWin32HidPort. The read end also needs
// FILE_WRITE_ATTRIBUTES, to switch it to message reads.
class PipeOpener final : public HidPortOpener {
 public:
  explicit PipeOpener(const PipeReceiver& receiver) : m_receiver(receiver) {}

  std::unique_ptr<HidPort> Open(const std::string&, HidAccess access, HidOpenError* error) override {
    const bool reads = access == HidAccess::Read;
    const std::wstring& name = reads ? m_receiver.HostReadsPipe() : m_receiver.HostWritesPipe();
    HANDLE h = CreateFileW(name.c_str(), reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE,
                           0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE && reads) {
      DWORD mode = PIPE_READMODE_MESSAGE;
      if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
      }
    }
    if (h == INVALID_HANDLE_VALUE) {
      if (error) *error = win32::HidOpenErrorFromWin32(GetLastError());
      return nullptr;
    }
    if (error) *error = HidOpenError::None;
    return win32::MakeWin32HidPort(h);
  }

 private:
  const PipeReceiver& m_receiver;
};

}  // namespace kavrix::test
