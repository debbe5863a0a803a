// A drive list for the simulated receiver: one directory stands in for the
// update drive it presents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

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

}  // namespace kavrix::sim
