// kavrix-update-cli inspect: what an image file holds and whether the
// updater would take it.
#include <cstdio>

#include "app/cli/commands.h"
#include "app/cli/exit_codes.h"
#include "update/image.h"

namespace kavrix::cli {
namespace {

std::string Hex32(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(value));
  return buf;
}

std::uint32_t HeaderWord(const IMAGE_HEADER& header, std::size_t index) {
  const std::uint8_t* p = header.bytes + index * 4;
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::string ShownImageVersion(std::uint32_t dwVersion) { return ImageVersionText(dwVersion); }

int RunInspect(const std::filesystem::path& image, Console& console) {
  ImageFileProblem why;
  const std::optional<ImageHeaderInfo> info = ReadImageHeader(image, &why);
  if (!info) {
    console.Message("Cannot read " + image.string() + ": " + ImageFileProblemText(why) + ".",
                    "error");
    console.Event({{"event", "result"}, {"command", "inspect"}, {"exit", EXIT_USAGE},
                   {"path", image.string()}, {"readable", false}});
    return EXIT_USAGE;
  }
  const IMAGE_HEADER& header = info->header;
  const std::uint32_t section = ValidateImage(image, info->headerOffset);
  const std::string problem = section == 0 ? ImageProblem(image, info->headerOffset) : "";
  const std::string version = ShownImageVersion(header.dwVersion);
  const std::uint32_t lead = info->headerOffset;

  std::string words;
  nlohmann::json wordList = nlohmann::json::array();
  for (std::size_t i = 0; i < IMAGE_HEADER_SIZE / 4; ++i) {
    const std::string w = Hex32(HeaderWord(header, i));
    words += (i ? " " : "") + w;
    wordList.push_back(w);
  }

  console.Result("image:          " + image.string());
  console.Result("lead length L:  " + std::to_string(lead) + " (" + Hex32(lead) + ")");
  console.Result("header offset:  " + std::to_string(lead));
  console.Result("header words:   " + words);
  console.Result("version:        " + version);
  console.Result("address:        " + Hex32(header.dwAddress));
  console.Result("section length: " + std::to_string(header.dwLength));
  console.Result(section ? "valid:          yes" : "valid:          no: " + problem);

  const int code = section ? EXIT_OK : EXIT_FAILED;
  console.Event({{"event", "result"},
                 {"command", "inspect"},
                 {"exit", code},
                 {"path", image.string()},
                 {"readable", true},
                 {"leadLength", lead},
                 {"headerOffset", lead},
                 {"headerWords", wordList},
                 {"version", version},
                 {"beta", DecodeImageVersion(header.dwVersion).beta},
                 {"address", header.dwAddress},
                 {"sectionLength", header.dwLength},
                 {"valid", section != 0},
                 {"problem", problem}});
  return code;
}

}  // namespace kavrix::cli
