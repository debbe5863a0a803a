// The image reader on any bytes: header, the image rules, chunks, and the
// version texts. Invariants: a valid image really holds its header and
// its whole section behind the lead block; the rules agree with the
// receiver's two 32-bit comparisons; chunks never read beyond the file;
// version texts match printf's in the C locale.
#include <cstdio>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "update/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavrix;
  const ImageSnapshot image(std::vector<std::uint8_t>(data, data + size));
  const ImageHeaderInfo info = image.Header();
  const std::uint32_t lead = info.headerOffset;
  KAVRIX_FUZZ_CHECK(lead >= 512 && lead <= 65535 + 512, "lead length");
  if (size >= 14) KAVRIX_FUZZ_CHECK(lead == ((std::uint32_t{data[12]} << 8) | data[13]) + 512u, "lead bytes");

  const ImageVerdict verdict = image.Check(lead);
  const std::uint32_t n = image.Validate(lead);
  KAVRIX_FUZZ_CHECK((verdict == ImageVerdict::Valid) == (n != 0), "Validate and Check agree");
  KAVRIX_FUZZ_CHECK(ImageVerdictText(verdict).empty() == (verdict == ImageVerdict::Valid), "verdict text");
  if (n != 0) {
    KAVRIX_FUZZ_CHECK(n == info.header.dwLength, "the section length is the header's");
    KAVRIX_FUZZ_CHECK(std::uint64_t{lead} + 28 + n <= size, "a valid image holds its section");
    const auto s32 = static_cast<std::uint32_t>(size);
    KAVRIX_FUZZ_CHECK(n + 28u <= s32 && n < s32, "the receiver's comparisons");
    // Reading the section as the session does: 32 bytes at a time.
    std::uint64_t position = std::uint64_t{lead} + 28;
    std::uint64_t read = 0;
    std::uint8_t chunk[32];
    while (read < n) {
      const std::size_t got = image.ReadChunk(position, chunk);
      KAVRIX_FUZZ_CHECK(got == std::min<std::uint64_t>(32, size - position), "chunk length");
      KAVRIX_FUZZ_CHECK(std::equal(chunk, chunk + got, data + position), "chunk bytes");
      position += got;
      read += got;
    }
  }
  // Any header offset: never a read beyond the data.
  if (size >= 4) {
    const std::uint32_t offset = data[0] | (std::uint32_t{data[1]} << 8) | (std::uint32_t{data[2]} << 16) |
                                 (std::uint32_t{data[3]} << 24);
    if (image.Validate(offset) != 0) KAVRIX_FUZZ_CHECK(std::uint64_t{offset} + 28 <= size, "offset inside");
    std::uint8_t chunk[32];
    KAVRIX_FUZZ_CHECK(image.ReadChunk(offset, chunk) <= 32, "chunk bound");
  }

  // The version texts against printf in the C locale.
  const ImageVersion v = DecodeImageVersion(info.header.dwVersion);
  char expected[64];
  if (v.beta) {
    std::snprintf(expected, sizeof expected, "V%.02f  Beta%u", static_cast<double>(v.version), v.betaNumber);
  } else {
    std::snprintf(expected, sizeof expected, "V%.02f", static_cast<double>(v.version));
  }
  KAVRIX_FUZZ_CHECK(ImageVersionText(info.header.dwVersion) == expected, ImageVersionText(info.header.dwVersion));
  const std::uint32_t word = info.header.dwAddress;
  if (word != 0xFFFFFFFFu) {
    std::snprintf(expected, sizeof expected, "V%0.2f",
                  static_cast<double>(static_cast<float>(word & 0xFFFFu) / 100.0f));
    KAVRIX_FUZZ_CHECK(DeviceVersionText(word) == expected, DeviceVersionText(word));
  }
  return 0;
}
