// kavrix-update-cli inspect: what an image file holds and whether the
// updater would take it.
#include <algorithm>
#include <cstdio>

#include "app/cli/commands.h"
#include "app/cli/utf8_path.h"
#include "app/cli/exit_codes.h"
#include "update/image.h"

namespace kavrix::cli {
namespace {

// Fixed width: 28 gives "0x0000001C", ten characters and the terminating zero, well inside buf.
std::string Hex32(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(value));
  return buf;
}

// Builds the little-endian word byte by byte, so neither the host's byte order nor alignment
// matters: 01 02 03 04 gives 0x04030201. index must stay below IMAGE_HEADER_SIZE / 4.
std::uint32_t HeaderWord(const IMAGE_HEADER& header, std::size_t index) {
  const std::uint8_t* p = header.bytes + index * 4;
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The lead length is in bytes 12..13: a file needs at least this many.
constexpr std::size_t LEAD_LENGTH_END = 14;

}  // namespace

// Outside the unnamed namespace, so it has external linkage and other sources can call it.
std::string ShownImageVersion(std::uint32_t dwVersion) { return ImageVersionText(dwVersion); }

namespace {

// What the file really holds: its size, and the lead length and the
// header record only when their bytes are all there.
struct FileContents {
  // header is never set without lead: ContentsOf returns early at the first part that the file is
  // too short for.
  std::uint64_t size = 0;
  std::optional<std::uint32_t> lead;          // L, from bytes 12..13
  std::optional<IMAGE_HEADER> header;         // the 28 bytes at L
};

FileContents ContentsOf(const ImageSnapshot& image) {
  FileContents contents;
  contents.size = image.Size();
  const std::span<const std::uint8_t> bytes = image.Bytes();
  if (bytes.size() < LEAD_LENGTH_END) return contents;
  contents.lead = LeadLength(bytes[12], bytes[13]);
  // Added in 64 bits, so the sum cannot wrap. With L = 32 the file needs 32 + 28 = 60 bytes; at 59
  // the lead is kept and the header stays empty. This check also keeps the copy below inside the
  // file.
  if (bytes.size() < std::uint64_t{*contents.lead} + IMAGE_HEADER_SIZE) return contents;
  std::uint8_t raw[IMAGE_HEADER_SIZE];
  std::copy_n(bytes.data() + *contents.lead, IMAGE_HEADER_SIZE, raw);
  contents.header = IMAGE_HEADER::FromBytes(raw);
  return contents;
}

std::string BytesWord(std::uint64_t count) {
  return GroupDigits(count) + (count == 1 ? " byte" : " bytes");
}

}  // namespace

// Returns EXIT_USAGE when the file cannot be read, EXIT_FAILED when it was read but is not valid,
// and EXIT_OK otherwise. An invalid image still gets the full report, with what could be read from
// it.
int RunInspect(const std::filesystem::path& image, Console& console) {
  // One reading: everything below describes the same bytes.
  ImageFileProblem why;
  const std::optional<ImageSnapshot> snapshot = ImageSnapshot::Load(image, &why);
  if (!snapshot) {
    const std::string line = "Cannot read " + Utf8(image) + ": " + ImageFileProblemText(why) + ".";
    // The message shows the line through ShownName, while the event carries the path and the
    // problem unchanged.
    console.Message(ShownName(line), "error");
    console.Event({{"event", "result"}, {"command", "inspect"}, {"exit", EXIT_USAGE},
                   {"outcome", "open-error"}, {"path", Utf8(image)}, {"readable", false},
                   {"problem", line}});
    return EXIT_USAGE;
  }
  const FileContents contents = ContentsOf(*snapshot);
  const std::string fileIs = "the file is " + BytesWord(contents.size);

  // Why the image is not valid; the file's own shortcomings first.
  std::string problem;
  // Zero means not valid. It keeps that value in each branch that does not get as far as Validate.
  std::uint32_t section = 0;
  // The order matters: each branch relies on the ones before it, and Validate runs only once lead
  // and header are known to be there. A file of 10 bytes ends at the lead length (14 needed), one
  // of 50 bytes with L = 32 at the header record (60 needed).
  if (const std::optional<ForeignFileKind> kind = snapshot->Foreign()) {
    problem = ForeignFileText(*kind);
  } else if (!contents.lead) {
    problem = fileIs + "; the lead length needs at least " + std::to_string(LEAD_LENGTH_END);
  } else if (!contents.header) {
    problem = fileIs + "; the header record at offset " + std::to_string(*contents.lead) +
              " needs at least " + GroupDigits(std::uint64_t{*contents.lead} + IMAGE_HEADER_SIZE);
  } else {
    section = snapshot->Validate(*contents.lead);
    // problem is filled only when section is 0, so for a valid image it stays empty, also in the
    // JSON result.
    if (section == 0) problem = snapshot->Problem(*contents.lead);
  }

  // Fields that may be missing start as null and are overwritten below when the bytes exist, so a
  // reader of the JSON finds the same keys for a short file as for a complete one.
  nlohmann::json result = {{"event", "result"},  {"command", "inspect"},
                           {"path", Utf8(image)}, {"readable", true},
                           {"size", contents.size},  {"leadLength", nullptr},
                           {"headerOffset", nullptr}, {"headerWords", nullptr},
                           {"version", nullptr},     {"beta", nullptr},
                           {"address", nullptr},     {"sectionLength", nullptr}};

  console.Result("image:          " + ShownName(Utf8(image)));
  console.Result("size:           " + BytesWord(contents.size));
  if (contents.lead) {
    const std::uint32_t lead = *contents.lead;
    console.Result("lead length L:  " + std::to_string(lead) + " (" + Hex32(lead) + ")");
    // The header record starts right at L, hence the same number under both names.
    console.Result("header offset:  " + std::to_string(lead));
    result["leadLength"] = lead;
    result["headerOffset"] = lead;
  } else {
    console.Result("lead length L:  missing (bytes 12..13)");
  }
  if (contents.header) {
    const IMAGE_HEADER& header = *contents.header;
    std::string words;
    nlohmann::json wordList = nlohmann::json::array();
    // 28 / 4 = 7 words, shown as raw hex next to the decoded fields. In the JSON they are strings,
    // whereas address and sectionLength are plain numbers.
    for (std::size_t i = 0; i < IMAGE_HEADER_SIZE / 4; ++i) {
      const std::string w = Hex32(HeaderWord(header, i));
      words += (i ? " " : "") + w;
      wordList.push_back(w);
    }
    const std::string version = ShownImageVersion(header.dwVersion);
    console.Result("header words:   " + words);
    console.Result("version:        " + version);
    console.Result("address:        " + Hex32(header.dwAddress));
    console.Result("section length: " + std::to_string(header.dwLength));
    result["headerWords"] = wordList;
    result["version"] = version;
    result["beta"] = DecodeImageVersion(header.dwVersion).beta;
    result["address"] = header.dwAddress;
    result["sectionLength"] = header.dwLength;
  } else if (contents.lead) {
    console.Result("header record:  missing (" + std::to_string(IMAGE_HEADER_SIZE) +
                   " bytes at offset " + std::to_string(*contents.lead) + ")");
  }
  console.Result(section ? "valid:          yes" : "valid:          no: " + problem);

  // The exit code, outcome and valid all derive from section, so they cannot contradict each
  // other.
  const int code = section ? EXIT_OK : EXIT_FAILED;
  result["exit"] = code;
  result["outcome"] = section ? "success" : "invalid-image";
  result["valid"] = section != 0;
  result["problem"] = problem;
  console.Event(result);
  return code;
}

}  // namespace kavrix::cli
