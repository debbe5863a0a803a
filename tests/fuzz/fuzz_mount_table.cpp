// The mount-table reader on any text. Invariants: every entry it keeps
// has an absolute mount point and no more entries than the text has
// lines; unescaping undoes escaping (an escaped field reads back as the
// bytes it came from) and never grows a field.
#include <string>

#include "device/linux/mount_drive_list.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The kernel's escaping of a mountinfo field: space, tab, newline and
// backslash as three octal digits.
std::string Escape(const std::string& field) {
  std::string out;
  for (const char c : field) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      const auto u = static_cast<unsigned char>(c);
      out += '\\';
      out += static_cast<char>('0' + ((u >> 6) & 7));
      out += static_cast<char>('0' + ((u >> 3) & 7));
      out += static_cast<char>('0' + (u & 7));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto entries = kavrix::ParseMountInfo(text);
  std::size_t lines = 1;
  for (const char c : text) lines += c == '\n';
  KAVRIX_FUZZ_CHECK(entries.size() <= lines, "more entries than lines");
  for (const auto& e : entries) {
    KAVRIX_FUZZ_CHECK(!e.mountPoint.empty() && e.mountPoint.front() == '/', "mount point " + e.mountPoint);
  }
  const std::string unescaped = kavrix::UnescapeMountField(text);
  KAVRIX_FUZZ_CHECK(unescaped.size() <= text.size(), "unescaping grew the field");
  KAVRIX_FUZZ_CHECK(kavrix::UnescapeMountField(Escape(text)) == text, "escape, unescape");
  return 0;
}
