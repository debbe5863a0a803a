// The simulated update drive.
#include "device/sim/sim_drive_list.h"

#include <utility>

namespace kavrix::sim {
namespace {

class SimDriveList : public DriveList {
 public:
  SimDriveList(std::shared_ptr<ReceiverEmulator> emulator, std::filesystem::path root,
               std::uint64_t capacity)
      : m_emulator(std::move(emulator)), m_root(std::move(root)), m_capacity(capacity) {}

  // Worked out anew at each call, so the drive comes and goes with the emulator's state; nothing
  // is cached. A null emulator leaves only the test on root.
  std::vector<DriveRecord> Drives() override {
    // An empty root means no drive at all, whatever the emulator's mode.
    if (m_root.empty()) return {};
    if (m_emulator && (m_emulator->Unplugged() || !m_emulator->DriveMode())) return {};
    return {{m_root.string(), m_root, m_capacity, true}};
  }

 private:
  std::shared_ptr<ReceiverEmulator> m_emulator;
  std::filesystem::path m_root;
  std::uint64_t m_capacity;
};

}  // namespace

std::unique_ptr<DriveList> MakeSimDriveList(std::filesystem::path root, std::uint64_t capacity) {
  // The null emulator switches off the plugged-in and drive-mode test in Drives.
  return std::make_unique<SimDriveList>(nullptr, std::move(root), capacity);
}

std::unique_ptr<DriveList> MakeSimDriveList(std::shared_ptr<ReceiverEmulator> emulator,
                                            std::filesystem::path root, std::uint64_t capacity) {
  return std::make_unique<SimDriveList>(std::move(emulator), std::move(root), capacity);
}

}  // namespace kavrix::sim
