#include "app/platform/platform.h"

#include <system_error>
#include <utility>

#include "app/platform/platform_os.h"
#include "update/copy_update.h"
#include "device/sim/receiver_emulator.h"
#include "device/sim/sim_device_watcher.h"
#include "device/sim/sim_drive_list.h"

namespace kavrix {
namespace {

std::optional<Platform> CreateSimulatedPlatform(const std::string& planText, std::string* error) {
  std::string parseError;
  std::optional<sim::FaultPlan> plan = sim::FaultPlan::Parse(planText, &parseError);
  if (!plan) {
    if (error) *error = parseError;
    return std::nullopt;
  }
  Platform platform;
  if (plan->driveMode) {
    platform.simDriveDir = platform_os::MakePrivateTempDir(error);
    if (platform.simDriveDir.empty()) return std::nullopt;
  }
  platform.emulator = std::make_shared<sim::ReceiverEmulator>(*plan);
  platform.ports = sim::MakeSimPortOpener(platform.emulator);
  platform.enumerator = sim::MakeSimEnumerator(platform.emulator);
  auto watcher = std::make_unique<sim::SimDeviceWatcher>(platform.emulator);
  platform.simWatcher = watcher.get();
  platform.watcher = std::move(watcher);
  platform.drives = sim::MakeSimDriveList(platform.emulator, platform.simDriveDir);
  return platform;
}

void RemoveSimDriveDir(std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  dir.clear();
}

}  // namespace

Platform::Platform() = default;

// The moved-from Platform must forget the directory, or its destructor
// would remove the drive the new owner still uses.
Platform::Platform(Platform&& other) noexcept
    : ports(std::move(other.ports)),
      enumerator(std::move(other.enumerator)),
      watcher(std::move(other.watcher)),
      drives(std::move(other.drives)),
      emulator(std::move(other.emulator)),
      simWatcher(std::exchange(other.simWatcher, nullptr)),
      simDriveDir(std::exchange(other.simDriveDir, {})) {}

Platform& Platform::operator=(Platform&& other) noexcept {
  if (this != &other) {
    RemoveSimDriveDir(simDriveDir);
    ports = std::move(other.ports);
    enumerator = std::move(other.enumerator);
    watcher = std::move(other.watcher);
    drives = std::move(other.drives);
    emulator = std::move(other.emulator);
    simWatcher = std::exchange(other.simWatcher, nullptr);
    simDriveDir = std::exchange(other.simDriveDir, {});
  }
  return *this;
}

Platform::~Platform() { RemoveSimDriveDir(simDriveDir); }

std::optional<Platform> CreatePlatform(const std::optional<std::string>& simulatePlan,
                                       std::string* error) {
  SetFileSync(&platform_os::SyncFileAndDirectory);
  if (simulatePlan) return CreateSimulatedPlatform(*simulatePlan, error);
  return platform_os::CreateRealPlatform(error);
}

}  // namespace kavrix
