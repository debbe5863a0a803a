// The firmware image file: header, validation, chunks, version text.
#include "update/image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

#include "text/format.h"
#include "text/lang.h"
#include "text/language.h"

namespace kavrix {
namespace {

// Builds the value by shifts, so it comes out the same on a host of either byte order: bytes 10 27
// 00 00 (hex) give 0x2710, or 10000. The caller must guarantee four readable bytes at p.
std::uint32_t LoadU32LE(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::size_t READ_BLOCK = 64 * 1024;

// Takes an errno value. Zero, which a stream failure may leave behind, also lands in the default
// and becomes ReadError.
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

// Comparing with std::errc goes through the portable error conditions, so native Windows codes
// match here as well as errno values.
ImageFileError FromErrorCode(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    return ImageFileError::NotFound;
  }
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return ImageFileError::PermissionDenied;
  }
  return ImageFileError::ReadError;
}

// Reads past the end as 0, which lets a header be decoded from a file of any length. The index is
// compared at 64 bits before it is narrowed.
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

// The two bytes stand most significant first, unlike the little-endian header words: 0x01 and 0x20
// give 0x120, or 288, to which LEAD_BLOCK_BASE is added.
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
      // sysError must be an errno number for strerror; Load converts its filesystem error codes to
      // portable conditions for that reason.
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
    case ImageVerdict::Foreign: return "this is another kind of file, not a firmware image";
  }
  return "the image is invalid";
}

std::optional<ImageSnapshot> ImageSnapshot::Load(const std::filesystem::path& path,
                                                 ImageFileProblem* why) {
  namespace fs = std::filesystem;
  // Stands in when the caller passes no why, so the code below can write to problem without
  // testing for null.
  ImageFileProblem local;
  ImageFileProblem& problem = why != nullptr ? *why : local;
  problem = {};
  // Leaves problem.size alone, so the TooLarge branches must set it before they call this.
  const auto fail = [&problem](ImageFileError error, int sysError = 0) {
    problem.error = error;
    problem.sysError = sysError;
    return std::optional<ImageSnapshot>{};
  };
  if (path.empty()) return fail(ImageFileError::NotFound);

  // The kind of file first: opening a FIFO would block until a writer
  // comes, and a device node reads without end.
  std::error_code ec;
  // status follows symbolic links, so a link to a regular file is accepted.
  const fs::file_status status = fs::status(path, ec);
  // A missing file can set ec as well as the type not_found; it is let through to the switch,
  // which reports it as NotFound.
  if (ec && status.type() != fs::file_type::not_found) return fail(FromErrorCode(ec), ec.default_error_condition().value());
  switch (status.type()) {
    case fs::file_type::regular: break;
    case fs::file_type::not_found: return fail(ImageFileError::NotFound);
    case fs::file_type::directory: return fail(ImageFileError::IsDirectory);
    default: return fail(ImageFileError::NotRegularFile);
  }
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return fail(FromErrorCode(ec), ec.default_error_condition().value());
  // Refusing here, before anything is read, keeps the first allocation to at most IMAGE_FILE_MAX +
  // 1 bytes.
  if (size > IMAGE_FILE_MAX) {
    problem.size = size;
    return fail(ImageFileError::TooLarge);
  }

  // A stream tells that it failed but not why, so errno is cleared first; otherwise a value left
  // by an earlier call could be reported as the cause.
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
  // With a size of 1000 the first read asks for 1001 bytes, gets 1000 and meets the end of the
  // file, so the loop ends after one pass.
  std::size_t want = static_cast<std::size_t>(size) + 1;
  bytes.reserve(want);
  for (;;) {
    const std::size_t had = bytes.size();
    bytes.resize(had + want);
    errno = 0;
    file.read(reinterpret_cast<char*>(bytes.data() + had), static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(file.gcount());
    // Cuts off the zero bytes that resize added beyond what was really read.
    bytes.resize(had + got);
    if (file.bad()) {
      const int error = errno;
      // The path may have become a directory since the check above, and some systems let one be
      // opened and fail only on reading.
      return fail(error == EISDIR ? ImageFileError::IsDirectory : ImageFileError::ReadError, error);
    }
    // Checked again after each block because the file can grow while it is read; the excess held
    // is at most one read.
    if (bytes.size() > IMAGE_FILE_MAX) {
      problem.size = bytes.size();
      return fail(ImageFileError::TooLarge);
    }
    if (file.eof() || got == 0) break;
    want = READ_BLOCK;
  }
  return ImageSnapshot(std::move(bytes));
}

// Never fails: bytes the file lacks read as 0. The result therefore means nothing until Check or
// Validate has accepted the same headerOffset.
ImageHeaderInfo ImageSnapshot::Header() const {
  ImageHeaderInfo info;
  info.headerOffset = LeadLength(ByteAt(m_bytes, 12), ByteAt(m_bytes, 13));
  std::uint8_t raw[IMAGE_HEADER_SIZE] = {};
  for (std::size_t i = 0; i < IMAGE_HEADER_SIZE; ++i) raw[i] = ByteAt(m_bytes, info.headerOffset + i);
  info.header = IMAGE_HEADER::FromBytes(raw);
  return info;
}

namespace {

struct Signature {
  std::string_view magic;
  std::size_t offset;
  ForeignFileKind kind;
};

using namespace std::string_view_literals;

// Each at least three bytes long: the lead block is the receiver's own
// data and may begin with anything, so shorter marks would refuse images
// a receiver takes.
constexpr Signature SIGNATURES[] = {
    {"\x7F" "ELF"sv, 0, {"an ELF executable", "ELF 可执行文件"}},
    {"PK\x03\x04"sv, 0, {"a ZIP archive", "ZIP 压缩包"}},
    {"PK\x05\x06"sv, 0, {"a ZIP archive", "ZIP 压缩包"}},
    {"\x1F\x8B\x08"sv, 0, {"a gzip file", "gzip 压缩文件"}},
    {"\xFD" "7zXZ\x00"sv, 0, {"an xz file", "xz 压缩文件"}},
    {"BZh"sv, 0, {"a bzip2 file", "bzip2 压缩文件"}},
    {"7z\xBC\xAF\x27\x1C"sv, 0, {"a 7-Zip archive", "7-Zip 压缩包"}},
    {"!<arch>\n"sv, 0, {"an ar archive (a Debian package or a static library)", "ar 归档文件（Debian 软件包或静态库）"}},
    {"ustar"sv, 257, {"a tar archive", "tar 归档文件"}},
    {"\x89PNG\r\n\x1A\n"sv, 0, {"a PNG image", "PNG 图片"}},
    {"\xFF\xD8\xFF"sv, 0, {"a JPEG image", "JPEG 图片"}},
    {"GIF87a"sv, 0, {"a GIF image", "GIF 图片"}},
    {"GIF89a"sv, 0, {"a GIF image", "GIF 图片"}},
    {"%PDF-"sv, 0, {"a PDF document", "PDF 文档"}},
    {"#!/"sv, 0, {"a script", "脚本文件"}},
    {"#! /"sv, 0, {"a script", "脚本文件"}},
};

constexpr ForeignFileKind WINDOWS_PROGRAM{"a Windows program (PE)", "Windows 程序（PE）"};

bool HasAt(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view magic) {
  if (bytes.size() < offset || bytes.size() - offset < magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

}  // namespace

std::optional<ForeignFileKind> ForeignFileOf(std::span<const std::uint8_t> bytes) {
  for (const Signature& s : SIGNATURES) {
    if (HasAt(bytes, s.offset, s.magic)) return s.kind;
  }
  // "MZ" alone is two bytes: only with the PE header its word at 0x3C
  // points to does it count.
  if (HasAt(bytes, 0, "MZ") && bytes.size() >= 0x40) {
    const std::uint32_t pe = LoadU32LE(bytes.data() + 0x3C);
    if (HasAt(bytes, pe, std::string_view("PE\0\0", 4))) return WINDOWS_PROGRAM;
  }
  return std::nullopt;
}

std::string ForeignFileText(const ForeignFileKind& kind) {
  return std::string("this is ") + kind.name + ", not a firmware image";
}

std::string ForeignFileReason(const ForeignFileKind& kind) {
  const bool chinese = UiLanguage() == LANGID_ZH_CN;
  const std::optional<std::string> text =
      FormatText(LoadLangString(IDS_REASON_FOREIGN_FILE), {std::string(chinese ? kind.nameZh : kind.name)});
  return text ? *text : LoadLangString(IDS_REASON_INVALID_IMAGE);
}

std::string ImageSnapshot::Problem(std::uint32_t headerOffset) const {
  const ImageVerdict verdict = Check(headerOffset);
  if (verdict == ImageVerdict::Foreign) {
    if (const std::optional<ForeignFileKind> kind = Foreign()) return ForeignFileText(*kind);
  }
  return ImageVerdictText(verdict);
}

ImageVerdict ImageSnapshot::Check(std::uint32_t headerOffset) const {
  const std::uint64_t size = m_bytes.size();
  if (size == 0) return ImageVerdict::Empty;
  if (Foreign()) return ImageVerdict::Foreign;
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

// Zero can only mean an invalid image, since Check refuses a section length of 0. A nonzero result
// also guarantees that headerOffset bytes exist ahead of the header, which the copy update relies
// on when it slices the lead block.
std::uint32_t ImageSnapshot::Validate(std::uint32_t headerOffset) const {
  if (Check(headerOffset) != ImageVerdict::Valid) return 0;
  return LoadU32LE(m_bytes.data() + headerOffset + 8);
}

// The buffer must have room for IMAGE_CHUNK_SIZE bytes. The last chunk may be shorter, and the
// rest of the buffer is then left untouched; 0 marks the end.
std::size_t ImageSnapshot::ReadChunk(std::uint64_t position, std::uint8_t* buffer) const {
  if (buffer == nullptr || position >= m_bytes.size()) return 0;
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(IMAGE_CHUNK_SIZE, m_bytes.size() - position));
  std::memcpy(buffer, m_bytes.data() + position, n);
  return n;
}

// Gives a header for any file that can be read, even one too short to hold it; it does not
// validate.
std::optional<ImageHeaderInfo> ReadImageHeader(const std::filesystem::path& path,
                                               ImageFileProblem* why) {
  const auto image = ImageSnapshot::Load(path, why);
  if (!image) return std::nullopt;
  return image->Header();
}

// Returns 0 both for an unreadable file and for an invalid image; ImageProblem tells the two
// apart, but reads the file afresh.
std::uint32_t ValidateImage(const std::filesystem::path& path, std::uint32_t headerOffset) {
  const auto image = ImageSnapshot::Load(path);
  return image ? image->Validate(headerOffset) : 0;
}

std::string ImageProblem(const std::filesystem::path& path, std::uint32_t headerOffset) {
  ImageFileProblem why;
  const auto image = ImageSnapshot::Load(path, &why);
  if (!image) return "the file cannot be read: " + ImageFileProblemText(why);
  return image->Problem(headerOffset);
}

// Continues from the stream's current position. A short last read sets the stream's fail state, so
// the following call returns 0.
std::size_t ReadImageChunk(std::istream& file, std::uint8_t* buffer) {
  if (buffer == nullptr || !file) return 0;
  file.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(IMAGE_CHUNK_SIZE));
  return static_cast<std::size_t>(file.gcount());
}

// Bits 16..23 hold the beta number and, when it is not zero, the low 16 bits hold the version
// times 100: 0x000300D2 is 2.10, beta 3. With a zero beta number the whole word is divided, bits
// 24..31 included.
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

// A word of all ones has no version to show. Otherwise only the low 16 bits count, so 0x000300D2
// gives V2.10 with no beta suffix, unlike ImageVersionText.
std::string DeviceVersionText(std::uint32_t versionWord) {
  if (versionWord == 0xFFFFFFFFu) return "?";
  return VersionNumberText(static_cast<float>(versionWord & 0xFFFFu) / 100.0f);
}

std::optional<VersionChange> CompareWithReceiver(std::uint32_t dwVersion, std::uint32_t receiverWord) {
  if (receiverWord == 0xFFFFFFFFu) return std::nullopt;
  const ImageVersion v = DecodeImageVersion(dwVersion);
  const std::uint64_t image = v.beta ? (dwVersion & 0xFFFFu) : dwVersion;
  const std::uint64_t receiver = receiverWord & 0xFFFFu;
  if (image > receiver) return VersionChange::Newer;
  if (image == receiver) return VersionChange::Same;
  return VersionChange::Older;
}

const char* VersionChangeName(VersionChange change) {
  switch (change) {
    case VersionChange::Newer: return "newer";
    case VersionChange::Same: return "same";
    case VersionChange::Older: return "older";
  }
  return "unknown";
}

std::string VersionChangeLine(std::uint32_t dwVersion, std::uint32_t receiverWord) {
  const std::optional<VersionChange> change = CompareWithReceiver(dwVersion, receiverWord);
  if (!change) return {};
  const int offset = *change == VersionChange::Newer  ? IDS_VERSION_NEWER
                     : *change == VersionChange::Same ? IDS_VERSION_SAME
                                                      : IDS_VERSION_OLDER;
  const std::string from = DeviceVersionText(receiverWord);
  const std::string to = ImageVersionText(dwVersion);
  const std::optional<std::string> text = FormatText(LoadLangString(offset), {from, to});
  return text ? *text : from + " \u2192 " + to;
}

}  // namespace kavrix
