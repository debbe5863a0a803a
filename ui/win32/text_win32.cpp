#include "ui/win32/text_win32.h"

namespace kavrix::win32 {

std::string LoadResourceText(HINSTANCE module, int id) {
  // With a buffer length of 0, LoadStringW hands out a pointer to the
  // entry inside the loaded resources (not terminated) and its length.
  const wchar_t* text = nullptr;
  const int length = LoadStringW(module, static_cast<UINT>(id), reinterpret_cast<LPWSTR>(&text), 0);
  if (length <= 0 || text == nullptr) return {};
  return Narrow(std::wstring_view(text, static_cast<std::size_t>(length)));
}

}  // namespace kavrix::win32
