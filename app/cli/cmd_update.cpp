// kavrix-update-cli update: the whole update with the image named on the
// command line. Over HID the engine's session runs it; in update-drive
// mode the engine's copy path. This file only drives them and reports.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "app/cli/cli_host.h"
#include "app/cli/commands.h"
#include "app/cli/exit_codes.h"
#include "app/cli/interrupt.h"
#include "app/cli/receiver.h"
#include "device/sim/receiver_emulator.h"
#include "ui/lang.h"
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

// What the simulated receiver got, for scripts and tests (--simulate --json).
void ReportSimulation(const Platform& platform, const std::filesystem::path& image,
                      const ImageHeaderInfo& info, Console& console) {
  if (!platform.emulator || !console.Json()) return;
  const sim::EmulatorRecord record = platform.emulator->Record();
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

int RunUpdate(const GlobalOptions& global, const UpdateArgs& args, Console& console) {
  const auto finish = [&](int code, UpdateOutcome outcome) {
    console.Event({{"event", "result"}, {"command", "update"}, {"exit", code},
                   {"outcome", OutcomeName(outcome)}});
    return code;
  };

  std::error_code ec;
  const std::filesystem::path image = std::filesystem::absolute(args.image, ec);
  // The image first: a receiver is never put into update mode for a file
  // that cannot even be read.
  ImageFileProblem why;
  const std::optional<ImageHeaderInfo> info = ReadImageHeader(image, &why);
  if (!info) {
    console.Message(LoadLangString(IDS_OPEN_FILE_ERROR), "error");
    console.Message("Cannot read " + args.image.string() + ": " + ImageFileProblemText(why) + ".",
                    "error");
    return finish(EXIT_FAILED, UpdateOutcome::OpenError);
  }
  // Both modes take the same image file and the same rules.
  if (ValidateImage(image, info->headerOffset) == 0) {
    console.Message("The image is not valid: " + ImageProblem(image, info->headerOffset), "error");
    return finish(EXIT_FAILED, UpdateOutcome::InvalidImage);
  }

  int code = EXIT_OK;
  std::optional<Platform> platform = OpenPlatform(global, console, &code);
  if (!platform) return finish(code, UpdateOutcome::None);

  CHid hid(*platform->ports, *platform->enumerator);
  const ReceiverMode mode = DetectReceiver(hid, *platform->enumerator, args.device, console);
  if (mode == ReceiverMode::None) return finish(EXIT_NO_RECEIVER, UpdateOutcome::None);

  InstallInterruptHandler();
  CliHost host(console, HostOptions{image, args.assumeYes});
  UpdateOutcome outcome = UpdateOutcome::None;

  if (mode == ReceiverMode::Drive) {
    console.Message("The receiver is in its update-drive mode: copying the image's lead block.");
    CopyUpdater copier(host, *platform->drives);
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
    if (!OpenReceiver(hid, console)) return finish(EXIT_NO_RECEIVER, UpdateOutcome::None);

    SessionOptions options;
    options.silenceLimit = global.timeout;
    CUpdateSession session(hid, host, options);
    session.Initialise();
    if (!session.StartUpdateWorker()) {
      console.Message("The update could not be started.", "error");
      return finish(EXIT_FAILED, UpdateOutcome::None);
    }
    bool ended = false;
    while (!(ended = session.WaitForWorker(WORKER_POLL)) && !Interrupted()) {
    }
    outcome = host.Outcome();
    if (outcome == UpdateOutcome::None) outcome = session.Outcome();
    // A signal wins over how the worker ended, unless the update was
    // through: a question it cut short ends the worker as Cancelled.
    if (!ended || (Interrupted() && outcome != UpdateOutcome::Success)) {
      host.Close();
      session.Shutdown();
      if (host.Confirmed()) {
        console.Message(
            "Interrupted: the update was stopped before it finished. The receiver may need "
            "the update run again. To do so:",
            "warning");
        console.Message(LoadLangString(IDS_GUIDE_TEXT), "warning");
        console.Message("then run: kavrix-update-cli update " + args.image.string(), "warning");
      } else {
        console.Message("Interrupted before the update started; the receiver's firmware was "
                        "not changed.",
                        "warning");
      }
      ReportSimulation(*platform, image, *info, console);
      // 128 + the signal, as shells report it: 130 for Ctrl-C, 143 for SIGTERM.
      const int signo = InterruptSignal();
      return finish(signo > 0 ? 128 + signo : EXIT_INTERRUPTED, UpdateOutcome::Stopped);
    }
  }

  const int exitCode = ExitCodeFor(outcome);
  if (outcome == UpdateOutcome::Cancelled) {
    console.Message("Update cancelled.");
  } else if (exitCode != EXIT_OK) {
    console.Message("Update failed: " + FailureReason(outcome, global.timeout), "error");
  }
  ReportSimulation(*platform, image, *info, console);
  return finish(exitCode, outcome);
}

}  // namespace kavrix::cli
