// The firmware image file: lead block, 28-byte header record, section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>

namespace kavrix {

inline constexpr std::size_t IMAGE_HEADER_SIZE = 28;
inline constexpr std::size_t IMAGE_CHUNK_SIZE = 32;
inline constexpr std::uint32_t LEAD_BLOCK_BASE = 512;  // L = wLeadLength + 512

// Seven little-endian 32-bit words as the file stores them. bytes keeps
// the record exactly as read; the fields are decoded from it.
struct IMAGE_HEADER {
  std::uint32_t dwVersion = 0;
  std::uint32_t dwAddress = 0;
  std::uint32_t dwLength = 0;
  std::uint32_t dwExtra = 0;
  std::uint8_t abTrailer[12] = {};
  std::uint8_t bytes[IMAGE_HEADER_SIZE] = {};

  static IMAGE_HEADER FromBytes(const std::uint8_t (&raw)[IMAGE_HEADER_SIZE]);
};

struct ImageHeaderInfo {
  std::uint32_t headerOffset = 0;  // L
  IMAGE_HEADER header;
};

// Lead length L from the first 16 bytes of an image (bytes 12..13 big-endian, + 512).
std::uint32_t LeadLength(std::uint8_t byte12, std::uint8_t byte13);

// Opens the image, reads L and the 28-byte header (short reads are not
// examined; ValidateImage catches them). Empty only when the file cannot be
// opened as a regular file.
std::optional<ImageHeaderInfo> ReadImageHeader(const std::filesystem::path& path);

// The section length when the image passes the check, else 0: N + 28 <= S
// and N < S (both 32-bit, N + 28 wrapping), and the section must fit behind
// the header: L + 28 + N <= S.
std::uint32_t ValidateImage(const std::filesystem::path& path, std::uint32_t headerOffset);

// Why ValidateImage gives 0, for the user; empty when it passes.
std::string ImageProblem(const std::filesystem::path& path, std::uint32_t headerOffset);

// Reads up to 32 bytes at the current position into buffer; the count read
// (0 at the end of the file).
std::size_t ReadImageChunk(std::istream& file, std::uint8_t* buffer);

// The version as shown to the user.
struct ImageVersion {
  float version = 0;          // release: whole word / 100; beta: low 16 bits / 100
  bool beta = false;          // bits 16..23 not 0
  unsigned betaNumber = 0;    // bits 16..23
};
ImageVersion DecodeImageVersion(std::uint32_t dwVersion);

// The receiver's version word as the main window shows it: "?" for
// 0xFFFFFFFF, otherwise "V%0.2f" of the low 16 bits / 100.
std::string DeviceVersionText(std::uint32_t versionWord);

}  // namespace kavrix
