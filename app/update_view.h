// UpdateView: what the main window's presenter (CUpdateDlg) asks of the
// toolkit window that draws it. Every operation except RequestDrain is
// called on the UI thread only; the presenter marshals worker calls there
// through its UiMailbox.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/file_filter.h"

namespace kavrix {

class CPromptDlg;

// A window rectangle in screen coordinates (right, bottom exclusive).
struct ScreenRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

struct ScreenSize {
  int width = 0;
  int height = 0;
};

// What the file-open dialog is asked to show.
struct FileDialogRequest {
  std::vector<FileTypeFilter> fileTypes;  // label "Description (*.dat)", pattern "*.dat"
  std::filesystem::path initialDirectory;
  std::string initialName;                // a plain file name to propose, or empty
};

class UpdateView {
 public:
  virtual ~UpdateView() = default;

  // Any thread: asks the UI thread to call CUpdateDlg::DrainUiTasks soon.
  virtual void RequestDrain() = 0;

  virtual void SetCaption(const std::string& text) = 0;
  virtual void SetGuideText(const std::string& text) = 0;
  virtual void SetButtonEnabled(bool enable) = 0;
  virtual void SetVersionText(const std::string& text) = 0;
  virtual void SetProgressRange(int low, int high) = 0;
  virtual void SetProgress(int position) = 0;
  // Tells (denied) or stops telling the user that a receiver is attached
  // but this user may not open it.
  virtual void SetAccessHint(bool denied) = 0;
  // The one-line status shown in the version label's place while no
  // receiver is present; empty hides it. It never covers a version text:
  // the presenter sets it only while the version label is empty.
  virtual void SetStatusText(const std::string& text) = 0;

  // From now on calls CUpdateDlg::OnTimer on the UI thread about every
  // intervalMs milliseconds, until the window is destroyed.
  virtual void StartTimer(int intervalMs) = 0;

  // The window's outer rectangle on the screen; empty when unknown.
  virtual std::optional<ScreenRect> WindowRect() const = 0;
  // The size of the primary screen.
  virtual ScreenSize PrimaryScreenSize() const = 0;

  // Shows the prompt modally, owned by the window, and returns its result
  // (IDOK, IDCANCEL, or PROMPT_FAILED when it could not be shown).
  virtual int RunPrompt(const CPromptDlg& prompt) = 0;
  // The standard message box with one OK button.
  virtual void RunMessageBox(const std::string& text, const std::string& caption) = 0;
  // The file-open dialog; empty when the user cancelled.
  virtual std::optional<std::filesystem::path> RunFileDialog(const FileDialogRequest& request) = 0;
  // Ends every open prompt, message box and file dialog as if cancelled.
  virtual void CancelQuestions() = 0;
  // Ends the one prompt that RunPrompt is showing for `prompt` (if it is
  // still open) with IDCANCEL and hides it at once, even while other
  // questions shown above it keep running; later questions are untouched.
  virtual void WithdrawPrompt(const CPromptDlg& prompt) = 0;
  // Tells the window whether the receiver is being written now (from the
  // confirmation or the copy's start to the end of the transfer), so that
  // it can hold off a logoff or restart meanwhile. Default: nothing.
  virtual void SetTransferRunning(bool running) { (void)running; }

  // Shows the window and runs it until it closes.
  virtual void RunModal() = 0;
  // Ends RunModal without asking anything, as closing the window does.
  virtual void EndModal() = 0;
};

}  // namespace kavrix
