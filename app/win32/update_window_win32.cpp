#include "app/win32/update_window_win32.h"

#include <commctrl.h>
#include <commdlg.h>
#include <dbt.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include "app/dialog_layout.h"
#include "text/lang.h"
#include "ui/win32/prompt_dlg_win32.h"
#include "ui/win32/text_win32.h"

namespace kavrix::win32 {
namespace {

// A window message as the presenter's key filter judges it.
WindowMessage FilterMessageOf(const MSG& msg) {
  switch (msg.message) {
    case WM_KEYDOWN:
      return {MessageKind::KeyDown, static_cast<unsigned>(msg.wParam)};
    case WM_SYSKEYDOWN:
      return {MessageKind::SysKeyDown, static_cast<unsigned>(msg.wParam)};
    case WM_HOTKEY:
      return {MessageKind::HotKey, 0};
    case WM_NCLBUTTONDOWN:
      return {MessageKind::NcLButtonDown, 0};
    default:
      return {MessageKind::Other, 0};
  }
}

// The fonts of the controls of the UI thread's windows (see
// SIM_FONTS_COPYDATA).
BOOL CALLBACK AppendChildFont(HWND hwnd, LPARAM lParam) {
  auto* out = reinterpret_cast<std::vector<char>*>(lParam);
  auto font = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
  LOGFONTW description{};
  if (font == nullptr || GetObjectW(font, sizeof description, &description) != sizeof description) return TRUE;
  const auto handle = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(hwnd));
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((handle >> (8 * i)) & 0xFF));
  const auto* bytes = reinterpret_cast<const char*>(&description);
  out->insert(out->end(), bytes, bytes + sizeof description);
  return TRUE;
}

BOOL CALLBACK AppendWindowFonts(HWND hwnd, LPARAM lParam) {
  EnumChildWindows(hwnd, &AppendChildFont, lParam);
  return TRUE;
}

bool WriteControlFonts(const std::filesystem::path& file) {
  std::vector<char> out;
  EnumThreadWindows(GetCurrentThreadId(), &AppendWindowFonts, reinterpret_cast<LPARAM>(&out));
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(out.data(), static_cast<std::streamsize>(out.size()));
  stream.close();
  return static_cast<bool>(stream);
}

struct OwnedWindows {
  HWND owner;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectOwned(HWND hwnd, LPARAM lParam) {
  auto* owned = reinterpret_cast<OwnedWindows*>(lParam);
  if (hwnd != owned->owner && GetWindow(hwnd, GW_OWNER) == owned->owner) owned->found.push_back(hwnd);
  return TRUE;
}

}  // namespace

std::wstring OpenFileFilter(const std::vector<FileTypeFilter>& fileTypes) {
  std::wstring filter;
  for (const FileTypeFilter& type : fileTypes) {
    filter += Widen(type.label);
    filter.push_back(L'\0');
    filter += Widen(type.pattern);
    filter.push_back(L'\0');
  }
  filter.push_back(L'\0');
  return filter;
}

UpdateWindow::UpdateWindow(HINSTANCE module, CUpdateDlg& dlg)
    : Dialog(module, IDD_UPDATE_DIALOG), m_dlg(dlg) {
  m_hIcon = LoadIconW(module, MAKEINTRESOURCEW(IDI_APP_ICON));
  m_nSimMessage = RegisterWindowMessageW(SIM_RECEIVER_MESSAGE);
}

UpdateWindow::~UpdateWindow() {
  if (HWND hwnd = Handle(); hwnd != nullptr) DestroyWindow(hwnd);
  if (m_hGuideFont != nullptr) DeleteObject(m_hGuideFont);
}

bool UpdateWindow::CreateWindowFromTemplate() {
  // The progress bar's class lives in the common controls.
  INITCOMMONCONTROLSEX classes{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&classes);
  return Create(nullptr);
}

BOOL UpdateWindow::OnInitDialog() {
  HWND hwnd = Handle();
  SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
  m_pVersionLabel = GetDlgItem(hwnd, IDC_VERSION_TEXT);
  m_pGuideText = GetDlgItem(hwnd, IDC_GUIDE_TEXT);
  m_pProgress = GetDlgItem(hwnd, IDC_PROGRESS);
  m_pUpdateButton = GetDlgItem(hwnd, IDC_USB_UPDATE);
  // The instructions' own font: a character cell of Arial 15 pixels high
  // at 96 dpi, growing with the screen's DPI as the dialog font does.
  int dpi = USER_DEFAULT_SCREEN_DPI;
  if (HDC dc = GetDC(hwnd); dc != nullptr) {
    dpi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(hwnd, dc);
  }
  m_hGuideFont = CreateFontW(MulDiv(15, dpi, USER_DEFAULT_SCREEN_DPI), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                             ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                             FF_SWISS | DEFAULT_PITCH, L"Arial");
  if (m_hGuideFont != nullptr) SendMessageW(m_pGuideText, WM_SETFONT, reinterpret_cast<WPARAM>(m_hGuideFont), TRUE);
  // The status line is no control of the template: it is made here, in the
  // version label's place but across the controls' width, in the dialog
  // font, and shown only while there is no version to show.
  RECT status{DLG_STATUS_TEXT.x, DLG_STATUS_TEXT.y, DLG_STATUS_TEXT.x + DLG_STATUS_TEXT.width,
              DLG_STATUS_TEXT.y + DLG_STATUS_TEXT.height};
  MapDialogRect(hwnd, &status);
  m_pStatusText = CreateWindowExW(0, L"Static", L"", WS_CHILD | WS_GROUP | SS_CENTER | SS_NOPREFIX, status.left,
                                  status.top, status.right - status.left, status.bottom - status.top, hwnd,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_STATUS_TEXT)), Module(), nullptr);
  if (m_pStatusText != nullptr) {
    SendMessageW(m_pStatusText, WM_SETFONT, SendMessageW(m_pVersionLabel, WM_GETFONT, 0, 0), FALSE);
  }
  // The template sits at 0,0 without DS_CENTER: the window opens centred.
  CenterOnScreen(hwnd);
  if (DeviceWatcher* watcher = m_dlg.Watcher(); watcher != nullptr && watcher->EventFd() < 0) {
    // The watcher's notifications arrive on a thread of its own: it posts
    // to this window, whose thread runs the presence reactions from its
    // own message loop, never inside a broadcast or a sent message.
    watcher->SetEventsPendingCallback([hwnd] { PostMessageW(hwnd, WM_APP_DEVICE_EVENTS, 0, 0); });
  }
  return TRUE;
}

void UpdateWindow::OnDestroy() {
  KillTimer(Handle(), PRESENTER_TIMER_ID);
  KillTimer(Handle(), DEVICE_EVENTS_TIMER_ID);
  SetTransferRunning(false);
  if (DeviceWatcher* watcher = m_dlg.Watcher(); watcher != nullptr) watcher->SetEventsPendingCallback({});
}

bool UpdateWindow::PreTranslateMessage(MSG& msg) {
  HWND hwnd = Handle();
  if (hwnd == nullptr || (msg.hwnd != hwnd && !IsChild(hwnd, msg.hwnd))) return false;
  return m_dlg.PreTranslateMessage(FilterMessageOf(msg));
}

bool UpdateWindow::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  static constexpr MessageMapEntry<UpdateWindow> kMessageMap[] = {
      {WM_PAINT, 0, 0, &UpdateWindow::OnPaint},
      {WM_QUERYDRAGICON, 0, 0, &UpdateWindow::OnQueryDragIcon},
      {WM_LBUTTONDOWN, 0, 0, &UpdateWindow::OnLButtonDown},
      {WM_DEVICECHANGE, 0, 0, &UpdateWindow::OnDeviceChange},
      {WM_TIMER, 0, 0, &UpdateWindow::OnTimer},
      {WM_APP_DRAIN, 0, 0, &UpdateWindow::OnDrain},
      {WM_APP_DEVICE_EVENTS, 0, 0, &UpdateWindow::OnDeviceEvents},
      {WM_QUERYENDSESSION, 0, 0, &UpdateWindow::OnQueryEndSession},
      {WM_ENDSESSION, 0, 0, &UpdateWindow::OnEndSession},
      {WM_COMMAND, IDC_USB_UPDATE, BN_CLICKED, &UpdateWindow::OnBnClickedUsbUpdate},
      {WM_COMMAND, IDCANCEL, BN_CLICKED, &UpdateWindow::OnCancel},
      {WM_COMMAND, IDOK, BN_CLICKED, &UpdateWindow::OnOk},
  };
  if (DispatchMessageMap(this, kMessageMap, message, wParam, lParam, result)) {
    // Painting while not iconic is the dialog's own.
    return !(message == WM_PAINT && *result == -1);
  }
  if (message == WM_COPYDATA) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    *result = 0;
    // Only behind --simulate, where the record is there to be asked for.
    if (m_simRecord && data != nullptr && data->lpData != nullptr && data->cbData >= sizeof(wchar_t)) {
      const auto* text = static_cast<const wchar_t*>(data->lpData);
      const std::wstring path(text, wcsnlen(text, data->cbData / sizeof(wchar_t)));
      if (path.empty()) {
        *result = 0;
      } else if (data->dwData == SIM_RECORD_COPYDATA) {
        *result = m_simRecord(path) ? 1 : 0;
      } else if (data->dwData == SIM_FONTS_COPYDATA) {
        *result = WriteControlFonts(path) ? 1 : 0;
      }
    }
    return true;
  }
  if (m_nSimMessage != 0 && message == m_nSimMessage) {
    if (m_simPlug) m_simPlug(wParam != 0);
    *result = m_simPlug ? 1 : 0;
    return true;
  }
  return false;
}

LRESULT UpdateWindow::OnPaint(WPARAM /*wParam*/, LPARAM /*lParam*/) {
  HWND hwnd = Handle();
  if (!IsIconic(hwnd)) return -1;  // the dialog paints itself
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  SendMessageW(hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client{};
  GetClientRect(hwnd, &client);
  const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
  DrawIcon(dc, x, y, m_hIcon);
  EndPaint(hwnd, &ps);
  return 0;
}

LRESULT UpdateWindow::OnQueryDragIcon(WPARAM /*wParam*/, LPARAM /*lParam*/) {
  return reinterpret_cast<LRESULT>(m_hIcon);
}

LRESULT UpdateWindow::OnLButtonDown(WPARAM wParam, LPARAM lParam) {
  // A press on the background or a static text (which let presses
  // through): SC_MOVE with HTCLIENT, the system's move loop until the
  // release; then the press's default processing.
  HWND hwnd = Handle();
  SendMessageW(hwnd, WM_SYSCOMMAND, 0xF011, 0);
  DefWindowProcW(hwnd, WM_LBUTTONDOWN, wParam, lParam);
  return 0;
}

LRESULT UpdateWindow::OnDeviceChange(WPARAM /*wParam*/, LPARAM /*lParam*/) {
  // The broadcasts a top-level window gets (any volume, port or device
  // node of the system) are not ours to decode: the device watcher alone
  // turns the receiver's own notifications into events and posts them
  // (WM_APP_DEVICE_EVENTS). Nothing runs here, so a broadcast delivered
  // while this thread waits in a sent message re-enters nothing.
  return TRUE;
}

LRESULT UpdateWindow::OnQueryEndSession(WPARAM /*wParam*/, LPARAM /*lParam*/) {
  // A logoff or restart while the receiver is written would cut the
  // transfer: refused until it ends (the reason is registered meanwhile).
  return m_bTransferRunning ? FALSE : TRUE;
}

LRESULT UpdateWindow::OnTimer(WPARAM wParam, LPARAM /*lParam*/) {
  if (wParam == PRESENTER_TIMER_ID) m_dlg.OnTimer();
  if (wParam == DEVICE_EVENTS_TIMER_ID) {
    KillTimer(Handle(), DEVICE_EVENTS_TIMER_ID);
    m_bDeviceEventsArmed = false;
    m_dlg.PollDeviceEvents();
  }
  return 0;
}

LRESULT UpdateWindow::OnEndSession(WPARAM wParam, LPARAM /*lParam*/) {
  // The session ends: close without asking, as a termination does.
  if (wParam != FALSE) m_dlg.OnTerminate();
  return 0;
}

LRESULT UpdateWindow::OnDrain(WPARAM /*wParam*/, LPARAM /*lParam*/) {
  m_dlg.DrainUiTasks();
  return 0;
}

LRESULT UpdateWindow::OnDeviceEvents(WPARAM /*wParam*/, LPARAM /*lParam*/) {
  // Armed once by the first notice, not pushed back by later ones: a steady
  // stream of events is still taken every DEVICE_EVENTS_SETTLE_MS.
  if (m_bDeviceEventsArmed) return 0;
  if (SetTimer(Handle(), DEVICE_EVENTS_TIMER_ID, DEVICE_EVENTS_SETTLE_MS, nullptr) != 0) {
    m_bDeviceEventsArmed = true;
  } else {
    m_dlg.PollDeviceEvents();
  }
  return 0;
}

LRESULT UpdateWindow::OnBnClickedUsbUpdate(WPARAM /*wParam*/, LPARAM /*lParam*/) {
  m_dlg.OnBnClickedUsbUpdate();
  return 0;
}

LRESULT UpdateWindow::OnCancel(WPARAM /*wParam*/, LPARAM /*lParam*/) {
  // The close box, the system menu and Alt+F4 (Escape is filtered). During
  // an update the presenter asks first, and the user may keep it open.
  if (!m_dlg.OnCloseRequest()) return 0;
  m_dlg.OnClose();
  EndDialog(IDCANCEL);
  return 0;
}

LRESULT UpdateWindow::OnOk(WPARAM /*wParam*/, LPARAM /*lParam*/) {
  return 0;  // Enter never ends the window
}

void UpdateWindow::RequestDrain() {
  if (HWND hwnd = Handle(); hwnd != nullptr) PostMessageW(hwnd, WM_APP_DRAIN, 0, 0);
}

void UpdateWindow::SetCaption(const std::string& text) { SetWindowTextW(Handle(), Widen(text).c_str()); }

void UpdateWindow::SetGuideText(const std::string& text) { SetWindowTextW(m_pGuideText, Widen(text).c_str()); }

void UpdateWindow::SetButtonEnabled(bool enable) { EnableWindow(m_pUpdateButton, enable ? TRUE : FALSE); }

void UpdateWindow::SetVersionText(const std::string& text) {
  m_strVersionText = text;
  ShowVersionLabel();
}

void UpdateWindow::SetStatusText(const std::string& text) {
  m_strStatusText = text;
  ShowVersionLabel();
}

void UpdateWindow::ShowVersionLabel() {
  // The status line takes the version label's place while there is no
  // version to show; one of the two is visible at a time.
  const bool status = m_strVersionText.empty() && !m_strStatusText.empty() && m_pStatusText != nullptr;
  SetWindowTextW(m_pVersionLabel, Widen(m_strVersionText).c_str());
  if (m_pStatusText != nullptr) SetWindowTextW(m_pStatusText, Widen(status ? m_strStatusText : "").c_str());
  ShowWindow(m_pVersionLabel, status ? SW_HIDE : SW_SHOWNA);
  if (m_pStatusText != nullptr) ShowWindow(m_pStatusText, status ? SW_SHOWNA : SW_HIDE);
}

void UpdateWindow::StartTimer(int intervalMs) {
  if (HWND hwnd = Handle(); hwnd != nullptr) {
    SetTimer(hwnd, PRESENTER_TIMER_ID, static_cast<UINT>(intervalMs), nullptr);
  }
}

void UpdateWindow::SetProgressRange(int low, int high) {
  SendMessageW(m_pProgress, PBM_SETRANGE, 0, MAKELPARAM(low, high));
}

void UpdateWindow::SetProgress(int position) { SendMessageW(m_pProgress, PBM_SETPOS, static_cast<WPARAM>(position), 0); }

void UpdateWindow::SetAccessHint(bool /*denied*/) {
  // Windows opens HID devices for every user; there is no rule to point to.
}

std::optional<ScreenRect> UpdateWindow::WindowRect() const {
  RECT rc{};
  if (Handle() == nullptr || !GetWindowRect(Handle(), &rc)) return std::nullopt;
  return ScreenRect{rc.left, rc.top, rc.right, rc.bottom};
}

ScreenSize UpdateWindow::PrimaryScreenSize() const {
  return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

int UpdateWindow::RunPrompt(const CPromptDlg& prompt) {
  if (m_bQuestionsCancelled) return IDCANCEL;
  PromptDlg dialog(Module(), prompt);
  m_openPrompts.emplace_back(&prompt, &dialog);
  const INT_PTR result = dialog.DoModal(Handle());
  std::erase(m_openPrompts, std::pair<const CPromptDlg*, Dialog*>(&prompt, &dialog));
  return result < 0 ? PROMPT_FAILED : static_cast<int>(result);
}

void UpdateWindow::WithdrawPrompt(const CPromptDlg& prompt) {
  for (const auto& [model, dialog] : m_openPrompts) {
    if (model != &prompt) continue;
    // Hidden now; its loop ends once the loops of questions above it have.
    if (dialog->Handle() != nullptr) ShowWindow(dialog->Handle(), SW_HIDE);
    dialog->EndDialog(IDCANCEL);
  }
}

void UpdateWindow::SetTransferRunning(bool running) {
  if (running == m_bTransferRunning) return;
  m_bTransferRunning = running;
  HWND hwnd = Handle();
  if (hwnd == nullptr) return;
  // What a logoff or restart screen shows beside the program's name.
  if (running) {
    ShutdownBlockReasonCreate(hwnd, Widen(LoadLangString(IDS_SHUTDOWN_BLOCK_REASON)).c_str());
  } else {
    ShutdownBlockReasonDestroy(hwnd);
  }
}

void UpdateWindow::RunMessageBox(const std::string& text, const std::string& caption) {
  if (m_bQuestionsCancelled) return;
  MessageBoxW(Handle(), Widen(text).c_str(), Widen(caption).c_str(), MB_OK);
}

std::optional<std::filesystem::path> UpdateWindow::RunFileDialog(const FileDialogRequest& request) {
  if (m_bQuestionsCancelled) return std::nullopt;
  const std::wstring filter = OpenFileFilter(request.fileTypes);
  const std::wstring directory = request.initialDirectory.wstring();
  std::vector<wchar_t> file(32768, L'\0');
  const std::wstring name = Widen(request.initialName);
  if (name.size() < file.size()) {
    std::copy(name.begin(), name.end(), file.begin());
  }
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = Handle();
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrInitialDir = directory.empty() ? nullptr : directory.c_str();
  // The process's current directory stays where it was: left on the
  // folder of the image, it would keep a removable drive from ejecting.
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
  if (!GetOpenFileNameW(&ofn) || file[0] == L'\0') return std::nullopt;
  return std::filesystem::path(std::wstring(file.data()));
}

void UpdateWindow::CancelQuestions() {
  m_bQuestionsCancelled = true;
  // The prompt, the file dialog and the message boxes are all owned by
  // this window on this thread: each is told Cancel, as Escape would.
  OwnedWindows owned{Handle(), {}};
  if (owned.owner == nullptr) return;
  EnumThreadWindows(GetCurrentThreadId(), &CollectOwned, reinterpret_cast<LPARAM>(&owned));
  for (HWND hwnd : owned.found) PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
}

void UpdateWindow::RunModal() { RunModalLoop(); }

void UpdateWindow::EndModal() { EndDialog(IDCANCEL); }

}  // namespace kavrix::win32
