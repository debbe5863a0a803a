// The CLI's side of the UpdateHost seam: the image named on the command
// line is the file choice, the confirmation is asked on the terminal (or
// answered by --yes), prompts and message boxes become messages, and the
// progress bar is drawn by the Console.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/cli/console.h"
#include "update/update_host.h"

namespace kavrix::cli {

struct HostOptions {
  std::filesystem::path image;  // what ChooseImageFile answers
  bool assumeYes = false;       // --yes: confirm without asking
};

class CliHost : public UpdateHost {
 public:
  CliHost(Console& console, HostOptions options);

  void EnableUpdate(bool enable) override;
  void ShowVersion(bool present) override;
  void SetVersionLabel(const std::string& text) override;
  void SetProgress(int position, std::uint32_t bytesSent, std::uint32_t total) override;

  // PROMPT_OKCANCEL: asks y/N on the terminal unless --yes. The answer is
  // read from stdin whether or not it is a terminal; end of input, or
  // anything but "y"/"yes", is no; so is a line longer than a few KiB,
  // which is not read to its end. Returns IDCANCEL at once once Close()
  // was called or a signal arrived, also with --yes, and when one arrives
  // while the question is open. PROMPT_OK: the text becomes a message.
  int ShowPrompt(const std::string& text, int mode) override;
  void ShowMessageBox(const std::string& text, const std::string& caption) override;
  std::optional<std::filesystem::path> ChooseImageFile(const std::string& filter,
                                                       const std::filesystem::path& initialDirectory,
                                                       const std::string& initialName) override;
  void OnOutcome(UpdateOutcome outcome) override;

  // Answers every pending and later question with Cancel.
  void Close();

  // What the receiver runs and the image's version, for the question's
  // JSON event (receiverVersion, imageVersion, change); set before the
  // update starts.
  void SetVersions(std::uint32_t receiverWord, std::uint32_t imageVersion);

  UpdateOutcome Outcome() const { return m_outcome.load(); }
  // The user agreed to an update (so the receiver may have started one).
  bool Confirmed() const { return m_confirmed.load(); }
  // The last text given to the version label.
  std::string VersionLabel() const;

 private:
  // One line from stdin; empty on end of input, on Close() or on a signal.
  // A line beyond the answer's bound ends there, with m_answerTooLong set.
  std::optional<std::string> ReadAnswerLine();

  Console& m_console;
  HostOptions m_options;
  std::atomic<bool> m_closed{false};
  std::atomic<bool> m_confirmed{false};
  bool m_answerTooLong = false;  // the worker's own: set and read on the asking thread
  std::atomic<UpdateOutcome> m_outcome{UpdateOutcome::None};
  mutable std::mutex m_labelMutex;
  std::string m_versionLabel;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> m_versions;  // under m_labelMutex
};

}  // namespace kavrix::cli
