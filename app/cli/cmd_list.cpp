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

// One receiver in update-drive mode (null: one the search saw that is gone
// again), with its own identifier, serial and instance, and its own volume:
// where the system tells whose a volume is, two receivers are never shown
// on one drive; where it cannot, only a lone receiver is given the volume
// the size rule finds.
void ListDrive(Platform& platform, Console& console, const ReceiverEntry* entry,
               std::size_t receiversInDriveMode) {
  DriveReceiver receiver;
  if (entry != nullptr) {
    receiver.portPath = entry->portPath;
    receiver.serial = entry->serial;
    receiver.receiversInDriveMode = receiversInDriveMode;
  }
  const UpdateDriveChoice choice = ChooseUpdateDrive(*platform.drives, receiver);
  const std::optional<DriveRecord>& drive = choice.drive;
  const std::vector<std::string> unmounted = platform.drives->UnmountedReceiverVolumes();
  std::string where = drive ? drive->name : "not mounted";
  if (choice.ambiguous) {
    where = "volume not told apart (" + std::to_string(receiversInDriveMode) +
            " receivers in update-drive mode)";
  } else if (!drive && !unmounted.empty()) {
    where += " (";
    for (std::size_t i = 0; i < unmounted.size(); ++i) where += (i ? ", " : "") + unmounted[i];
    where += ")";
  }
  if (entry == nullptr) {
    console.Result("update-drive  -  " + where);
    nlohmann::json event = ReceiverEvent("update-drive", "", "", "", "");
    event["mounted"] = drive.has_value();
    if (drive) event["mountPoint"] = drive->name;
    event["unmountedVolumes"] = unmounted;
    console.Event(event);
    return;
  }
  const std::string id = ReceiverId(*entry);
  console.Result("update-drive  " + entry->path + "  " + where + "  " + id +
                 (entry->serial.empty() || id.starts_with("serial:") ? "" : "  serial " + entry->serial));
  nlohmann::json event = ReceiverEvent("update-drive", entry->path, id, entry->portPath, entry->serial);
  // Not known for this receiver when the volumes cannot be told apart.
  if (!choice.ambiguous) event["mounted"] = drive.has_value();
  if (drive) event["mountPoint"] = drive->name;
  event["unmountedVolumes"] = unmounted;
  console.Event(event);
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

  const std::size_t inDriveMode = static_cast<std::size_t>(std::count_if(
      receivers.begin(), receivers.end(), [](const ReceiverEntry& e) { return e.mode == ReceiverMode::Drive; }));
  for (const ReceiverEntry& entry : receivers) {
    const std::string id = ReceiverId(entry);
    const bool bySerial = id.starts_with("serial:");
    const std::string identity = id + (entry.serial.empty() || bySerial ? "" : "  serial " + entry.serial);
    if (entry.mode == ReceiverMode::Drive) {
      ListDrive(*platform, console, &entry, inDriveMode);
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
  if (inDriveMode == 0 && g_bMassStorageMode.load()) ListDrive(*platform, console, nullptr, 0);
  return finish(EXIT_OK);
}

}  // namespace kavrix::cli
