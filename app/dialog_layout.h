// The main window's layout in dialog units and their conversion to pixels
// from the dialog font's metrics.
#pragma once

namespace kavrix {

// Control IDs of the main window.
inline constexpr int IDD_UPDATE_DIALOG = 102;
inline constexpr int IDC_GUIDE_TEXT = 115;
inline constexpr int IDC_VERSION_TEXT = 116;
inline constexpr int IDC_PROGRESS = 119;
inline constexpr int IDC_USB_UPDATE = 123;
// Not in the template: the status line, made when the window opens.
inline constexpr int IDC_STATUS_TEXT = 117;

struct DialogRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const DialogRect&) const = default;
};

// The template, in dialog units. The guide is wider than the dialog; the
// part beyond the client area is clipped.
inline constexpr DialogRect DLG_CLIENT{0, 0, 251, 162};
inline constexpr DialogRect DLG_PROGRESS{7, 7, 237, 14};
inline constexpr DialogRect DLG_GUIDE_TEXT{7, 23, 259, 82};
inline constexpr DialogRect DLG_VERSION_TEXT{83, 117, 85, 12};
inline constexpr DialogRect DLG_USB_UPDATE{7, 133, 237, 22};
// The status line ("no receiver"): as high as the version label and in its
// place, but across the controls' width, so that it keeps the label's centre.
inline constexpr DialogRect DLG_STATUS_TEXT{DLG_PROGRESS.x, DLG_VERSION_TEXT.y, DLG_PROGRESS.width,
                                            DLG_VERSION_TEXT.height};

inline constexpr const char* USB_UPDATE_CAPTION = "USB_Update";
inline constexpr const char* APP_TITLE_SUFFIX = " V1.0";

// Dialog base units of a font: the average width of its Latin letters and
// its character height, in pixels.
struct DialogBaseUnits {
  int x = 0;
  int y = 0;
};

// Base units from the total advance of the 52 letters "A".."Z", "a".."z"
// and the font's character height, rounded as the dialog manager does.
DialogBaseUnits BaseUnitsFromFont(int advanceOfAlphabet, int charHeight);

// Dialog units to pixels: x * base.x / 4 and y * base.y / 8, rounded.
DialogRect DialogUnitsToPixels(const DialogRect& units, DialogBaseUnits base);

}  // namespace kavrix
