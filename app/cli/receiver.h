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

// The platform for the command (real, or the emulator with the plan).
// Empty, with the message shown and *exitCode set, when it cannot start.
std::optional<Platform> OpenPlatform(const GlobalOptions& global, Console& console, int* exitCode);

enum class ReceiverMode { None, Hid, Drive };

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
