// Text at the Win32 boundary: the program keeps UTF-8 inside and hands
// UTF-16 to every W function.
#pragma once

#include <string>
#include <string_view>

namespace kavrix::win32 {

// UTF-8 to UTF-16. Invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);

// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view utf16);

}  // namespace kavrix::win32
