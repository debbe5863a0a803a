// kavrix-update-cli version: runs the version listener and prints what
// the receiver reports, exactly as the main window shows it.
#include <algorithm>
#include <cstdio>

#include "app/cli/cli_host.h"
#include "app/cli/commands.h"
#include "app/cli/exit_codes.h"
#include "app/cli/receiver.h"
#include "update/image.h"
#include "update/update_session.h"

namespace kavrix::cli {
namespace {

int Finish(Console& console, int code, const nlohmann::json& extra = nlohmann::json::object(),
           Platform* platform = nullptr) {
  if (platform) code = EndRun(*platform, "version", code == EXIT_OK ? "version" : "none", code, console);
  nlohmann::json result = {{"event", "result"}, {"command", "version"}, {"exit", code},
                           {"outcome", OutcomeForExit(code)}};
  result.update(extra);
  console.Event(result);
  return code;
}

// How long a version reply is awaited before the user is told of the wait.
constexpr auto VERSION_QUIET_WAIT = std::chrono::milliseconds(1000);

std::string SecondsText(std::chrono::milliseconds duration) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(duration.count()) / 1000.0);
  return buf;
}

}  // namespace

int RunVersion(const GlobalOptions& global, const std::string& device, Console& console) {
  int code = EXIT_OK;
  std::optional<Platform> platform = OpenPlatform(global, console, &code);
  if (!platform) return Finish(console, code);

  CHid hid(*platform->ports, *platform->enumerator);
  if (!AwaitReceiver(global, *platform, hid, console, &code)) {
    return Finish(console, code, nlohmann::json::object(), &*platform);
  }
  switch (DetectReceiver(hid, *platform->enumerator, device, console)) {
    case ReceiverMode::None:
      return Finish(console, EXIT_NO_RECEIVER, nlohmann::json::object(), &*platform);
    case ReceiverMode::Drive:
      console.Message("The receiver is in its update-drive mode, where it reports no version.",
                      "error");
      return Finish(console, EXIT_FAILED, {{"mode", "update-drive"}}, &*platform);
    case ReceiverMode::Hid:
      break;
  }
  if (!OpenReceiver(hid, console)) {
    return Finish(console, EXIT_NO_RECEIVER, nlohmann::json::object(), &*platform);
  }

  CliHost host(console, HostOptions{});
  CUpdateSession session(hid, host);
  session.Initialise();
  session.StartListener();
  // Woken by the reply itself; the listener also ends on its own when the
  // receiver vanishes. A receiver answers at once; one that does not is
  // waited for, and the user is told so.
  const auto quiet = std::min<std::chrono::milliseconds>(VERSION_QUIET_WAIT, global.timeout);
  if (!session.WaitForVersion(quiet) && session.ListenerRunning() && quiet < global.timeout) {
    console.Message("Waiting for the receiver to report its version (at most " +
                    SecondsText(global.timeout) + " s; see --timeout)...");
    session.WaitForVersion(global.timeout - quiet);
  }
  const std::uint32_t word = session.m_dwDeviceVersion.load();
  const bool listenerEnded = !session.ListenerRunning();
  const bool queryFailed = session.VersionQueryFailed();
  session.Shutdown();
  host.Close();

  if (word == VERSION_PENDING && queryFailed) {
    console.Message("Could not send the version query to the receiver at " +
                        ShownName(hid.DevicePath()) + ".",
                    "error");
    return Finish(console, EXIT_FAILED, {{"path", hid.DevicePath()}, {"reason", "write-failed"}},
                  &*platform);
  }
  if (word == VERSION_PENDING && listenerEnded) {
    console.Message("The receiver went away before it reported its version.", "error");
    return Finish(console, EXIT_FAILED,
                  {{"path", hid.DevicePath()}, {"reason", "gone"}, {"outcome", "device-gone"}},
                  &*platform);
  }
  if (word == VERSION_PENDING) {
    console.Message("The receiver did not report its version within the time limit.", "error");
    return Finish(console, EXIT_FAILED, {{"path", hid.DevicePath()}, {"outcome", "silence"}},
                  &*platform);
  }
  // Formatted from the word read above, by the window's own rule, so the
  // text can never lag behind the word.
  const std::string text = DeviceVersionText(word);
  console.Result(text);
  return Finish(console, EXIT_OK,
                {{"path", hid.DevicePath()}, {"version", text}, {"versionWord", word}}, &*platform);
}

}  // namespace kavrix::cli
