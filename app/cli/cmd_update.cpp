// kavrix-update-cli update: the whole update with the image named on the
// command line. Over HID the engine's session runs it; in update-drive
// mode the engine's copy path. This file only drives them and reports.
#include <algorithm>
#include <atomic>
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
#include "app/cli/terminal.h"
#include "app/cli/texts.h"
#include "app/platform/power_inhibitor.h"
#include "app/platform/trace_recorder.h"
#include "device/sim/receiver_emulator.h"
#include "device/sim/trace.h"
#include "device/sim/sim_drive_list.h"
#include "text/lang.h"
#include "update/copy_update.h"
#include "update/forwarding_host.h"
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
      return "the receiver did not move the update for " + SecondsText(timeout) + " s (see --timeout).";
    case UpdateOutcome::WriteFailed:
      return "could not write to the receiver.";
    case UpdateOutcome::EndedBeforeStart:
      return "the receiver ended the update before it began; its firmware was not changed.";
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

// The simulated receiver a --device names: "usb:sim-K", "serial:SIM000K"
// and its node "sim:K" are the K-th of receivers=N; any other the first.
const sim::ReceiverEmulator* EmulatorNamed(const Platform& platform, const std::string& device) {
  for (std::size_t k = 1; k <= platform.emulators.size(); ++k) {
    if (device == "serial:" + sim::SimSerial(k) || device == sim::SimDevicePath(k)) {
      return platform.emulators[k - 1].get();
    }
  }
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

// The receiver in update-drive mode a copy is for: the one device names
// (usb:PORT or serial:S), else the only one there is.
DriveReceiver DriveReceiverNamed(DeviceEnumerator& enumerator, const std::string& device) {
  DriveReceiver receiver;
  receiver.receiversInDriveMode = 0;
  const ReceiverEntry* only = nullptr;
  const std::vector<ReceiverEntry> receivers = FindReceivers(enumerator);
  for (const ReceiverEntry& e : receivers) {
    if (e.mode != ReceiverMode::Drive) continue;
    ++receiver.receiversInDriveMode;
    only = &e;
    if (ReceiverId(e) == device || (!e.serial.empty() && device == "serial:" + e.serial)) {
      receiver.portPath = e.portPath;
      receiver.serial = e.serial;
    }
  }
  if (receiver.portPath.empty() && receiver.serial.empty() && receiver.receiversInDriveMode == 1) {
    receiver.portPath = only->portPath;
    receiver.serial = only->serial;
  }
  return receiver;
}

// The directory standing in for the drive of the simulated receiver a
// --device names.
std::filesystem::path SimDriveOf(const Platform& platform, const std::string& device) {
  const sim::ReceiverEmulator* emulator = EmulatorNamed(platform, device);
  for (std::size_t k = 1; k <= platform.emulators.size(); ++k) {
    if (platform.emulators[k - 1].get() == emulator) return sim::SimDriveRoot(platform.simDriveDir, k);
  }
  return platform.simDriveDir;
}

// What the simulated receiver got, for scripts and tests (--simulate --json),
// compared with what this run read: the image the session read (sent), or
// in update-drive mode the lead block the copier staged (lead).
void ReportSimulation(const Platform& platform, const std::string& device, const ImageSnapshot* sent,
                      const std::vector<std::uint8_t>* lead, Console& console) {
  const sim::ReceiverEmulator* emulator = EmulatorNamed(platform, device);
  if (emulator == nullptr || !console.Json()) return;
  const sim::EmulatorRecord record = emulator->Record();
  nlohmann::json event = {{"event", "simulation"},
                          {"updateRequests", record.updateRequests},
                          {"startCommands", record.startCommands},
                          {"dataFrames", record.dataFrames},
                          {"endCommands", record.endCommands},
                          {"invalidReports", record.invalidReports},
                          {"sectionBytes", record.section.size()},
                          // The receiver's own verdict: it took the image, and how much of
                          // the announced section it acknowledged.
                          {"accepted", record.verdict.Accepted()},
                          {"acceptedBytes", record.verdict.AcceptedSection().size()}};
  if (sent != nullptr) {
    const ImageHeaderInfo info = sent->Header();
    const std::uint64_t sectionStart = std::uint64_t{info.headerOffset} + IMAGE_HEADER_SIZE;
    if (sectionStart + info.header.dwLength <= sent->Size()) {
      const auto bytes = sent->Bytes().subspan(static_cast<std::size_t>(sectionStart), info.header.dwLength);
      event["sectionMatchesImage"] = StartsWith(record.section, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
  }
  if (!platform.simDriveDir.empty()) {
    const std::filesystem::path drive = SimDriveOf(platform, device);
    event["drive"] = drive.string();
    const std::filesystem::path copied = drive / UPDATE_DRIVE_FILE_NAME;
    std::error_code sizeError;
    const std::uint64_t copiedSize = std::filesystem::file_size(copied, sizeError);
    if (sizeError) {
      event["driveFileBytes"] = nullptr;  // nothing was copied
      event["driveFileMatchesLead"] = false;
    } else {
      const auto onDrive = ReadFileBytes(copied, 0, copiedSize);
      event["driveFileBytes"] = onDrive.size();
      event["driveFileMatchesLead"] = lead != nullptr && onDrive == *lead;
    }
  }
  console.Event(event);
}

// The image this run read, into the trace and against the replayed one.
void RecordImage(Platform& platform, const std::filesystem::path& image, const ImageSnapshot& bytes) {
  if (!platform.trace && !platform.replay) return;
  const nlohmann::json record = ImageRecord(image.filename().string(), bytes);
  if (platform.trace) platform.trace->Event(record);
  if (platform.replay) platform.replay->CompareImage(record);
}

// Writes the image record when the session asks its question: the image
// it read is known then, before anything of it is announced. A session
// that ends before its question leaves it to the caller (Recorded()).
class ImageRecordingHost : public ForwardingHost {
 public:
  ImageRecordingHost(UpdateHost& inner, Platform& platform, std::filesystem::path image)
      : ForwardingHost(inner), m_platform(platform), m_image(std::move(image)) {}

  void Watch(const CUpdateSession* session) { m_session = session; }
  bool Recorded() const { return m_recorded; }
  void Record(const ImageSnapshot& bytes) {
    if (m_recorded.exchange(true)) return;
    RecordImage(m_platform, m_image, bytes);
  }

  int ShowPrompt(const std::string& text, int mode) override {
    if (mode == PROMPT_OKCANCEL && m_session != nullptr) {
      if (const std::shared_ptr<const ImageSnapshot> chosen = m_session->ChosenImage()) Record(*chosen);
    }
    return ForwardingHost::ShowPrompt(text, mode);
  }

 private:
  Platform& m_platform;
  std::filesystem::path m_image;
  const CUpdateSession* m_session = nullptr;
  std::atomic<bool> m_recorded{false};
};

}  // namespace

// What one receiver's update came to, for --all's summary.
struct OneResult {
  UpdateOutcome outcome = UpdateOutcome::None;
  std::optional<std::uint32_t> before;  // the version it reported before
  std::optional<std::uint32_t> after;   // and after its restart
};

namespace {

// How long the version is asked for before the update (never longer than --timeout).
constexpr auto VERSION_BEFORE_WAIT = std::chrono::seconds(2);

// The trace's marks of the steps a replay takes again only when the
// recorded run took them (older traces have neither): the version asked
// before the update, and the receiver asked when it was back after it.
constexpr const char* TRACE_VERSION_BEFORE = "version-before";
constexpr const char* TRACE_VERIFY = "verify";

bool StepTaken(const Platform& platform, const char* mark) {
  return !platform.replay || platform.replay->Recorded(mark);
}

// A file that cannot be read is refused as inspect refuses it: one line
// and exit 2, before any receiver is looked for.
int RefuseUnreadableImage(const std::filesystem::path& image, ImageFileProblem why,
                          Console& console) {
  const std::string line = "Cannot read " + ShownName(Utf8(image)) + ": " + ImageFileProblemText(why) + ".";
  console.Message(line, "error");
  console.Event({{"event", "result"}, {"command", "update"}, {"exit", EXIT_USAGE},
                 {"outcome", OutcomeName(UpdateOutcome::OpenError)}, {"reason", line}});
  return EXIT_USAGE;
}

// An update that failed after the receiver began taking the image may have
// left it waiting for one; one rejected at the start has not begun.
bool NeedsRecovery(UpdateOutcome outcome, std::uint32_t sent) {
  switch (outcome) {
    case UpdateOutcome::Rejected:
      return sent > 0;
    case UpdateOutcome::Failed:
    case UpdateOutcome::ShortImage:
    case UpdateOutcome::DeviceGone:
    case UpdateOutcome::Silence:
    case UpdateOutcome::WriteFailed:
      return true;
    default:
      return false;
  }
}

// The recovery guidance, fitted to the terminal it is shown on.
std::string RecoveryGuidance(RecoveryCause cause, const GlobalOptions& global,
                             const UpdateArgs& args, const std::filesystem::path& image) {
  const std::string command = RerunCommand(global.simulate, args.device, Utf8(image));
  const std::string text = RecoveryText(cause, LoadLangString(IDS_GUIDE_TEXT), command);
  return WrapToColumns(text, OutputColumns(StdStream::Err), command);
}

}  // namespace

// One receiver's update. shared: the platform --all runs on (the trace and
// the replay are then its business); null to open one.
static int UpdateOneReceiver(const GlobalOptions& global, const UpdateArgs& args, Console& console,
                             Platform* shared, OneResult* oneOut) {
  // Every run ends with one result: a line on stdout, or with --json the
  // result object there and the line on stderr. Under --all each receiver's
  // is a "receiver" event, and the run's result is the summary's.
  std::optional<Platform> owned;
  Platform* platform = shared;
  OneResult one;
  const auto finish = [&](int code, UpdateOutcome outcome, std::string line,
                          const nlohmann::json& extra = nlohmann::json::object()) {
    one.outcome = outcome;
    if (oneOut) *oneOut = one;
    // A replay that went its own way fails, whatever the run's outcome.
    if (platform && !shared) {
      const int ended = EndRun(*platform, "update", OutcomeName(outcome), code, console);
      if (ended == EXIT_OUTPUT_LOST && code != EXIT_OUTPUT_LOST) {
        line += " The trace is incomplete.";
      } else if (ended != code) {
        line = "Replay failed: the run differs from the recording.";
      }
      code = ended;
    }
    if (console.Json()) {
      console.Note(line);
    } else {
      console.Result(line);
    }
    nlohmann::json result = {{"event", shared ? "receiver-result" : "result"}, {"command", "update"},
                             {"exit", code},
                             {"outcome", outcome == UpdateOutcome::None ? OutcomeForExit(code)
                                                                        : OutcomeName(outcome)}};
    if (shared) result["id"] = args.device;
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
  // One reading for both checks and the reason. The update reads the file
  // afresh when the receiver asks for it, and sends (and reports) only
  // what it read then.
  const std::optional<ImageSnapshot> snapshot = ImageSnapshot::Load(image, &why);
  if (snapshot) {
    info = snapshot->Header();
    invalid = snapshot->Problem(info->headerOffset);
  }
  if (!info) {
    one.outcome = UpdateOutcome::OpenError;
    if (oneOut) *oneOut = one;
    return RefuseUnreadableImage(args.image, why, console);
  }
  // Both modes take the same image file and the same rules.
  if (!invalid.empty()) {
    console.Message("The image is not valid: " + invalid, "error");
    return finish(EXIT_FAILED, UpdateOutcome::InvalidImage, "Update failed: " + invalid + ".",
                  {{"reason", invalid}});
  }

  int code = EXIT_OK;
  if (!shared) {
    owned = OpenPlatform(global, console, &code, {image});
    platform = owned ? &*owned : nullptr;
  }
  if (!platform) {
    return finish(code, UpdateOutcome::None,
                  code == EXIT_USAGE ? "Not updated: the receiver was not asked for anything."
                                     : "Not updated: no receiver could be looked for.");
  }

  CHid hid(*platform->ports, *platform->enumerator);
  if (!shared && !AwaitReceiver(global, *platform, hid, console, &code)) {
    return finish(code, code == EXIT_NO_RECEIVER ? UpdateOutcome::None : UpdateOutcome::Stopped,
                  code == EXIT_NO_RECEIVER ? "Not updated: no receiver." : "Not updated: interrupted.");
  }
  const ReceiverMode mode = DetectReceiver(hid, *platform->enumerator, args.device, console);
  if (mode == ReceiverMode::None) {
    return finish(EXIT_NO_RECEIVER, UpdateOutcome::None, "Not updated: no receiver.");
  }

  // Which receiver this is, to know it again when it comes back.
  const std::vector<ReceiverEntry> present = FindReceivers(*platform->enumerator);
  std::string receiverId;
  std::string receiverSerial;
  for (const ReceiverEntry& e : present) {
    const bool chosen = mode == ReceiverMode::Hid ? e.mode == ReceiverMode::Hid && e.path == hid.DevicePath()
                                                  : e.mode == ReceiverMode::Drive;
    if (chosen && receiverId.empty()) {
      receiverId = ReceiverId(e);
      receiverSerial = e.serial;
    }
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
  std::shared_ptr<const ImageSnapshot> chosen;  // what the session read, reported on
  std::optional<std::vector<std::uint8_t>> stagedLead;  // update-drive mode
  // From before the update on: the receiver's restart is seen as it happens.
  std::optional<PresenceWatch> watch;
  // The simulated update drive never restarts into HID mode, so a copy
  // under --simulate has nothing to wait for.
  const bool verify = args.verify && StepTaken(*platform, TRACE_VERIFY) &&
                      !(mode == ReceiverMode::Drive && platform->emulator);
  if (verify) watch.emplace(*platform);

  // A trace that has already lost lines stops the run before the receiver
  // is asked for anything.
  const auto traceLost = [&] {
    return finish(EXIT_OUTPUT_LOST, UpdateOutcome::None,
                  "Not updated: the trace could not be written; the receiver was not touched.");
  };
  if (mode == ReceiverMode::Drive) {
    if (!TraceWritten(*platform, console)) return traceLost();
    if (present.size() > 1 && args.device.empty() && !shared) {
      console.Message("Receiver " + receiverId + " (update-drive mode): updating this one of " +
                      std::to_string(present.size()) + " receivers (choose one with --device).");
    }
    console.Message("The receiver is in its update-drive mode: copying the image's lead block.");
    CopyUpdater copier(host, *platform->drives);
    copier.SetReceiver(DriveReceiverNamed(*platform->enumerator, args.device));
    copier.SetDetail([&console](const std::string& line) { console.Detail(line); });
    host.ExpectCopy();
    outcome = copier.CopyFirmwareToDrive();
    // The copier's own reading of the image is what it staged.
    if (!copier.StagedFile().empty()) {
      std::error_code sizeError;
      const std::uint64_t stagedSize = std::filesystem::file_size(copier.StagedFile(), sizeError);
      if (!sizeError) stagedLead = ReadFileBytes(copier.StagedFile(), 0, stagedSize);
    }
    RecordImage(*platform, image, *snapshot);
    if (outcome == UpdateOutcome::NoDrive && copier.LastChoice().ambiguous) {
      console.Message("Several receivers are in update-drive mode and this system cannot tell "
                      "which volume is whose: update them one at a time.",
                      "error");
    }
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

    if (!TraceWritten(*platform, console)) return traceLost();
    SessionOptions options;
    options.silenceLimit = global.timeout;
    ImageRecordingHost recordingHost(host, *platform, image);
    CUpdateSession session(hid, recordingHost, options);
    recordingHost.Watch(&session);
    session.Initialise();
    // What the receiver runs now, for the question (and --yes's rule).
    std::optional<std::uint32_t> before;
    if (StepTaken(*platform, TRACE_VERSION_BEFORE)) {
      if (trace) trace->Event({{"ev", TRACE_VERSION_BEFORE}});
      session.StartListener();
      session.WaitForVersion(std::min<std::chrono::milliseconds>(global.timeout, VERSION_BEFORE_WAIT));
      // A receiver that does not answer is updated all the same, by the
      // image's version alone; its listener stops before the update reads.
      if (session.ListenerRunning()) session.Shutdown();
      const std::uint32_t word = session.m_dwDeviceVersion.load();
      if (word != VERSION_PENDING && word != 0xFFFFFFFFu) before = word;
    }
    one.before = before;
    const std::string versionNow = before ? DeviceVersionText(*before) : "version unknown";
    if (present.size() > 1 && args.device.empty() && !shared) {
      console.Message("Receiver " + receiverId + " (" + versionNow + "): updating this one of " +
                      std::to_string(present.size()) + " receivers (choose one with --device).");
    }
    if (before) {
      cliHost.SetVersions(*before, info->header.dwVersion);
      // --yes never goes back to older firmware, nor installs the same
      // again, unless told to.
      const std::optional<VersionChange> change = CompareWithReceiver(info->header.dwVersion, *before);
      const bool older = change == VersionChange::Older && !args.allowOlder;
      const bool same = change == VersionChange::Same && !args.allowReinstall;
      if (args.assumeYes && (older || same)) {
        const std::string imageVersion = ShownImageVersion(info->header.dwVersion);
        const std::string reason =
            older ? "the image " + imageVersion + " is older than the receiver's firmware " + versionNow +
                        "; give --allow-older to install it"
                  : "the receiver already runs " + versionNow + "; give --allow-reinstall to install it again";
        session.Shutdown();
        return finish(EXIT_USAGE, UpdateOutcome::None, "Not updated: " + reason + ".",
                      {{"outcome", "refused"}, {"reason", reason},
                       {"receiverVersion", versionNow}, {"imageVersion", imageVersion},
                       {"change", VersionChangeName(*change)}});
      }
    }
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
      host.StopWaiting();  // a lock request still under way does not hold up the stop
      session.Shutdown();
    }
    // What is reported comes from the image the session confirmed and
    // announced (it read the file afresh when the receiver asked for it),
    // not from the check above: a file replaced in between is reported as
    // what was sent.
    const std::optional<IMAGE_HEADER> announced = session.AnnouncedHeader();
    if (announced) reported = *announced;
    chosen = session.ChosenImage();
    if (chosen) recordingHost.Record(*chosen);
    // What the receiver got of the section: the total is known once the
    // receiver acknowledged the start, before that the header tells it.
    const std::uint32_t total =
        session.m_dwTotal.load() != 0 ? session.m_dwTotal.load() : reported.dwLength;
    const std::uint32_t sent = std::min(session.m_dwBytesSent.load(), total);
    if (cliHost.Confirmed()) counts = {{"bytesSent", sent}, {"total", total}};
    if (interrupted) {
      std::string line;
      if (cliHost.Confirmed()) {
        console.Message(RecoveryGuidance(RecoveryCause::Interrupted, global, args, image), "warning",
                      /*fitted=*/true);
        line = "Interrupted after " + GroupDigits(sent) + " of " + GroupDigits(total) +
               " bytes; run the update again.";
      } else {
        line = "Interrupted before the update started; the receiver's firmware was not changed.";
      }
      ReportSimulation(*platform, args.device, chosen.get(), nullptr, console);
      // 128 + the signal, as shells report it: 130 for Ctrl-C, 143 for SIGTERM,
      // 129 for SIGHUP.
      const int signo = InterruptSignal();
      return finish(signo > 0 ? 128 + signo : EXIT_INTERRUPTED, UpdateOutcome::Stopped, line, counts);
    }
    // The receiver's completion notice ends an update as a success however
    // much was sent; the user is told how much that was.
    if (outcome == UpdateOutcome::Success) earlyCompletion = EarlyCompletionText(sent, total);
    if (cliHost.Confirmed() && NeedsRecovery(outcome, sent)) {
      console.Message(RecoveryGuidance(RecoveryCause::Failed, global, args, image), "warning",
                      /*fitted=*/true);
    }
  }

  int exitCode = ExitCodeFor(outcome);
  std::string line;
  if (exitCode == EXIT_OK && mode == ReceiverMode::Drive) {
    line = "Update done: the image's lead block is on the receiver's update drive.";
  } else if (exitCode == EXIT_OK) {
    line = "Updated to " + ShownImageVersion(reported.dwVersion) + ".";
  } else if (outcome == UpdateOutcome::Cancelled) {
    line = "Update cancelled; the receiver's firmware was not changed.";
  } else {
    line = "Update failed: " + FailureReason(outcome, global.timeout);
    counts["reason"] = FailureReason(outcome, global.timeout);
  }

  // The receiver itself is the witness of a success: it restarts into the
  // new firmware and reports its version when it is back. An early end by
  // its own notice is checked the same way.
  if (exitCode == EXIT_OK) {
    counts["verified"] = nullptr;
    counts["reportedVersion"] = nullptr;
  }
  if (exitCode == EXIT_OK && verify && watch) {
    const std::string wanted = ShownImageVersion(reported.dwVersion);
    const auto started = std::chrono::steady_clock::now();
    console.Message("Waiting up to " + SecondsText(args.verifyTimeout) +
                    " s for the receiver to come back with " + wanted + " (--no-verify skips this).");
    console.Event({{"event", "verifying"}, {"limit", static_cast<double>(args.verifyTimeout.count()) / 1000.0}});
    // A replay's recorded receiver never leaves: what it answers is what
    // the recording holds.
    // The trace marks each question to the returned receiver, so that a
    // replay asks exactly where the recorded run did.
    const ReturnCheck back = AwaitReturn(
        *platform, *watch, receiverId, receiverSerial, !platform->replay, started + args.verifyTimeout,
        console, [trace] {
          if (trace) trace->Event({{"ev", TRACE_VERIFY}});
        });
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    counts["verifyWaitMs"] = waited.count();
    if (back.result == ReturnCheck::Result::Reported) {
      one.after = back.word;
      const std::string now = DeviceVersionText(back.word);
      counts["reportedVersion"] = now;
      if (CompareWithReceiver(reported.dwVersion, back.word) == VersionChange::Same) {
        counts["verified"] = true;
        line = "Updated to " + wanted + " (the receiver now reports " + now + ").";
      } else {
        counts["verified"] = false;
        exitCode = EXIT_FAILED;
        line = "The receiver came back with " + now + ", not " + wanted + ": the update did not take.";
        counts["reason"] = "the receiver came back with " + now + ", not " + wanted;
        console.Message("The receiver still runs its old firmware. Run the update again "
                        "(kavrix-update-cli update " + ShellQuoted(Utf8(image)) + "); if it comes back with " +
                            now + " once more, it does not take this image.",
                        "warning");
      }
    } else if (back.result == ReturnCheck::Result::Interrupted) {
      console.Message("Interrupted while waiting for the receiver to come back; the update itself "
                      "went through. Check it with: kavrix-update-cli version",
                      "warning");
      const int signo = InterruptSignal();
      ReportSimulation(*platform, args.device, chosen.get(), stagedLead ? &*stagedLead : nullptr, console);
      return finish(signo > 0 ? 128 + signo : EXIT_INTERRUPTED, UpdateOutcome::Stopped,
                    line + " Interrupted before the receiver confirmed it.", counts);
    } else {
      const std::string notConfirmed =
          back.result == ReturnCheck::Result::DriveMode ? "came back in its update-drive mode"
          : back.result == ReturnCheck::Result::NoAnswer
              ? "did not report its version within " + SecondsText(args.verifyTimeout) + " s"
              : "did not come back within " + SecondsText(args.verifyTimeout) + " s";
      console.Message("The receiver " + notConfirmed +
                          ", so the new version could not be confirmed: unplug it, plug it in "
                          "again and run kavrix-update-cli version.",
                      "warning");
      counts["reason"] = "the receiver " + notConfirmed;
    }
  }
  if (exitCode == EXIT_OK && !earlyCompletion.empty()) line += " " + earlyCompletion;
  ReportSimulation(*platform, args.device, chosen.get(), stagedLead ? &*stagedLead : nullptr, console);
  if (exitCode == EXIT_FAILED && outcome == UpdateOutcome::Success) {
    counts["outcome"] = "not-taken";
  }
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

int UpdateAll(const GlobalOptions& global, const UpdateArgs& args, Console& console) {
  int code = EXIT_OK;
  std::error_code ec;
  std::optional<Platform> platform =
      OpenPlatform(global, console, &code, {std::filesystem::absolute(args.image, ec)});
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
    std::optional<int> exit;  // empty: not tried
  };
  std::vector<Row> rows;
  int worst = EXIT_OK;
  std::string worstOutcome = "success";
  for (const ReceiverEntry& entry : receivers) {
    Row row{ReceiverId(entry), "-", "not tried", "-", std::nullopt};
    const bool stop = Interrupted() || (args.stopOnError && worst != EXIT_OK);
    if (!stop) {
      console.Message("Receiver " + row.id + ":");
      UpdateArgs one = args;
      one.all = false;
      one.device = row.id;
      OneResult result;
      const int exit = UpdateOneReceiver(global, one, console, &*platform, &result);
      row.exit = exit;
      row.outcome = exit == EXIT_FAILED && result.outcome == UpdateOutcome::Success
                        ? "not-taken"
                        : result.outcome == UpdateOutcome::None ? OutcomeForExit(exit)
                                                                : OutcomeName(result.outcome);
      if (entry.mode == ReceiverMode::Drive) {
        row.oldVersion = "update-drive";
      } else if (result.before) {
        row.oldVersion = DeviceVersionText(*result.before);
      }
      if (result.after) row.newVersion = DeviceVersionText(*result.after);
      if (Severity(exit) > Severity(worst)) {
        worst = exit;
        worstOutcome = row.outcome;
      }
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
                       {"newVersion", r.newVersion},
                       {"exit", r.exit ? nlohmann::json(*r.exit) : nlohmann::json()}});
  }
  if (console.Json()) {
    for (const Row& r : rows) {
      console.Note(pad(r.id, idWidth) + "  " + pad(r.oldVersion, 12) + "  " + pad(r.outcome, 14) +
                   "  " + r.newVersion);
    }
  }
  // A replay that went its own way fails the run, as a single update's does.
  worst = EndRun(*platform, "update-all", worst == EXIT_OK ? "success" : "failed", worst, console);
  console.Event({{"event", "result"}, {"command", "update"}, {"all", true}, {"receivers", summary},
                 {"exit", worst}, {"outcome", worstOutcome}});
  return worst;
}

}  // namespace

int RunUpdate(const GlobalOptions& global, const UpdateArgs& args, Console& console) {
  if (args.all) {
    // Refused once, not once per receiver.
    std::error_code ec;
    ImageFileProblem why;
    if (!ImageSnapshot::Load(std::filesystem::absolute(args.image, ec), &why)) {
      return RefuseUnreadableImage(args.image, why, console);
    }
    return UpdateAll(global, args, console);
  }
  return UpdateOneReceiver(global, args, console, nullptr, nullptr);
}

}  // namespace kavrix::cli
