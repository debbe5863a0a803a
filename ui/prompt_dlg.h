// CPromptDlg: the skinned message box's behaviour, free of any toolkit.
// It holds what the caller configured (position, text, mode) and decides
// which buttons exist, where they sit, which images they draw and which
// result each command ends the prompt with. A toolkit view (ui/qt/) draws
// it and forwards commands here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "update/update_host.h"

namespace kavrix {

// Control and command IDs of the prompt.
inline constexpr int IDD_PROMPT = 111;
inline constexpr int IDC_PROMPT_TEXT = 114;
inline constexpr int IDC_PROMPT_OK = 124;
inline constexpr int IDC_PROMPT_CANCEL = 127;
inline constexpr int IDC_PROMPT_CANCEL_ALT = 128;  // a second Cancel command

// The prompt's fixed size in pixels (client area and window alike).
inline constexpr int PROMPT_WIDTH = 300;
inline constexpr int PROMPT_HEIGHT = 127;

// Colours as 0xRRGGBB.
inline constexpr unsigned PROMPT_FACE_COLOR = 0x8D161E;
inline constexpr unsigned PROMPT_TEXT_COLOR = 0xFFFFFF;

// A rectangle in client coordinates: right and bottom are exclusive.
struct PromptRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const PromptRect&) const = default;
};

// One bitmap button of the prompt.
struct PromptButton {
  int id = 0;                  // IDC_PROMPT_OK or IDC_PROMPT_CANCEL
  PromptRect rect;             // where it sits on the face
  unsigned normalBitmap = 0;   // resource IDs of its three images
  unsigned hoverBitmap = 0;
  unsigned disabledBitmap = 0;
  bool operator==(const PromptButton&) const = default;
};

// The area above the button row that holds the message.
inline constexpr PromptRect PROMPT_TEXT_RECT{20, 16, 280, 86};

// The face's lengths are pixels at 96 dpi. A view whose font grows with
// the screen's DPI grows the face with it: every length times dpi / 96,
// rounded half away from zero (as MulDiv does). A dpi of 0 or less counts
// as 96.
inline constexpr int PROMPT_BASE_DPI = 96;
int ScaleForDpi(int pixels, int dpi);
// Each edge scaled on its own, so that rectangles which meet still meet.
PromptRect ScaleForDpi(const PromptRect& rect, int dpi);

class CPromptDlg {
 public:
  CPromptDlg() = default;

  // Screen coordinates of the prompt's top-left corner, used unchanged
  // (never clamped to a screen).
  void SetPosition(int x, int y);
  // The message; may be empty.
  void SetText(std::string text);
  // PROMPT_OKCANCEL shows OK and Cancel; any other value OK alone.
  void SetMode(int mode);

  int Left() const { return m_nLeft; }
  int Top() const { return m_nTop; }
  const std::string& Text() const { return m_strText; }
  int Mode() const { return m_nMode; }

  // The buttons the mode asks for, in creation order (OK first).
  std::vector<PromptButton> Buttons() const;

  // The result a command ends the prompt with: IDOK for IDC_PROMPT_OK,
  // IDCANCEL for IDC_PROMPT_CANCEL and IDC_PROMPT_CANCEL_ALT; empty for
  // any other command, which leaves the prompt open.
  static std::optional<int> ResultForCommand(int commandId);

  // The result of Enter, whichever button has the focus (the bitmap
  // buttons are no default buttons): always IDOK.
  static int ResultForEnter() { return IDOK; }

  // The result of a close request or of Escape: always IDCANCEL.
  static int ResultForClose() { return IDCANCEL; }

 private:
  int m_nLeft = 0;
  int m_nTop = 0;
  std::string m_strText;
  int m_nMode = 0;
};

}  // namespace kavrix
