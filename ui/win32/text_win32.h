// UTF-8 and UTF-16 conversions at the edge of the Win32 API, and texts
// read from the program's string table.
#pragma once

#include "ui/win32/win32_api.h"

#include <string>
#include <string_view>

namespace kavrix::win32 {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The string-table entry with this ID in module (LoadStringW), as UTF-8;
// empty when there is none.
std::string LoadResourceText(HINSTANCE module, int id);

}  // namespace kavrix::win32
