// The firmware image file: header, validation, chunks, version text.
#include "update/image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "text/format.h"

namespace kavrix {
namespace {

std::uint32_t LoadU32LE(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::size_t READ_BLOCK = 64 * 1024;

ImageFileError FromSystemError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ImageFileError::NotFound;
    case EACCES:
    case EPERM:
      return ImageFileError::PermissionDenied;
    case EISDIR:
      return ImageFileError::IsDirectory;
    default:
      return ImageFileError::ReadError;
  }
}

ImageFileError FromErrorCode(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    return ImageFileError::NotFound;
  }
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return ImageFileError::PermissionDenied;
  }
  return ImageFileError::ReadError;
}

std::uint8_t ByteAt(std::span<const std::uint8_t> bytes, std::uint64_t index) {
  return index < bytes.size() ? bytes[static_cast<std::size_t>(index)] : 0;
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

std::string ImageFileProblemText(const ImageFileProblem& problem) {
  switch (problem.error) {
    case ImageFileError::None: return {};
    case ImageFileError::NotFound: return "not found";
    case ImageFileError::IsDirectory: return "is a directory";
    case ImageFileError::PermissionDenied: return "permission denied";
    case ImageFileError::NotRegularFile: return "not a regular file";
    case ImageFileError::TooLarge:
      return "too large (" + std::to_string(problem.size) + " bytes; an image has at most " +
             std::to_string(IMAGE_FILE_MAX) + ")";
    case ImageFileError::ReadError:
      if (problem.sysError == 0) return "read error";
      return std::string("read error: ") + std::strerror(problem.sysError);
  }
  return "read error";
}

std::string ImageFileProblemLine(const std::filesystem::path& path, const ImageFileProblem& problem) {
  // UTF-8 whatever the platform: on Windows string() is the ANSI code page.
  const std::u8string shown = path.filename().empty() ? path.u8string() : path.filename().u8string();
  const std::string name(shown.begin(), shown.end());
  return name + ": " + ImageFileProblemText(problem) + ".";
}

std::string ImageVerdictText(ImageVerdict verdict) {
  switch (verdict) {
    case ImageVerdict::Valid: return {};
    case ImageVerdict::Empty: return "the file is empty";
    case ImageVerdict::NoHeader: return "the file ends before its header record";
    case ImageVerdict::ZeroLength: return "the header gives a section length of 0";
    case ImageVerdict::TooLong: return "the section length in the header exceeds the file size";
    case ImageVerdict::Truncated: return "the file ends before the end of its section";
  }
  return "the image is invalid";
}

std::optional<ImageSnapshot> ImageSnapshot::Load(const std::filesystem::path& path,
                                                 ImageFileProblem* why) {
  namespace fs = std::filesystem;
  ImageFileProblem local;
  ImageFileProblem& problem = why != nullptr ? *why : local;
  problem = {};
  const auto fail = [&problem](ImageFileError error, int sysError = 0) {
    problem.error = error;
    problem.sysError = sysError;
    return std::optional<ImageSnapshot>{};
  };
  if (path.empty()) return fail(ImageFileError::NotFound);

  // The kind of file first: opening a FIFO would block until a writer
  // comes, and a device node reads without end.
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec && status.type() != fs::file_type::not_found) return fail(FromErrorCode(ec), ec.default_error_condition().value());
  switch (status.type()) {
    case fs::file_type::regular: break;
    case fs::file_type::not_found: return fail(ImageFileError::NotFound);
    case fs::file_type::directory: return fail(ImageFileError::IsDirectory);
    default: return fail(ImageFileError::NotRegularFile);
  }
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return fail(FromErrorCode(ec), ec.default_error_condition().value());
  if (size > IMAGE_FILE_MAX) {
    problem.size = size;
    return fail(ImageFileError::TooLarge);
  }

  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    const int error = errno;
    return fail(FromSystemError(error), error);
  }
  // Read to the end, not to the size seen above: the file may have grown.
  // The first read asks for one byte more than the size seen: a file that
  // has not grown is read in one go, and one that has goes on in blocks.
  std::vector<std::uint8_t> bytes;
  std::size_t want = static_cast<std::size_t>(size) + 1;
  bytes.reserve(want);
  for (;;) {
    const std::size_t had = bytes.size();
    bytes.resize(had + want);
    errno = 0;
    file.read(reinterpret_cast<char*>(bytes.data() + had), static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(file.gcount());
    bytes.resize(had + got);
    if (file.bad()) {
      const int error = errno;
      return fail(error == EISDIR ? ImageFileError::IsDirectory : ImageFileError::ReadError, error);
    }
    if (bytes.size() > IMAGE_FILE_MAX) {
      problem.size = bytes.size();
      return fail(ImageFileError::TooLarge);
    }
    if (file.eof() || got == 0) break;
    want = READ_BLOCK;
  }
  return ImageSnapshot(std::move(bytes));
}

ImageHeaderInfo ImageSnapshot::Header() const {
  ImageHeaderInfo info;
  info.headerOffset = LeadLength(ByteAt(m_bytes, 12), ByteAt(m_bytes, 13));
  std::uint8_t raw[IMAGE_HEADER_SIZE] = {};
  for (std::size_t i = 0; i < IMAGE_HEADER_SIZE; ++i) raw[i] = ByteAt(m_bytes, info.headerOffset + i);
  info.header = IMAGE_HEADER::FromBytes(raw);
  return info;
}

ImageVerdict ImageSnapshot::Check(std::uint32_t headerOffset) const {
  const std::uint64_t size = m_bytes.size();
  if (size == 0) return ImageVerdict::Empty;
  if (std::uint64_t{headerOffset} + IMAGE_HEADER_SIZE > size) return ImageVerdict::NoHeader;
  const std::uint32_t n = LoadU32LE(m_bytes.data() + headerOffset + 8);
  if (n == 0) return ImageVerdict::ZeroLength;

  // The receiver's own two comparisons, as 32-bit numbers: N + 28 wraps,
  // which the second one catches.
  const std::uint32_t s32 = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
  const std::uint32_t withHeader = n + static_cast<std::uint32_t>(IMAGE_HEADER_SIZE);
  if (!(withHeader <= s32 && n < s32)) return ImageVerdict::TooLong;
  // And the section must really be there behind the header, so that a
  // short image never reaches the receiver.
  if (std::uint64_t{headerOffset} + IMAGE_HEADER_SIZE + n > size) return ImageVerdict::Truncated;
  return ImageVerdict::Valid;
}

std::uint32_t ImageSnapshot::Validate(std::uint32_t headerOffset) const {
  if (Check(headerOffset) != ImageVerdict::Valid) return 0;
  return LoadU32LE(m_bytes.data() + headerOffset + 8);
}

std::size_t ImageSnapshot::ReadChunk(std::uint64_t position, std::uint8_t* buffer) const {
  if (buffer == nullptr || position >= m_bytes.size()) return 0;
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(IMAGE_CHUNK_SIZE, m_bytes.size() - position));
  std::memcpy(buffer, m_bytes.data() + position, n);
  return n;
}

std::optional<ImageHeaderInfo> ReadImageHeader(const std::filesystem::path& path,
                                               ImageFileProblem* why) {
  const auto image = ImageSnapshot::Load(path, why);
  if (!image) return std::nullopt;
  return image->Header();
}

std::uint32_t ValidateImage(const std::filesystem::path& path, std::uint32_t headerOffset) {
  const auto image = ImageSnapshot::Load(path);
  return image ? image->Validate(headerOffset) : 0;
}

std::string ImageProblem(const std::filesystem::path& path, std::uint32_t headerOffset) {
  ImageFileProblem why;
  const auto image = ImageSnapshot::Load(path, &why);
  if (!image) return "the file cannot be read: " + ImageFileProblemText(why);
  return ImageVerdictText(image->Check(headerOffset));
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

std::string VersionNumberText(float version) {
  // FormatText writes numbers in the C locale; snprintf would follow the
  // process locale ("V2,10" under a decimal-comma locale).
  const auto text = FormatText("V%0.2f", {static_cast<double>(version)});
  return text ? *text : std::string("V?");
}

std::string ImageVersionText(std::uint32_t dwVersion) {
  const ImageVersion v = DecodeImageVersion(dwVersion);
  std::string text = VersionNumberText(v.version);
  if (v.beta) text += "  Beta" + std::to_string(v.betaNumber);
  return text;
}

std::string DeviceVersionText(std::uint32_t versionWord) {
  if (versionWord == 0xFFFFFFFFu) return "?";
  return VersionNumberText(static_cast<float>(versionWord & 0xFFFFu) / 100.0f);
}

}  // namespace kavrix
