// The simulated update drive.
#include "device/sim/sim_drive_list.h"

#include <string>
#include <system_error>
#include <utility>

namespace kavrix::sim {
namespace {

// Answers each drive query from the emulators' state at that moment, with plain directories as the
// drives. SimDriveList serves one fixed directory, SimDrivesOfReceivers one for each receiver in
// drive mode, and the MakeSimDriveList overloads choose between them. Nothing is cached, so a
// drive comes and goes with its emulator's mode, and an empty root yields no drives.
class SimDriveList : public DriveList {
 public:
  SimDriveList(std::shared_ptr<ReceiverEmulator> emulator, std::filesystem::path root,
               std::uint64_t capacity)
      : m_emulator(std::move(emulator)), m_root(std::move(root)), m_capacity(capacity) {}

  std::vector<DriveRecord> Drives() override {
    if (m_root.empty()) return {};
    // A null emulator skips the presence check, so a list made from a root alone shows its drive
    // on every call.
    if (m_emulator && (m_emulator->Unplugged() || !m_emulator->DriveMode())) return {};
    return {{m_root.string(), m_root, m_capacity, true}};
  }

 private:
  std::shared_ptr<ReceiverEmulator> m_emulator;
  std::filesystem::path m_root;
  std::uint64_t m_capacity;
};

// One drive per receiver in drive mode; each knows whose it is.
class SimDrivesOfReceivers : public DriveList {
 public:
  SimDrivesOfReceivers(std::vector<std::shared_ptr<ReceiverEmulator>> emulators,
                       std::filesystem::path root, std::uint64_t capacity)
      : m_emulators(std::move(emulators)), m_root(std::move(root)), m_capacity(capacity) {}

  std::vector<DriveRecord> Drives() override {
    std::vector<DriveRecord> out;
    if (m_root.empty()) return out;
    for (std::size_t k = 1; k <= m_emulators.size(); ++k) {
      const auto& emulator = m_emulators[k - 1];
      if (emulator->Unplugged() || !emulator->DriveMode()) continue;
      const std::filesystem::path root = SimDriveRoot(m_root, k);
      std::error_code ec;
      // Receivers from 2 up live in subdirectories the caller may not have made, so they are
      // created on demand. A filesystem error goes into ec instead of being thrown, and the drive
      // is listed whatever the outcome.
      std::filesystem::create_directories(root, ec);
      out.push_back({root.string(), root, m_capacity, true, "sim-" + std::to_string(k),
                     "SIM000" + std::to_string(k)});
    }
    return out;
  }

  bool TellsReceiverVolumes() const override { return true; }

 private:
  std::vector<std::shared_ptr<ReceiverEmulator>> m_emulators;
  std::filesystem::path m_root;
  std::uint64_t m_capacity;
};

}  // namespace

std::filesystem::path SimDriveRoot(const std::filesystem::path& root, std::size_t k) {
  // With root "d", k = 1 gives "d" and k = 3 gives "d/receiver-3", so the first receiver uses the
  // same directory as a list for a single one.
  return k <= 1 ? root : root / ("receiver-" + std::to_string(k));
}

std::unique_ptr<DriveList> MakeSimDriveList(std::vector<std::shared_ptr<ReceiverEmulator>> emulators,
                                            std::filesystem::path root, std::uint64_t capacity) {
  return std::make_unique<SimDrivesOfReceivers>(std::move(emulators), std::move(root), capacity);
}

std::unique_ptr<DriveList> MakeSimDriveList(std::filesystem::path root, std::uint64_t capacity) {
  return std::make_unique<SimDriveList>(nullptr, std::move(root), capacity);
}

std::unique_ptr<DriveList> MakeSimDriveList(std::shared_ptr<ReceiverEmulator> emulator,
                                            std::filesystem::path root, std::uint64_t capacity) {
  return std::make_unique<SimDriveList>(std::move(emulator), std::move(root), capacity);
}

}  // namespace kavrix::sim
