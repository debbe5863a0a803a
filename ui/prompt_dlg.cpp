#include "ui/prompt_dlg.h"

#include <utility>

#include "text/lang.h"

namespace kavrix {

void CPromptDlg::SetPosition(int x, int y) {
  m_nLeft = x;
  m_nTop = y;
}

void CPromptDlg::SetText(std::string text) { m_strText = std::move(text); }

void CPromptDlg::SetMode(int mode) { m_nMode = mode; }

std::vector<PromptButton> CPromptDlg::Buttons() const {
  // The hover image sits two IDs above the normal one; disabled looks normal.
  auto button = [](int id, PromptRect rect, int imageOffset) {
    const unsigned normal = GetLangBitmapId(imageOffset);
    // IDB_CANCEL, 13, gives 4013 for normal and disabled and 4015 for hover.
    return PromptButton{id, rect, normal, normal + 2, normal};
  };
  if (m_nMode == PROMPT_OKCANCEL) {
    return {button(IDC_PROMPT_OK, {60, 90, 130, 112}, IDB_OK),
            button(IDC_PROMPT_CANCEL, {170, 90, 240, 112}, IDB_CANCEL)};
  }
  return {button(IDC_PROMPT_OK, {214, 90, 284, 112}, IDB_OK)};
}

int ScaleForDpi(int pixels, int dpi) {
  if (dpi <= 0 || dpi == PROMPT_BASE_DPI) return pixels;
  const long long product = static_cast<long long>(pixels) * dpi;
  const long long half = PROMPT_BASE_DPI / 2;
  return static_cast<int>(product >= 0 ? (product + half) / PROMPT_BASE_DPI : (product - half) / PROMPT_BASE_DPI);
}

PromptRect ScaleForDpi(const PromptRect& rect, int dpi) {
  return {ScaleForDpi(rect.left, dpi), ScaleForDpi(rect.top, dpi), ScaleForDpi(rect.right, dpi),
          ScaleForDpi(rect.bottom, dpi)};
}

std::optional<int> CPromptDlg::ResultForCommand(int commandId) {
  switch (commandId) {
    case IDC_PROMPT_OK:
      return IDOK;
    // Both cancel commands share one result, though Buttons only ever creates IDC_PROMPT_CANCEL.
    case IDC_PROMPT_CANCEL:
    case IDC_PROMPT_CANCEL_ALT:
      return IDCANCEL;
    default:
      return std::nullopt;
  }
}

}  // namespace kavrix
