// HID report descriptor items and the IDs udev and sysfs give as text.
#include "device/linux/report_descriptor.h"

#include <cstddef>

namespace kavrix {
namespace {

// Turns what the kernel tells about HID and USB devices into values: one function walks the binary
// items of a report descriptor, the others read IDs written as hex text. Both text parsers trim
// their input and share ParseHexField, which limits the digit count as well as the value.
// Malformed text gives nullopt, never a partial ID.
constexpr std::uint8_t kLongItemPrefix = 0xFE;
constexpr std::uint8_t kItemTypeGlobal = 1;
constexpr std::uint8_t kGlobalTagReportId = 8;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1..maxDigits hex digits and nothing else; value must fit 16 bits.
std::optional<std::uint16_t> ParseHexField(std::string_view text, std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    const int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    // Callers allow at most eight digits, exactly 32 bits, so value cannot wrap and slip past the
    // range test: "00007C5D" passes, "00017C5D" is refused.
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  if (value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string_view Trim(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool DeclaresReportId(std::span<const std::uint8_t> descriptor, std::uint8_t reportId) {
  std::size_t i = 0;
  while (i < descriptor.size()) {
    const std::uint8_t prefix = descriptor[i];
    if (prefix == kLongItemPrefix) {
      // Long item: prefix, data size, long tag, data.
      if (i + 2 >= descriptor.size()) return false;
      const std::size_t dataSize = descriptor[i + 1];
      // This may step past the end when the data is cut short; the loop condition then ends the
      // walk.
      i += 3 + dataSize;
      continue;
    }
    const std::size_t sizeBits = prefix & 0x03u;
    // Size codes 0 to 2 are byte counts, but code 3 means four bytes.
    const std::size_t size = sizeBits == 3 ? 4 : sizeBits;
    const std::uint8_t type = (prefix >> 2) & 0x03u;
    const std::uint8_t tag = prefix >> 4;
    if (i + 1 + size > descriptor.size()) return false;  // truncated item
    // The bytes 85 02 have size 1, type 1 and tag 8, so they declare report ID 2. An item without
    // data is skipped, or it would match ID 0.
    if (type == kItemTypeGlobal && tag == kGlobalTagReportId && size > 0) {
      std::uint32_t value = 0;  // little-endian
      for (std::size_t b = 0; b < size; ++b) {
        value |= static_cast<std::uint32_t>(descriptor[i + 1 + b]) << (8 * b);
      }
      if (value == reportId) return true;
    }
    i += 1 + size;
  }
  return false;
}

std::optional<HidIdValue> ParseHidId(std::string_view hidId) {
  hidId = Trim(hidId);
  const auto first = hidId.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = hidId.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (!ParseHexField(hidId.substr(0, first), 8)) return std::nullopt;  // the bus
  const auto vendor = ParseHexField(hidId.substr(first + 1, second - first - 1), 8);
  // A third colon would end up in this text and fail as a non-digit.
  const auto product = ParseHexField(hidId.substr(second + 1), 8);
  if (!vendor || !product) return std::nullopt;
  return HidIdValue{*vendor, *product};
}

std::optional<std::uint16_t> ParseSysfsHex16(std::string_view text) {
  return ParseHexField(Trim(text), 4);
}

}  // namespace kavrix
