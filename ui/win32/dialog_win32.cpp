#include "ui/win32/dialog_win32.h"

namespace kavrix::win32 {
namespace {

// Messages whose result a dialog procedure returns itself instead of
// through DWLP_MSGRESULT.
bool ReturnsResultDirectly(UINT message) {
  switch (message) {
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_QUERYDRAGICON:
    case WM_INITDIALOG:
      return true;
    default:
      return false;
  }
}

}  // namespace

Dialog::Dialog(HINSTANCE module, int templateId) : m_hModule(module), m_nTemplateId(templateId) {}

Dialog::~Dialog() {
  if (m_hWnd != nullptr) {
    // The derived part is gone: detach before the window goes, so that no
    // message reaches a handler of it.
    HWND hwnd = m_hWnd;
    SetWindowLongPtrW(hwnd, DWLP_USER, 0);
    m_hWnd = nullptr;
    DestroyWindow(hwnd);
  }
}

bool Dialog::Create(HWND owner) {
  m_hOwner = owner;
  m_bEnded = false;
  HWND hwnd = CreateDialogParamW(m_hModule, MAKEINTRESOURCEW(m_nTemplateId), owner, &Dialog::StaticDialogProc,
                                 reinterpret_cast<LPARAM>(this));
  return hwnd != nullptr && m_hWnd == hwnd;
}

INT_PTR Dialog::RunModalLoop() {
  if (m_hWnd == nullptr) return -1;
  // As a modal dialog: the owner takes no input while this one is open.
  const bool disabledOwner = m_hOwner != nullptr && IsWindowEnabled(m_hOwner);
  if (disabledOwner) EnableWindow(m_hOwner, FALSE);
  ShowWindow(m_hWnd, SW_SHOW);
  MSG msg;
  while (!m_bEnded) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      // WM_QUIT ends this loop and goes on to the loops outside it.
      PostQuitMessage(static_cast<int>(msg.wParam));
      m_nResult = IDCANCEL;
      break;
    }
    if (got < 0) {
      m_nResult = -1;
      break;
    }
    if (PreTranslateMessage(msg)) continue;
    if (m_hWnd != nullptr && IsDialogMessageW(m_hWnd, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Re-enable the owner before this window goes, so that activation
  // returns to it rather than to another program.
  if (disabledOwner) EnableWindow(m_hOwner, TRUE);
  if (m_hWnd != nullptr) {
    if (m_hOwner != nullptr && GetActiveWindow() == m_hWnd) SetActiveWindow(m_hOwner);
    DestroyWindow(m_hWnd);
  }
  return m_nResult;
}

INT_PTR Dialog::DoModal(HWND owner) {
  if (!Create(owner)) return -1;
  return RunModalLoop();
}

void Dialog::EndDialog(INT_PTR result) {
  m_nResult = result;
  m_bEnded = true;
  // Wakes the modal loop if it is waiting for a message.
  if (m_hWnd != nullptr) PostMessageW(m_hWnd, WM_NULL, 0, 0);
}

INT_PTR CALLBACK Dialog::StaticDialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Dialog* self = nullptr;
  if (message == WM_INITDIALOG) {
    self = reinterpret_cast<Dialog*>(lParam);
    self->m_hWnd = hwnd;
    SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
  } else {
    self = reinterpret_cast<Dialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  }
  if (self == nullptr) return FALSE;
  const INT_PTR handled = self->DialogProc(message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, DWLP_USER, 0);
    self->m_hWnd = nullptr;
  }
  return handled;
}

INT_PTR Dialog::DialogProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) return OnInitDialog();
  if (message == WM_DESTROY) OnDestroy();
  LRESULT result = 0;
  if (!OnMessage(message, wParam, lParam, &result)) return FALSE;
  if (ReturnsResultDirectly(message)) return static_cast<INT_PTR>(result);
  SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, static_cast<LONG_PTR>(result));
  return TRUE;
}

void CenterOnScreen(HWND hwnd) {
  RECT rc{};
  if (!GetWindowRect(hwnd, &rc)) return;
  const int width = rc.right - rc.left;
  const int height = rc.bottom - rc.top;
  const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  SetWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace kavrix::win32
