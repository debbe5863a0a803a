// The set of seams a front end runs on: the real Linux ones, or the
// built-in simulated receiver behind --simulate.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/device_enumerator.h"
#include "device/device_watcher.h"
#include "device/drive_list.h"
#include "device/hid_port.h"

namespace kavrix {
class PowerInhibitor;
class TraceRecorder;
namespace sim {
class Replay;
class ReceiverEmulator;
class SimDeviceWatcher;
}  // namespace sim

struct Platform {
  std::unique_ptr<HidPortOpener> ports;
  std::unique_ptr<DeviceEnumerator> enumerator;
  std::unique_ptr<DeviceWatcher> watcher;  // may be null
  std::unique_ptr<DriveList> drives;
  // Keeps the machine awake during a transfer (simulated updates too: the
  // lock is the front end's, whatever the receiver is).
  std::unique_ptr<PowerInhibitor> power;

  // Set when simulated: the emulator behind the seams, the simulated
  // watcher (to inject events) and the directory standing in for the
  // receiver's update drive (created and removed with the Platform).
  std::shared_ptr<sim::ReceiverEmulator> emulator;
  // Every simulated receiver (receivers=N), the first being emulator; the
  // watcher follows the first only. Each has a drive of its own, the
  // first's at simDriveDir (see sim::SimDriveRoot).
  std::vector<std::shared_ptr<sim::ReceiverEmulator>> emulators;
  sim::SimDeviceWatcher* simWatcher = nullptr;
  std::filesystem::path simDriveDir;

  // Set by --simulate=replay:FILE: the recorded receiver behind the seams.
  std::shared_ptr<sim::Replay> replay;
  // Set by StartRecording: the trace the seams write to.
  std::shared_ptr<TraceRecorder> trace;

  Platform();
  Platform(Platform&&) noexcept;
  Platform& operator=(Platform&&) noexcept;
  ~Platform();  // removes simDriveDir
};

// The real platform when simulatePlan is empty, else the emulator with
// that fault plan ("" for none), or with "replay:FILE[,paced]" the
// receiver recorded in that trace. Empty, with *error set, when the plan
// or the trace does not parse or the platform cannot start (e.g. udev
// unavailable).
std::optional<Platform> CreatePlatform(const std::optional<std::string>& simulatePlan,
                                       std::string* error);

// Puts a trace recorder between the front end and the platform's HID
// ports and enumerator, writing to path (created owner-only; see
// TraceRecorder::Create for what is refused, keep among it). tool names
// the program for the trace. False, with *error set, when the file cannot
// be created or is refused.
bool StartRecording(Platform& platform, const std::filesystem::path& path, const std::string& tool,
                    std::string* error, const std::vector<std::filesystem::path>& keep = {});

}  // namespace kavrix
