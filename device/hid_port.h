// The HID port seam: one opened HID device node. Platform layers (hidraw,
// Win32) and the receiver emulator implement it; CHid sits on top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kavrix {

enum class HidAccess { Read, Write, ReadWrite };

enum class HidOpenError {
  None,
  NotFound,          // no such node (unplugged, wrong path)
  PermissionDenied,  // the node exists but this user may not open it
  Failed,            // anything else
};

enum class HidReadStatus {
  Report,     // one input report was copied
  Timeout,    // nothing arrived within the timeout
  Gone,       // the device vanished (unplug): further reads will fail too
  Failed,     // the read failed for another reason
  Cancelled,  // Cancel() was called on this port
};

struct HidReadResult {
  HidReadStatus status = HidReadStatus::Failed;
  std::size_t length = 0;  // bytes copied, report ID included, when status is Report
};

class HidPort {
 public:
  virtual ~HidPort() = default;

  // Writes one whole output report, report ID first. Blocks until the
  // platform has taken it. False when it was not written.
  virtual bool Write(std::span<const std::uint8_t> report) = 0;

  // Waits up to timeoutMs for one input report and copies it, report ID
  // first, into buffer (truncated to buffer.size()). The buffer is left
  // untouched unless the status is Report.
  virtual HidReadResult Read(std::span<std::uint8_t> buffer, std::uint32_t timeoutMs) = 0;

  // Wakes a Read that is waiting on this port; every later Read returns
  // Cancelled at once. Safe to call from any thread, any number of times.
  virtual void Cancel() = 0;

  // False once the port is known to be dead (device unplugged, descriptor
  // hung up), without consuming a report. Ports that cannot tell say true.
  virtual bool Alive() { return true; }

  // The report lengths, report ID included, that the interface declares
  // (its collection's capabilities); 0 where the platform does not tell,
  // and the device type's lengths apply.
  virtual std::size_t DeclaredInputLength() const { return 0; }
  virtual std::size_t DeclaredOutputLength() const { return 0; }
};

class HidPortOpener {
 public:
  virtual ~HidPortOpener() = default;

  // Opens the device node at path. On failure returns null and, when error
  // is given, says why.
  virtual std::unique_ptr<HidPort> Open(const std::string& path, HidAccess access,
                                        HidOpenError* error) = 0;
};

}  // namespace kavrix
