// kavrix-make-image: writes a firmware image file of our own making, for
// the demo and the tests. Its content is filler; only the layout is real:
// a lead block whose bytes 12..13 give its length, the 28-byte header
// record (version, address, section length, extra word, 12 trailer bytes)
// and the section.
#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "update/image.h"

namespace {

// Turns the command line into numbers, builds the whole image in memory in file order and writes
// it out in one go. A single Filler runs through the lead block, the section and the trailing
// bytes, so the same options give the same file, while another lead length also changes the
// section's bytes. The parsers only report success or failure; main turns a failure into the usage
// text and exit status 2, and a failed write into status 1.
constexpr std::uint32_t LEAD_BASE = 512;
// Four 4-byte words and 12 trailer bytes make 28. It only sizes the reservation, so it has to
// follow the record written in main.
constexpr std::size_t HEADER_SIZE = 28;

// Appends the lowest byte first whatever the host's byte order: 220 (0xDC) becomes DC 00 00 00.
void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A small deterministic generator so that every run writes the same file.
class Filler {
 public:
  // A state of 0 would stay 0 through every shift and xor and give only zero bytes, so seed 0 is
  // replaced and writes the same file as seed 1.
  explicit Filler(std::uint32_t seed) : m_state(seed ? seed : 1) {}
  // A xorshift step on 32 bits that hands out the low byte. From state 1 it goes to 0x2001, is
  // unchanged by the right shift, then becomes 0x42021, giving 0x21.
  std::uint8_t Next() {
    m_state ^= m_state << 13;
    m_state ^= m_state >> 17;
    m_state ^= m_state << 5;
    return static_cast<std::uint8_t>(m_state);
  }

 private:
  std::uint32_t m_state;
};

constexpr const char* USAGE =
    "Usage: kavrix-make-image [OPTIONS] OUTPUT\n"
    "Writes a sample firmware image for the Kavrix Orvan Receiver (made-up content).\n"
    "  --image-version V   version shown to users, e.g. 2.20 (default)\n"
    "  --beta N            beta number 1..255; 0 for a release (default)\n"
    "  --section-size N    bytes of section data (default 65536)\n"
    "  --lead-length N     the lead-length field (bytes 12..13, 0..65535); the lead\n"
    "                      block is N + 512 bytes (default 0)\n"
    "  --address N         target address word of the section (default 0x4000)\n"
    "  --trailing N        bytes of filler behind the section (default 0)\n"
    "  --seed N            seed of the filler bytes\n"
    "  --help              show this and exit\n"
    "Numbers may be decimal or 0x-prefixed hex.\n";

// A whole-string unsigned number within [low, high].
bool ParseNumber(const char* text, unsigned long low, unsigned long high, std::uint32_t* value) {
  // strtoul would accept a minus sign and wrap the number round to a huge one, so a leading minus
  // is refused first.
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 0);
  // errno catches overflow and the end check catches leftovers such as the k in "12k". The value
  // is stored only on success, so a failure leaves the caller's default alone.
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *value = static_cast<std::uint32_t>(v);
  return true;
}

// "2.20" as 220; false unless it is a plain decimal number up to 655.35.
bool ParseVersion(const char* text, std::uint32_t* times100) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  // The product with 100 can land just under the whole number, as 1.15 does at 114.999..., so it
  // is rounded below; cutting it off would give 114.
  const double v = std::strtod(text, &end);
  // Written as !(v >= 0) so that NaN, which fails every comparison, is refused along with negative
  // numbers.
  if (errno != 0 || *end != '\0' || !(v >= 0) || v * 100 > 65535.5) return false;
  *times100 = static_cast<std::uint32_t>(std::lround(v * 100));
  return true;
}

int Usage(const char* problem) {
  std::cerr << "kavrix-make-image: " << problem << "\n" << USAGE;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t versionTimes100 = 220;
  std::uint32_t beta = 0;
  std::uint32_t sectionSize = 64 * 1024;
  std::uint32_t leadExtra = 0;
  std::uint32_t address = 0x00004000;
  std::uint32_t trailing = 0;
  std::uint32_t seed = 0x4B415652;  // "KAVR"

  // Starts at 1 and stays small, so no option value can be mistaken for the '?' that getopt_long
  // returns on an error.
  enum { OPT_VERSION = 1, OPT_BETA, OPT_SECTION, OPT_LEAD, OPT_ADDRESS, OPT_TRAILING, OPT_SEED, OPT_HELP };
  const option options[] = {
      {"image-version", required_argument, nullptr, OPT_VERSION},
      {"beta", required_argument, nullptr, OPT_BETA},
      {"section-size", required_argument, nullptr, OPT_SECTION},
      {"lead-length", required_argument, nullptr, OPT_LEAD},
      {"address", required_argument, nullptr, OPT_ADDRESS},
      {"trailing", required_argument, nullptr, OPT_TRAILING},
      {"seed", required_argument, nullptr, OPT_SEED},
      {"help", no_argument, nullptr, OPT_HELP},
      {nullptr, 0, nullptr, 0},
  };
  // Silences getopt's own messages, leaving Usage to report the problem.
  opterr = 0;
  int index = 0;
  for (int opt; (opt = getopt_long(argc, argv, "", options, &index)) != -1;) {
    bool ok = true;
    switch (opt) {
      case OPT_VERSION: ok = ParseVersion(optarg, &versionTimes100); break;
      case OPT_BETA: ok = ParseNumber(optarg, 0, 255, &beta); break;
      // With this limit and the one on trailing, the two sizes add up to at most 32 MiB, so their
      // 32-bit sum cannot wrap.
      case OPT_SECTION: ok = ParseNumber(optarg, 1, 16UL * 1024 * 1024, &sectionSize); break;
      case OPT_LEAD: ok = ParseNumber(optarg, 0, 65535, &leadExtra); break;
      case OPT_ADDRESS: ok = ParseNumber(optarg, 0, 0xFFFFFFFFUL, &address); break;
      case OPT_TRAILING: ok = ParseNumber(optarg, 0, 16UL * 1024 * 1024, &trailing); break;
      case OPT_SEED: ok = ParseNumber(optarg, 0, 0xFFFFFFFFUL, &seed); break;
      case OPT_HELP: std::cout << USAGE; return 0;
      default: return Usage("unknown option or missing value");
    }
    // index was set by getopt_long to the matched entry, which gives the option's name. The
    // temporary string lives until Usage has returned.
    if (!ok) return Usage((std::string("bad value for --") + options[index].name).c_str());
  }
  if (optind + 1 != argc) return Usage("exactly one OUTPUT file is needed");
  const std::string output = argv[optind];

  // The version fills the low half and the beta number starts at bit 16: 2.20 beta 3 is
  // 0x000300DC.
  const std::uint32_t versionWord = versionTimes100 | (static_cast<std::uint32_t>(beta) << 16);
  const std::uint32_t lead = leadExtra + LEAD_BASE;

  Filler filler(seed);
  std::vector<std::uint8_t> image;
  image.reserve(lead + HEADER_SIZE + sectionSize + trailing);
  for (std::uint32_t i = 0; i < lead; ++i) image.push_back(filler.Next());
  // High byte first, unlike the header words: 300 (0x012C) is stored as 01 2C. The field leaves
  // out the fixed 512 bytes, which also guarantee that these two positions exist.
  image[12] = static_cast<std::uint8_t>(leadExtra >> 8);
  image[13] = static_cast<std::uint8_t>(leadExtra & 0xFF);
  PutLe32(image, versionWord);
  PutLe32(image, address);
  // Counts the section alone; the trailing bytes are not included.
  PutLe32(image, sectionSize);
  PutLe32(image, 0);  // extra word
  for (int i = 0; i < 12; ++i) image.push_back(static_cast<std::uint8_t>(0xA0 + i));
  // Section and trailing bytes are one run of the generator, so adding a trailer leaves the
  // section unchanged.
  for (std::uint32_t i = 0; i < sectionSize + trailing; ++i) image.push_back(filler.Next());

  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // Buffered data may fail to reach the disk only at this point, so the state is checked after
  // closing. That one check also covers a failed open or write.
  file.close();
  if (!file) {
    std::cerr << "kavrix-make-image: cannot write " << output << "\n";
    return 1;
  }
  const std::string shown = kavrix::ImageVersionText(versionWord);
  std::cerr << "kavrix-make-image: wrote " << output << " (" << shown << ", lead block " << lead
            << " bytes, section " << sectionSize << " bytes)\n";
  return 0;
}
