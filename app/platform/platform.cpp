/*
 * Assembles a Platform from the system's device layer, from emulated receivers or from a recorded
 * trace, and ties the simulated drive's directory to that object's lifetime. CreatePlatform
 * installs the process-wide services, picks one of the three sources and adds the power inhibitor.
 * StartRecording can then wrap the ports and enumerator of the finished Platform.
 */
#include "app/platform/platform.h"

#include <system_error>
#include <utility>

#include "app/platform/platform_os.h"
#include "update/copy_update.h"
#include "device/sim/receiver_emulator.h"
#include "device/sim/sim_device_watcher.h"
#include "device/sim/sim_drive_list.h"
#include "device/sim/trace.h"
#include "app/platform/power_inhibitor.h"
#include "app/platform/trace_recorder.h"

namespace kavrix {
namespace {

// A replay has no drive: the recorded receiver is a HID one.
class NoDrives : public DriveList {
 public:
  std::vector<DriveRecord> Drives() override { return {}; }
};

// The watcher, emulators and simDriveDir stay unset here, so the destructor has no directory to
// remove.
std::optional<Platform> CreateReplayPlatform(const sim::ReplayPlan& plan, std::string* error) {
  std::optional<sim::Trace> trace = sim::LoadTrace(plan.file, error);
  if (!trace) return std::nullopt;
  Platform platform;
  platform.replay = std::make_shared<sim::Replay>(std::move(*trace), plan.paced);
  platform.ports = platform.replay->MakePortOpener();
  platform.enumerator = platform.replay->MakeEnumerator();
  platform.drives = std::make_unique<NoDrives>();
  return platform;
}

std::optional<Platform> CreateSimulatedPlatform(const std::string& planText, std::string* error) {
  // The replay form is tried first; only text it does not accept is parsed as a fault plan.
  if (const std::optional<sim::ReplayPlan> replay = sim::ParseReplayPlan(planText)) {
    return CreateReplayPlatform(*replay, error);
  }
  std::string parseError;
  std::optional<sim::FaultPlan> plan = sim::FaultPlan::Parse(planText, &parseError);
  if (!plan) {
    if (error) *error = parseError;
    return std::nullopt;
  }
  Platform platform;
  if (plan->driveMode) {
    // The path goes straight into the Platform, so if a later step throws, unwinding removes the
    // directory too. Without drive mode it stays empty.
    platform.simDriveDir = platform_os::MakePrivateTempDir(error);
    if (platform.simDriveDir.empty()) return std::nullopt;
  }
  // Receivers are numbered from 1: a count of 3 asks for plans 1, 2 and 3. The front() call below
  // needs at least one.
  for (std::uint32_t k = 1; k <= plan->receivers; ++k) {
    platform.emulators.push_back(std::make_shared<sim::ReceiverEmulator>(plan->ForReceiver(k)));
  }
  platform.emulator = platform.emulators.front();
  platform.ports = sim::MakeSimPortOpener(platform.emulators);
  platform.enumerator = sim::MakeSimEnumerator(platform.emulators);
  auto watcher = std::make_unique<sim::SimDeviceWatcher>(platform.emulator);
  // Taken before the move below empties the local pointer. The watcher itself does not move in
  // memory, so this stays valid for as long as platform.watcher owns it.
  platform.simWatcher = watcher.get();
  platform.watcher = std::move(watcher);
  platform.drives = sim::MakeSimDriveList(platform.emulators, platform.simDriveDir);
  return platform;
}

// File system errors land in ec and are dropped, because the callers are a destructor and a
// noexcept assignment, where an exception would end the program.
void RemoveSimDriveDir(std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  dir.clear();
}

}  // namespace

// Defined here, where PowerInhibitor is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
Platform::Platform() = default;

// The moved-from Platform must forget the directory, or its destructor
// would remove the drive the new owner still uses.
Platform::Platform(Platform&& other) noexcept
    : ports(std::move(other.ports)),
      enumerator(std::move(other.enumerator)),
      watcher(std::move(other.watcher)),
      drives(std::move(other.drives)),
      power(std::move(other.power)),
      emulator(std::move(other.emulator)),
      emulators(std::move(other.emulators)),
      simWatcher(std::exchange(other.simWatcher, nullptr)),
      simDriveDir(std::exchange(other.simDriveDir, {})),
      replay(std::move(other.replay)),
      trace(std::move(other.trace)) {}

Platform& Platform::operator=(Platform&& other) noexcept {
  if (this != &other) {
    // Must run before simDriveDir is overwritten, or the old path would be lost and its directory
    // left behind. The self-assignment test above keeps this from deleting a drive still in use.
    RemoveSimDriveDir(simDriveDir);
    ports = std::move(other.ports);
    enumerator = std::move(other.enumerator);
    watcher = std::move(other.watcher);
    drives = std::move(other.drives);
    power = std::move(other.power);
    emulator = std::move(other.emulator);
    emulators = std::move(other.emulators);
    simWatcher = std::exchange(other.simWatcher, nullptr);
    simDriveDir = std::exchange(other.simDriveDir, {});
    replay = std::move(other.replay);
    trace = std::move(other.trace);
  }
  return *this;
}

Platform::~Platform() { RemoveSimDriveDir(simDriveDir); }

std::optional<Platform> CreatePlatform(const std::optional<std::string>& simulatePlan,
                                       std::string* error) {
  platform_os::InstallSystemServices();
  SetFileSync(&platform_os::SyncFileAndDirectory);
  // Tests whether a plan was given, not its text, so an empty string still selects the emulator.
  std::optional<Platform> platform = simulatePlan ? CreateSimulatedPlatform(*simulatePlan, error)
                                                  : platform_os::CreateRealPlatform(error);
  if (platform) platform->power = MakePowerInhibitor();
  return platform;
}

bool StartRecording(Platform& platform, const std::filesystem::path& path, const std::string& tool,
                    std::string* error, const std::vector<std::filesystem::path>& keep) {
  // Created before any seam is touched, so a failure leaves the platform as it was.
  std::shared_ptr<TraceRecorder> trace = TraceRecorder::Create(path, tool, keep, error);
  if (!trace) return false;
  platform.ports = MakeRecordingPortOpener(std::move(platform.ports), trace);
  platform.enumerator = MakeRecordingEnumerator(std::move(platform.enumerator), trace);
  // Moved last, since both wrappers above are built from the same trace.
  platform.trace = std::move(trace);
  return true;
}

}  // namespace kavrix
