// The drive list seam: mounted volumes and their total capacity. The copy
// path's drive rule (FindUpdateDrive) runs over it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kavrix {

struct DriveRecord {
  std::string name;               // what is shown to the user ("E:", "/media/u/ORVAN")
  std::filesystem::path root;     // the directory a file is copied into
  std::uint64_t capacity = 0;     // total bytes; 0 when the volume did not answer
  bool isReceiver = false;        // backed by the receiver's own update-mode device
  // Of a receiver's volume: that receiver's port path and serial (see
  // UsbDeviceRecord), either empty where the platform does not tell.
  std::string receiverPort{};
  std::string receiverSerial{};
};

class DriveList {
 public:
  virtual ~DriveList() = default;

  // Mounted volumes in a stable order (the receiver's own volumes first
  // where the platform can tell).
  virtual std::vector<DriveRecord> Drives() = 0;

  // Whether isReceiver is known: the list tells the receiver's volumes
  // from any other volume (Linux: by their USB parent). Where it does not,
  // the receiver's drive can only be guessed by its size.
  virtual bool TellsReceiverVolumes() const { return false; }

  // Block devices of a receiver in update-drive mode that are not mounted
  // anywhere (e.g. "/dev/sdb"), so the user can be told to mount them.
  virtual std::vector<std::string> UnmountedReceiverVolumes() { return {}; }
};

}  // namespace kavrix
