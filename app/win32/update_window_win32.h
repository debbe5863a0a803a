// The main window on Win32: dialog 102 from the program's resources, the
// view of the portable CUpdateDlg. It runs the window's own modal loop
// (with the presenter's key filter in front of the dialog manager), wakes
// the presenter when the device watcher has events, holds off a logoff or
// restart while the receiver is written, and shows the prompt, the file
// dialog and the message boxes the presenter asks for.
#pragma once

#include "ui/win32/win32_api.h"

#include <utility>
#include <vector>

#include "app/update_dlg.h"
#include "app/update_view.h"
#include "ui/win32/dialog_win32.h"

namespace kavrix::win32 {

// Posted to the window when the presenter's mailbox has tasks.
inline constexpr UINT WM_APP_DRAIN = WM_APP + 1;
// Posted to the window when the device watcher has queued events.
inline constexpr UINT WM_APP_DEVICE_EVENTS = WM_APP + 2;
// The window's timer, when the presenter asks for one (a watcher without a
// descriptor, or no watcher).
inline constexpr UINT_PTR PRESENTER_TIMER_ID = 1;
// The notifications of one plug-in (the USB device, each HID collection)
// come within milliseconds of each other: the window takes the watcher's
// events this long after the first is posted, so that they meet one search.
inline constexpr UINT_PTR DEVICE_EVENTS_TIMER_ID = 2;
inline constexpr UINT DEVICE_EVENTS_SETTLE_MS = 50;
// The registered message with which a test plugs (wParam 1) or unplugs
// (wParam 0) the simulated receiver; honoured only behind --simulate.
inline constexpr wchar_t SIM_RECEIVER_MESSAGE[] = L"KavrixUpdate.SimulatedReceiver";
// WM_COPYDATA's dwData with which a test asks for what the simulated
// receiver got, written to the file whose path (UTF-16, NUL-ended) is the
// data; honoured only behind --simulate. The window answers 1 when written.
inline constexpr ULONG_PTR SIM_RECORD_COPYDATA = 0x4B565352;  // "KVSR"
// The same for the fonts of this program's controls, so that a test in
// another process can measure their texts: for every child of every window
// of the UI thread that has a font, its handle (8 bytes, little-endian)
// and the font's LOGFONTW, one record after another.
inline constexpr ULONG_PTR SIM_FONTS_COPYDATA = 0x4B565346;  // "KVSF"

class UpdateWindow : public Dialog, public UpdateView {
 public:
  UpdateWindow(HINSTANCE module, CUpdateDlg& dlg);
  ~UpdateWindow() override;

  // Creates the window (hidden) so that the presenter can fill it in
  // before RunModal shows it. False when the template cannot be created.
  bool CreateWindowFromTemplate();

  // Plugging the simulated receiver in and out, for tests (--simulate).
  void SetSimulatedPlug(std::function<void(bool plugged)> plug) { m_simPlug = std::move(plug); }
  // Writing the simulated receiver's record to a file, for tests.
  void SetSimulationRecord(std::function<bool(const std::filesystem::path&)> write) {
    m_simRecord = std::move(write);
  }

  // --- UpdateView ---
  void RequestDrain() override;
  void SetCaption(const std::string& text) override;
  void SetGuideText(const std::string& text) override;
  void SetButtonEnabled(bool enable) override;
  void SetVersionText(const std::string& text) override;
  void SetProgressRange(int low, int high) override;
  void SetProgress(int position) override;
  void SetAccessHint(bool denied) override;
  void SetStatusText(const std::string& text) override;
  void StartTimer(int intervalMs) override;
  std::optional<ScreenRect> WindowRect() const override;
  ScreenSize PrimaryScreenSize() const override;
  int RunPrompt(const CPromptDlg& prompt) override;
  void RunMessageBox(const std::string& text, const std::string& caption) override;
  std::optional<std::filesystem::path> RunFileDialog(const FileDialogRequest& request) override;
  void CancelQuestions() override;
  void RunModal() override;
  void EndModal() override;
  void WithdrawPrompt(const CPromptDlg& prompt) override;
  void SetTransferRunning(bool running) override;

  // True while a logoff or restart is refused (a transfer runs).
  bool BlocksEndSession() const { return m_bTransferRunning; }

 protected:
  BOOL OnInitDialog() override;
  bool PreTranslateMessage(MSG& message) override;
  bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnDestroy() override;

 private:
  LRESULT OnPaint(WPARAM wParam, LPARAM lParam);
  LRESULT OnQueryDragIcon(WPARAM wParam, LPARAM lParam);
  LRESULT OnLButtonDown(WPARAM wParam, LPARAM lParam);
  LRESULT OnDeviceChange(WPARAM wParam, LPARAM lParam);
  LRESULT OnQueryEndSession(WPARAM wParam, LPARAM lParam);
  LRESULT OnBnClickedUsbUpdate(WPARAM wParam, LPARAM lParam);
  LRESULT OnCancel(WPARAM wParam, LPARAM lParam);
  LRESULT OnOk(WPARAM wParam, LPARAM lParam);
  LRESULT OnTimer(WPARAM wParam, LPARAM lParam);
  LRESULT OnDrain(WPARAM wParam, LPARAM lParam);
  LRESULT OnDeviceEvents(WPARAM wParam, LPARAM lParam);
  LRESULT OnEndSession(WPARAM wParam, LPARAM lParam);
  // The version label shows the version; else the status line shows.
  void ShowVersionLabel();

  CUpdateDlg& m_dlg;
  HICON m_hIcon = nullptr;   // the program's icon; never destroyed
  HFONT m_hGuideFont = nullptr;
  HWND m_pUpdateButton = nullptr;
  HWND m_pProgress = nullptr;
  HWND m_pVersionLabel = nullptr;
  HWND m_pStatusText = nullptr;  // made in OnInitDialog (not in the template)
  HWND m_pGuideText = nullptr;
  UINT m_nSimMessage = 0;
  std::function<void(bool)> m_simPlug;
  std::function<bool(const std::filesystem::path&)> m_simRecord;
  std::string m_strVersionText;
  std::string m_strStatusText;
  bool m_bQuestionsCancelled = false;
  bool m_bTransferRunning = false;
  bool m_bDeviceEventsArmed = false;  // the settle timer runs
  // The prompts RunPrompt shows now, by the model each shows.
  std::vector<std::pair<const CPromptDlg*, Dialog*>> m_openPrompts;
};

// The file dialog's filter: pairs of label and pattern, each ended by a
// NUL, the list ended by a second NUL.
std::wstring OpenFileFilter(const std::vector<FileTypeFilter>& fileTypes);

}  // namespace kavrix::win32
