// A drive list for the simulated receiver: one directory stands in for the
// update drive it presents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "device/drive_list.h"
#include "device/sim/receiver_emulator.h"

namespace kavrix::sim {

// The capacity of the receiver's update drive (104 KiB).
inline constexpr std::uint64_t SIM_DRIVE_CAPACITY = 106496;

// Lists root as the receiver's drive ("isReceiver", the given capacity)
// whenever root is not empty.
std::unique_ptr<DriveList> MakeSimDriveList(std::filesystem::path root,
                                            std::uint64_t capacity = SIM_DRIVE_CAPACITY);

// The same, but only while the emulator is plugged in and in drive mode.
std::unique_ptr<DriveList> MakeSimDriveList(std::shared_ptr<ReceiverEmulator> emulator,
                                            std::filesystem::path root,
                                            std::uint64_t capacity = SIM_DRIVE_CAPACITY);

// Several simulated receivers (receivers=N), each with a drive of its own
// while it is plugged in and in drive mode: receiver k's at
// SimDriveRoot(root, k), owned by port "sim-k" and serial "SIM000k".
std::unique_ptr<DriveList> MakeSimDriveList(std::vector<std::shared_ptr<ReceiverEmulator>> emulators,
                                            std::filesystem::path root,
                                            std::uint64_t capacity = SIM_DRIVE_CAPACITY);

// Where receiver k's (from 1) drive is: root itself for the first, a
// directory below it for each other one.
std::filesystem::path SimDriveRoot(const std::filesystem::path& root, std::size_t k);

}  // namespace kavrix::sim
