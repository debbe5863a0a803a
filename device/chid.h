// CHid: the one link to the receiver's HID interface. Report framing by
// g_nDeviceType, the 0x81 envelope, bounded reads, serialised writes, and
// the device search. Portable: it reaches the platform only through the
// HidPortOpener, DeviceEnumerator and DeviceWatcher seams.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "device/device_enumerator.h"
#include "device/device_watcher.h"
#include "device/hid_port.h"
#include "protocol/report_writer.h"

namespace kavrix {

// ReadHid results.
inline constexpr std::uint32_t HID_READ_OK = 0;
inline constexpr std::uint32_t HID_READ_NO_HANDLE = 128;   // no read handle open
inline constexpr std::uint32_t HID_READ_TIMEOUT = 258;     // nothing within the timeout
inline constexpr std::uint32_t HID_READ_GONE = 1167;       // the device vanished
inline constexpr std::uint32_t HID_READ_FAILED = 0xFFFFFFFF;  // the read failed otherwise

// Report lengths in bytes, report ID included, for a device type.
std::size_t OutputReportLength(int deviceType);
std::size_t InputReportLength(int deviceType);

class CHid : public ReportWriter {
 public:
  CHid(HidPortOpener& opener, DeviceEnumerator& enumerator);
  virtual ~CHid();
  CHid(const CHid&) = delete;
  CHid& operator=(const CHid&) = delete;

  // --- report I/O ---

  // Opens the interface at m_DevicePath for writing, then for reading, then
  // sets the read timeout to 200 ms. True when both handles are open.
  // Handles that are already open on the same path and still healthy are
  // kept, so that two threads never read one report twice; otherwise the
  // old ones are retired without disturbing a thread that is reading them.
  bool OpenDevice();

  void SetReadTimeout(std::uint32_t nMilliseconds);
  std::uint32_t ReadTimeout() const { return m_nReadTimeout.load(); }

  // Frames nLength payload bytes into one output report (0x81, payload
  // bytes 0..n-2, zero padding) and writes it. False, with nothing written,
  // when no write handle is open. Calls from several threads never
  // interleave.
  bool WriteHid(const std::uint8_t* pPayload, std::uint8_t nLength) override;

  // Waits up to the read timeout for one input report with the update
  // report ID (0x81) and copies its n-1 data bytes (after the report ID)
  // to pData. Reports with any other ID are taken off and skipped; the
  // wait goes on within the same timeout. Returns HID_READ_OK, or one
  // of the codes above with pData untouched. HID_READ_NO_HANDLE also comes
  // when the handle was retired (OpenDevice, CloseDevice) during the wait;
  // the next call uses the current handle. After HID_READ_GONE every call
  // returns HID_READ_GONE at once until OpenDevice succeeds again.
  std::uint32_t ReadHid(std::uint8_t* pData);
  // As ReadHid, waiting up to timeoutMs instead of the read timeout; 0
  // takes only a report that is already waiting.
  std::uint32_t ReadHid(std::uint8_t* pData, std::uint32_t timeoutMs);

  // Closes both handles and wakes any thread waiting in ReadHid.
  void CloseDevice();

  // When handles are open on a path the enumerator no longer lists (the
  // receiver was removed), closes them as the device gone: a thread
  // waiting in ReadHid wakes, and every ReadHid returns HID_READ_GONE until
  // OpenDevice succeeds again. Reads the listing only; opens nothing.
  // True when it closed them.
  bool ReleaseIfRemoved();
  // True after ReleaseIfRemoved closed the handles, until OpenDevice or
  // CloseDevice: a write that failed then failed because the device left.
  bool DeviceRemoved() const;

  // True when the last search found the receiver over HID and the handles
  // opened on it are still healthy (the node has not hung up): the receiver
  // has not left, so a new search would find it where it was. Reads no
  // report; asks the read handle's port only.
  bool ReceiverStillOpen() const;

  // True when a port in hand says its device has gone (a read that ended
  // Gone, or a port no longer Alive): a write that failed then failed
  // because the receiver left.
  bool PortsGone() const;

  // --- device search (device/hid_search.cpp) ---

  // Detects the receiver in either form. True when present; g_nDeviceType
  // is then 4096 and g_bMassStorageMode tells which form. Serialised:
  // concurrent calls run one after the other.
  bool FindDevice();

  // Finds the receiver's HID interface; on true, m_DevicePath holds its
  // path and *phDevice (when given) the opened interface, owned by the caller.
  bool OpenHidDevice(std::unique_ptr<HidPort>* phDevice);

  // Asks m_hNotifyWnd for arrival and removal events. True on success.
  bool RegisterHidNotification();

  // The path of the receiver's HID interface found last (empty before).
  std::string DevicePath() const;
  void SetDevicePath(const std::string& path);

  // The last search met an interface it could not open for lack of
  // permission (so "no receiver" may really be "no access").
  bool AccessDenied() const { return m_bAccessDenied.load(); }

  // Set by the owner before the first search; may stay null.
  DeviceWatcher* m_hNotifyWnd = nullptr;

  // Outcome of the last HID search.
  std::atomic<bool> m_bDeviceFound{false};

 private:
  std::shared_ptr<HidPort> ReadPort() const;

  HidPortOpener& m_opener;
  DeviceEnumerator& m_enumerator;

  mutable std::mutex m_handleMutex;           // guards the handles and the path
  std::shared_ptr<HidPort> m_hWriteHandle;
  std::shared_ptr<HidPort> m_hReadHandle;
  std::string m_DevicePath;
  std::string m_openedPath;                   // path the handles were opened on
  bool m_bPortsFailed = false;                // a write or read on them failed
  bool m_bReadGone = false;                   // the read handle reported the device gone
  bool m_bRemoved = false;                    // the handles were closed because the device left

  std::mutex m_writeMutex;                    // one report written at a time
  std::atomic<std::uint32_t> m_nReadTimeout{0};

  std::mutex m_searchMutex;                   // one search at a time
  bool m_bNotifyRegistered = false;
  std::atomic<bool> m_hDevNotify{false};
  std::atomic<bool> m_bAccessDenied{false};
};

// TRUE (and g_nDeviceType 4096) for the receiver's IDs; FALSE (and 4097)
// for any other interface examined.
bool CheckDeviceIds(std::uint16_t vendorId, std::uint16_t productId);

// Vendor and product IDs from a Windows-style device instance ID: the hex
// digits after the first "VID_" and the first "PID_" (case-sensitive tags,
// digits of either case). Empty when either is missing or unreadable.
struct ParsedUsbIds {
  std::uint16_t vendorId;
  std::uint16_t productId;
};
std::optional<ParsedUsbIds> ParseInstanceIds(const std::string& instanceId);

}  // namespace kavrix
