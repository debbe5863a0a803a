// kavrix-make-image: writes a firmware image file of our own making, for
// the demo and the tests. Its content is filler; only the layout is real:
// a lead block whose bytes 12..13 give its length, the 28-byte header
// record (version, address, section length, extra word, 12 trailer bytes)
// and the section.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t LEAD_BASE = 512;
constexpr std::size_t HEADER_SIZE = 28;

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A small deterministic generator so that every run writes the same file.
class Filler {
 public:
  explicit Filler(std::uint32_t seed) : m_state(seed ? seed : 1) {}
  std::uint8_t Next() {
    m_state ^= m_state << 13;
    m_state ^= m_state >> 17;
    m_state ^= m_state << 5;
    return static_cast<std::uint8_t>(m_state);
  }

 private:
  std::uint32_t m_state;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes a sample firmware image for the Kavrix Orvan Receiver (made-up content).",
               "kavrix-make-image"};
  std::string output;
  std::string version = "2.20";
  unsigned beta = 0;
  std::uint32_t sectionSize = 64 * 1024;
  unsigned leadExtra = 0;
  std::uint32_t address = 0x00004000;
  std::uint32_t trailing = 0;
  std::uint32_t seed = 0x4B415652;  // "KAVR"
  app.add_option("OUTPUT", output, "The image file to write")->required();
  app.add_option("--image-version", version, "Version shown to users, e.g. 2.20 (default)")
      ->check([](const std::string& text) {
        try {
          const double v = std::stod(text);
          return v >= 0 && v * 100 <= 65535.5 ? std::string() : std::string("out of range");
        } catch (...) {
          return std::string("not a number");
        }
      });
  app.add_option("--beta", beta, "Beta number (1..255); 0 for a release")
      ->check(CLI::Range(0u, 255u));
  app.add_option("--section-size", sectionSize, "Bytes of section data (default 65536)")
      ->check(CLI::Range(1u, 16u * 1024 * 1024));
  app.add_option("--lead-length", leadExtra,
                 "The lead-length field (bytes 12..13); the lead block is this + 512 bytes")
      ->check(CLI::Range(0u, 65535u));
  app.add_option("--address", address, "Target address word of the section");
  app.add_option("--trailing", trailing, "Bytes of filler behind the section (not part of it)");
  app.add_option("--seed", seed, "Seed of the filler bytes");
  CLI11_PARSE(app, argc, argv);

  const auto versionTimes100 = static_cast<std::uint32_t>(std::lround(std::stod(version) * 100));
  const std::uint32_t versionWord = versionTimes100 | (static_cast<std::uint32_t>(beta) << 16);
  const std::uint32_t lead = leadExtra + LEAD_BASE;

  Filler filler(seed);
  std::vector<std::uint8_t> image;
  image.reserve(lead + HEADER_SIZE + sectionSize + trailing);
  for (std::uint32_t i = 0; i < lead; ++i) image.push_back(filler.Next());
  image[12] = static_cast<std::uint8_t>(leadExtra >> 8);
  image[13] = static_cast<std::uint8_t>(leadExtra & 0xFF);
  PutLe32(image, versionWord);
  PutLe32(image, address);
  PutLe32(image, sectionSize);
  PutLe32(image, 0);  // extra word
  for (int i = 0; i < 12; ++i) image.push_back(static_cast<std::uint8_t>(0xA0 + i));
  for (std::uint32_t i = 0; i < sectionSize + trailing; ++i) image.push_back(filler.Next());

  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  file.close();
  if (!file) {
    std::cerr << "kavrix-make-image: cannot write " << output << "\n";
    return 1;
  }
  char shown[64];
  if (beta) {
    std::snprintf(shown, sizeof shown, "V%.02f  Beta%u", versionTimes100 / 100.0, beta);
  } else {
    std::snprintf(shown, sizeof shown, "V%.02f", versionTimes100 / 100.0);
  }
  std::cerr << "kavrix-make-image: wrote " << output << " (" << shown << ", lead block " << lead
            << " bytes, section " << sectionSize << " bytes)\n";
  return 0;
}
