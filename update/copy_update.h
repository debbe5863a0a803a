// The copy update for receivers in update-drive mode: the image's lead
// block is copied onto the receiver's drive as 1.dat.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "device/drive_list.h"
#include "update/update_host.h"

namespace kavrix {

inline constexpr std::uint64_t UPDATE_DRIVE_CAPACITY = 0x1A000;  // 106,496 bytes
inline constexpr const char* UPDATE_DRIVE_FILE_NAME = "1.dat";

// The first drive, in the list's order, whose capacity rounded down to a
// multiple of 1024 is 0x1A000. Empty when none qualifies.
std::optional<DriveRecord> FindUpdateDrive(DriveList& drives);

class CopyUpdater {
 public:
  CopyUpdater(UpdateHost& host, DriveList& drives);
  ~CopyUpdater();  // waits for a running copy
  CopyUpdater(const CopyUpdater&) = delete;
  CopyUpdater& operator=(const CopyUpdater&) = delete;

  // Starts one copy run on the updater's own thread. False, and nothing
  // started, while a run is still going (a second press is refused).
  bool Start();

  // One whole run on the calling thread: file choice, staging, drive,
  // copy, verification, message. Returns how it ended.
  UpdateOutcome CopyFirmwareToDrive();

  bool Running() const;
  void Wait();

  std::filesystem::path ImagePath() const;  // m_strImagePath

 private:
  struct State;
  UpdateHost& m_host;
  DriveList& m_drives;
};

}  // namespace kavrix
