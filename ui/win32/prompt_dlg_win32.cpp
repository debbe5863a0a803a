#include "ui/win32/prompt_dlg_win32.h"

#include <algorithm>
#include <string>

#include "text/lang.h"
#include "ui/win32/text_win32.h"

namespace kavrix::win32 {
namespace {

COLORREF ToColorRef(unsigned rgb) {
  return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// Styles of the bitmap buttons; creation adds WS_CHILD and BS_OWNERDRAW.
constexpr DWORD kButtonStyle = WS_VISIBLE | WS_TABSTOP | BS_FLAT | BS_BITMAP;

// The height the static control needs for text, wrapped at width.
int TextHeight(HWND control, const std::wstring& text, int width) {
  HDC dc = GetDC(control);
  if (dc == nullptr) return 0;
  HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
  RECT rc{0, 0, width, 0};
  DrawTextW(dc, text.empty() ? L" " : text.c_str(), -1, &rc, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(dc, previous);
  ReleaseDC(control, dc);
  return rc.bottom - rc.top;
}

}  // namespace

PromptDlg::PromptDlg(HINSTANCE module, const CPromptDlg& model)
    : Dialog(module, IDD_PROMPT), m_model(model) {}

PromptDlg::~PromptDlg() {
  // The window (and the button windows with it) goes first; then the
  // button objects, Cancel before OK, then the drawing objects.
  if (HWND hwnd = Handle(); hwnd != nullptr) DestroyWindow(hwnd);
  m_pBtnCancel.reset();
  m_pBtnOk.reset();
  if (m_hFaceBrush != nullptr) DeleteObject(m_hFaceBrush);
  if (m_hBackground != nullptr) DeleteObject(m_hBackground);
}

BOOL PromptDlg::OnInitDialog() {
  HWND hwnd = Handle();
  // The face is laid out in pixels at 96 dpi, like its images; its font
  // (the template's) grows with the screen's DPI, so the face grows with
  // it, images and all.
  m_nDpi = PROMPT_BASE_DPI;
  if (HDC dc = GetDC(hwnd); dc != nullptr) {
    m_nDpi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(hwnd, dc);
  }
  // At the position given, never moved onto a screen.
  MoveWindow(hwnd, m_model.Left(), m_model.Top(), ScaleForDpi(PROMPT_WIDTH, m_nDpi),
             ScaleForDpi(PROMPT_HEIGHT, m_nDpi), TRUE);
  if (m_hFaceBrush == nullptr) m_hFaceBrush = CreateSolidBrush(ToColorRef(PROMPT_FACE_COLOR));
  if (m_hBackground == nullptr) m_hBackground = LoadBitmapW(Module(), MAKEINTRESOURCEW(IDB_PROMPT_BG));

  for (const PromptButton& spec : m_model.Buttons()) {
    auto button = std::make_unique<ButtonEx>();
    button->LoadBitmaps(Module(), spec.normalBitmap, spec.hoverBitmap, spec.disabledBitmap);
    const PromptRect at = ScaleForDpi(spec.rect, m_nDpi);
    button->SetStretched(m_nDpi != PROMPT_BASE_DPI);
    button->Create(kButtonStyle, RECT{at.left, at.top, at.right, at.bottom}, hwnd, spec.id);
    (spec.id == IDC_PROMPT_OK ? m_pBtnOk : m_pBtnCancel) = std::move(button);
  }

  // The message keeps to the area above the buttons and inside the
  // background's outline, centred in it.
  if (HWND text = GetDlgItem(hwnd, IDC_PROMPT_TEXT); text != nullptr) {
    const PromptRect area = ScaleForDpi(PROMPT_TEXT_RECT, m_nDpi);
    const std::wstring message = Widen(m_model.Text());
    SetWindowTextW(text, message.c_str());
    const int height = std::min(TextHeight(text, message, area.Width()), area.Height());
    MoveWindow(text, area.left, area.top + (area.Height() - height) / 2, area.Width(), height, FALSE);
  }
  return TRUE;
}

void PromptDlg::OnDestroy() {}

bool PromptDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  static constexpr MessageMapEntry<PromptDlg> kMessageMap[] = {
      {WM_CTLCOLORSTATIC, 0, 0, &PromptDlg::OnCtlColorStatic},
      {WM_ERASEBKGND, 0, 0, &PromptDlg::OnEraseBkgnd},
      {WM_LBUTTONDOWN, 0, 0, &PromptDlg::OnLButtonDown},
      {WM_DRAWITEM, 0, 0, &PromptDlg::OnDrawItem},
      {WM_COMMAND, IDOK, BN_CLICKED, &PromptDlg::OnCommand},
      {WM_COMMAND, IDCANCEL, BN_CLICKED, &PromptDlg::OnCommand},
      {WM_COMMAND, IDC_PROMPT_OK, BN_CLICKED, &PromptDlg::OnCommand},
      {WM_COMMAND, IDC_PROMPT_CANCEL, BN_CLICKED, &PromptDlg::OnCommand},
      {WM_COMMAND, IDC_PROMPT_CANCEL_ALT, BN_CLICKED, &PromptDlg::OnCommand},
  };
  return DispatchMessageMap(this, kMessageMap, message, wParam, lParam, result);
}

LRESULT PromptDlg::OnCtlColorStatic(WPARAM wParam, LPARAM lParam) {
  auto* dc = reinterpret_cast<HDC>(wParam);
  auto* control = reinterpret_cast<HWND>(lParam);
  if (GetDlgCtrlID(control) != IDC_PROMPT_TEXT) {
    return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
  }
  SetTextColor(dc, ToColorRef(PROMPT_TEXT_COLOR));
  SetBkColor(dc, ToColorRef(PROMPT_FACE_COLOR));
  return reinterpret_cast<LRESULT>(m_hFaceBrush);
}

LRESULT PromptDlg::OnEraseBkgnd(WPARAM wParam, LPARAM /*lParam*/) {
  auto* dc = reinterpret_cast<HDC>(wParam);
  RECT client{};
  GetClientRect(Handle(), &client);
  if (m_hBackground == nullptr) {
    FillRect(dc, &client, m_hFaceBrush);
    return TRUE;
  }
  HDC memory = CreateCompatibleDC(dc);
  HGDIOBJ previous = SelectObject(memory, m_hBackground);
  if (client.right == PROMPT_WIDTH && client.bottom == PROMPT_HEIGHT) {
    BitBlt(dc, 0, 0, PROMPT_WIDTH, PROMPT_HEIGHT, memory, 0, 0, SRCCOPY);
  } else {
    // A face grown with the DPI: the image stretched over all of it.
    const int mode = SetStretchBltMode(dc, HALFTONE);
    SetBrushOrgEx(dc, 0, 0, nullptr);
    StretchBlt(dc, 0, 0, client.right, client.bottom, memory, 0, 0, PROMPT_WIDTH, PROMPT_HEIGHT, SRCCOPY);
    SetStretchBltMode(dc, mode);
  }
  SelectObject(memory, previous);
  DeleteDC(memory);
  return TRUE;
}

LRESULT PromptDlg::OnLButtonDown(WPARAM /*wParam*/, LPARAM /*lParam*/) {
  // SC_MOVE with HTCLIENT in the low bits: the system moves the prompt with
  // the pointer until the button is released. The press goes no further.
  SendMessageW(Handle(), WM_SYSCOMMAND, 0xF011, 0);
  return 0;
}

LRESULT PromptDlg::OnDrawItem(WPARAM /*wParam*/, LPARAM lParam) {
  const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
  for (ButtonEx* button : {m_pBtnOk.get(), m_pBtnCancel.get()}) {
    if (button != nullptr && button->Handle() == item->hwndItem) {
      button->DrawItem(*item);
      return TRUE;
    }
  }
  return FALSE;
}

LRESULT PromptDlg::OnCommand(WPARAM wParam, LPARAM /*lParam*/) {
  const int id = LOWORD(wParam);
  // IDOK is the dialog manager's Enter; IDCANCEL its Escape and close.
  if (id == IDOK) {
    EndDialog(CPromptDlg::ResultForEnter());
  } else if (id == IDCANCEL) {
    EndDialog(CPromptDlg::ResultForClose());
  } else if (const std::optional<int> r = CPromptDlg::ResultForCommand(id)) {
    EndDialog(*r);
  }
  return 0;
}

}  // namespace kavrix::win32
