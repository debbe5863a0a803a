// The device identifiers read from outside: Windows-style instance IDs
// ("USB\VID_7C5D&PID_6A45\..."), hid HID_ID properties and sysfs hex
// attributes. Invariants: an ID found is the value of the hex digits that
// follow its tag (up to four), checked against a plain reading of the text.
#include <cctype>
#include <optional>
#include <string>

#include "device/chid.h"
#include "device/linux/report_descriptor.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The value of up to four hex digits at text[pos]; empty when none.
std::optional<unsigned> HexAt(const std::string& text, std::size_t pos) {
  unsigned value = 0;
  std::size_t used = 0;
  while (used < 4 && pos + used < text.size() && std::isxdigit(static_cast<unsigned char>(text[pos + used]))) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[pos + used])));
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    ++used;
  }
  if (used == 0) return std::nullopt;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const auto ids = kavrix::ParseInstanceIds(text);
  const auto v = text.find("VID_");
  const auto p = text.find("PID_");
  std::optional<unsigned> vendor, product;
  if (v != std::string::npos && p != std::string::npos) {
    vendor = HexAt(text, v + 4);
    product = HexAt(text, p + 4);
  }
  KAVRIX_FUZZ_CHECK(ids.has_value() == (vendor && product), "instance ID found or not");
  if (ids) {
    KAVRIX_FUZZ_CHECK(ids->vendorId == *vendor && ids->productId == *product, "instance ID values");
  }

  const auto sysfs = kavrix::ParseSysfsHex16(text);
  if (sysfs) {
    // Surrounding white space aside, it was 1..4 hex digits with that value.
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    const std::string core = text.substr(b, e - b);
    KAVRIX_FUZZ_CHECK(!core.empty() && core.size() <= 4, "sysfs hex length: '" + core + "'");
    const auto value = HexAt(core, 0);
    KAVRIX_FUZZ_CHECK(value && *value == *sysfs, "sysfs hex value");
  }

  const auto hidId = kavrix::ParseHidId(text);
  if (hidId) {
    // "bus:vendor:product": the last two fields name these values.
    const auto c2 = text.rfind(':');
    KAVRIX_FUZZ_CHECK(c2 != std::string::npos && c2 > 0, "HID_ID has its colons");
    KAVRIX_FUZZ_CHECK(std::stoul(text.substr(c2 + 1), nullptr, 16) == hidId->productId, "HID_ID product");
  }
  return 0;
}
