// DriveList from /proc/self/mountinfo and statvfs; the receiver's own
// volumes are told by their USB ancestor, through libudev.
#include "device/linux/mount_drive_list.h"

#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "device/linux/linux_devices.h"
#include "device/linux/udev_handles.h"

namespace kavrix {
namespace {

// The views point into the caller's text, so they are valid only as long as that text lives. A run
// of spaces separates two fields once and never yields an empty field.
std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    // With trailing spaces the last pass finds no word: start is already at the end, and nothing
    // is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool ParseUnsigned(std::string_view s, unsigned* out) {
  // Nine digits reach at most 999999999, which fits a 32-bit unsigned, so the loop below cannot
  // overflow. *out is written only on success.
  if (s.empty() || s.size() > 9) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  *out = v;
  return true;
}

std::optional<MountEntry> ParseLine(std::string_view line) {
  // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
  const auto f = SplitSpaces(line);
  // Ten is the least a full line has: six fixed fields, the "-" and three fields after it.
  if (f.size() < 10) return std::nullopt;
  // The number of optional fields varies, so the "-" has to be searched for. Starting at index 6
  // keeps a "-" in one of the fixed fields from being taken for it.
  const auto sep = std::find(f.begin() + 6, f.end(), std::string_view("-"));
  // Guarantees that sep[1] and sep[2] exist; the total checked above does not, since many optional
  // fields could stand before a late "-".
  if (sep == f.end() || f.end() - sep < 3) return std::nullopt;
  MountEntry e;
  const std::string_view dev = f[2];
  const auto colon = dev.find(':');
  if (colon == std::string_view::npos || !ParseUnsigned(dev.substr(0, colon), &e.major) ||
      !ParseUnsigned(dev.substr(colon + 1), &e.minor)) {
    return std::nullopt;
  }
  e.mountPoint = UnescapeMountField(f[4]);
  if (e.mountPoint.empty() || e.mountPoint.front() != '/') return std::nullopt;
  e.fsType = UnescapeMountField(sep[1]);
  e.source = UnescapeMountField(sep[2]);
  return e;
}

// Keeps no results between calls: both listings read the mount table and ask for the receiver's
// volumes afresh, and match the two by device number.
class MountDriveList final : public DriveList {
 public:
  explicit MountDriveList(MountDriveSources s) : m_sources(std::move(s)) {
    // Calling an empty std::function throws, so the gaps are filled once here and the methods call
    // both without a check.
    if (!m_sources.capacity) m_sources.capacity = StatVfsCapacity;
    if (!m_sources.receiverVolumes) m_sources.receiverVolumes = UdevReceiverVolumes;
  }

  std::vector<DriveRecord> Drives() override {
    const auto receiver = ReceiverVolumesByDevnum();
    std::vector<DriveRecord> ours, others;
    for (const MountEntry& m : Mounts()) {
      // Has to stay ahead of the capacity call below.
      if (m.fsType == "autofs") continue;
      DriveRecord d;
      d.name = m.mountPoint;
      d.root = m.mountPoint;
      // A volume that does not answer stays in the list, with capacity 0.
      d.capacity = m_sources.capacity(m.mountPoint).value_or(0);
      const auto own = receiver.find({m.major, m.minor});
      d.isReceiver = own != receiver.end();
      if (d.isReceiver) {
        d.receiverPort = own->second.portPath;
        d.receiverSerial = own->second.serial;
      }
      (d.isReceiver ? ours : others).push_back(std::move(d));
    }
    // Both lists are in table order, so mounts A, R1, B, R2 with R1 and R2 on the receiver come
    // out as R1, R2, A, B.
    ours.insert(ours.end(), std::make_move_iterator(others.begin()),
                std::make_move_iterator(others.end()));
    return ours;
  }

  bool TellsReceiverVolumes() const override { return true; }

  std::vector<std::string> UnmountedReceiverVolumes() override {
    std::set<std::pair<unsigned, unsigned>> mounted;
    for (const MountEntry& m : Mounts()) mounted.insert({m.major, m.minor});
    std::vector<std::string> out;
    for (const ReceiverBlockDevice& b : m_sources.receiverVolumes()) {
      if (!mounted.count({b.major, b.minor})) out.push_back(b.devnode);
    }
    return out;
  }

 private:
  std::vector<MountEntry> Mounts() const {
    std::ifstream in(m_sources.mountInfo);
    // An unreadable table counts as no mounts: Drives() is then empty, and
    // UnmountedReceiverVolumes() names every receiver volume.
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return ParseMountInfo(text.str());
  }

  std::map<std::pair<unsigned, unsigned>, ReceiverBlockDevice> ReceiverVolumesByDevnum() const {
    std::map<std::pair<unsigned, unsigned>, ReceiverBlockDevice> out;
    // If a device number comes twice, the later entry wins.
    for (const ReceiverBlockDevice& b : m_sources.receiverVolumes()) out[{b.major, b.minor}] = b;
    return out;
  }

  MountDriveSources m_sources;
};

}  // namespace

std::string UnescapeMountField(std::string_view field) {
  const auto isOct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash and three octal digits stand for one byte.
    if (field[i] == '\\' && field.size() - i > 3 && isOct(field[i + 1]) && isOct(field[i + 2]) &&
        isOct(field[i + 3])) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. Three octal digits can reach 511, so "\400"
      // (256) fits no byte and is kept as written.
      const int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (v <= 0xFF) {
        out.push_back(static_cast<char>(v));
        // Skips the three digits; the loop's own step passes the backslash.
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (auto e = ParseLine(line)) out.push_back(std::move(*e));
    // Without this exit the last line would repeat forever: npos + 1 wraps to 0, and nothing would
    // be removed.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::uint64_t VolumeCapacity(std::uint64_t blocks, std::uint64_t fragmentSize) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Dividing the limit tests for overflow without causing it; the zero test guards the division.
  if (fragmentSize != 0 && blocks > kMax / fragmentSize) return kMax;
  return blocks * fragmentSize;
}

std::optional<std::uint64_t> StatVfsCapacity(const std::string& mountPoint) {
  struct statvfs st {};
  if (::statvfs(mountPoint.c_str(), &st) != 0) return std::nullopt;
  // f_blocks counts units of f_frsize; f_bsize steps in only where that is zero.
  return VolumeCapacity(st.f_blocks, st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
}

std::vector<ReceiverBlockDevice> UdevReceiverVolumes() {
  std::vector<ReceiverBlockDevice> out;
  udevx::Udev u(udev_new());
  if (!u) return out;
  struct Candidate {
    ReceiverBlockDevice dev;
    std::string syspath;
    std::string parentSyspath;  // the disk, for a partition
    bool isDisk;
  };
  // Collected in full first, because a disk can be listed before its partitions.
  std::vector<Candidate> found;
  for (const std::string& syspath : udevx::ScanSubsystem(u.get(), "block", nullptr)) {
    udevx::Device dev(udev_device_new_from_syspath(u.get(), syspath.c_str()));
    if (!dev) continue;
    // Borrowed from dev, so it must not be released or used after this pass.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device");
    const auto ids = udevx::UsbDeviceIds(usb);
    if (!ids || !udevx::IsReceiverUpdateDrive(*ids)) continue;
    const char* node = udev_device_get_devnode(dev.get());
    if (!node) continue;
    const dev_t num = udev_device_get_devnum(dev.get());
    Candidate c;
    c.dev = {major(num), minor(num), node};
    c.dev.portPath = udevx::Str(udev_device_get_sysname(usb));
    c.dev.serial = udevx::Str(udev_device_get_sysattr_value(usb, "serial"));
    c.syspath = syspath;
    const char* type = udev_device_get_devtype(dev.get());
    // A device without a devtype is treated as a disk.
    c.isDisk = type == nullptr || std::string_view(type) != "partition";
    if (!c.isDisk) {
      if (udev_device* disk = udev_device_get_parent_with_subsystem_devtype(dev.get(), "block", "disk")) {
        c.parentSyspath = udevx::Str(udev_device_get_syspath(disk));
      }
    }
    found.push_back(std::move(c));
  }
  // A disk whose partitions are listed holds no volume of its own.
  for (const Candidate& c : found) {
    // With sdb and its partition sdb1 found, only sdb1 is returned; sdb alone is returned itself.
    const bool hasPartitions =
        c.isDisk && std::any_of(found.begin(), found.end(), [&](const Candidate& p) {
          return !p.isDisk && p.parentSyspath == c.syspath;
        });
    if (!hasPartitions) out.push_back(c.dev);
  }
  return out;
}

std::unique_ptr<DriveList> MakeMountDriveList(MountDriveSources sources) {
  return std::make_unique<MountDriveList>(std::move(sources));
}

std::unique_ptr<DriveList> MakeMountDriveList() { return MakeMountDriveList(MountDriveSources{}); }

}  // namespace kavrix
