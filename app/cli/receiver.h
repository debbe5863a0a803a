// Shared steps of the commands that talk to a receiver: bringing up the
// platform and finding the receiver, with the messages that go with them.
#pragma once

#include <optional>
#include <string>

#include "app/cli/commands.h"
#include "app/cli/console.h"
#include "app/platform/platform.h"
#include "device/chid.h"

namespace kavrix::cli {

// The platform for the command (real, or the emulator with the plan),
// recording to the trace when --record was given. Empty, with the message
// shown and *exitCode set, when it cannot start.
std::optional<Platform> OpenPlatform(const GlobalOptions& global, Console& console, int* exitCode);

enum class ReceiverMode { None, Hid, Drive };

// How the command ended, for the trace (--record) and the replay
// (--simulate=replay:FILE): writes the result to the trace, and when a
// replay differs from its recording says how and returns EXIT_FAILED;
// otherwise returns code.
int EndRun(Platform& platform, const std::string& command, const std::string& outcome, int code,
           Console& console);

// --wait: when the search finds no receiver, says what it waits for and
// waits, on the platform's device events, until one is there (true), the
// limit passes or a signal comes (false, with *exitCode EXIT_NO_RECEIVER
// or 128 + the signal). Without --wait, or with a receiver present, it
// returns true at once; the caller then runs DetectReceiver as always.
bool AwaitReceiver(const GlobalOptions& global, Platform& platform, CHid& hid, Console& console,
                   int* exitCode);

// Runs the device search. For HID, devicePath (when not empty) replaces
// the interface found, after checking that it is the receiver's. Says on
// the console why nothing was found (including missing permission).
ReceiverMode DetectReceiver(CHid& hid, DeviceEnumerator& enumerator, const std::string& devicePath,
                            Console& console);

// Opens the receiver's HID interface for report I/O. False, with the
// reason shown, when it cannot be opened.
bool OpenReceiver(CHid& hid, Console& console);

// The message for a receiver this user may not open.
std::string AccessDeniedText();

}  // namespace kavrix::cli
