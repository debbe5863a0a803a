// The copy update for receivers in update-drive mode: the image's lead
// block is copied onto the receiver's drive as 1.dat.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// The receiver a copy is for: its port path and serial (either may be
// empty), and how many receivers are in update-drive mode now.
struct DriveReceiver {
  std::string portPath;
  std::string serial;
  std::size_t receiversInDriveMode = 1;
};

struct UpdateDriveChoice {
  std::optional<DriveRecord> drive;
  bool bySize = false;     // the list cannot tell the receiver's volume: the size rule chose
  bool ambiguous = false;  // several receivers in drive mode, and none of their volumes told apart
};

// The volume a copy for receiver goes onto. Where the list tells the
// receivers' volumes, only the named receiver's own volume (by its port or
// serial; the only one when just one receiver is in drive mode), never a
// stray volume of the same size. Where it cannot tell, the size rule
// (FindUpdateDrive), and only while one receiver is in drive mode: two
// receivers never share a drive.
UpdateDriveChoice ChooseUpdateDrive(DriveList& drives, const DriveReceiver& receiver);

// Flushes a file that was just written to the device that holds it (the
// receiver's drive acts on 1.dat only once it is really there). True on
// success. The engine knows no OS call for this, so a platform installs its
// own at start-up (Linux: open + fsync); the default does nothing and
// reports success. nullptr restores the default. Safe from any thread.
using FileSyncFn = bool (*)(const std::filesystem::path& file);
void SetFileSync(FileSyncFn sync);
bool SyncFileToDevice(const std::filesystem::path& file);

class CopyUpdater {
 public:
  // The lead block is staged in a private directory (owner-only, fresh
  // random name) created under stagingBase, by default $XDG_RUNTIME_DIR or
  // else the temporary directory. It lives as long as the updater.
  CopyUpdater(UpdateHost& host, DriveList& drives,
              std::optional<std::filesystem::path> stagingBase = std::nullopt);
  ~CopyUpdater();  // waits for a running copy
  CopyUpdater(const CopyUpdater&) = delete;
  CopyUpdater& operator=(const CopyUpdater&) = delete;

  // Starts one copy run on the updater's own thread. False, and nothing
  // started, while a run is still going (a second press is refused).
  bool Start();

  // One whole run on the calling thread: file choice, staging, drive,
  // copy, verification, message. Returns how it ended.
  UpdateOutcome CopyFirmwareToDrive();

  // The receiver the copy is for (ChooseUpdateDrive); without one, the
  // only receiver in drive mode.
  void SetReceiver(DriveReceiver receiver);
  // Called with a line about how the drive was chosen, for -v.
  void SetDetail(std::function<void(const std::string&)> detail);
  // How the last run chose its drive.
  UpdateDriveChoice LastChoice() const;

  bool Running() const;
  void Wait();

  // How the current or last run ended: known before its closing message
  // is shown, None while it goes on.
  UpdateOutcome Outcome() const;

  std::filesystem::path ImagePath() const;  // m_strImagePath

  // The staged copy of the last run's lead block; empty before the first
  // run has staged one.
  std::filesystem::path StagedFile() const;

 private:
  struct State;
  // Creates the private staging directory on first use; empty on failure.
  std::filesystem::path StagingDirectory();
  // Shows a failure text and says how the run ended.
  UpdateOutcome Fail(UpdateOutcome outcome, const std::string& text);

  UpdateHost& m_host;
  DriveList& m_drives;
  std::unique_ptr<State> m_state;
};

}  // namespace kavrix
