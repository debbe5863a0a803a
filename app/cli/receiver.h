// Shared steps of the commands that talk to a receiver: bringing up the
// platform and finding the receiver, with the messages that go with them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/commands.h"
#include "app/cli/console.h"
#include "app/platform/platform.h"
#include "device/chid.h"

namespace kavrix::cli {

// The platform for the command (real, or the emulator with the plan),
// recording to the trace when --record was given. Empty, with the message
// shown and *exitCode set, when it cannot start. A trace path that is one
// of the files the run reads (keep, the replayed trace) or no regular
// file of this user's is refused (EXIT_USAGE) and left as it was.
std::optional<Platform> OpenPlatform(const GlobalOptions& global, Console& console, int* exitCode,
                                     std::vector<std::filesystem::path> keep = {});

// False, with the user told once, when the trace (--record) has lost a
// line; true without a trace.
bool TraceWritten(Platform& platform, Console& console);

enum class ReceiverMode { None, Hid, Drive };

// How the command ended, for the trace (--record) and the replay
// (--simulate=replay:FILE): writes the result to the trace, and when a
// replay differs from its recording says how and returns EXIT_FAILED;
// a trace that lost lines turns EXIT_OK into EXIT_OUTPUT_LOST; otherwise
// returns code.
int EndRun(Platform& platform, const std::string& command, const std::string& outcome, int code,
           Console& console);

// --wait: when the search finds no receiver, says what it waits for and
// waits, on the platform's device events, until one is there (true), the
// limit passes or a signal comes (false, with *exitCode EXIT_NO_RECEIVER
// or 128 + the signal). A receiver this user may not open ends the wait
// at once (false, EXIT_NO_RECEIVER, the reason shown). Without --wait, or
// with a receiver present, it
// returns true at once; the caller then runs DetectReceiver as always.
bool AwaitReceiver(const GlobalOptions& global, Platform& platform, CHid& hid, Console& console,
                   int* exitCode);

// One receiver present, as list shows it.
struct ReceiverEntry {
  ReceiverMode mode = ReceiverMode::None;
  std::string path;      // the HID node (Hid) or the USB device's instance ID (Drive)
  std::string portPath;  // where it is plugged in; may be empty
  std::string serial;    // may be empty
  bool accessible = true;  // false: a HID node this user may not open
};

// Every receiver present, each once (one entry per USB device: its update
// interface when it has several), HID ones first, in the enumerator's order.
std::vector<ReceiverEntry> FindReceivers(DeviceEnumerator& enumerator);

// The identifier that survives a re-plug into the same port: "usb:" and
// the port path; where the platform tells no port, "serial:" and the
// serial; the node path when it tells neither.
std::string ReceiverId(const ReceiverEntry& entry);

// "usb:PORT" or "serial:SERIAL" (what --device takes besides a node path).
bool IsReceiverId(const std::string& text);

// Asks the HID receiver at path for its firmware version with a search
// state of its own, waiting at most wait. Empty when it does not answer;
// *opened tells whether it could be opened at all.
std::optional<std::uint32_t> QueryVersion(Platform& platform, const std::string& path,
                                          std::chrono::milliseconds wait, Console& console,
                                          bool* opened);

// Runs the device search. For HID, devicePath (when not empty) replaces
// the interface found, after checking that it is the receiver's; it may
// also be a receiver identifier (IsReceiverId), and a HID receiver named
// so is used even while another one is in update-drive mode. Says on
// the console why nothing was found (including missing permission).
ReceiverMode DetectReceiver(CHid& hid, DeviceEnumerator& enumerator, const std::string& devicePath,
                            Console& console);

// Opens the receiver's HID interface for report I/O. False, with the
// reason shown, when it cannot be opened.
bool OpenReceiver(CHid& hid, Console& console);

// Watches the bus from its construction on for receivers leaving and
// coming back: on the platform's device watcher (its descriptor, or its
// callback on Windows), or on the simulated receivers' presence.
class PresenceWatch {
 public:
  explicit PresenceWatch(Platform& platform);
  ~PresenceWatch();
  PresenceWatch(const PresenceWatch&) = delete;
  PresenceWatch& operator=(const PresenceWatch&) = delete;

  // Waits until something changed on the bus (true: search again), the
  // deadline passes or a signal comes (false). Where no events can come,
  // it returns now and then so that the caller searches anyway.
  bool Wait(std::chrono::steady_clock::time_point deadline);
  // A receiver (or any HID interface, on a real system) left the bus since
  // the watch began.
  bool SawRemoval() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// How the receiver's return after an update went.
struct ReturnCheck {
  enum class Result { Reported, NotBack, DriveMode, NoAnswer, Interrupted } result = Result::NotBack;
  std::uint32_t word = 0;  // the version it reports (Reported)
};

// Waits, on watch, for the receiver with this identifier (or serial) to
// come back in HID mode after its restart and asks it for its version,
// until deadline. mustLeave: it counts as back only once it has been seen
// gone (a receiver that never restarts is not asked on its old firmware).
// beforeQuery (may be empty) is called each time it is about to be asked.
ReturnCheck AwaitReturn(Platform& platform, PresenceWatch& watch, const std::string& id,
                        const std::string& serial, bool mustLeave,
                        std::chrono::steady_clock::time_point deadline, Console& console,
                        const std::function<void()>& beforeQuery = {});

// The message for a receiver this user may not open.
std::string AccessDeniedText();

}  // namespace kavrix::cli
