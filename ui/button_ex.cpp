#include "ui/button_ex.h"

namespace kavrix {

void CButtonEx::LoadBitmaps(unsigned normal, unsigned hover, unsigned disabled) {
  m_nNormal = normal & 0xFFFFu;
  m_nHover = hover & 0xFFFFu;
  m_nDisabled = disabled & 0xFFFFu;
}

void CButtonEx::ReleaseCapture() {
  // Losing the capture cancels a pending press, as a push button does.
  m_bCapture = false;
  m_bPressed = false;
}

bool CButtonEx::OnMouseMove(bool inside) {
  // Without the capture, movement outside the button never reaches it.
  if (!inside && !m_bCapture) return false;
  if (m_bTracking && m_bCapture) {
    if (inside) return false;  // still over the button: nothing changes
    m_bTracking = false;
    ReleaseCapture();
    m_bHover = false;
  } else {
    // Not tracking, or the capture went elsewhere (a click released it):
    // take it again to follow the pointer.
    m_bTracking = true;
    m_bCapture = true;
    m_bHover = true;
  }
  return true;
}

void CButtonEx::OnLButtonDown() {
  m_bHover = false;
  m_bPressed = true;
  m_bCapture = true;
}

bool CButtonEx::OnLButtonUp(bool inside) {
  m_bHover = true;
  const bool click = m_bPressed && inside;
  if (m_bPressed) ReleaseCapture();  // the press's capture ends with the release
  return click;
}

void CButtonEx::OnCaptureLost() { ReleaseCapture(); }

ButtonImage CButtonEx::Image(bool disabled) const {
  if (disabled) return ButtonImage::Disabled;
  if (m_bHover && m_bCapture) return ButtonImage::Hover;
  return ButtonImage::Normal;
}

}  // namespace kavrix
