#include "ui/win32/button_ex_win32.h"

#include <windowsx.h>

namespace kavrix::win32 {
namespace {

constexpr wchar_t kSelfProperty[] = L"KavrixButtonEx";

HBITMAP LoadImageId(HINSTANCE module, unsigned id) {
  return LoadBitmapW(module, MAKEINTRESOURCEW(id & 0xFFFFu));
}

}  // namespace

ButtonEx::~ButtonEx() {
  if (m_hWnd != nullptr) {
    // The window outlives us only if the parent was never destroyed:
    // put its own procedure back.
    SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnDefault));
    RemovePropW(m_hWnd, kSelfProperty);
  }
  for (HBITMAP bitmap : {m_bmpNormal, m_bmpHover, m_bmpDisabled}) {
    if (bitmap != nullptr) DeleteObject(bitmap);
  }
}

void ButtonEx::LoadBitmaps(HINSTANCE module, unsigned normal, unsigned hover, unsigned disabled) {
  m_model.LoadBitmaps(normal, hover, disabled);
  m_bmpNormal = LoadImageId(module, normal);
  m_bmpHover = LoadImageId(module, hover);
  m_bmpDisabled = LoadImageId(module, disabled);
  BITMAP info{};
  // Only the normal image is measured; DrawItem uses its size for all three.
  if (m_bmpNormal != nullptr && GetObjectW(m_bmpNormal, sizeof info, &info) == sizeof info) {
    m_nBmpWidth = info.bmWidth;
    m_nBmpHeight = info.bmHeight;
  }
}

bool ButtonEx::Create(DWORD style, const RECT& rect, HWND parent, int id) {
  m_hWnd = CreateWindowExW(0, L"BUTTON", L"", style | WS_CHILD | BS_OWNERDRAW, rect.left, rect.top,
                           rect.right - rect.left, rect.bottom - rect.top, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                           reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(parent, GWLP_HINSTANCE)), nullptr);
  if (m_hWnd == nullptr) return false;
  // The property goes in before the procedure is swapped, because StaticWndProc finds the object
  // through it and would otherwise send messages to DefWindowProcW, bypassing the button's own
  // procedure.
  SetPropW(m_hWnd, kSelfProperty, this);
  m_pfnDefault = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ButtonEx::StaticWndProc)));
  return true;
}

ButtonImage ButtonEx::CurrentImage() const {
  const bool disabled = m_hWnd != nullptr && (GetWindowLongW(m_hWnd, GWL_STYLE) & WS_DISABLED) != 0;
  // Hover needs the capture really held, not only remembered.
  const ButtonImage image = m_model.Image(disabled);
  if (image == ButtonImage::Hover && GetCapture() != m_hWnd) return ButtonImage::Normal;
  return image;
}

void ButtonEx::DrawItem(const DRAWITEMSTRUCT& item) {
  GetClientRect(m_hWnd, &m_rcClient);
  HBITMAP bitmap = nullptr;
  switch (CurrentImage()) {
    case ButtonImage::Disabled:
      bitmap = m_bmpDisabled;
      break;
    case ButtonImage::Hover:
      bitmap = m_bmpHover;
      break;
    case ButtonImage::Normal:
      bitmap = m_bmpNormal;
      break;
  }
  if (bitmap == nullptr) return;  // nothing to draw
  HDC memory = CreateCompatibleDC(item.hDC);
  if (memory == nullptr) return;
  HGDIOBJ previous = SelectObject(memory, bitmap);
  if (m_bStretched) {
    const int mode = SetStretchBltMode(item.hDC, HALFTONE);
    SetBrushOrgEx(item.hDC, 0, 0, nullptr);
    StretchBlt(item.hDC, m_rcClient.left, m_rcClient.top, m_rcClient.right - m_rcClient.left,
               m_rcClient.bottom - m_rcClient.top, memory, 0, 0, m_nBmpWidth, m_nBmpHeight, SRCCOPY);
    SetStretchBltMode(item.hDC, mode);
  } else {
    // Unscaled, from the image's origin at the client rectangle's corner.
    BitBlt(item.hDC, m_rcClient.left, m_rcClient.top, m_nBmpWidth, m_nBmpHeight, memory, 0, 0, SRCCOPY);
  }
  SelectObject(memory, previous);
  DeleteDC(memory);
}

LRESULT CALLBACK ButtonEx::StaticWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = static_cast<ButtonEx*>(GetPropW(hwnd, kSelfProperty));
  if (self == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    WNDPROC original = self->m_pfnDefault;
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
    RemovePropW(hwnd, kSelfProperty);
    // Clearing the handle keeps the destructor from touching a dead window. Default would now pass
    // a null handle, hence the direct call with hwnd.
    self->m_hWnd = nullptr;
    return CallWindowProcW(original, hwnd, message, wParam, lParam);
  }
  return self->WndProc(message, wParam, lParam);
}

LRESULT ButtonEx::Default(UINT message, WPARAM wParam, LPARAM lParam) {
  return CallWindowProcW(m_pfnDefault, m_hWnd, message, wParam, lParam);
}

bool ButtonEx::PointInside(LPARAM lParam) const {
  RECT client{};
  GetClientRect(m_hWnd, &client);
  // Coordinates are signed: under capture, a pointer one pixel left of the button gives x = -1,
  // which LOWORD would read as 65535. PtInRect leaves out the right and bottom edges, so in a
  // client area 75 wide x = 75 is outside.
  const POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  return PtInRect(&client, pt) != FALSE;
}

void ButtonEx::SyncCapture() {
  const bool held = GetCapture() == m_hWnd;
  // SetCapture and ReleaseCapture can send WM_CAPTURECHANGED here before they return; the flag
  // keeps that from reaching the model as a loss.
  m_bSyncing = true;
  if (m_model.HasCapture() && !held) {
    SetCapture(m_hWnd);
  } else if (!m_model.HasCapture() && held) {
    ReleaseCapture();
  }
  m_bSyncing = false;
}

void ButtonEx::Redraw() { InvalidateRect(m_hWnd, nullptr, TRUE); }

LRESULT ButtonEx::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_MOUSEMOVE: {
      const LRESULT result = Default(message, wParam, lParam);
      // The capture may have gone elsewhere since the model last looked.
      if (m_model.HasCapture() && GetCapture() != m_hWnd) m_model.OnCaptureLost();
      if (m_model.OnMouseMove(PointInside(lParam))) {
        SyncCapture();
        Redraw();
      }
      return result;
    }
    case WM_LBUTTONDOWN: {
      m_model.OnLButtonDown();
      if (GetFocus() != m_hWnd) SetFocus(m_hWnd);
      // The button procedure starts its press and takes the capture.
      const LRESULT result = Default(message, wParam, lParam);
      Redraw();
      return result;
    }
    case WM_LBUTTONUP: {
      // The model hears of the release first, since the default handling gives up the capture and
      // that comes back as OnCaptureLost. BN_CLICKED also runs the parent's handler inside that
      // call, so the handler must leave this object alive for the Redraw after it.
      m_model.OnLButtonUp(PointInside(lParam));
      if (GetFocus() != m_hWnd) SetFocus(m_hWnd);
      // The button procedure releases the capture and, over the button,
      // sends BN_CLICKED to the parent.
      const LRESULT result = Default(message, wParam, lParam);
      Redraw();
      return result;
    }
    case WM_CAPTURECHANGED:
      if (!m_bSyncing && reinterpret_cast<HWND>(lParam) != m_hWnd) {
        m_model.OnCaptureLost();
        Redraw();
      }
      return Default(message, wParam, lParam);
    case WM_ENABLE: {
      const LRESULT result = Default(message, wParam, lParam);
      // The disabled state is not stored: CurrentImage reads it from the window style, so a
      // repaint is enough.
      Redraw();
      return result;
    }
    default:
      return Default(message, wParam, lParam);
  }
}

}  // namespace kavrix::win32
