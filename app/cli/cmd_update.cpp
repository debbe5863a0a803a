// kavrix-update-cli update: the whole update with the image named on the
// command line. Over HID the engine's session runs it; in update-drive
// mode the engine's copy path. This file only drives them and reports.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "app/cli/cli_host.h"
#include "app/cli/utf8_path.h"
#include "app/cli/commands.h"
#include "app/cli/exit_codes.h"
#include "app/cli/interrupt.h"
#include "app/cli/receiver.h"
#include "app/cli/texts.h"
#include "app/platform/power_inhibitor.h"
#include "app/platform/trace_recorder.h"
#include "device/sim/receiver_emulator.h"
#include "text/lang.h"
#include "update/copy_update.h"
#include "update/image.h"
#include "update/update_session.h"

namespace kavrix::cli {
namespace {

constexpr auto WORKER_POLL = std::chrono::milliseconds(100);

std::string SecondsText(std::chrono::milliseconds duration) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(duration.count()) / 1000.0);
  return buf;
}

int ExitCodeFor(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::Success:
      return EXIT_OK;
    case UpdateOutcome::Cancelled:
      return EXIT_CANCELLED;
    case UpdateOutcome::Stopped:
      return EXIT_INTERRUPTED;
    default:
      return EXIT_FAILED;  // every failure, and an end without any outcome
  }
}

std::string FailureReason(UpdateOutcome outcome, std::chrono::milliseconds timeout) {
  switch (outcome) {
    case UpdateOutcome::Failed:
      return "the receiver reported a failure.";
    case UpdateOutcome::Rejected:
      return "the receiver rejected the image.";
    case UpdateOutcome::InvalidImage:
      return "the image is not valid.";
    case UpdateOutcome::OpenError:
      return "the image could not be read.";
    case UpdateOutcome::ShortImage:
      return "the image ended before its section did.";
    case UpdateOutcome::DeviceGone:
      return "the receiver vanished during the update.";
    case UpdateOutcome::Silence:
      return "the receiver sent nothing for " + SecondsText(timeout) + " s (see --timeout).";
    case UpdateOutcome::WriteFailed:
      return "could not write to the receiver.";
    case UpdateOutcome::NoDrive:
      return "no mounted drive has the size of the receiver's update drive.";
    case UpdateOutcome::CopyFailed:
      return "copying the image onto the update drive failed.";
    default:
      return "the update ended without a result.";
  }
}

std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path, std::uint64_t offset,
                                        std::uint64_t count) {
  std::vector<std::uint8_t> bytes;
  std::ifstream file(path, std::ios::binary);
  if (!file) return bytes;
  file.seekg(static_cast<std::streamoff>(offset));
  bytes.resize(static_cast<std::size_t>(count));
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  return bytes;
}

bool StartsWith(const std::vector<std::uint8_t>& whole, const std::vector<std::uint8_t>& part) {
  return whole.size() >= part.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// The simulated receiver a --device names: "usb:sim-K" is the K-th of
// receivers=N; any other the first.
const sim::ReceiverEmulator* EmulatorNamed(const Platform& platform, const std::string& device) {
  constexpr std::string_view kPrefix = "usb:sim-";
  if (device.starts_with(kPrefix)) {
    std::size_t k = 0;
    const char* first = device.data() + kPrefix.size();
    const char* last = device.data() + device.size();
    const auto [end, ec] = std::from_chars(first, last, k);
    if (ec == std::errc() && end == last && k >= 1 && k <= platform.emulators.size()) {
      return platform.emulators[k - 1].get();
    }
  }
  return platform.emulator.get();
}

// What the simulated receiver got, for scripts and tests (--simulate --json).
void ReportSimulation(const Platform& platform, const std::string& device,
                      const std::filesystem::path& image, const ImageHeaderInfo& info,
                      Console& console) {
  const sim::ReceiverEmulator* emulator = EmulatorNamed(platform, device);
  if (emulator == nullptr || !console.Json()) return;
  const sim::EmulatorRecord record = emulator->Record();
  nlohmann::json event = {{"event", "simulation"},
                          {"updateRequests", record.updateRequests},
                          {"startCommands", record.startCommands},
                          {"dataFrames", record.dataFrames},
                          {"endCommands", record.endCommands},
                          {"invalidReports", record.invalidReports},
                          {"sectionBytes", record.section.size()}};
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(image, ec);
  const std::uint64_t sectionStart = std::uint64_t{info.headerOffset} + IMAGE_HEADER_SIZE;
  if (!ec && sectionStart + info.header.dwLength <= size) {
    const auto expected = ReadFileBytes(image, sectionStart, info.header.dwLength);
    event["sectionMatchesImage"] = StartsWith(record.section, expected);
  }
  if (!platform.simDriveDir.empty()) {
    const std::filesystem::path copied = platform.simDriveDir / UPDATE_DRIVE_FILE_NAME;
    std::error_code sizeError;
    const std::uint64_t copiedSize = std::filesystem::file_size(copied, sizeError);
    if (sizeError) {
      event["driveFileBytes"] = nullptr;  // nothing was copied
      event["driveFileMatchesLead"] = false;
    } else {
      const auto onDrive = ReadFileBytes(copied, 0, copiedSize);
      event["driveFileBytes"] = onDrive.size();
      event["driveFileMatchesLead"] = onDrive == ReadFileBytes(image, 0, info.headerOffset);
    }
  }
  console.Event(event);
}

}  // namespace

// One receiver's update. shared: the platform --all runs on (the trace and
// the replay are then its business); null to open one.
static int UpdateOneReceiver(const GlobalOptions& global, const UpdateArgs& args, Console& console,
                             Platform* shared, UpdateOutcome* outcomeOut) {
  // Every run ends with one result: a line on stdout, or with --json the
  // result object there and the line on stderr.
  std::optional<Platform> owned;
  Platform* platform = shared;
  const auto finish = [&](int code, UpdateOutcome outcome, std::string line,
                          const nlohmann::json& extra = nlohmann::json::object()) {
    if (outcomeOut) *outcomeOut = outcome;
    // A replay that went its own way fails, whatever the run's outcome.
    if (platform && !shared) {
      const int replayed = EndRun(*platform, "update", OutcomeName(outcome), code, console);
      if (replayed != code) line = "Replay failed: the run differs from the recording.";
      code = replayed;
    }
    if (console.Json()) {
      console.Note(line);
    } else {
      console.Result(line);
    }
    nlohmann::json result = {{"event", "result"}, {"command", "update"}, {"exit", code},
                             {"outcome", OutcomeName(outcome)}};
    result.update(extra);
    console.Event(result);
    return code;
  };

  std::error_code ec;
  const std::filesystem::path image = std::filesystem::absolute(args.image, ec);
  // The image first: a receiver is never put into update mode for a file
  // that cannot even be read.
  ImageFileProblem why;
  std::optional<ImageHeaderInfo> info;
  std::string invalid;  // why the bytes read fail the image rules
  {
    // One reading for both checks and the reason. The update reads the
    // file afresh when the receiver asks for it, and sends only what it
    // read then.
    const std::optional<ImageSnapshot> snapshot = ImageSnapshot::Load(image, &why);
    if (snapshot) {
      info = snapshot->Header();
      const ImageVerdict verdict = snapshot->Check(info->headerOffset);
      if (verdict != ImageVerdict::Valid) invalid = ImageVerdictText(verdict);
    }
  }
  if (!info) {
    console.Message(LoadLangString(IDS_OPEN_FILE_ERROR), "error");
    console.Message("Cannot read " + Utf8(args.image) + ": " + ImageFileProblemText(why) + ".",
                    "error");
    return finish(EXIT_FAILED, UpdateOutcome::OpenError,
                  "Update failed: " + FailureReason(UpdateOutcome::OpenError, global.timeout));
  }
  // Both modes take the same image file and the same rules.
  if (!invalid.empty()) {
    console.Message("The image is not valid: " + invalid, "error");
    return finish(EXIT_FAILED, UpdateOutcome::InvalidImage, "Update failed: the image is not valid.");
  }

  int code = EXIT_OK;
  if (!shared) {
    owned = OpenPlatform(global, console, &code);
    platform = owned ? &*owned : nullptr;
  }
  if (!platform) return finish(code, UpdateOutcome::None, "Not updated: no receiver could be looked for.");
  if (platform->trace) platform->trace->Image(image, *info);

  CHid hid(*platform->ports, *platform->enumerator);
  if (!shared && !AwaitReceiver(global, *platform, hid, console, &code)) {
    return finish(code, code == EXIT_NO_RECEIVER ? UpdateOutcome::None : UpdateOutcome::Stopped,
                  code == EXIT_NO_RECEIVER ? "Not updated: no receiver." : "Not updated: interrupted.");
  }
  const ReceiverMode mode = DetectReceiver(hid, *platform->enumerator, args.device, console);
  if (mode == ReceiverMode::None) {
    return finish(EXIT_NO_RECEIVER, UpdateOutcome::None, "Not updated: no receiver.");
  }

  InstallInterruptHandler();
  CliHost cliHost(console, HostOptions{image, args.assumeYes});
  TracingHost tracingHost(cliHost, platform->trace.get());
  TraceRecorder* trace = platform->trace.get();
  // A logoff or restart is refused while the receiver is written, as far
  // as the platform lets a program without a window refuse it.
  const std::unique_ptr<PowerInhibitor> power = MakeShutdownRefusingInhibitor(platform->power.get());
  InhibitingHost host(tracingHost, power.get(),
                      [&console, trace](const std::string& what, const std::string& detail) {
                        if (trace) trace->Event({{"ev", "inhibitor"}, {"what", what}, {"detail", detail}});
                        if (what == "taken") {
                          console.Detail("Sleep, shutdown and idle are held off while the "
                                         "receiver is written (logind inhibitor taken).");
                        } else if (what == "released") {
                          console.Detail("Logind inhibitor released.");
                        } else {
                          console.Detail("No sleep inhibitor: " + detail +
                                         "; the update goes on without it.");
                        }
                      });
  UpdateOutcome outcome = UpdateOutcome::None;
  nlohmann::json counts = nlohmann::json::object();
  IMAGE_HEADER reported = info->header;  // until the session tells what it announced
  std::string earlyCompletion;

  if (mode == ReceiverMode::Drive) {
    console.Message("The receiver is in its update-drive mode: copying the image's lead block.");
    CopyUpdater copier(host, *platform->drives);
    host.ExpectCopy();
    outcome = copier.CopyFirmwareToDrive();
    if (outcome == UpdateOutcome::NoDrive) {
      for (const std::string& volume : platform->drives->UnmountedReceiverVolumes()) {
        console.Message("The receiver's volume " + volume +
                            " is not mounted; mount it (e.g. udisksctl mount -b " + volume +
                            ") and run the update again.",
                        "error");
      }
    }
  } else {
    if (!OpenReceiver(hid, console)) {
      return finish(EXIT_NO_RECEIVER, UpdateOutcome::None, "Not updated: the receiver could not be opened.");
    }

    SessionOptions options;
    options.silenceLimit = global.timeout;
    CUpdateSession session(hid, host, options);
    session.Initialise();
    if (!session.StartUpdateWorker()) {
      console.Message("The update could not be started.", "error");
      return finish(EXIT_FAILED, UpdateOutcome::None, "Update failed: it could not be started.");
    }
    bool ended = false;
    while (!(ended = session.WaitForWorker(WORKER_POLL)) && !Interrupted()) {
    }
    outcome = cliHost.Outcome();
    if (outcome == UpdateOutcome::None) outcome = session.Outcome();
    // A signal wins over how the worker ended, unless the update was
    // through: a question it cut short ends the worker as Cancelled. The
    // question is answered and the worker joined first, so that nothing
    // below waits on a worker still in the middle of its question.
    const bool interrupted = !ended || (Interrupted() && outcome != UpdateOutcome::Success);
    if (interrupted) {
      cliHost.Close();
      session.Shutdown();
    }
    // What is reported comes from the image the session confirmed and
    // announced (it read the file afresh when the receiver asked for it),
    // not from the check above: a file replaced in between is reported as
    // what was sent.
    const std::optional<IMAGE_HEADER> announced = session.AnnouncedHeader();
    if (announced) reported = *announced;
    // What the receiver got of the section: the total is known once the
    // receiver acknowledged the start, before that the header tells it.
    const std::uint32_t total =
        session.m_dwTotal.load() != 0 ? session.m_dwTotal.load() : reported.dwLength;
    const std::uint32_t sent = std::min(session.m_dwBytesSent.load(), total);
    if (cliHost.Confirmed()) counts = {{"bytesSent", sent}, {"total", total}};
    if (interrupted) {
      std::string line;
      if (cliHost.Confirmed()) {
        console.Message(RecoveryText(LoadLangString(IDS_GUIDE_TEXT), Utf8(image)), "warning");
        line = "Interrupted after " + GroupDigits(sent) + " of " + GroupDigits(total) +
               " bytes; run the update again.";
      } else {
        line = "Interrupted before the update started; the receiver's firmware was not changed.";
      }
      ReportSimulation(*platform, args.device, image, *info, console);
      // 128 + the signal, as shells report it: 130 for Ctrl-C, 143 for SIGTERM.
      const int signo = InterruptSignal();
      return finish(signo > 0 ? 128 + signo : EXIT_INTERRUPTED, UpdateOutcome::Stopped, line, counts);
    }
    // The receiver's completion notice ends an update as a success however
    // much was sent; the user is told how much that was.
    if (outcome == UpdateOutcome::Success) earlyCompletion = EarlyCompletionText(sent, total);
  }

  const int exitCode = ExitCodeFor(outcome);
  std::string line;
  if (exitCode == EXIT_OK && mode == ReceiverMode::Drive) {
    line = "Update done: the image's lead block is on the receiver's update drive.";
  } else if (exitCode == EXIT_OK) {
    line = "Updated to " + ShownImageVersion(reported.dwVersion) + ".";
    if (!earlyCompletion.empty()) line += " " + earlyCompletion;
  } else if (outcome == UpdateOutcome::Cancelled) {
    line = "Update cancelled; the receiver's firmware was not changed.";
  } else {
    line = "Update failed: " + FailureReason(outcome, global.timeout);
    counts["reason"] = FailureReason(outcome, global.timeout);
  }
  ReportSimulation(*platform, args.device, image, *info, console);
  return finish(exitCode, outcome, line, counts);
}

namespace {

// The order of exit statuses from best to worst, for --all.
int Severity(int code) {
  switch (code) {
    case EXIT_OK: return 0;
    case EXIT_CANCELLED: return 1;
    case EXIT_NO_RECEIVER: return 2;
    case EXIT_FAILED: return 3;
    case EXIT_USAGE: return 4;
    default: return 5;  // interrupted
  }
}

constexpr auto ALL_VERSION_WAIT = std::chrono::seconds(2);
constexpr auto ALL_RETURN_WAIT = std::chrono::seconds(10);
constexpr auto ALL_RETURN_STEP = std::chrono::milliseconds(200);

// The receiver at id, once it is back on the bus after its restart.
std::optional<ReceiverEntry> ReceiverBack(Platform& platform, const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + ALL_RETURN_WAIT;
  for (;;) {
    for (const ReceiverEntry& e : FindReceivers(*platform.enumerator)) {
      if (ReceiverId(e) == id && e.mode == ReceiverMode::Hid) return e;
    }
    if (std::chrono::steady_clock::now() >= deadline || Interrupted()) return std::nullopt;
    std::this_thread::sleep_for(ALL_RETURN_STEP);
  }
}

int UpdateAll(const GlobalOptions& global, const UpdateArgs& args, Console& console) {
  int code = EXIT_OK;
  std::optional<Platform> platform = OpenPlatform(global, console, &code);
  if (!platform) return code;
  CHid hid(*platform->ports, *platform->enumerator);
  if (!AwaitReceiver(global, *platform, hid, console, &code)) {
    return EndRun(*platform, "update-all", "none", code, console);
  }
  const std::vector<ReceiverEntry> receivers = FindReceivers(*platform->enumerator);
  if (receivers.empty()) {
    DetectReceiver(hid, *platform->enumerator, "", console);  // says why
    console.Result("Not updated: no receiver.");
    return EndRun(*platform, "update-all", "none", EXIT_NO_RECEIVER, console);
  }
  struct Row {
    std::string id, oldVersion, outcome, newVersion;
    int exit = EXIT_OK;
  };
  std::vector<Row> rows;
  int worst = EXIT_OK;
  for (const ReceiverEntry& entry : receivers) {
    Row row{ReceiverId(entry), "-", "not tried", "-"};
    const bool stop = Interrupted() || (args.stopOnError && worst != EXIT_OK);
    if (!stop) {
      bool opened = false;
      if (entry.mode == ReceiverMode::Hid) {
        if (auto word = QueryVersion(*platform, entry.path, ALL_VERSION_WAIT, console, &opened)) {
          row.oldVersion = DeviceVersionText(*word);
        }
      } else {
        row.oldVersion = "update-drive";
      }
      console.Message("Receiver " + row.id + ":");
      UpdateArgs one = args;
      one.all = false;
      one.device = row.id;
      UpdateOutcome outcome = UpdateOutcome::None;
      row.exit = UpdateOneReceiver(global, one, console, &*platform, &outcome);
      row.outcome = OutcomeName(outcome);
      if (row.exit == EXIT_OK && entry.mode == ReceiverMode::Hid) {
        if (const std::optional<ReceiverEntry> back = ReceiverBack(*platform, row.id)) {
          if (auto word = QueryVersion(*platform, back->path, ALL_VERSION_WAIT, console, &opened)) {
            row.newVersion = DeviceVersionText(*word);
          }
        }
      }
      if (Severity(row.exit) > Severity(worst)) worst = row.exit;
    }
    rows.push_back(row);
  }
  std::size_t idWidth = 10;
  for (const Row& r : rows) idWidth = std::max(idWidth, r.id.size());
  const auto pad = [](std::string text, std::size_t width) {
    text.resize(std::max(width, text.size()), ' ');
    return text;
  };
  console.Result(pad("RECEIVER", idWidth) + "  " + pad("OLD", 12) + "  " + pad("OUTCOME", 14) + "  NEW");
  nlohmann::json summary = nlohmann::json::array();
  for (const Row& r : rows) {
    console.Result(pad(r.id, idWidth) + "  " + pad(r.oldVersion, 12) + "  " + pad(r.outcome, 14) +
                   "  " + r.newVersion);
    summary.push_back({{"id", r.id}, {"oldVersion", r.oldVersion}, {"outcome", r.outcome},
                       {"newVersion", r.newVersion}, {"exit", r.exit}});
  }
  if (console.Json()) {
    for (const Row& r : rows) {
      console.Note(pad(r.id, idWidth) + "  " + pad(r.oldVersion, 12) + "  " + pad(r.outcome, 14) +
                   "  " + r.newVersion);
    }
  }
  // A replay that went its own way fails the run, as a single update's does.
  worst = EndRun(*platform, "update-all", worst == EXIT_OK ? "success" : "failed", worst, console);
  console.Event({{"event", "summary"}, {"command", "update"}, {"receivers", summary}, {"exit", worst}});
  return worst;
}

}  // namespace

int RunUpdate(const GlobalOptions& global, const UpdateArgs& args, Console& console) {
  if (args.all) return UpdateAll(global, args, console);
  return UpdateOneReceiver(global, args, console, nullptr, nullptr);
}

}  // namespace kavrix::cli
