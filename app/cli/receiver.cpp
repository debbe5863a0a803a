#include "app/cli/receiver.h"

#include <algorithm>

#include "app/cli/exit_codes.h"
#include "app/platform/trace_recorder.h"
#include "device/device_globals.h"
#include "device/sim/trace.h"

#ifndef KAVRIX_VERSION
#define KAVRIX_VERSION "0"
#endif

namespace kavrix::cli {

std::string AccessDeniedText() {
  return "A Kavrix Orvan Receiver is attached, but this user may not open it. Install the "
         "udev rule 70-kavrix-orvan.rules (see the README, \"Access without root\"), then "
         "unplug the receiver and plug it in again.";
}

std::optional<Platform> OpenPlatform(const GlobalOptions& global, Console& console, int* exitCode) {
  std::string error;
  std::optional<Platform> platform = CreatePlatform(global.simulate, &error);
  if (!platform && global.simulate && sim::ParseReplayPlan(*global.simulate)) {
    console.Message("Cannot replay: " + error, "error");
    *exitCode = EXIT_USAGE;
    return platform;
  }
  if (platform && global.record &&
      !StartRecording(*platform, *global.record, std::string("kavrix-update-cli ") + KAVRIX_VERSION,
                      &error)) {
    console.Message("Cannot record: " + error, "error");
    *exitCode = EXIT_USAGE;
    return std::nullopt;
  }
  if (!platform) {
    if (global.simulate) {
      console.Message("Unknown simulation plan \"" + *global.simulate + "\": " + error, "error");
      *exitCode = EXIT_USAGE;
    } else {
      console.Message("Cannot look for receivers: " + error, "error");
      *exitCode = EXIT_FAILED;
    }
  }
  return platform;
}

int EndRun(Platform& platform, const std::string& command, const std::string& outcome, int code,
           Console& console) {
  if (platform.trace) {
    platform.trace->Event({{"ev", "result"}, {"command", command}, {"outcome", outcome}, {"exit", code}});
  }
  if (!platform.replay) return code;
  platform.replay->Finish(outcome);
  if (const std::optional<std::string> difference = platform.replay->Difference()) {
    console.Message("The run differs from the recording: " + *difference, "error");
    return EXIT_FAILED;
  }
  console.Detail("The run matches the recording (" + std::to_string(platform.replay->Matched()) +
                 " reports and timeouts).");
  return code;
}

ReceiverMode DetectReceiver(CHid& hid, DeviceEnumerator& enumerator, const std::string& devicePath,
                            Console& console) {
  if (!hid.FindDevice()) {
    if (hid.AccessDenied()) {
      console.Message(AccessDeniedText(), "error");
    } else {
      console.Message("No Kavrix Orvan Receiver found.", "error");
    }
    return ReceiverMode::None;
  }
  if (g_bMassStorageMode.load()) return ReceiverMode::Drive;
  if (devicePath.empty()) return ReceiverMode::Hid;

  // An explicit interface must be one of the receiver's: the update must
  // never go to some other HID device by a slip of the finger.
  const std::vector<HidInterfaceRecord> interfaces = enumerator.HidInterfaces();
  const auto it = std::find_if(interfaces.begin(), interfaces.end(),
                               [&](const HidInterfaceRecord& r) { return r.path == devicePath; });
  if (it == interfaces.end()) {
    console.Message(devicePath + " is not a HID interface that is present.", "error");
    return ReceiverMode::None;
  }
  const HidProbe probe = enumerator.ProbeHidInterface(*it);
  if (probe.status == HidProbeStatus::PermissionDenied) {
    console.Message(AccessDeniedText(), "error");
    return ReceiverMode::None;
  }
  if (probe.status != HidProbeStatus::Ok || probe.vendorId != KAVRIX_VENDOR_ID ||
      probe.productId != RECEIVER_HID_PRODUCT_ID) {
    console.Message(devicePath + " is not the receiver's HID interface.", "error");
    return ReceiverMode::None;
  }
  // The receiver may expose several interfaces with its IDs; only the one
  // that declares the update report carries the protocol.
  const std::string chosen = hid.DevicePath();
  const auto update = std::find_if(interfaces.begin(), interfaces.end(),
                                   [&](const HidInterfaceRecord& r) { return r.path == chosen; });
  if (!it->declaresUpdateReport && update != interfaces.end() && update->declaresUpdateReport) {
    console.Message(devicePath + " is one of the receiver's interfaces, but not the one that " +
                        "carries updates; that is " + chosen + ".",
                    "error");
    return ReceiverMode::None;
  }
  hid.SetDevicePath(devicePath);
  return ReceiverMode::Hid;
}

bool OpenReceiver(CHid& hid, Console& console) {
  if (hid.OpenDevice()) return true;
  console.Message("Could not open the receiver at " + hid.DevicePath() +
                      " (unplugged, or no permission: see the README, \"Access without root\").",
                  "error");
  return false;
}

}  // namespace kavrix::cli
