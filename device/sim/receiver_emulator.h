// A receiver emulator written from the update protocol: it answers what
// the host sends the way the host relies on, keeps what it received for
// tests, and follows a fault plan. It plugs into the HidPort and
// DeviceEnumerator seams, so the engine cannot tell it from a receiver.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "device/device_enumerator.h"
#include "device/device_watcher.h"
#include "device/drive_list.h"
#include "device/hid_port.h"
#include "device/sim/update_verdict.h"

namespace kavrix::sim {

inline constexpr const char* SIM_DEVICE_PATH = "sim:";

enum class Latency {
  Immediate,  // answers are ready at once
  UsbFrame,   // each answer becomes ready at the next 1 ms USB frame
};

// Steps count the receiver's acknowledgements: step 0 answers CMD_START,
// step k answers the k-th CMD_DATA frame.
struct FaultPlan {
  std::optional<std::uint32_t> failAt;        // REPLY_FAILED instead of REPLY_NEXT at this step
  std::optional<std::uint32_t> rejectAt;      // REPLY_REJECTED at this step
  std::optional<std::uint32_t> noticeAt;      // NOTICE_COMPLETE instead of REPLY_NEXT at this step
  bool noticeAtEnd = false;      // NOTICE_COMPLETE instead of acknowledging the data frame
                                 // that completes the section announced by CMD_START
  std::optional<std::uint32_t> silentFrom;    // no answer to anything from this step on
  std::optional<std::uint32_t> unplugAt;      // vanish (reads and writes fail as gone) at this step
  std::optional<std::uint32_t> duplicateAt;   // send REPLY_NEXT twice at this step
  std::optional<std::uint32_t> duplicateEvery;  // ... and at every step that is a multiple of this
  std::uint32_t duplicateGapMs = 0;  // the second copy of a duplicate comes this much later
  std::uint32_t replyDelayMs = 0;    // every answer is ready this long after what it answers
  std::optional<std::uint32_t> lastReplyDelayMs;  // the answer to the data frame that
                                                  // completes the section, instead
  bool noticeAtRequest = false;  // answer FRAME_UPDATE_REQUEST with NOTICE_COMPLETE, no image request
  std::optional<std::uint32_t> writeFailAt;   // refuse the host's write that this step answers
                                              // (0: CMD_START, k: the k-th CMD_DATA)
  bool garbage = false;          // an invalid frame before every answer
  bool silentVersion = false;    // never answer CMD_GET_VERSION
  bool versionWriteFail = false;  // refuse the host's CMD_GET_VERSION write
  bool driveMode = false;        // present as the update drive (product 0x6A33), no HID
  bool noImageRequest = false;   // never answer FRAME_UPDATE_REQUEST
  bool absent = false;           // start unplugged: no receiver until Plug()
  std::optional<std::uint32_t> plugAfterMs;  // unplugged at first; plugs itself in after this
  bool noRestart = false;        // stay on the old firmware and node after an update
  bool denied = false;           // its HID node is there, but this user may not open it
  bool restartOld = false;       // restart after an update, but into the old firmware
  Latency latency = Latency::Immediate;
  // What a version reply carries, until an update succeeds: then the
  // receiver restarts (removal, then arrival, ports opened before are dead)
  // and reports the image's dwVersion.
  std::uint32_t versionWord = 210;
  // Several receivers ("receivers=N"); an item written "ITEM@K" applies to
  // receiver K (1-based) only, the others to every receiver.
  std::uint32_t receivers = 1;
  std::vector<std::pair<std::uint32_t, std::string>> onlyFor;

  // The plan of receiver k (1-based): this one with k's own items applied.
  FaultPlan ForReceiver(std::uint32_t k) const;

  // Parses a comma-separated plan: "", "fail-at=5", "reject" (= reject-at=0),
  // "reject-at=N", "notice" (= notice-at at the last step), "notice-at=N",
  // "silent" (= silent-from=0), "silent-from=N", "unplug-at=N",
  // "duplicate-at=N", "duplicate-every=N", "duplicate-gap=MS", "delay=MS",
  // "last-delay=MS", "notice-at-request", "write-fail-at=N", "garbage", "silent-version", "drive", "usb-frame",
  // "version=N", "no-image-request", "immediate", "absent", "no-restart", "denied", "restart-old",
  // "plug-after=MS", "receivers=N", "ITEM@K". Numbers are decimal or
  // 0x-hex; a later item overrides an earlier one. Empty with *error set
  // when it does not parse.
  static std::optional<FaultPlan> Parse(std::string_view text, std::string* error);
};

// Counters and what the receiver kept, for tests.
struct EmulatorRecord {
  std::uint32_t updateRequests = 0;
  std::uint32_t polls = 0;
  std::uint32_t versionQueries = 0;
  std::uint32_t startCommands = 0;
  std::uint32_t dataFrames = 0;
  std::uint32_t endCommands = 0;
  std::uint32_t invalidReports = 0;            // reports it could not take apart
  std::vector<std::uint8_t> startPayload;      // the 28 bytes of the last CMD_START
  std::vector<std::uint8_t> section;           // every CMD_DATA payload, in order
  std::vector<std::vector<std::uint8_t>> outputReports;  // every report, as written (capped)
  std::uint32_t sectionLength = 0;             // dwLength announced by the last CMD_START
  std::uint32_t droppedInputReports = 0;       // answers lost because nobody read them
  std::uint32_t restarts = 0;                  // restarts into new firmware after an update
  // The receiver's own verdict on the last update (since the last
  // FRAME_UPDATE_REQUEST): the judge of every test.
  UpdateVerdict verdict;
};

// Only the first this many output reports are kept in outputReports.
inline constexpr std::size_t OUTPUT_REPORTS_KEPT = 4096;
// Answers waiting to be read; like a hidraw node, newer ones are dropped beyond this.
inline constexpr std::size_t INPUT_QUEUE_MAX = 64;

// Why a wait for an input report ended.
enum class InputWait { Report, Timeout, Gone, Cancelled };

// What changed in the receiver's presence on the bus.
enum class PresenceChange {
  HidArrived,    // plugged in (or back from drive mode) as the HID receiver
  HidRemoved,    // unplugged, or switched to drive mode
  DriveArrived,  // now presents the update drive
  DriveRemoved,  // the update drive went away
};

// The receiver's protocol logic, free of any transport. Thread-safe.
class ReceiverEmulator {
 public:
  explicit ReceiverEmulator(FaultPlan plan = {});
  ~ReceiverEmulator();

  // One output report from the host, report ID first (64 bytes).
  // False when the receiver is unplugged (the write fails).
  bool HandleOutputReport(const std::uint8_t* report, std::size_t length);

  // Waits up to timeout for the next input report due (64 bytes, report ID
  // first). Empty on timeout, or at once when unplugged or cancelled.
  std::optional<std::array<std::uint8_t, 64>> NextInputReport(std::chrono::milliseconds timeout);

  void Unplug();
  bool Unplugged() const;

  // Plugs the receiver back in, in the mode it was in, with its protocol
  // state reset (what it recorded is kept). Ports opened before stay dead.
  void Plug();

  // Switches between the HID receiver and the update drive, as the real
  // one does by re-enumerating: ports opened before the switch are dead.
  void SetDriveMode(bool driveMode);
  bool DriveMode() const;

  // Plugged in and in HID mode.
  bool HidPresent() const;

  // The current HID connection: changes whenever the HID node vanishes
  // (unplug, drive mode). A port belongs to the connection it was opened on.
  std::uint64_t Connection() const;

  // As HandleOutputReport, for a port of the given connection: false once
  // that connection has ended.
  bool HandleOutputReport(const std::uint8_t* report, std::size_t length, std::uint64_t connection);

  // As NextInputReport, for a port of the given connection, and telling
  // why nothing came. *cancel (may be null) is checked while waiting;
  // WakeWaiters makes every waiter check it again.
  InputWait WaitInputReport(std::chrono::milliseconds timeout, std::uint64_t connection,
                            const std::atomic<bool>* cancel, std::array<std::uint8_t, 64>& report);
  void WakeWaiters();

  // Called (on the thread that caused it, outside the emulator's lock) for
  // each presence change. Returns an id for RemovePresenceObserver, after
  // which the observer is never called again.
  int AddPresenceObserver(std::function<void(PresenceChange)> observer);
  void RemovePresenceObserver(int id);

  // Follows another fault plan from now on (its protocol faults; the mode
  // and presence stay as they are), starting afresh as after a plug-in.
  // What it recorded is kept. Not while another thread holds Plan().
  void SetPlan(FaultPlan plan);

  // A snapshot of what it received.
  EmulatorRecord Record() const;
  // Only the section's bytes of it (Record().section), without copying the
  // rest of the record.
  std::vector<std::uint8_t> Section() const;
  // Only the verdict on the last update (Record().verdict).
  UpdateVerdict Verdict() const;
  const FaultPlan& Plan() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  std::jthread m_plugTimer;  // plug-after: joined before m_impl goes
};

// The seams over one emulator.
std::unique_ptr<HidPortOpener> MakeSimPortOpener(std::shared_ptr<ReceiverEmulator> emulator);
std::unique_ptr<DeviceEnumerator> MakeSimEnumerator(std::shared_ptr<ReceiverEmulator> emulator);

// The seams over several: receiver 1 at "sim:", receiver k at "sim:k",
// plugged into port "sim-k" with serial "SIM000k" (k from 1).
std::unique_ptr<HidPortOpener> MakeSimPortOpener(
    std::vector<std::shared_ptr<ReceiverEmulator>> emulators);
std::unique_ptr<DeviceEnumerator> MakeSimEnumerator(
    std::vector<std::shared_ptr<ReceiverEmulator>> emulators);
// The node path of receiver k.
std::string SimDevicePath(std::size_t k);
// The serial number of receiver k (from 1), as its USB device reports it.
std::string SimSerial(std::size_t k);

}  // namespace kavrix::sim
