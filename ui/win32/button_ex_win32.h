// The bitmap button on Win32: a standard push button, subclassed and
// owner-drawn, whose pointer state (hover, tracking, capture) follows the
// portable CButtonEx. The parent forwards WM_DRAWITEM to DrawItem; clicks
// reach the parent as BN_CLICKED from the button's own procedure.
#pragma once

#include "ui/win32/win32_api.h"

#include "ui/button_ex.h"

namespace kavrix::win32 {

class ButtonEx {
 public:
  ButtonEx() = default;
  ~ButtonEx();  // frees the three images
  ButtonEx(const ButtonEx&) = delete;
  ButtonEx& operator=(const ButtonEx&) = delete;

  // Loads the three images (only the low 16 bits of each ID count) from
  // module. Called once, before Create.
  void LoadBitmaps(HINSTANCE module, unsigned normal, unsigned hover, unsigned disabled);
  // Creates the button window with style (BS_OWNERDRAW is always added)
  // and an empty caption at rect (client coordinates of parent).
  bool Create(DWORD style, const RECT& rect, HWND parent, int id);
  // Stretched: the image fills the client area (a face grown with the
  // screen's DPI); otherwise it is drawn at its own size.
  void SetStretched(bool stretched) { m_bStretched = stretched; }

  // The parent's WM_DRAWITEM for this button.
  void DrawItem(const DRAWITEMSTRUCT& item);

  HWND Handle() const { return m_hWnd; }
  const CButtonEx& Model() const { return m_model; }
  // The image DrawItem draws now.
  ButtonImage CurrentImage() const;

 private:
  static LRESULT CALLBACK StaticWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Default(UINT message, WPARAM wParam, LPARAM lParam);
  bool PointInside(LPARAM lParam) const;
  // Takes or releases the pointer capture as the model now holds it.
  void SyncCapture();
  void Redraw();

  CButtonEx m_model;
  HWND m_hWnd = nullptr;
  WNDPROC m_pfnDefault = nullptr;
  RECT m_rcClient{};
  HBITMAP m_bmpNormal = nullptr;
  HBITMAP m_bmpHover = nullptr;
  HBITMAP m_bmpDisabled = nullptr;
  int m_nBmpWidth = 0;
  int m_nBmpHeight = 0;
  bool m_bStretched = false;
  bool m_bSyncing = false;  // our own capture change, not someone else's
};

}  // namespace kavrix::win32
