// CButtonEx: a push button drawn entirely from three images (normal,
// hover, disabled). This class keeps the button's pointer state (hover
// flag, tracking, who holds the pointer capture, whether a press is
// pending) and decides which image to draw and when a click happens. A
// toolkit view (ui/qt/) feeds it the pointer events and draws the image
// it names.
#pragma once

namespace kavrix {

enum class ButtonImage { Normal, Hover, Disabled };

class CButtonEx {
 public:
  CButtonEx() = default;

  // Stores the resource IDs of the three images; only the low 16 bits of
  // each count.
  void LoadBitmaps(unsigned normal, unsigned hover, unsigned disabled);
  unsigned NormalBitmap() const { return m_nNormal; }
  unsigned HoverBitmap() const { return m_nHover; }
  unsigned DisabledBitmap() const { return m_nDisabled; }

  // The pointer moved; inside tells whether it lies in the client area.
  // Returns true when the button must be drawn again.
  bool OnMouseMove(bool inside);

  // The left button went down on the button: the press takes the capture.
  void OnLButtonDown();

  // The left button came up; inside tells whether over the button.
  // Returns true when this completes a click (pressed and released over
  // the button without the press having been cancelled).
  bool OnLButtonUp(bool inside);

  // Something else took the pointer capture (a window opened, the button
  // was disabled): a pending press is cancelled.
  void OnCaptureLost();

  // The image to draw now.
  ButtonImage Image(bool disabled) const;

  bool Hover() const { return m_bHover; }
  bool Tracking() const { return m_bTracking; }
  bool HasCapture() const { return m_bCapture; }
  bool Pressed() const { return m_bPressed; }

 private:
  void ReleaseCapture();

  bool m_bHover = false;
  bool m_bTracking = false;
  bool m_bCapture = false;   // this button holds the pointer capture
  bool m_bPressed = false;   // a press is pending (the button looks pushed)
  unsigned m_nNormal = 0;
  unsigned m_nHover = 0;
  unsigned m_nDisabled = 0;
};

}  // namespace kavrix
