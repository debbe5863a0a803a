// Paths to and from the program's UTF-8 text. On Windows a path keeps
// UTF-16 and its plain string() is in the ANSI code page, which cannot
// hold every file name; these two keep any name intact everywhere.
#pragma once

#include <filesystem>
#include <string>

namespace kavrix::cli {

inline std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace kavrix::cli
