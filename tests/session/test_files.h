// Temporary directories and firmware images for the session and copy tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace kavrix::test {

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "kavrix-test") {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
      auto candidate = std::filesystem::temp_directory_path() /
                       (tag + "-" + std::to_string(rd()) + std::to_string(rd()));
      if (std::filesystem::create_directory(candidate)) {
        m_path = candidate;
        return;
      }
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

inline std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What an image file is made of.
struct ImageSpec {
  std::uint32_t sectionLength = 100;
  std::uint16_t leadExtra = 0;       // bytes 12..13: L = leadExtra + 512
  std::uint32_t behind = 0;          // bytes after the section
  std::uint32_t dwVersion = 210;
  std::uint32_t dwLength = 0xFFFFFFFF;  // header word 2; by default sectionLength
};

struct Image {
  std::filesystem::path path;
  std::vector<std::uint8_t> file;     // the whole file
  std::vector<std::uint8_t> header;   // the 28-byte record
  std::vector<std::uint8_t> section;  // dwLength bytes behind the header (as far as present)
  std::uint32_t headerOffset = 0;
};

inline void PutLE(std::vector<std::uint8_t>& v, std::uint32_t w) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
}

// Lead block: byte i = i * 3 + 1 (bytes 12..13 the lead length); header:
// version, address 0x08004000, length, extra 0xA1B2C3D4, trailer 0xF0..0xFB;
// section byte i = i * 7 + 5; behind it 0xEE.
inline Image MakeImage(const std::filesystem::path& path, const ImageSpec& spec) {
  Image img;
  img.path = path;
  img.headerOffset = spec.leadExtra + 512u;
  for (std::uint32_t i = 0; i < img.headerOffset; ++i) {
    img.file.push_back(static_cast<std::uint8_t>(i * 3 + 1));
  }
  img.file[12] = static_cast<std::uint8_t>(spec.leadExtra >> 8);
  img.file[13] = static_cast<std::uint8_t>(spec.leadExtra & 0xFF);
  PutLE(img.header, spec.dwVersion);
  PutLE(img.header, 0x08004000);
  PutLE(img.header, spec.dwLength == 0xFFFFFFFF ? spec.sectionLength : spec.dwLength);
  PutLE(img.header, 0xA1B2C3D4);
  for (std::uint8_t b = 0xF0; b < 0xFC; ++b) img.header.push_back(b);
  img.file.insert(img.file.end(), img.header.begin(), img.header.end());
  for (std::uint32_t i = 0; i < spec.sectionLength; ++i) {
    img.section.push_back(static_cast<std::uint8_t>(i * 7 + 5));
  }
  img.file.insert(img.file.end(), img.section.begin(), img.section.end());
  img.file.insert(img.file.end(), spec.behind, 0xEE);
  WriteFile(path, img.file);
  return img;
}

}  // namespace kavrix::test
