// Dialog base units of a font, kept in the user's cache so that a window
// sized by a face it does not draw with need not load that face.
#pragma once

#include <QString>
#include <optional>

#include "app/dialog_layout.h"

class QFont;
class QPaintDevice;

namespace kavrix {

// Measures the base units of a font as shown on a paint device (its
// logical DPI): the face is loaded and the 52 letters shaped.
DialogBaseUnits MeasureBaseUnits(const QFont& font, QPaintDevice& device);

// What the measurement depends on: Qt's version, the family and point
// size, the device's DPI and pixel ratio, QT_FONT_DPI, and every file of
// the family that fontconfig lists (path, size, modification time), so an
// updated or replaced font file is measured again.
QString BaseUnitsKey(const QFont& font, QPaintDevice& device);

// The cache file: $XDG_CACHE_HOME/kavrix-update/dialog-units (or
// ~/.cache/...). One line: the key, a tab, the two base units.
QString BaseUnitsCacheFile();

// The units kept for this key; nothing when the file is missing,
// unreadable, malformed or holds another key.
std::optional<DialogBaseUnits> ReadCachedBaseUnits(const QString& file, const QString& key);

// Replaces the file's entry (written whole, then renamed into place);
// false when it could not be written, which only costs a measurement next
// time.
bool WriteCachedBaseUnits(const QString& file, const QString& key, DialogBaseUnits units);

}  // namespace kavrix
