// Reading a HID report descriptor (the bytes of sysfs "report_descriptor").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kavrix {

// True when the descriptor holds a Report ID item (global item, tag 8)
// whose value is reportId. Short items are walked by their size bits, long
// items (prefix 0xFE) by their data-size byte; a truncated item ends the
// walk. Report IDs inside long items or in other items' data never match.
bool DeclaresReportId(std::span<const std::uint8_t> descriptor, std::uint8_t reportId);

// Vendor and product from a hid device's HID_ID property
// ("0003:00007C5D:00006A45": bus, vendor, product in hex). Empty when it
// does not have that form or an ID does not fit 16 bits.
struct HidIdValue {
  std::uint16_t vendorId;
  std::uint16_t productId;
};
std::optional<HidIdValue> ParseHidId(std::string_view hidId);

// A sysfs hex attribute such as idVendor ("7c5d", either case, surrounding
// white space allowed). Empty when it is not 1..4 hex digits.
std::optional<std::uint16_t> ParseSysfsHex16(std::string_view text);

}  // namespace kavrix
