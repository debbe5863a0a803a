// The firmware image file: header, validation, chunks, version text.
#include "update/image.h"

#include <cstdio>
#include <fstream>
#include <system_error>

namespace kavrix {
namespace {

std::uint32_t LoadU32LE(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Opens path for binary reading when it names a regular file (or a link to
// one). A directory or a device node is not an image, even where the
// stream library would open it.
bool OpenImage(const std::filesystem::path& path, std::ifstream& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return false;
  file.open(path, std::ios::binary);
  return file.is_open();
}

// Reads up to count bytes at offset; the number actually read.
std::size_t ReadAt(std::ifstream& file, std::uint64_t offset, std::uint8_t* buffer,
                   std::size_t count) {
  file.clear();
  file.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
  if (!file) return 0;
  file.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(count));
  return static_cast<std::size_t>(file.gcount());
}

// What ValidateImage finds out about a file, shared with ImageProblem.
enum class Verdict { Valid, CannotOpen, Empty, NoHeader, ZeroLength, TooLong, Truncated };

struct Check {
  Verdict verdict = Verdict::CannotOpen;
  std::uint32_t length = 0;  // N
};

Check CheckImage(const std::filesystem::path& path, std::uint32_t headerOffset) {
  Check check;
  std::ifstream file;
  if (!OpenImage(path, file)) return check;

  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return check;
  if (size == 0) {
    check.verdict = Verdict::Empty;
    return check;
  }

  std::uint8_t raw[IMAGE_HEADER_SIZE] = {};
  if (ReadAt(file, headerOffset, raw, IMAGE_HEADER_SIZE) != IMAGE_HEADER_SIZE) {
    check.verdict = Verdict::NoHeader;
    return check;
  }
  const std::uint32_t n = LoadU32LE(raw + 8);
  check.length = n;
  if (n == 0) {
    check.verdict = Verdict::ZeroLength;
    return check;
  }

  // The receiver's own two comparisons, as 32-bit numbers: N + 28 wraps,
  // which the second one catches. Files beyond 4 GiB count as 4 GiB - 1.
  const std::uint32_t s32 =
      size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
  const std::uint32_t withHeader = n + static_cast<std::uint32_t>(IMAGE_HEADER_SIZE);
  if (!(withHeader <= s32 && n < s32)) {
    check.verdict = Verdict::TooLong;
    return check;
  }
  // And the section must really be there behind the header, so that a
  // short image never reaches the receiver.
  const std::uint64_t end = std::uint64_t{headerOffset} + IMAGE_HEADER_SIZE + n;
  if (end > size) {
    check.verdict = Verdict::Truncated;
    return check;
  }
  check.verdict = Verdict::Valid;
  return check;
}

}  // namespace

IMAGE_HEADER IMAGE_HEADER::FromBytes(const std::uint8_t (&raw)[IMAGE_HEADER_SIZE]) {
  IMAGE_HEADER header;
  for (std::size_t i = 0; i < IMAGE_HEADER_SIZE; ++i) header.bytes[i] = raw[i];
  header.dwVersion = LoadU32LE(raw + 0);
  header.dwAddress = LoadU32LE(raw + 4);
  header.dwLength = LoadU32LE(raw + 8);
  header.dwExtra = LoadU32LE(raw + 12);
  for (std::size_t i = 0; i < sizeof header.abTrailer; ++i) header.abTrailer[i] = raw[16 + i];
  return header;
}

std::uint32_t LeadLength(std::uint8_t byte12, std::uint8_t byte13) {
  return (std::uint32_t{byte12} << 8 | byte13) + LEAD_BLOCK_BASE;
}

std::optional<ImageHeaderInfo> ReadImageHeader(const std::filesystem::path& path) {
  std::ifstream file;
  if (!OpenImage(path, file)) return std::nullopt;

  // Short reads leave zeros behind; ValidateImage judges the file later.
  std::uint8_t lead[16] = {};
  ReadAt(file, 0, lead, sizeof lead);
  ImageHeaderInfo info;
  info.headerOffset = LeadLength(lead[12], lead[13]);

  std::uint8_t raw[IMAGE_HEADER_SIZE] = {};
  ReadAt(file, info.headerOffset, raw, IMAGE_HEADER_SIZE);
  info.header = IMAGE_HEADER::FromBytes(raw);
  return info;
}

std::uint32_t ValidateImage(const std::filesystem::path& path, std::uint32_t headerOffset) {
  const Check check = CheckImage(path, headerOffset);
  return check.verdict == Verdict::Valid ? check.length : 0;
}

std::string ImageProblem(const std::filesystem::path& path, std::uint32_t headerOffset) {
  switch (CheckImage(path, headerOffset).verdict) {
    case Verdict::Valid: return {};
    case Verdict::CannotOpen: return "the file cannot be opened as a regular file";
    case Verdict::Empty: return "the file is empty";
    case Verdict::NoHeader: return "the file ends before its header record";
    case Verdict::ZeroLength: return "the header gives a section length of 0";
    case Verdict::TooLong: return "the section length in the header exceeds the file size";
    case Verdict::Truncated: return "the file ends before the end of its section";
  }
  return "the image is invalid";
}

std::size_t ReadImageChunk(std::istream& file, std::uint8_t* buffer) {
  if (buffer == nullptr || !file) return 0;
  file.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(IMAGE_CHUNK_SIZE));
  return static_cast<std::size_t>(file.gcount());
}

ImageVersion DecodeImageVersion(std::uint32_t dwVersion) {
  ImageVersion v;
  v.betaNumber = (dwVersion >> 16) & 0xFFu;
  v.beta = v.betaNumber != 0;
  v.version = v.beta ? static_cast<float>(dwVersion & 0xFFFFu) / 100.0f
                     : static_cast<float>(dwVersion) / 100.0f;
  return v;
}

std::string DeviceVersionText(std::uint32_t versionWord) {
  if (versionWord == 0xFFFFFFFFu) return "?";
  char text[32];
  std::snprintf(text, sizeof text, "V%0.2f",
                static_cast<double>(static_cast<float>(versionWord & 0xFFFFu) / 100.0f));
  return text;
}

}  // namespace kavrix
