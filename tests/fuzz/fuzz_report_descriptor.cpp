// The report-descriptor scan on any bytes: it walks short and long items
// without reading past the end. Invariant: the answer equals a plain walk
// of the items written here, for every report ID.
#include <string>
#include <vector>

#include "device/linux/report_descriptor.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The Report ID values (global item tag 8) declared in the descriptor.
std::vector<bool> DeclaredIds(const std::uint8_t* d, std::size_t size) {
  std::vector<bool> ids(256, false);
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t prefix = d[i];
    if (prefix == 0xFE) {  // long item: size byte, tag byte, data
      if (i + 2 >= size) break;
      const std::size_t length = d[i + 1];
      if (i + 3 + length > size) break;
      i += 3 + length;
      continue;
    }
    static constexpr std::size_t SIZES[] = {0, 1, 2, 4};
    const std::size_t length = SIZES[prefix & 0x03];
    if (i + 1 + length > size) break;
    if ((prefix & 0xFC) == 0x84 && length >= 1) {
      std::uint32_t value = 0;  // little-endian, all of the item's data
      for (std::size_t b = 0; b < length; ++b) value |= std::uint32_t{d[i + 1 + b]} << (8 * b);
      if (value < 256) ids[value] = true;
    }
    i += 1 + length;
  }
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<bool> ids = DeclaredIds(data, size);
  const std::span<const std::uint8_t> descriptor(data, size);
  for (int id = 0; id < 256; ++id) {
    const bool found = kavrix::DeclaresReportId(descriptor, static_cast<std::uint8_t>(id));
    KAVRIX_FUZZ_CHECK(found == ids[static_cast<std::size_t>(id)], "report ID " + std::to_string(id));
  }
  return 0;
}
