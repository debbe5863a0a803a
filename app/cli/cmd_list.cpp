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

// Every listed receiver carries the same fields, null where its mode has
// none: a script reads them all the same way.
nlohmann::json ReceiverEvent(const std::string& mode, const std::string& path, const std::string& id,
                             const std::string& port, const std::string& serial) {
  return {{"event", "receiver"},
          {"mode", mode},
          {"path", path},
          {"id", id.empty() ? nlohmann::json() : nlohmann::json(id)},
          {"port", port.empty() ? nlohmann::json() : nlohmann::json(port)},
          {"serial", serial.empty() ? nlohmann::json() : nlohmann::json(serial)},
          {"version", nullptr},
          {"opened", nullptr},
          {"mounted", nullptr},
          {"mountPoint", nullptr},
          {"unmountedVolumes", nullptr}};
}

// identity: the receiver's identifier (and serial) to show, when known.
int ListDrives(Platform& platform, Console& console, const std::string& identity) {
  const std::optional<DriveRecord> drive = FindUpdateDrive(*platform.drives);
  const std::vector<std::string> unmounted = platform.drives->UnmountedReceiverVolumes();
  std::string where = drive ? drive->name : "not mounted";
  if (!drive && !unmounted.empty()) {
    where += " (";
    for (std::size_t i = 0; i < unmounted.size(); ++i) where += (i ? ", " : "") + unmounted[i];
    where += ")";
  }
  int shown = 0;
  for (const UsbDeviceRecord& device : platform.enumerator->UsbDevicesOfVendor(KAVRIX_VENDOR_ID)) {
    const std::optional<ParsedUsbIds> ids = IdsOf(device);
    if (!ids || !IsMassStorageIds(ids->vendorId, ids->productId)) continue;
    ++shown;
    console.Result("update-drive  " + device.instanceId + "  " + where +
                   (identity.empty() ? "" : "  " + identity));
    const std::string port = device.portPath;
    nlohmann::json event = ReceiverEvent("update-drive", device.instanceId,
                                         port.empty() ? device.instanceId : "usb:" + port, port,
                                         device.serial);
    event["mounted"] = drive.has_value();
    if (drive) event["mountPoint"] = drive->name;
    event["unmountedVolumes"] = unmounted;
    console.Event(event);
  }
  if (shown == 0) {  // seen by the search, gone again since
    console.Result("update-drive  -  " + where);
    nlohmann::json event = ReceiverEvent("update-drive", "", "", "", "");
    event["mounted"] = drive.has_value();
    if (drive) event["mountPoint"] = drive->name;
    event["unmountedVolumes"] = unmounted;
    console.Event(event);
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
    console.Event({{"event", "result"}, {"command", "list"}, {"exit", exit},
                   {"outcome", OutcomeForExit(exit)}});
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
    const std::string identity = id + (entry.serial.empty() ? "" : "  serial " + entry.serial);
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
    nlohmann::json event = ReceiverEvent("hid", entry.path, id, entry.portPath, entry.serial);
    event["version"] = word ? nlohmann::json(version) : nlohmann::json(nullptr);
    event["opened"] = opened;
    console.Event(event);
  }
  if (!drivesShown && g_bMassStorageMode.load()) ListDrives(*platform, console, "");
  return finish(EXIT_OK);
}

}  // namespace kavrix::cli
