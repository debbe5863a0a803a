#include "app/update_dlg.h"

#include <algorithm>

#include "app/dialog_layout.h"
#include "app/file_filter.h"
#include "device/device_globals.h"
#include "ui/lang.h"
#include "ui/prompt_dlg.h"

namespace kavrix {

std::atomic<CUpdateDlg*> g_pUpdateDlg{nullptr};

std::pair<int, int> PromptPosition(const ScreenRect& window, const ScreenSize& screen) {
  if (window.left != 0 && window.top != 0) return {window.left + 60, window.top + 125};
  // Integer division toward zero, as the screen-centring rule has it.
  const int cx0 = (screen.width - window.Width()) / 2;
  const int cy0 = (screen.height - window.Height()) / 2;
  return {cx0 + 60, cy0 + 125};
}

CUpdateDlg::CUpdateDlg(HidPortOpener& ports, DeviceEnumerator& enumerator, DeviceWatcher* watcher,
                       DriveList& drives, PowerInhibitor* inhibitor, TraceRecorder* trace)
    : m_hid(ports, enumerator),
      m_pWatcher(watcher),
      m_traceHost(*this, trace),
      m_transferHost(m_traceHost, inhibitor,
                     [trace](const std::string& what, const std::string& detail) {
                       if (trace) trace->Event({{"ev", "inhibitor"}, {"what", what}, {"detail", detail}});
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
  view.RunModal();
  Destroy();
  return IDCANCEL;
}

void CUpdateDlg::Create(UpdateView& view) {
  m_pView = &view;
  m_mailbox.SetWake([&view] { view.RequestDrain(); });
  OnInitDialog();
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

bool CUpdateDlg::OnInitDialog() {
  if (m_pView == nullptr) return false;
  m_pView->SetGuideText(LoadLangString(IDS_GUIDE_TEXT));
  m_pView->SetProgressRange(0, 100);
  m_nProgressLow = 0;
  m_nProgressHigh = 100;
  m_pView->SetProgress(0);
  m_Session.Initialise();
  m_hid.m_hNotifyWnd = m_pWatcher;
  m_pView->SetCaption(LoadLangString(IDS_APP_TITLE) + APP_TITLE_SUFFIX);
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
    m_copy.Start();
    return;
  }
  if (!m_hid.OpenDevice()) return;
  EnableUpdate(false);
  if (!m_Session.StartUpdateWorker()) {
    // The last worker has not ended yet: leave the button as presence says.
    EnableUpdate(m_hid.m_bDeviceFound.load());
  }
}

void CUpdateDlg::OnDeviceChange(DeviceEvent event) {
  if (m_bClosing) return;
  switch (event) {
    case DeviceEvent::DevNodesChanged:
      ReactToSearch(m_hid.FindDevice(), /*startListener=*/false);
      break;
    case DeviceEvent::Arrival:
      if (m_hid.FindDevice()) ReactToSearch(true, /*startListener=*/true);
      break;
    case DeviceEvent::RemoveComplete:
      if (!m_hid.FindDevice() && g_nDeviceType.load() == DEVICE_TYPE_RECEIVER) {
        ReactToSearch(false, /*startListener=*/false);
      }
      break;
  }
}

void CUpdateDlg::PollDeviceEvents() {
  if (m_pWatcher == nullptr) return;
  for (DeviceEvent event : m_pWatcher->TakeEvents()) OnDeviceChange(event);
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
  std::string text = present ? DeviceVersion() : std::string();
  m_mailbox.Post([this, text = std::move(text)] {
    if (m_pView != nullptr) m_pView->SetVersionText(text);
  });
}

void CUpdateDlg::SetVersionLabel(const std::string& text) {
  {
    std::lock_guard lock(m_versionMutex);
    m_strDeviceVersion = text;
  }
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

int CUpdateDlg::ShowPrompt(const std::string& text, int mode) {
  int result = IDCANCEL;
  const bool answered = m_mailbox.Call([&] {
    if (m_pView == nullptr) return;
    const ScreenRect window = m_pView->WindowRect().value_or(ScreenRect{});
    const auto [x, y] = PromptPosition(window, m_pView->PrimaryScreenSize());
    CPromptDlg prompt;
    prompt.SetPosition(x, y);
    prompt.SetText(text);
    prompt.SetMode(mode);
    result = m_pView->RunPrompt(prompt);
  });
  return answered ? result : IDCANCEL;
}

void CUpdateDlg::ShowMessageBox(const std::string& text, const std::string& caption) {
  m_mailbox.Call([&] {
    if (m_pView != nullptr) m_pView->RunMessageBox(text, caption);
  });
}

std::optional<std::filesystem::path> CUpdateDlg::ChooseImageFile(
    const std::string& filter, const std::filesystem::path& initialDirectory,
    const std::string& initialName) {
  std::optional<std::filesystem::path> chosen;
  m_mailbox.Call([&] {
    if (m_pView == nullptr) return;
    chosen = m_pView->RunFileDialog({NameFiltersFromFilter(filter), initialDirectory, initialName});
  });
  return chosen;
}

void CUpdateDlg::OnOutcome(UpdateOutcome outcome) { m_lastOutcome.store(outcome); }

}  // namespace kavrix
