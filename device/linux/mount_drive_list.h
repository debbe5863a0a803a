// The drive list from the mount table, with its sources replaceable so that
// the ordering rules can be tested on a scripted table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/drive_list.h"

namespace kavrix {

// One line of /proc/self/mountinfo, fields unescaped.
struct MountEntry {
  unsigned major = 0;
  unsigned minor = 0;
  std::string mountPoint;
  std::string fsType;
  std::string source;
};

// The mounts in the order the table lists them; malformed lines are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// A mountinfo field with its octal escapes (\040 space, \011 tab, \012
// newline, \134 backslash, any \ooo) turned back into bytes.
std::string UnescapeMountField(std::string_view field);

// blocks * fragmentSize, saturated at the largest value instead of wrapping.
std::uint64_t VolumeCapacity(std::uint64_t blocks, std::uint64_t fragmentSize);

// A block device of the receiver in update-drive mode that holds a volume
// (a partition, or a disk without partitions).
struct ReceiverBlockDevice {
  unsigned major = 0;
  unsigned minor = 0;
  std::string devnode;  // "/dev/sdb"
  std::string portPath{};  // of the receiver's USB device ("1-1.2"), may be empty
  std::string serial{};
};

struct MountDriveSources {
  std::filesystem::path mountInfo = "/proc/self/mountinfo";
  // Total bytes of the volume mounted at a path; empty when it does not
  // answer. Default: statvfs, f_blocks * f_frsize.
  std::function<std::optional<std::uint64_t>(const std::string& mountPoint)> capacity;
  // The receiver's update-drive volumes present now. Default: libudev.
  std::function<std::vector<ReceiverBlockDevice>()> receiverVolumes;
};

// The default sources' parts, for callers that replace only some.
std::optional<std::uint64_t> StatVfsCapacity(const std::string& mountPoint);
std::vector<ReceiverBlockDevice> UdevReceiverVolumes();

// Drives(): every mount except autofs ones (asking those for their size
// would set off the automounter), the receiver's volumes first, then the
// table's order. Sources left empty take the defaults.
std::unique_ptr<DriveList> MakeMountDriveList(MountDriveSources sources);

}  // namespace kavrix
