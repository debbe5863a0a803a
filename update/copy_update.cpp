#include "update/copy_update.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#include <vector>

#include "text/format.h"
#include "text/lang.h"
#include "update/image.h"

namespace kavrix {

namespace {

std::string LoadCopyString(int offset) { return LoadLangString(offset); }

// A copy-path text that names the drive or device with "%s".
std::string LoadCopyString(int offset, const std::string& name) {
  const std::string text = LoadLangString(offset);
  const auto formatted = FormatText(text, {name});
  return formatted ? *formatted : text;
}

bool NoSync(const std::filesystem::path&) { return true; }

std::atomic<FileSyncFn> g_fileSync{&NoSync};

std::string RandomName() {
  std::random_device device;
  std::mt19937_64 gen((std::uint64_t{device()} << 32) ^ device());
  static constexpr char HEX[] = "0123456789abcdef";
  std::string name = "kavrix-update-";
  std::uint64_t bits = gen();
  for (int i = 0; i < 16; ++i, bits >>= 4) name += HEX[bits & 0xF];
  return name;
}

// Where the private staging directory is made.
std::filesystem::path DefaultStagingBase() {
  std::error_code ec;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::filesystem::path p(runtime);
    if (p.is_absolute() && std::filesystem::is_directory(p, ec)) return p;
  }
  const auto temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path{} : temp;
}

// Windows keeps no group or other permission bits (the library shows the
// owner's bits in their place); there a directory in the user's own
// temporary folder is private through the folder's access list.
#ifdef _WIN32
constexpr bool PERMISSION_BITS = false;
#else
constexpr bool PERMISSION_BITS = true;
#endif

// A directory that this run alone created and that only its owner may enter.
std::filesystem::path CreatePrivateDirectory(const std::filesystem::path& base) {
  namespace fs = std::filesystem;
  if (base.empty()) return {};
  constexpr fs::perms OTHERS = fs::perms::group_all | fs::perms::others_all;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path dir = base / RandomName();
    std::error_code ec;
    // create_directory says false for a name that exists: never reuse one.
    if (!fs::create_directory(dir, ec)) {
      if (ec && ec != std::errc::file_exists) return {};
      continue;
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    const fs::file_status st = fs::symlink_status(dir, ec);
    const bool sound = !ec && st.type() == fs::file_type::directory &&
                       (!PERMISSION_BITS || (st.permissions() & OTHERS) == fs::perms::none) &&
                       fs::is_empty(dir, ec) && !ec;
    if (sound) return dir;
    fs::remove_all(dir, ec);
  }
  return {};
}

bool ReadWholeFile(const std::filesystem::path& path, std::size_t limit,
                   std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return false;
  out.assign(limit, 0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(limit));
  if (in.bad()) return false;
  out.resize(static_cast<std::size_t>(in.gcount()));
  return true;
}

}  // namespace

void SetFileSync(FileSyncFn sync) { g_fileSync = sync ? sync : &NoSync; }

bool SyncFileToDevice(const std::filesystem::path& file) { return g_fileSync.load()(file); }

std::optional<DriveRecord> FindUpdateDrive(DriveList& drives) {
  for (DriveRecord& drive : drives.Drives()) {
    if ((drive.capacity & ~std::uint64_t{0x3FF}) == UPDATE_DRIVE_CAPACITY) return drive;
  }
  return std::nullopt;
}

UpdateDriveChoice ChooseUpdateDrive(DriveList& drives, const DriveReceiver& receiver) {
  UpdateDriveChoice choice;
  const std::vector<DriveRecord> all = drives.Drives();
  std::vector<const DriveRecord*> own;
  for (const DriveRecord& d : all) {
    if (d.isReceiver) own.push_back(&d);
  }
  const auto named = [&](const DriveRecord& d) {
    return (!receiver.portPath.empty() && d.receiverPort == receiver.portPath) ||
           (!receiver.serial.empty() && d.receiverSerial == receiver.serial);
  };
  for (const DriveRecord* d : own) {
    if (named(*d)) {
      choice.drive = *d;
      return choice;
    }
  }
  // A volume known to be a receiver's but not whose: only when it cannot
  // be another receiver's. A caller that names no receiver (the window
  // updates the one it found) takes the only receiver's volume there is.
  if (receiver.receiversInDriveMode <= 1) {
    const bool unnamed = receiver.portPath.empty() && receiver.serial.empty();
    for (const DriveRecord* d : own) {
      if ((d->receiverPort.empty() && d->receiverSerial.empty()) || (unnamed && own.size() == 1)) {
        choice.drive = *d;
        return choice;
      }
    }
  }
  if (drives.TellsReceiverVolumes()) {
    // The receiver's own volume is not mounted, or cannot be told from
    // another receiver's.
    choice.ambiguous = receiver.receiversInDriveMode > 1 &&
                       std::any_of(own.begin(), own.end(), [](const DriveRecord* d) {
                         return d->receiverPort.empty() && d->receiverSerial.empty();
                       });
    return choice;
  }
  if (receiver.receiversInDriveMode > 1) {
    choice.ambiguous = true;
    return choice;
  }
  for (const DriveRecord& d : all) {
    if ((d.capacity & ~std::uint64_t{0x3FF}) == UPDATE_DRIVE_CAPACITY) {
      choice.drive = d;
      choice.bySize = true;
      return choice;
    }
  }
  return choice;
}

struct CopyUpdater::State {
  std::optional<std::filesystem::path> stagingBase;
  DriveReceiver receiver;                           // set before a run starts
  std::function<void(const std::string&)> detail;  // likewise
  UpdateDriveChoice choice;                         // guarded by data

  mutable std::mutex data;  // guards the paths below
  std::filesystem::path m_strImagePath;
  std::filesystem::path stagingDir;
  std::filesystem::path stagedFile;

  std::mutex lifecycle;  // Start and the destructor; never taken by the run
  mutable std::mutex runMutex;
  std::condition_variable runEnded;
  bool running = false;  // guarded by runMutex
  std::atomic<UpdateOutcome> outcome{UpdateOutcome::None};
  std::jthread thread;
};

CopyUpdater::CopyUpdater(UpdateHost& host, DriveList& drives,
                         std::optional<std::filesystem::path> stagingBase)
    : m_host(host), m_drives(drives), m_state(std::make_unique<State>()) {
  m_state->stagingBase = std::move(stagingBase);
}

CopyUpdater::~CopyUpdater() {
  {
    std::lock_guard life(m_state->lifecycle);
    if (m_state->thread.joinable()) m_state->thread.join();
  }
  std::lock_guard lock(m_state->data);
  if (!m_state->stagingDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_state->stagingDir, ec);
  }
}

bool CopyUpdater::Start() {
  std::lock_guard life(m_state->lifecycle);
  {
    std::lock_guard lock(m_state->runMutex);
    if (m_state->running) return false;
    m_state->running = true;
  }
  if (m_state->thread.joinable()) m_state->thread.join();  // has ended already
  m_state->thread = std::jthread([this] {
    CopyFirmwareToDrive();
    {
      std::lock_guard lock(m_state->runMutex);
      m_state->running = false;
    }
    m_state->runEnded.notify_all();
  });
  return true;
}

void CopyUpdater::SetReceiver(DriveReceiver receiver) { m_state->receiver = std::move(receiver); }

void CopyUpdater::SetDetail(std::function<void(const std::string&)> detail) {
  m_state->detail = std::move(detail);
}

UpdateDriveChoice CopyUpdater::LastChoice() const {
  std::lock_guard lock(m_state->data);
  return m_state->choice;
}

bool CopyUpdater::Running() const {
  std::lock_guard lock(m_state->runMutex);
  return m_state->running;
}

void CopyUpdater::Wait() {
  std::unique_lock lock(m_state->runMutex);
  m_state->runEnded.wait(lock, [this] { return !m_state->running; });
}

std::filesystem::path CopyUpdater::ImagePath() const {
  std::lock_guard lock(m_state->data);
  return m_state->m_strImagePath;
}

std::filesystem::path CopyUpdater::StagedFile() const {
  std::lock_guard lock(m_state->data);
  return m_state->stagedFile;
}

std::filesystem::path CopyUpdater::StagingDirectory() {
  std::lock_guard lock(m_state->data);
  std::error_code ec;
  if (!m_state->stagingDir.empty() && std::filesystem::is_directory(m_state->stagingDir, ec)) {
    return m_state->stagingDir;
  }
  m_state->stagingDir = CreatePrivateDirectory(
      m_state->stagingBase ? *m_state->stagingBase : DefaultStagingBase());
  return m_state->stagingDir;
}

UpdateOutcome CopyUpdater::Outcome() const { return m_state->outcome.load(); }

UpdateOutcome CopyUpdater::Fail(UpdateOutcome outcome, const std::string& text) {
  m_state->outcome = outcome;
  m_host.ShowPrompt(text, PROMPT_OK);
  m_host.OnOutcome(outcome);
  return outcome;
}

UpdateOutcome CopyUpdater::CopyFirmwareToDrive() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) dir.clear();
  m_state->outcome = UpdateOutcome::None;
  const auto chosen =
      m_host.ChooseImageFile(LoadLangString(IDS_FILE_TYPE) + "(*.dat)|*.dat||", dir, "");
  if (!chosen) {
    m_state->outcome = UpdateOutcome::Cancelled;
    m_host.OnOutcome(UpdateOutcome::Cancelled);
    return UpdateOutcome::Cancelled;
  }
  {
    std::lock_guard lock(m_state->data);
    m_state->m_strImagePath = *chosen;
  }

  // The whole image is read once and must pass the same rules as for an
  // update over HID: a file that fails them is not a receiver image,
  // whatever its lead block holds. The lead block is bytes 0..L-1 of it.
  ImageFileProblem why;
  const std::optional<ImageSnapshot> image = ImageSnapshot::Load(*chosen, &why);
  if (!image) {
    return Fail(UpdateOutcome::OpenError,
                LoadLangString(IDS_OPEN_FILE_ERROR) + "\n" + ImageFileProblemLine(*chosen, why));
  }
  const std::uint32_t leadLength = image->Header().headerOffset;
  if (image->Validate(leadLength) == 0) {
    // A file of another kind is named for what it is, under the failure text.
    if (const std::optional<ForeignFileKind> kind = image->Foreign()) {
      return Fail(UpdateOutcome::InvalidImage,
                  LoadLangString(IDS_UPDATE_FAILURE) + "\n" + ForeignFileReason(*kind));
    }
    return Fail(UpdateOutcome::InvalidImage, LoadLangString(IDS_UPDATE_FAILURE));
  }
  const std::vector<std::uint8_t> lead(image->Bytes().begin(),
                                       image->Bytes().begin() + leadLength);

  // Stage it; each run replaces the staged file of the one before.
  const fs::path stagingDir = StagingDirectory();
  if (stagingDir.empty()) {
    return Fail(UpdateOutcome::CopyFailed, LoadCopyString(IDS_COPY_STAGING_FAILED));
  }
  const fs::path staged = stagingDir / UPDATE_DRIVE_FILE_NAME;
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(lead.data()), static_cast<std::streamsize>(lead.size()));
    out.close();
    if (!out) return Fail(UpdateOutcome::CopyFailed, LoadCopyString(IDS_COPY_STAGING_FAILED));
  }
  {
    std::lock_guard lock(m_state->data);
    m_state->stagedFile = staged;
  }

  const UpdateDriveChoice choice = ChooseUpdateDrive(m_drives, m_state->receiver);
  {
    std::lock_guard lock(m_state->data);
    m_state->choice = choice;
  }
  const std::optional<DriveRecord>& drive = choice.drive;
  if (m_state->detail) {
    if (choice.bySize && drive) {
      m_state->detail("This system does not tell which volume is the receiver's: " + drive->name +
                      " is taken by its size alone.");
    } else if (drive) {
      m_state->detail("The receiver's own volume is " + drive->name + ".");
    }
  }
  if (!drive) {
    const std::vector<std::string> unmounted = m_drives.UnmountedReceiverVolumes();
    if (unmounted.empty()) return Fail(UpdateOutcome::NoDrive, LoadCopyString(IDS_COPY_NO_DRIVE));
    std::string names;
    for (const std::string& n : unmounted) names += (names.empty() ? "" : ", ") + n;
    return Fail(UpdateOutcome::NoDrive, LoadCopyString(IDS_COPY_DRIVE_NOT_MOUNTED, names));
  }

  // A direct file copy into the drive's root, replacing an older 1.dat,
  // flushed to the device and read back. The older file is removed first:
  // libstdc++ on Windows has no file identity to compare and refuses to
  // copy over any existing file as if it were the source itself.
  const fs::path target = drive->root / UPDATE_DRIVE_FILE_NAME;
  fs::remove(target, ec);
  if (ec || !fs::copy_file(staged, target, fs::copy_options::overwrite_existing, ec) || ec ||
      !SyncFileToDevice(target)) {
    return Fail(UpdateOutcome::CopyFailed, LoadCopyString(IDS_COPY_WRITE_FAILED, drive->name));
  }
  std::vector<std::uint8_t> back;
  if (!ReadWholeFile(target, lead.size() + 1, back) || back != lead) {
    return Fail(UpdateOutcome::CopyFailed, LoadCopyString(IDS_COPY_VERIFY_FAILED, drive->name));
  }

  m_state->outcome = UpdateOutcome::Success;
  m_host.ShowMessageBox(LoadLangString(IDS_UPDATE_SUCCESS), LoadLangString(IDS_APP_TITLE));
  m_host.OnOutcome(UpdateOutcome::Success);
  return UpdateOutcome::Success;
}

}  // namespace kavrix
