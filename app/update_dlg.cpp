#include "app/update_dlg.h"

#include <algorithm>
#include <utility>

#include "app/dialog_layout.h"
#include "app/file_filter.h"
#include "device/device_globals.h"
#include "text/format.h"
#include "text/lang.h"
#include "ui/prompt_dlg.h"
#include "update/image.h"

namespace kavrix {

std::atomic<CUpdateDlg*> g_pUpdateDlg{nullptr};

std::pair<int, int> PromptPosition(const ScreenRect& window, const ScreenSize& screen) {
  if (window.left != 0 && window.top != 0) return {window.left + 60, window.top + 125};
  // Integer division toward zero, as the screen-centring rule has it.
  const int cx0 = (screen.width - window.Width()) / 2;
  const int cy0 = (screen.height - window.Height()) / 2;
  return {cx0 + 60, cy0 + 125};
}

std::string FailureDetail(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::Failed:
      return LoadLangString(IDS_REASON_FAILED);
    case UpdateOutcome::Rejected:
      return LoadLangString(IDS_REASON_REJECTED);
    case UpdateOutcome::InvalidImage:
      return LoadLangString(IDS_REASON_INVALID_IMAGE);
    case UpdateOutcome::ShortImage:
      return LoadLangString(IDS_REASON_SHORT_IMAGE);
    case UpdateOutcome::DeviceGone:
      return LoadLangString(IDS_REASON_DEVICE_GONE);
    case UpdateOutcome::Silence:
      return LoadLangString(IDS_REASON_SILENCE);
    case UpdateOutcome::WriteFailed:
      return LoadLangString(IDS_REASON_WRITE_FAILED);
    case UpdateOutcome::EndedBeforeStart:
      return LoadLangString(IDS_REASON_ENDED_BEFORE_START);
    default:
      // Not yet known, or no failure: say nothing rather than guess.
      return {};
  }
}

std::string StatusLine(bool present, bool accessDenied) {
  if (present) return {};
  return LoadLangString(accessDenied ? IDS_STATUS_ACCESS_DENIED : IDS_STATUS_NO_RECEIVER);
}

CUpdateDlg::CUpdateDlg(HidPortOpener& ports, DeviceEnumerator& enumerator, DeviceWatcher* watcher,
                       DriveList& drives, PowerInhibitor* inhibitor, TraceRecorder* trace)
    : m_enumerator(enumerator),
      m_hid(ports, enumerator),
      m_pWatcher(watcher),
      m_transferWatch(*this, inhibitor),
      m_traceHost(*this, trace),
      // The watch always stands in the inhibitor's place, so that the window
      // hears of every transfer; only a real inhibitor's notes are traced.
      m_transferHost(m_traceHost, &m_transferWatch,
                     [trace, inhibitor](const std::string& what, const std::string& detail) {
                       if (trace && inhibitor) {
                         trace->Event({{"ev", "inhibitor"}, {"what", what}, {"detail", detail}});
                       }
                     }),
      m_Session(m_hid, m_transferHost),
      m_copy(m_transferHost, drives) {
  g_pUpdateDlg.store(this);
}

CUpdateDlg::~CUpdateDlg() {
  Destroy();
  CUpdateDlg* self = this;
  g_pUpdateDlg.compare_exchange_strong(self, nullptr);
}

int CUpdateDlg::DoModal(UpdateView& view) {
  Create(view);
  // A termination that came before the window ran ends it before it shows.
  if (!m_bClosing) view.RunModal();
  Destroy();
  return IDCANCEL;
}

void CUpdateDlg::Create(UpdateView& view) {
  m_pView = &view;
  m_mailbox.SetWake([&view] { view.RequestDrain(); });
  if (m_pWatcher == nullptr) m_deviceSet = DeviceSetSnapshot();
  OnInitDialog();
  // Device changes reach the window in any case: from the watcher's
  // descriptor or its pending-events callback (the view listens to them),
  // by asking a watcher that offers neither, or, with no watcher at all, by
  // looking at the device set.
  if (m_pWatcher == nullptr) {
    view.StartTimer(DEVICE_POLL_INTERVAL_MS);
  } else if (m_pWatcher->EventFd() < 0 && !m_pWatcher->TellsPending()) {
    view.StartTimer(WATCHER_POLL_INTERVAL_MS);
  }
}

void CUpdateDlg::Destroy() {
  if (m_bDestroyed) return;
  m_bDestroyed = true;
  OnClose();
  // Every question is answered by now and later ones return Cancel at
  // once, so the threads can be joined without waiting on this thread.
  m_Session.Shutdown();
  m_copy.Wait();
  m_mailbox.SetWake({});
  m_pView = nullptr;
}

void CUpdateDlg::ShowSimulation(const std::optional<std::string>& plan) {
  // The option's own words, the same in every language.
  if (!plan) {
    m_strSimulationMark.clear();
  } else {
    m_strSimulationMark = plan->empty() ? "  [--simulate]" : "  [--simulate=" + *plan + "]";
  }
}

bool CUpdateDlg::OnInitDialog() {
  if (m_pView == nullptr) return false;
  m_pView->SetGuideText(LoadLangString(IDS_GUIDE_TEXT));
  m_pView->SetProgressRange(0, 100);
  m_nProgressLow = 0;
  m_nProgressHigh = 100;
  m_pView->SetProgress(0);
  m_Session.Initialise();
  m_hid.m_hNotifyWnd = m_pWatcher;
  m_pView->SetCaption(LoadLangString(IDS_APP_TITLE) + APP_TITLE_SUFFIX + m_strSimulationMark);
  ++m_nPresenceSearches;
  ReactToSearch(m_hid.FindDevice(), /*startListener=*/true);
  return true;
}

void CUpdateDlg::ReactToSearch(bool found, bool startListener) {
  EnableUpdate(found);
  ShowVersion(found);
  const bool denied = !found && m_hid.AccessDenied();
  m_mailbox.Post([this, denied] {
    if (m_pView != nullptr) m_pView->SetAccessHint(denied);
  });
  if (found && startListener) m_Session.StartListener();
}

void CUpdateDlg::OnBnClickedUsbUpdate() {
  if (m_bClosing) return;
  if (g_bMassStorageMode.load()) {
    // The button stays enabled; a press while a copy runs starts nothing.
    m_transferHost.ExpectCopy();
    if (m_copy.Start()) m_bUpdateInProgress = true;
    return;
  }
  if (!m_hid.OpenDevice()) return;
  EnableUpdate(false);
  if (m_Session.StartUpdateWorker()) {
    m_bUpdateInProgress = true;
  } else {
    // The last worker has not ended yet: leave the button as presence says.
    EnableUpdate(m_hid.m_bDeviceFound.load());
  }
}

void CUpdateDlg::OnDeviceChange(DeviceEvent event) { OnDeviceChanges({event}); }

void CUpdateDlg::OnDeviceChanges(const std::vector<DeviceEvent>& events) {
  if (m_bClosing || events.empty()) return;
  const auto has = [](const std::vector<DeviceEvent>& list, DeviceEvent e) {
    return std::find(list.begin(), list.end(), e) != list.end();
  };
  // A receiver whose interface is no longer listed is let go of before
  // anything else: its handles close (a worker or listener reading them
  // ends as on an unplug), so the system can tear its stack down. Only
  // the listing is read; nothing is opened. While an update runs only a
  // removal notice leads to the look: a node change of some other device
  // never puts the running transfer at stake.
  if (has(events, DeviceEvent::RemoveComplete) ||
      (!m_bUpdateInProgress && has(events, DeviceEvent::DevNodesChanged))) {
    m_hid.ReleaseIfRemoved();
  }
  // A run whose end the window missed (it ended without an outcome) no
  // longer holds the events back.
  if (m_bUpdateInProgress && !UpdateRunning()) OnUpdateEnded();
  if (m_bUpdateInProgress) {
    // Nothing of a running update is touched: no search (which would reopen
    // the port and start a listener beside the worker), no button.
    m_deferredEvents.insert(m_deferredEvents.end(), events.begin(), events.end());
    return;
  }
  // The reactions of the events in turn, on one search: nodes changed and
  // arrival show a receiver found; an arrival starts the listener; nodes
  // changed, or a removal while the last device examined was the
  // receiver, show it gone.
  ++m_nPresenceSearches;
  const bool found = m_hid.FindDevice();
  const bool nodes = has(events, DeviceEvent::DevNodesChanged);
  const bool arrival = has(events, DeviceEvent::Arrival);
  const bool removal = has(events, DeviceEvent::RemoveComplete);
  if (found) {
    if (nodes || arrival) ReactToSearch(true, /*startListener=*/arrival);
  } else if (nodes || (removal && g_nDeviceType.load() == DEVICE_TYPE_RECEIVER)) {
    ReactToSearch(false, /*startListener=*/false);
  }
}

void CUpdateDlg::PollDeviceEvents() {
  if (m_pWatcher == nullptr) return;
  OnDeviceChanges(m_pWatcher->TakeEvents());
}

void CUpdateDlg::OnUpdateEnded() {
  WithdrawCloseQuestion();
  if (!m_bUpdateInProgress) return;
  m_bUpdateInProgress = false;
  OnDeviceChanges(std::exchange(m_deferredEvents, {}));
}

void CUpdateDlg::WithdrawCloseQuestion() {
  if (m_pClosePrompt == nullptr || m_bCloseWithdrawn) return;
  m_bCloseWithdrawn = true;
  if (m_pView != nullptr) m_pView->WithdrawPrompt(*m_pClosePrompt);
}

void CUpdateDlg::OnTransfer(bool running) {
  m_mailbox.Post([this, running] {
    if (m_pView != nullptr) m_pView->SetTransferRunning(running);
    if (!running) WithdrawCloseQuestion();
  });
}

bool CUpdateDlg::TransferWatch::Acquire(std::string* why) {
  const bool held = m_inner == nullptr || m_inner->Acquire(why);
  m_dlg.OnTransfer(true);
  return held;
}

void CUpdateDlg::TransferWatch::Release() {
  if (m_inner != nullptr) m_inner->Release();
  m_dlg.OnTransfer(false);
}

std::vector<std::string> CUpdateDlg::DeviceSetSnapshot() {
  std::vector<std::string> keys;
  for (const UsbDeviceRecord& usb : m_enumerator.UsbDevices()) {
    keys.push_back("usb " + usb.instanceId + " " + std::to_string(usb.vendorId.value_or(0)) + ":" +
                   std::to_string(usb.productId.value_or(0)));
  }
  for (const HidInterfaceRecord& hid : m_enumerator.HidInterfaces()) {
    keys.push_back("hid " + hid.path + " " + hid.syspath);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

void CUpdateDlg::PollDeviceSet() {
  if (m_bClosing) return;
  std::vector<std::string> now = DeviceSetSnapshot();
  if (now == m_deviceSet) return;
  const bool added = !std::includes(m_deviceSet.begin(), m_deviceSet.end(), now.begin(), now.end());
  m_deviceSet = std::move(now);
  // What the device-nodes-changed and arrival reactions would do in turn,
  // on one search: the listener starts when something came and the
  // receiver is there.
  if (added) {
    OnDeviceChanges({DeviceEvent::DevNodesChanged, DeviceEvent::Arrival});
  } else {
    OnDeviceChanges({DeviceEvent::DevNodesChanged});
  }
}

void CUpdateDlg::OnTimer() {
  if (m_pWatcher == nullptr) {
    PollDeviceSet();
  } else {
    PollDeviceEvents();
  }
}

bool CUpdateDlg::UpdateRunning() const { return m_Session.WorkerRunning() || m_copy.Running(); }

bool CUpdateDlg::OnCloseRequest() {
  if (m_bClosing || m_pView == nullptr) return true;
  if (!UpdateRunning()) return true;
  if (m_bAskingToClose) return false;  // the question is already open
  m_bAskingToClose = true;
  m_bCloseWithdrawn = false;
  CPromptDlg prompt;
  const ScreenRect window = m_pView->WindowRect().value_or(ScreenRect{});
  const auto [x, y] = PromptPosition(window, m_pView->PrimaryScreenSize());
  prompt.SetPosition(x, y);
  prompt.SetText(LoadLangString(IDS_CLOSE_WHILE_UPDATING));
  prompt.SetMode(PROMPT_OKCANCEL);
  m_pClosePrompt = &prompt;
  const int answer = m_pView->RunPrompt(prompt);
  m_pClosePrompt = nullptr;
  m_bAskingToClose = false;
  // A termination while the question was open closes in any case. A
  // question withdrawn because the update ended keeps the window open:
  // the user sees how the update ended and may close without a question.
  if (m_bClosing) return true;
  if (m_bCloseWithdrawn) return false;
  return answer != IDCANCEL;
}

void CUpdateDlg::OnTerminate() {
  OnClose();
  if (m_pView != nullptr) m_pView->EndModal();
}

bool CUpdateDlg::PreTranslateMessage(const WindowMessage& message) const {
  return FilterWindowMessage(message);
}

void CUpdateDlg::OnClose() {
  if (m_bClosing) return;
  m_bClosing = true;
  m_mailbox.Close();
  if (m_pView != nullptr) m_pView->CancelQuestions();
}

void CUpdateDlg::DrainUiTasks() { m_mailbox.Drain(); }

void CUpdateDlg::EnableUpdate(bool enable) {
  m_mailbox.Post([this, enable] {
    if (m_pView != nullptr) m_pView->SetButtonEnabled(enable);
  });
}

void CUpdateDlg::ShowVersion(bool present) {
  std::string status = StatusLine(present, m_hid.AccessDenied());
  // The version is read when the task runs, not now: a version reply
  // handled on another thread between a read here and the post would
  // otherwise be covered by the older text, posted after it.
  m_mailbox.Post([this, present, status = std::move(status)] {
    if (m_pView == nullptr) return;
    m_pView->SetVersionText(present ? DeviceVersion() : std::string());
    m_pView->SetStatusText(status);
  });
}

void CUpdateDlg::SetVersionLabel(const std::string& text) {
  {
    std::lock_guard lock(m_versionMutex);
    m_strDeviceVersion = text;
  }
  // The session stores the word before it gives the label its text.
  CheckVersionAfterSuccess(m_Session.m_dwDeviceVersion.load());
  m_mailbox.Post([this, text] {
    if (m_pView != nullptr) m_pView->SetVersionText(text);
  });
}

std::string CUpdateDlg::DeviceVersion() const {
  std::lock_guard lock(m_versionMutex);
  return m_strDeviceVersion;
}

void CUpdateDlg::SetProgress(int position, std::uint32_t /*bytesSent*/, std::uint32_t /*total*/) {
  m_mailbox.Post([this, position] {
    // A position beyond the range leaves the bar at its end.
    if (m_pView != nullptr) m_pView->SetProgress(std::clamp(position, m_nProgressLow, m_nProgressHigh));
  });
}

// How long after the success box the receiver's next version report is
// taken as its return from the restart.
constexpr auto VERIFY_WINDOW = std::chrono::seconds(20);

void CUpdateDlg::ExpectVersionAfterSuccess() {
  // Over HID the image the receiver was sent; by copy the image copied (the
  // receiver comes back over HID after it too).
  std::optional<std::uint32_t> image;
  if (m_copy.Running()) {
    std::lock_guard lock(m_verifyMutex);
    image = m_copiedImageVersion;
  } else if (const std::optional<IMAGE_HEADER> announced = m_Session.AnnouncedHeader()) {
    image = announced->dwVersion;
  }
  std::lock_guard lock(m_verifyMutex);
  m_bSuccessShowing = true;
  m_notTakenReason.clear();
  m_verifyImageVersion = image;
  m_verifyUntil.reset();
}

void CUpdateDlg::CheckVersionAfterSuccess(std::uint32_t word) {
  if (word == VERSION_PENDING || word == 0xFFFFFFFFu) return;
  std::string reason;
  {
    std::lock_guard lock(m_verifyMutex);
    if (!m_verifyImageVersion) return;
    if (m_verifyUntil && std::chrono::steady_clock::now() > *m_verifyUntil) {
      m_verifyImageVersion.reset();
      return;
    }
    const std::uint32_t image = *std::exchange(m_verifyImageVersion, std::nullopt);
    if (CompareWithReceiver(image, word) == VersionChange::Same) return;
    const std::optional<std::string> text = FormatText(
        LoadLangString(IDS_REASON_NOT_TAKEN), {DeviceVersionText(word), ImageVersionText(image)});
    reason = text ? *text : LoadLangString(IDS_REASON_FAILED);
    if (m_bSuccessShowing) {
      m_notTakenReason = std::move(reason);
      return;
    }
  }
  ShowNotTaken(reason);
}

void CUpdateDlg::ShowNotTaken(const std::string& reason) {
  // Posted, never waited for: the receiver's report comes on the listener's
  // thread, which must go on reading.
  m_mailbox.Post([this, shown = LoadLangString(IDS_UPDATE_FAILURE) + "\n" + reason] {
    if (m_pView == nullptr) return;
    const ScreenRect window = m_pView->WindowRect().value_or(ScreenRect{});
    const auto [x, y] = PromptPosition(window, m_pView->PrimaryScreenSize());
    CPromptDlg prompt;
    prompt.SetPosition(x, y);
    prompt.SetText(shown);
    prompt.SetMode(PROMPT_OK);
    m_pView->RunPrompt(prompt);
  });
}

int CUpdateDlg::ShowPrompt(const std::string& text, int mode) {
  // A success the receiver ended early is checked against the version it
  // reports after its restart, as the ordinary one is.
  const bool success = mode != PROMPT_OKCANCEL && text == LoadLangString(IDS_UPDATE_SUCCESS);
  if (success) ExpectVersionAfterSuccess();
  const int answer = ShowPromptNow(text, mode);
  if (success) SuccessClosed();
  return answer;
}

int CUpdateDlg::ShowPromptNow(const std::string& text, int mode) {
  // The failure text says only that the update failed; the reason the
  // running update recorded (a copy's, or the session's) goes on a line
  // of its own beneath it.
  std::string shown = text;
  if (mode != PROMPT_OKCANCEL && !text.empty() && text == LoadLangString(IDS_UPDATE_FAILURE)) {
    const UpdateOutcome why = m_copy.Running() ? m_copy.Outcome() : m_Session.Outcome();
    // A file of another kind is named for what it is.
    std::string detail = FailureDetail(why);
    if (why == UpdateOutcome::InvalidImage && !m_copy.Running()) {
      if (std::string refusal = m_Session.ImageRefusal(); !refusal.empty()) detail = std::move(refusal);
    }
    if (!detail.empty()) {
      shown += "\n" + detail;
    }
  }
  int result = IDCANCEL;
  const bool answered = m_mailbox.Call([&] {
    if (m_pView == nullptr) return;
    // A message that tells how the update ended makes the close question
    // below it stale.
    if (mode != PROMPT_OKCANCEL) WithdrawCloseQuestion();
    const ScreenRect window = m_pView->WindowRect().value_or(ScreenRect{});
    const auto [x, y] = PromptPosition(window, m_pView->PrimaryScreenSize());
    CPromptDlg prompt;
    prompt.SetPosition(x, y);
    prompt.SetText(shown);
    prompt.SetMode(mode);
    result = m_pView->RunPrompt(prompt);
  });
  return answered ? result : IDCANCEL;
}

void CUpdateDlg::ShowMessageBox(const std::string& text, const std::string& caption) {
  const bool success = text == LoadLangString(IDS_UPDATE_SUCCESS);
  if (success) ExpectVersionAfterSuccess();
  m_mailbox.Call([&] {
    if (m_pView == nullptr) return;
    WithdrawCloseQuestion();
    m_pView->RunMessageBox(text, caption);
  });
  if (success) SuccessClosed();
}

void CUpdateDlg::SuccessClosed() {
  std::string reason;
  {
    std::lock_guard lock(m_verifyMutex);
    m_bSuccessShowing = false;
    m_verifyUntil = std::chrono::steady_clock::now() + VERIFY_WINDOW;
    reason = std::exchange(m_notTakenReason, std::string());
  }
  if (!reason.empty()) ShowNotTaken(reason);
}

std::optional<std::filesystem::path> CUpdateDlg::ChooseImageFile(
    const std::string& filter, const std::filesystem::path& initialDirectory,
    const std::string& initialName) {
  std::optional<std::filesystem::path> chosen;
  m_mailbox.Call([&] {
    if (m_pView == nullptr) return;
    // Only a plain name is proposed; a pattern stays with the filter.
    chosen = m_pView->RunFileDialog({FileTypesFromFilter(filter), initialDirectory,
                                     IsPlainFileName(initialName) ? initialName : std::string()});
  });
  if (m_copy.Running()) {
    // The version the receiver should report once it is back over HID.
    std::optional<std::uint32_t> version;
    if (chosen) {
      if (const std::optional<ImageHeaderInfo> info = ReadImageHeader(*chosen)) version = info->header.dwVersion;
    }
    std::lock_guard lock(m_verifyMutex);
    m_copiedImageVersion = version;
  }
  return chosen;
}

void CUpdateDlg::OnOutcome(UpdateOutcome outcome) {
  m_lastOutcome.store(outcome);
  m_mailbox.Post([this] { OnUpdateEnded(); });
}

}  // namespace kavrix
