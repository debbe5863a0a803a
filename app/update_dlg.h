// CUpdateDlg: the main window's behaviour, free of any toolkit. It owns
// the device object, the update session and the copy updater, runs the
// start-up order and the presence reactions, starts updates from the
// button, filters keys and places prompts. It is the UpdateHost of the
// engine: worker calls reach the UI thread through its UiMailbox and end
// in the UpdateView that a toolkit window (app/qt/) implements.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/key_filter.h"
#include "app/platform/power_inhibitor.h"
#include "app/platform/trace_recorder.h"
#include "app/ui_mailbox.h"
#include "app/update_view.h"
#include "device/chid.h"
#include "device/device_enumerator.h"
#include "device/device_watcher.h"
#include "device/drive_list.h"
#include "device/hid_port.h"
#include "update/copy_update.h"
#include "update/update_host.h"
#include "update/update_session.h"

namespace kavrix {

// Where ShowPrompt opens the prompt: (left + 60, top + 125) of the main
// window when both coordinates are non-zero, else the origin that would
// centre the window on the screen plus (60, 125).
std::pair<int, int> PromptPosition(const ScreenRect& window, const ScreenSize& screen);

// Without a device watcher the window looks at the device set this often.
inline constexpr int DEVICE_POLL_INTERVAL_MS = 1000;
// A watcher with neither a descriptor nor a pending-events callback is
// asked for its events this often.
inline constexpr int WATCHER_POLL_INTERVAL_MS = 250;

// The line shown under the failure text: why the update ended, in the text
// language. Empty for outcomes that are no failure or that have no reason
// of their own to tell.
std::string FailureDetail(UpdateOutcome outcome);

// The status line in the version label's place: nothing while a receiver
// is present, else that none was found or that one was found but may not
// be opened by this user.
std::string StatusLine(bool present, bool accessDenied);

class CUpdateDlg : public UpdateHost {
 public:
  // Constructed on the UI thread. watcher may be null (no hotplug);
  // inhibitor may be null (nothing keeps the machine awake during a
  // transfer); trace may be null (no --record).
  CUpdateDlg(HidPortOpener& ports, DeviceEnumerator& enumerator, DeviceWatcher* watcher,
             DriveList& drives, PowerInhibitor* inhibitor = nullptr, TraceRecorder* trace = nullptr);
  ~CUpdateDlg() override;
  CUpdateDlg(const CUpdateDlg&) = delete;
  CUpdateDlg& operator=(const CUpdateDlg&) = delete;

  // Marks the window as running against the simulated receiver: its
  // caption then ends with the option as given ("[--simulate=fail-at=5]"),
  // so practice is never taken for the real thing. Before Create.
  void ShowSimulation(const std::optional<std::string>& plan);

  // Runs the window: Create, view.RunModal() until the user closes it,
  // then Destroy. Returns IDCANCEL, the only way the window ends.
  int DoModal(UpdateView& view);

  // Binds the view and runs OnInitDialog. UI thread. The view must live
  // until Destroy.
  void Create(UpdateView& view);
  // Ends the window: OnClose if not yet done, then stops the session and
  // the copy and joins their threads, then unbinds the view. UI thread,
  // outside any nested event loop of a question. Safe to call twice.
  void Destroy();

  // --- the window's handlers (UI thread) ---

  // Caption, guide, progress range, session record, notification target,
  // the start-up presence reaction. Returns true.
  bool OnInitDialog();
  // The update button: the copy in update-drive mode (a second press while
  // a copy runs is refused), else opens the device and starts the worker.
  void OnBnClickedUsbUpdate();
  // One presence reaction: a full search, then the button, the label and
  // the listener as the event asks.
  void OnDeviceChange(DeviceEvent event);
  // Takes the watcher's pending events and reacts to them with one search:
  // the reactions of the events in turn, merged (a plug-in that brings a
  // USB device and an interface at once is searched for once). While an
  // update or a copy runs the events touch nothing of it (no search, no
  // button, no listener, no port opened); the reaction runs once it has
  // ended. A receiver whose interface has left is let go of at once in
  // any case: its handles close, so a worker reading them ends as on an
  // unplug.
  void PollDeviceEvents();
  // The reaction to a batch of events taken together, as PollDeviceEvents.
  void OnDeviceChanges(const std::vector<DeviceEvent>& events);
  // Without a watcher: compares the device set with the one last seen and,
  // when it changed, runs the reactions a watcher would have caused (a
  // device-nodes change, and an arrival when something was added).
  void PollDeviceSet();
  // The view's timer (StartTimer): polls the watcher or the device set.
  void OnTimer();
  // The user asks to close the window (close box, Alt+F4, the window
  // manager). While an update or a copy runs, asks first; true when the
  // window may close (OnClose follows), false to keep it open.
  bool OnCloseRequest();
  // A termination request (a signal, the session ending): closes as the
  // close box does, without asking, and ends the modal run.
  void OnTerminate();
  // True while the update worker or a copy runs.
  bool UpdateRunning() const;
  // True from the button's start of an update or copy until the window has
  // heard how it ended (UI thread).
  bool UpdateInProgress() const { return m_bUpdateInProgress; }
  // How many full device searches the window's own reactions ran (start-up
  // and device events), for tests that count them.
  int PresenceSearches() const { return m_nPresenceSearches; }
  // The keyboard filter: true when the message is swallowed.
  bool PreTranslateMessage(const WindowMessage& message) const;
  // The window is closing: from now on every question is answered with
  // Cancel at once, and the open ones are cancelled.
  void OnClose();
  // Runs the calls that worker threads marshalled to the UI thread.
  void DrainUiTasks();

  // --- UpdateHost (any thread) ---
  void EnableUpdate(bool enable) override;
  void ShowVersion(bool present) override;
  void SetVersionLabel(const std::string& text) override;
  void SetProgress(int position, std::uint32_t bytesSent, std::uint32_t total) override;
  int ShowPrompt(const std::string& text, int mode) override;
  void ShowMessageBox(const std::string& text, const std::string& caption) override;
  std::optional<std::filesystem::path> ChooseImageFile(const std::string& filter,
                                                       const std::filesystem::path& initialDirectory,
                                                       const std::string& initialName) override;
  void OnOutcome(UpdateOutcome outcome) override;

  // --- state, for the view and for tests ---
  std::string DeviceVersion() const;  // m_strDeviceVersion
  UpdateOutcome LastOutcome() const { return m_lastOutcome.load(); }
  DeviceWatcher* Watcher() const { return m_pWatcher; }
  CHid& Hid() { return m_hid; }
  CUpdateSession& Session() { return m_Session; }
  CopyUpdater& Copy() { return m_copy; }
  UiMailbox& Mailbox() { return m_mailbox; }

 private:
  void ReactToSearch(bool found, bool startListener);
  // The update or copy the button started has ended: the close question,
  // if open, no longer holds and is withdrawn; deferred device events get
  // their reaction now. UI thread.
  void OnUpdateEnded();
  // The close question, if open, is withdrawn (the update it warns about
  // has ended). UI thread.
  void WithdrawCloseQuestion();
  // The transfer began (true) or ended (false): the window is told, and an
  // end withdraws the close question. Any thread.
  void OnTransfer(bool running);
  // The USB devices and HID interfaces present now, as sorted keys.
  std::vector<std::string> DeviceSetSnapshot();

  UiMailbox m_mailbox;
  DeviceEnumerator& m_enumerator;
  CHid m_hid;
  UpdateView* m_pView = nullptr;  // bound between Create and Destroy; UI thread only
  DeviceWatcher* m_pWatcher;
  // Between the presenter's transfer host and the platform's inhibitor:
  // tells the window when a transfer begins and ends.
  class TransferWatch : public PowerInhibitor {
   public:
    TransferWatch(CUpdateDlg& dlg, PowerInhibitor* inner) : m_dlg(dlg), m_inner(inner) {}
    bool Acquire(std::string* why) override;
    void Release() override;
    bool HasInner() const { return m_inner != nullptr; }

   private:
    CUpdateDlg& m_dlg;
    PowerInhibitor* m_inner;
  };
  TransferWatch m_transferWatch;
  // What the session and the copy talk to: this window, with the
  // questions and the outcome written to the trace, and the power
  // inhibitor held while they write the receiver.
  TracingHost m_traceHost;
  InhibitingHost m_transferHost;
  CUpdateSession m_Session;
  CopyUpdater m_copy;
  mutable std::mutex m_versionMutex;
  std::string m_strDeviceVersion;
  // After an update's success: the image's version, until the receiver
  // next reports its own; a version other than the image's is shown as a
  // failure once the success box is closed.
  void ExpectVersionAfterSuccess();
  void CheckVersionAfterSuccess(std::uint32_t word);
  void ShowNotTaken(const std::string& reason);
  void SuccessClosed();
  int ShowPromptNow(const std::string& text, int mode);
  std::mutex m_verifyMutex;
  std::optional<std::uint32_t> m_verifyImageVersion;
  // Reports after this are taken as the receiver's own again (one that
  // never restarts, or another one plugged in later); set once the
  // success box is closed.
  std::optional<std::chrono::steady_clock::time_point> m_verifyUntil;
  std::optional<std::uint32_t> m_copiedImageVersion;  // the image the last copy was given
  bool m_bSuccessShowing = false;
  std::string m_notTakenReason;  // waiting for the success box to close
  std::string m_strSimulationMark;  // the caption's end behind --simulate; UI thread
  std::atomic<UpdateOutcome> m_lastOutcome{UpdateOutcome::None};
  int m_nProgressLow = 0;
  int m_nProgressHigh = 100;
  std::vector<std::string> m_deviceSet;  // last seen by PollDeviceSet
  bool m_bClosing = false;    // OnClose ran
  bool m_bAskingToClose = false;  // the close question is open
  const CPromptDlg* m_pClosePrompt = nullptr;  // the close question while it is open
  bool m_bCloseWithdrawn = false;  // the open close question was withdrawn
  // UI thread: an update or copy started by the button has not been heard
  // to end; the device events that came meanwhile wait for its end.
  bool m_bUpdateInProgress = false;
  std::vector<DeviceEvent> m_deferredEvents;
  int m_nPresenceSearches = 0;
  bool m_bDestroyed = false;  // Destroy ran
};

// The one main window, set by its constructor; cleared by its destructor.
extern std::atomic<CUpdateDlg*> g_pUpdateDlg;

}  // namespace kavrix
