// kavrix-update-cli list: the receivers present, one line each.
#include <algorithm>

#include "app/cli/cli_host.h"
#include "app/cli/commands.h"
#include "app/cli/exit_codes.h"
#include "app/cli/receiver.h"
#include "device/device_globals.h"
#include "update/copy_update.h"
#include "update/image.h"
#include "update/update_session.h"

namespace kavrix::cli {
namespace {

// How long list waits for a receiver's version (never longer than --timeout).
constexpr auto LIST_VERSION_WAIT = std::chrono::seconds(2);

bool IsMassStorageIds(std::uint16_t vendorId, std::uint16_t productId) {
  if (vendorId != KAVRIX_VENDOR_ID) return false;
  for (std::uint16_t id : MASS_STORAGE_PRODUCT_IDS) {
    if (id == productId) return true;
  }
  return false;
}

std::optional<ParsedUsbIds> IdsOf(const UsbDeviceRecord& device) {
  if (device.vendorId && device.productId) return ParsedUsbIds{*device.vendorId, *device.productId};
  return ParseInstanceIds(device.instanceId);
}

// identity: the receiver's identifier (and serial) to show when the
// device does not tell its own.
int ListDrives(Platform& platform, Console& console, const std::string& identity) {
  const std::vector<std::string> unmounted = platform.drives->UnmountedReceiverVolumes();
  std::vector<UsbDeviceRecord> devices;
  for (const UsbDeviceRecord& device : platform.enumerator->UsbDevicesOfVendor(KAVRIX_VENDOR_ID)) {
    const std::optional<ParsedUsbIds> ids = IdsOf(device);
    if (ids && IsMassStorageIds(ids->vendorId, ids->productId)) devices.push_back(device);
  }
  // Each receiver's own volume: where the system tells whose a volume is,
  // two receivers are never shown on one drive.
  const auto whereOf = [&](const DriveReceiver& receiver, std::optional<DriveRecord>* drive) {
    *drive = ChooseUpdateDrive(*platform.drives, receiver).drive;
    std::string where = *drive ? (*drive)->name : "not mounted";
    if (!*drive && !unmounted.empty()) {
      where += " (";
      for (std::size_t i = 0; i < unmounted.size(); ++i) where += (i ? ", " : "") + unmounted[i];
      where += ")";
    }
    return where;
  };
  std::optional<DriveRecord> drive;
  for (const UsbDeviceRecord& device : devices) {
    const std::string where = whereOf({device.portPath, device.serial, devices.size()}, &drive);
    std::string own = device.portPath.empty() ? identity : "usb:" + device.portPath;
    if (!device.portPath.empty() && !device.serial.empty()) own += "  serial " + device.serial;
    console.Result("update-drive  " + device.instanceId + "  " + where + (own.empty() ? "" : "  " + own));
    nlohmann::json event = {{"event", "receiver"}, {"mode", "update-drive"},
                            {"path", device.instanceId}, {"mounted", drive.has_value()}};
    if (drive) event["mountPoint"] = drive->name;
    event["unmountedVolumes"] = unmounted;
    console.Event(event);
  }
  const std::size_t shown = devices.size();
  if (shown == 0) {
    // Seen by the search, gone again since.
    const std::string where = whereOf({}, &drive);
    console.Result("update-drive  -  " + where);
    console.Event({{"event", "receiver"}, {"mode", "update-drive"}, {"path", ""},
                   {"mounted", drive.has_value()}});
  }
  return EXIT_OK;
}

}  // namespace

int RunList(const GlobalOptions& global, Console& console) {
  int code = EXIT_OK;
  std::optional<Platform> platform = OpenPlatform(global, console, &code);
  // A replay that went its own way fails the run, as it does for the others.
  const auto finish = [&](int exit) {
    if (platform) exit = EndRun(*platform, "list", exit == EXIT_OK ? "list" : "none", exit, console);
    console.Event({{"event", "result"}, {"command", "list"}, {"exit", exit}});
    return exit;
  };
  if (!platform) return finish(code);

  CHid hid(*platform->ports, *platform->enumerator);
  if (!AwaitReceiver(global, *platform, hid, console, &code)) return finish(code);
  // One listing finds them all. Only when it holds nothing this user can
  // reach does the device search run as well, to say why (no receiver, or
  // no access), and a receiver that came meanwhile is listed afresh.
  std::vector<ReceiverEntry> receivers = FindReceivers(*platform->enumerator);
  const auto reachable = [](const ReceiverEntry& e) { return e.mode == ReceiverMode::Drive || e.accessible; };
  if (std::none_of(receivers.begin(), receivers.end(), reachable)) {
    if (DetectReceiver(hid, *platform->enumerator, "", console) == ReceiverMode::None) {
      return finish(EXIT_NO_RECEIVER);
    }
    receivers = FindReceivers(*platform->enumerator);
  }

  bool drivesShown = false;
  for (const ReceiverEntry& entry : receivers) {
    const std::string id = ReceiverId(entry);
    const bool bySerial = id.starts_with("serial:");
    const std::string identity = id + (entry.serial.empty() || bySerial ? "" : "  serial " + entry.serial);
    if (entry.mode == ReceiverMode::Drive) {
      if (!drivesShown) ListDrives(*platform, console, identity);
      drivesShown = true;
      continue;
    }
    bool opened = false;
    const std::optional<std::uint32_t> word =
        QueryVersion(*platform, entry.path, std::min<std::chrono::milliseconds>(global.timeout,
                                                                                 LIST_VERSION_WAIT),
                     console, &opened);
    const std::string version = word     ? DeviceVersionText(*word)
                                : opened ? "version unknown"
                                         : "cannot be opened (see the README, \"Access without root\")";
    console.Result("hid  " + entry.path + "  " + version + "  " + identity);
    nlohmann::json event = {{"event", "receiver"}, {"mode", "hid"}, {"path", entry.path}, {"id", id}};
    event["version"] = word ? nlohmann::json(version) : nlohmann::json(nullptr);
    event["opened"] = opened;
    event["port"] = entry.portPath;
    event["serial"] = entry.serial;
    console.Event(event);
  }
  if (!drivesShown && g_bMassStorageMode.load()) ListDrives(*platform, console, "");
  return finish(EXIT_OK);
}

}  // namespace kavrix::cli
