// UTF-8 and UTF-16 conversions at the edge of the Win32 API, and texts
// read from the program's string table.
#pragma once

#include "device/win32/wide_text.h"
#include "ui/win32/win32_api.h"

#include <string>

namespace kavrix::win32 {

// Widen and Narrow (UTF-8 and UTF-16) come from device/win32/wide_text.h.

// The string-table entry with this ID in module (LoadStringW), as UTF-8;
// empty when there is none.
std::string LoadResourceText(HINSTANCE module, int id);

}  // namespace kavrix::win32
