// What the engine asks of a front end (the main window, the CLI, a test).
// Every call may come from a worker thread; implementations hand the work
// to their UI thread as they need to. Questions (ShowPrompt,
// ChooseImageFile) block only the calling thread until answered; a call
// made on the UI thread itself must run directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kavrix {

// Prompt modes and results.
inline constexpr int PROMPT_OK = 0;
inline constexpr int PROMPT_OKCANCEL = 1;
// <windows.h> has these two as macros of the same values; where it came
// first, they are used as they are.
#if defined(IDOK) || defined(IDCANCEL)
static_assert(IDOK == 1 && IDCANCEL == 2);
#else
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
#endif
inline constexpr int PROMPT_FAILED = -1;  // the prompt could not be shown

// How an update (or a copy) ended, for front ends that report it.
enum class UpdateOutcome {
  None,          // nothing ended yet
  Success,       // final acknowledgement or completion notice; copy verified
  Failed,        // the receiver replied REPLY_FAILED
  Rejected,      // the receiver replied REPLY_REJECTED
  InvalidImage,  // the image did not pass validation
  OpenError,     // the chosen image could not be read
  ShortImage,    // the image yielded fewer bytes than its section length
  DeviceGone,    // the receiver vanished
  Silence,       // the receiver stayed silent beyond the silence limit
  WriteFailed,   // a report could not be written
  EndedBeforeStart,  // the receiver's completion notice came before CMD_START:
                     // nothing was announced, so nothing was updated
  Cancelled,     // the user withdrew (file choice or confirmation)
  Stopped,       // the owner stopped the session (window closed, Ctrl-C)
  NoDrive,       // copy path: no drive qualifies
  CopyFailed,    // copy path: staging, copy or verification failed
};

const char* OutcomeName(UpdateOutcome outcome);

class UpdateHost {
 public:
  virtual ~UpdateHost() = default;

  // Enables or disables the update button.
  virtual void EnableUpdate(bool enable) = 0;

  // Shows the receiver's version text (present) or clears the label.
  virtual void ShowVersion(bool present) = 0;

  // Gives the version label this text (the session's version reply).
  virtual void SetVersionLabel(const std::string& text) = 0;

  // Moves the progress bar to position (0..100). bytesSent and total are
  // the counters behind it, for front ends that show bytes.
  virtual void SetProgress(int position, std::uint32_t bytesSent, std::uint32_t total) = 0;

  // Shows the skinned prompt with text in mode PROMPT_OK or PROMPT_OKCANCEL;
  // returns IDOK, IDCANCEL or PROMPT_FAILED. Blocks until answered.
  virtual int ShowPrompt(const std::string& text, int mode) = 0;

  // The standard message box with one OK button. Blocks until dismissed.
  virtual void ShowMessageBox(const std::string& text, const std::string& caption) = 0;

  // The file-open dialog. filter is in the "Description(*.dat)|*.dat||"
  // form; initialDirectory is where it starts; initialName the proposed
  // name. Empty when the user cancelled.
  virtual std::optional<std::filesystem::path> ChooseImageFile(
      const std::string& filter, const std::filesystem::path& initialDirectory,
      const std::string& initialName) = 0;

  // Told once when an update or a copy ends, with how it ended.
  virtual void OnOutcome(UpdateOutcome /*outcome*/) {}
};

}  // namespace kavrix
