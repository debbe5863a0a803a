// The firmware image file: lead block, 28-byte header record, section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// An image file is read whole, once: no receiver image comes near this
// size (the lead block is at most 66,047 bytes and the section is the
// receiver's flash), and a bound keeps a wrong choice (a disk image, a
// video) from filling memory.
inline constexpr std::uint64_t IMAGE_FILE_MAX = 16u * 1024u * 1024u;

// Why an image file could not be read.
enum class ImageFileError {
  None,
  NotFound,
  IsDirectory,
  PermissionDenied,
  NotRegularFile,  // a device node, a FIFO, a socket
  TooLarge,        // beyond IMAGE_FILE_MAX
  ReadError,       // opening or reading failed otherwise; see sysError
};

struct ImageFileProblem {
  ImageFileError error = ImageFileError::None;
  int sysError = 0;        // the system's error number, where one is known
  std::uint64_t size = 0;  // the file's size, for TooLarge
};

// The reason in the user's terms: "not found", "is a directory",
// "permission denied", "not a regular file", "too large (...)",
// "read error: <the system's text>". Empty for ImageFileError::None.
std::string ImageFileProblemText(const ImageFileProblem& problem);

// The file's name and the reason, as one line: "fw.dat: not found."
std::string ImageFileProblemLine(const std::filesystem::path& path, const ImageFileProblem& problem);

// What the validation finds about an image. Foreign: the file starts the
// way a well-known other kind of file does (ForeignFileKind tells which).
enum class ImageVerdict { Valid, Empty, NoHeader, ZeroLength, TooLong, Truncated, Foreign };

// A well-known kind of file that is never a firmware image. The image
// format has no magic number of its own, so only signatures that no
// receiver image starts with are taken: each is at least three bytes long
// or, for a Windows program, the "MZ" stub with the "PE\0\0" header it
// points to.
struct ForeignFileKind {
  const char* name;     // "an ELF executable", for the user (English)
  const char* nameZh;   // the same in Chinese
};

// The kind of file bytes start as, when it is one of those; else empty.
std::optional<ForeignFileKind> ForeignFileOf(std::span<const std::uint8_t> bytes);

// "this is an ELF executable, not a firmware image" (English, lower case,
// for the command line and inspect).
std::string ForeignFileText(const ForeignFileKind& kind);

// The same as a sentence in the text language, for the failure prompt's
// reason line.
std::string ForeignFileReason(const ForeignFileKind& kind);

// Why an image with this verdict is refused, for the user; empty when valid.
std::string ImageVerdictText(ImageVerdict verdict);

// The bytes of one image file as they were when it was read. Everything
// that is sent to the receiver for an update (the header in CMD_START, the
// chunks, the lead block of the copy) comes from one snapshot, so a file
// changed or replaced after the user confirmed it changes nothing.
class ImageSnapshot {
 public:
  ImageSnapshot() = default;
  explicit ImageSnapshot(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}

  // Reads the whole file. Only a regular file (or a link to one) of at
  // most IMAGE_FILE_MAX bytes is read; anything else is refused before it
  // is opened, so a FIFO or a device node never blocks the caller. Empty,
  // with *why set when given, when the file cannot be read.
  static std::optional<ImageSnapshot> Load(const std::filesystem::path& path,
                                           ImageFileProblem* why = nullptr);

  std::span<const std::uint8_t> Bytes() const { return m_bytes; }
  std::uint64_t Size() const { return m_bytes.size(); }

  // L from bytes 12..13 and the 28-byte header at L; bytes the file does
  // not hold read as 0 (Check judges the file).
  ImageHeaderInfo Header() const;

  // The image rules: the file must not be a well-known other kind of file
  // (ForeignFileOf); the header record must be there; with N its dwLength
  // and S the size, N + 28 <= S and N < S (32-bit, N + 28 wrapping) and
  // N != 0; and the section must fit behind the header: L + 28 + N <= S.
  ImageVerdict Check(std::uint32_t headerOffset) const;

  // Why Check refuses the image, for the user (ImageVerdictText, or
  // ForeignFileText naming the kind of file); empty when it passes.
  std::string Problem(std::uint32_t headerOffset) const;

  // What kind of other file this is, when it is a well-known one.
  std::optional<ForeignFileKind> Foreign() const { return ForeignFileOf(m_bytes); }

  // dwLength when Check passes, else 0.
  std::uint32_t Validate(std::uint32_t headerOffset) const;

  // Copies up to 32 bytes from position on into buffer; the count copied
  // (0 at or beyond the end).
  std::size_t ReadChunk(std::uint64_t position, std::uint8_t* buffer) const;

 private:
  std::vector<std::uint8_t> m_bytes;
};

// Reads L and the 28-byte header of the file at path (short reads are not
// examined; ValidateImage catches them). Empty, with *why set when given,
// when the file cannot be read (ImageSnapshot::Load's rules).
std::optional<ImageHeaderInfo> ReadImageHeader(const std::filesystem::path& path,
                                               ImageFileProblem* why = nullptr);

// The section length when the file at path passes the image rules
// (ImageSnapshot::Check), else 0.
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

// The one formatter of version texts: "V" and the number with two
// decimals, in the C locale whatever the process locale is ("V2.10").
std::string VersionNumberText(float version);

// An image version as shown to the user: "V2.10", or "V2.10  Beta3".
std::string ImageVersionText(std::uint32_t dwVersion);

// The receiver's version word as the main window shows it: "?" for
// 0xFFFFFFFF, otherwise the version text of the low 16 bits / 100.
std::string DeviceVersionText(std::uint32_t versionWord);

// How an image's version compares with the firmware a receiver reports:
// the image's number (the whole word for a release, bits 0..15 for a
// beta) against bits 0..15 of the receiver's word. Empty when the
// receiver's version is unknown (0xFFFFFFFF).
enum class VersionChange { Newer, Same, Older };
std::optional<VersionChange> CompareWithReceiver(std::uint32_t dwVersion, std::uint32_t receiverWord);
const char* VersionChangeName(VersionChange change);  // "newer", "same", "older"

// The line under the confirmation question, in the text language:
// "V2.10 → V2.20", "V2.10 → V2.10, the same version", "V2.10 → V1.00,
// older than the receiver's firmware". Empty when the receiver's version
// is unknown.
std::string VersionChangeLine(std::uint32_t dwVersion, std::uint32_t receiverWord);

}  // namespace kavrix
