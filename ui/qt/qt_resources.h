// Where the Qt views find the program's images.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace kavrix {

// The bitmap with a resource ID (only the low 16 bits count); a null
// pixmap when the program carries no such image.
QPixmap LoadBitmapResource(unsigned id);

// The application icon; empty when the program carries none.
QIcon LoadAppIcon();

}  // namespace kavrix
