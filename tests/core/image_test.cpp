// The image file: lead length, header, validation, chunks and versions,
// on image files the tests write into a temporary directory.
#include "update/image.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace kavrix {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void PutLE(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct ImageSpec {
  std::uint16_t leadWord = 0;  // bytes 12..13, big-endian
  std::uint32_t version = 210;
  std::uint32_t address = 0x08004000;
  std::uint32_t length = 100;   // dwLength as stored
  std::size_t sectionBytes = 100;  // bytes actually written behind the header
  std::size_t tailBytes = 0;    // bytes behind the section
};

// Lead block (filled with 0x11), header, section (0, 1, 2, ...), tail (0x77).
Bytes MakeImage(const ImageSpec& s) {
  const std::size_t lead = std::size_t{s.leadWord} + 512;
  Bytes b(lead + 28, 0x11);
  b[12] = static_cast<std::uint8_t>(s.leadWord >> 8);
  b[13] = static_cast<std::uint8_t>(s.leadWord);
  PutLE(b, lead + 0, s.version);
  PutLE(b, lead + 4, s.address);
  PutLE(b, lead + 8, s.length);
  PutLE(b, lead + 12, 0xCAFEF00D);
  for (std::size_t i = 16; i < 28; ++i) b[lead + i] = static_cast<std::uint8_t>(0xE0 + i);
  for (std::size_t i = 0; i < s.sectionBytes; ++i) b.push_back(static_cast<std::uint8_t>(i));
  b.insert(b.end(), s.tailBytes, 0x77);
  return b;
}

class ImageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kavrix-image-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path Write(const fs::path& name, const Bytes& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  fs::path dir_;
};

TEST(ImageLayout, LeadLengthIsBigEndianPlus512) {
  EXPECT_EQ(LeadLength(0x00, 0x00), 512u);
  EXPECT_EQ(LeadLength(0x01, 0x80), 896u);
  EXPECT_EQ(LeadLength(0xFF, 0xFF), 65535u + 512u);
}

TEST_F(ImageFile, HeaderIsReadBehindTheLeadBlock) {
  for (std::uint16_t leadWord : {std::uint16_t{0}, std::uint16_t{0x180}}) {
    SCOPED_TRACE(leadWord);
    ImageSpec spec;
    spec.leadWord = leadWord;
    spec.version = 0x000300D2;
    const fs::path p = Write("lead.dat", MakeImage(spec));
    const auto info = ReadImageHeader(p);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->headerOffset, leadWord == 0 ? 512u : 896u);
    EXPECT_EQ(info->header.dwVersion, 0x000300D2u);
    EXPECT_EQ(info->header.dwAddress, 0x08004000u);
    EXPECT_EQ(info->header.dwLength, 100u);
    EXPECT_EQ(info->header.dwExtra, 0xCAFEF00Du);
    EXPECT_EQ(info->header.abTrailer[0], 0xF0);
    EXPECT_EQ(info->header.abTrailer[11], 0xFB);
    EXPECT_EQ(info->header.bytes[0], 0xD2);
    EXPECT_EQ(info->header.bytes[2], 0x03);
    EXPECT_EQ(ValidateImage(p, info->headerOffset), 100u);
  }
}

TEST_F(ImageFile, ReadImageHeaderFailsOnlyWhenTheFileCannotBeOpened) {
  EXPECT_FALSE(ReadImageHeader(dir_ / "missing.dat").has_value());
  EXPECT_FALSE(ReadImageHeader(dir_).has_value()) << "a directory is not an image";
  EXPECT_FALSE(ReadImageHeader(fs::path{}).has_value());

  // Short or empty files open: the header is whatever was there, zeros
  // after the end, and validation rejects them.
  const fs::path empty = Write("empty.dat", {});
  auto info = ReadImageHeader(empty);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->headerOffset, 512u);
  EXPECT_EQ(info->header.dwLength, 0u);
  EXPECT_EQ(ValidateImage(empty, 512), 0u);

  Bytes tiny(14, 0);
  tiny[12] = 0x01;
  info = ReadImageHeader(Write("tiny.dat", tiny));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->headerOffset, 768u);
}

TEST_F(ImageFile, PathsWithAnyCharactersOpen) {
  ImageSpec spec;
  const fs::path p = Write(fs::path(u8"Прошивка 固件 ファーム ✓.dat"), MakeImage(spec));
  const auto info = ReadImageHeader(p);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(ValidateImage(p, info->headerOffset), 100u);
}

TEST_F(ImageFile, ValidationCases) {
  struct Case {
    const char* name;
    ImageSpec spec;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"exact size", {0, 210, 0, 100, 100, 0}, 100},
      {"bytes behind the section", {0, 210, 0, 100, 100, 31}, 100},
      {"one byte section", {0, 210, 0, 1, 1, 0}, 1},
      {"lead 896, exact size", {0x180, 210, 0, 64, 64, 0}, 64},
      {"length 0 however long the file", {0, 210, 0, 0, 100, 4000}, 0},
      {"length + 28 beyond the file", {0, 210, 0, 5000, 100, 0}, 0},
      {"length + 28 wraps to 12", {0, 210, 0, 0xFFFFFFF0u, 100, 0}, 0},
      {"length + 28 wraps to 0", {0, 210, 0, 0xFFFFFFE4u, 100, 0}, 0},
      {"largest length", {0, 210, 0, 0xFFFFFFFFu, 100, 0}, 0},
      // Passes both size comparisons (N + 28 <= S, N < S) but the section
      // does not fit behind the header at offset 512.
      {"section one byte short", {0, 210, 0, 100, 99, 0}, 0},
      {"section short behind a long lead", {0x180, 210, 0, 800, 100, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = Write("case.dat", MakeImage(c.spec));
    const std::uint32_t offset = LeadLength(0, 0) + c.spec.leadWord;
    EXPECT_EQ(ValidateImage(p, offset), c.expected);
    EXPECT_EQ(ImageProblem(p, offset).empty(), c.expected != 0) << ImageProblem(p, offset);
  }
}

TEST_F(ImageFile, ValidationRejectsWhatIsNotAnImage) {
  ImageSpec spec;
  const fs::path good = Write("good.dat", MakeImage(spec));
  const std::uint64_t size = fs::file_size(good);
  EXPECT_EQ(ValidateImage(dir_ / "missing.dat", 512), 0u);
  EXPECT_EQ(ValidateImage(dir_, 512), 0u);
  EXPECT_EQ(ValidateImage(Write("empty.dat", {}), 512), 0u);
  // The header offset past the end, or so close that 28 bytes do not follow.
  EXPECT_EQ(ValidateImage(good, static_cast<std::uint32_t>(size) + 10), 0u);
  EXPECT_EQ(ValidateImage(good, static_cast<std::uint32_t>(size) - 27), 0u);
  EXPECT_EQ(ValidateImage(good, 0xFFFFFFFFu), 0u);
  EXPECT_FALSE(ImageProblem(dir_ / "missing.dat", 512).empty());
  EXPECT_EQ(ValidateImage(good, 512), 100u);
}

// Files of other kinds are refused by their first bytes, named for what
// they are; everything else that holds an image stays valid, whatever the
// lead block starts with.
TEST_F(ImageFile, WellKnownOtherFilesAreRefusedByName) {
  struct Case {
    std::string start;
    std::size_t at;
    const char* named;  // empty: still a valid image
  };
  using namespace std::string_literals;
  Bytes pe(0x40, 0);
  const Case cases[] = {
      {"\x7F" "ELF\x02\x01\x01"s, 0, "an ELF executable"},
      {"PK\x03\x04"s, 0, "a ZIP archive"},
      {"\x1F\x8B\x08"s, 0, "a gzip file"},
      {"\x89PNG\r\n\x1A\n"s, 0, "a PNG image"},
      {"%PDF-1.7"s, 0, "a PDF document"},
      {"#!/bin/sh\n"s, 0, "a script"},
      {"!<arch>\n"s, 0, "an ar archive"},
      {"ustar"s, 257, "a tar archive"},
      // MZ with the PE header its word at 0x3C points to (0x80).
      {"MZ"s, 0, "a Windows program (PE)"},
      // Near misses a lead block may well start with.
      {"MZ"s, 1, ""},
      {"PK"s, 0, ""},
      {"#!"s, 0, ""},
      {"\x7F" "EL"s, 0, ""},
      {"\x1F\x8B"s, 0, ""},
      {"ustar"s, 256, ""},
      {std::string(8, '\0'), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named + (" at " + std::to_string(c.at)));
    Bytes b = MakeImage({});
    std::copy(c.start.begin(), c.start.end(), b.begin() + static_cast<std::ptrdiff_t>(c.at));
    if (c.start == "MZ" && c.at == 0) {
      PutLE(b, 0x3C, 0x80);
      const char sig[] = {'P', 'E', 0, 0};
      std::copy(sig, sig + 4, b.begin() + 0x80);
    }
    const fs::path p = Write("file.dat", b);
    const std::string problem = ImageProblem(p, 512);
    if (*c.named == '\0') {
      EXPECT_EQ(ValidateImage(p, 512), 100u) << problem;
      EXPECT_EQ(problem, "");
      continue;
    }
    EXPECT_EQ(ValidateImage(p, 512), 0u);
    EXPECT_EQ(problem.rfind(std::string("this is ") + c.named, 0), 0u) << problem;
    EXPECT_NE(problem.find("not a firmware image"), std::string::npos) << problem;
  }
  // MZ whose word at 0x3C points past the end, or at no PE header, is
  // left to the image rules.
  Bytes stub = MakeImage({});
  stub[0] = 'M';
  stub[1] = 'Z';
  PutLE(stub, 0x3C, 0xFFFFFFF0u);
  EXPECT_EQ(ValidateImage(Write("stub.dat", stub), 512), 100u);
  PutLE(stub, 0x3C, 0x80);
  EXPECT_EQ(ValidateImage(Write("stub.dat", stub), 512), 100u);
}

// A file too short for the header is still named for its kind first.
TEST_F(ImageFile, ShortOtherFilesAreNamedToo) {
  const Bytes script = {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'};
  EXPECT_EQ(ImageProblem(Write("run.sh", script), 512),
            "this is a script, not a firmware image");
}

// Why a file cannot be read, in the user's terms, before anything of it
// is opened where opening could block or read without end.
TEST_F(ImageFile, FilesThatCannotBeReadSayWhy) {
  struct Case {
    const char* name;
    fs::path path;
    ImageFileError error;
    const char* text;
  };
  const fs::path plain = Write("plain.dat", MakeImage({}));
  const fs::path large = dir_ / "large.dat";
  { std::ofstream(large, std::ios::binary).put('x'); }
  fs::resize_file(large, IMAGE_FILE_MAX + 1);  // sparse: nothing is written
  std::vector<Case> cases = {
      {"missing", dir_ / "missing.dat", ImageFileError::NotFound, "not found"},
      {"empty path", fs::path{}, ImageFileError::NotFound, "not found"},
      {"below a plain file", plain / "x.dat", ImageFileError::NotFound, "not found"},
      {"a directory", dir_, ImageFileError::IsDirectory, "is a directory"},
      {"too large", large, ImageFileError::TooLarge,
       "too large (16777217 bytes; an image has at most 16777216)"},
  };
#ifndef _WIN32
  const fs::path fifo = dir_ / "pipe.dat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({"a FIFO", fifo, ImageFileError::NotRegularFile, "not a regular file"});
  cases.push_back({"a device node", "/dev/zero", ImageFileError::NotRegularFile, "not a regular file"});
  const fs::path locked = Write("locked.dat", MakeImage({}));
  fs::permissions(locked, fs::perms::none);
  if (::geteuid() != 0) {  // root reads every file
    cases.push_back({"no read permission", locked, ImageFileError::PermissionDenied, "permission denied"});
  }
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageFileProblem why;
    EXPECT_FALSE(ImageSnapshot::Load(c.path, &why).has_value());
    EXPECT_EQ(why.error, c.error);
    EXPECT_EQ(ImageFileProblemText(why), c.text);
    ImageFileProblem viaHeader;
    EXPECT_FALSE(ReadImageHeader(c.path, &viaHeader).has_value());
    EXPECT_EQ(viaHeader.error, c.error);
  }
  // A read error carries the system's own words.
  EXPECT_EQ(ImageFileProblemText({ImageFileError::ReadError, EIO, 0}),
            std::string("read error: ") + std::strerror(EIO));
  EXPECT_EQ(ImageFileProblemLine(dir_ / "fw.dat", {ImageFileError::NotFound, 0, 0}),
            "fw.dat: not found.");
  // And a file of exactly the bound is read.
  fs::resize_file(large, IMAGE_FILE_MAX);
  ImageFileProblem why;
  const auto snapshot = ImageSnapshot::Load(large, &why);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->Size(), IMAGE_FILE_MAX);
  EXPECT_EQ(why.error, ImageFileError::None);
}

// The snapshot holds the file as it was: later changes do not reach it.
TEST_F(ImageFile, SnapshotKeepsTheBytesAsRead) {
  const Bytes original = MakeImage({});
  const fs::path p = Write("snap.dat", original);
  const auto snapshot = ImageSnapshot::Load(p);
  ASSERT_TRUE(snapshot.has_value());
  Write("snap.dat", Bytes(10, 0x42));
  EXPECT_TRUE(std::equal(snapshot->Bytes().begin(), snapshot->Bytes().end(), original.begin(),
                         original.end()));
  EXPECT_EQ(snapshot->Validate(512), 100u);
  std::uint8_t chunk[32];
  EXPECT_EQ(snapshot->ReadChunk(original.size() - 5, chunk), 5u);
  EXPECT_EQ(snapshot->ReadChunk(original.size(), chunk), 0u);
  EXPECT_EQ(snapshot->ReadChunk(~std::uint64_t{0}, chunk), 0u);
}

TEST_F(ImageFile, ValidationOfAnUnreadableFile) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no read permission bit to take away";
#else
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
#endif
  const fs::path p = Write("locked.dat", MakeImage({}));
  fs::permissions(p, fs::perms::none);
  EXPECT_FALSE(ReadImageHeader(p).has_value());
  EXPECT_EQ(ValidateImage(p, 512), 0u);
}

// Random files against the rule itself: valid exactly when the 28-byte
// header lies in the file, its length is not 0 and the section fits
// behind it; never a crash or a read beyond the file.
TEST_F(ImageFile, RandomFilesFollowTheRule) {
  std::uint32_t seed = 99;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 400; ++round) {
    Bytes b(next() % 1400);
    for (auto& x : b) x = static_cast<std::uint8_t>(next());
    if (b.size() >= 14) {
      b[12] = 0;
      b[13] = static_cast<std::uint8_t>(next() % 3 == 0 ? next() : next() % 4);
    }
    // Bytes missing from a short file read as zeros.
    const std::size_t lead = LeadLength(b.size() > 12 ? b[12] : 0, b.size() > 13 ? b[13] : 0);
    if (b.size() >= lead + 12 && round % 2 == 0) {
      // A plausible length, near the real remainder.
      const std::uint32_t n = static_cast<std::uint32_t>(b.size() - lead - 28 + next() % 5) - 2;
      PutLE(b, lead + 8, n);
    }
    const fs::path p = Write("random.dat", b);
    const auto info = ReadImageHeader(p);
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(info->headerOffset, lead);
    const std::uint32_t n = info->header.dwLength;
    const bool headerInFile = b.size() >= lead + 28;
    const bool expectValid = headerInFile && n != 0 && std::uint64_t{lead} + 28 + n <= b.size();
    ASSERT_EQ(ValidateImage(p, info->headerOffset), expectValid ? n : 0u) << "round " << round;
  }
}

Bytes ReadAllChunks(std::istream& in, std::vector<std::size_t>& counts) {
  Bytes all;
  std::uint8_t buffer[128];
  for (int guard = 0; guard < 100; ++guard) {
    std::fill(std::begin(buffer), std::end(buffer), 0xCC);
    const std::size_t n = ReadImageChunk(in, buffer);
    counts.push_back(n);
    EXPECT_EQ(buffer[32], 0xCC) << "a chunk never writes past 32 bytes";
    if (n == 0) break;
    all.insert(all.end(), buffer, buffer + n);
  }
  return all;
}

TEST_F(ImageFile, ChunksOfTheSection) {
  // A 100-byte section: 32, 32, 32, then a last read that asks for 32 and
  // gets the 4 remaining bytes plus 28 from behind the section...
  ImageSpec spec;
  spec.tailBytes = 40;
  fs::path p = Write("tail.dat", MakeImage(spec));
  {
    std::ifstream in(p, std::ios::binary);
    in.seekg(512 + 28);
    std::vector<std::size_t> counts;
    ReadAllChunks(in, counts);
    EXPECT_EQ(counts, (std::vector<std::size_t>{32, 32, 32, 32, 12, 0}));
  }
  // ...or only the 4 when the file ends there, then 0 on every later call.
  spec.tailBytes = 0;
  p = Write("exact.dat", MakeImage(spec));
  std::ifstream in(p, std::ios::binary);
  in.seekg(512 + 28);
  std::vector<std::size_t> counts;
  const Bytes section = ReadAllChunks(in, counts);
  EXPECT_EQ(counts, (std::vector<std::size_t>{32, 32, 32, 4, 0}));
  Bytes expected(100);
  std::iota(expected.begin(), expected.end(), std::uint8_t{0});
  EXPECT_EQ(section, expected);
  std::uint8_t buffer[32];
  EXPECT_EQ(ReadImageChunk(in, buffer), 0u);
  EXPECT_EQ(ReadImageChunk(in, nullptr), 0u);
}

TEST(ImageVersionText, ReleaseAndBetaVersions) {
  struct Case {
    std::uint32_t word;
    bool beta;
    unsigned betaNumber;
    const char* shown;  // the version as the confirmation formats it, %.02f
  };
  const Case cases[] = {
      {0x000000D2, false, 0, "2.10"},       // D2 00 00 00
      {0x000300D2, true, 3, "2.10"},        // D2 00 03 00
      {0x00000064, false, 0, "1.00"},
      {0x01000064, false, 0, "167773.16"},  // release: the whole word counts
      {0x00FF270F, true, 255, "99.99"},
      {0x12340001, true, 0x34, "0.01"},     // beta: bits 24..31 ignored
      {0, false, 0, "0.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const ImageVersion v = DecodeImageVersion(c.word);
    EXPECT_EQ(v.beta, c.beta);
    EXPECT_EQ(v.betaNumber, c.betaNumber);
    char text[32];
    std::snprintf(text, sizeof text, "%.02f", static_cast<double>(v.version));
    EXPECT_STREQ(text, c.shown);
    const std::string expected = std::string("V") + c.shown +
                                 (c.beta ? "  Beta" + std::to_string(c.betaNumber) : "");
    EXPECT_EQ(ImageVersionText(c.word), expected);
  }
}

TEST(ImageVersionText, ReceiverVersionWords) {
  EXPECT_EQ(DeviceVersionText(210), "V2.10");
  EXPECT_EQ(DeviceVersionText(0xABCD00D2), "V2.10") << "upper bits are not shown";
  EXPECT_EQ(DeviceVersionText(0xFFFFFFFF), "?");
  EXPECT_EQ(DeviceVersionText(0x0000FFFF), "V655.35");
  EXPECT_EQ(DeviceVersionText(0), "V0.00");
}

// The image's version against the receiver's: releases by the whole word,
// betas by their number, the receiver by its low 16 bits.
TEST(ImageVersionText, ComparedWithTheReceiver) {
  struct Case {
    std::uint32_t image, receiver;
    std::optional<VersionChange> change;
    const char* line;
  };
  const Case cases[] = {
      {220, 210, VersionChange::Newer, "V2.10 \u2192 V2.20"},
      {210, 210, VersionChange::Same, "V2.10 \u2192 V2.10, the same version"},
      {100, 210, VersionChange::Older, "V2.10 \u2192 V1.00, older than the receiver's firmware"},
      {0x000300D2, 210, VersionChange::Same, nullptr},   // 2.10 beta 3 over 2.10
      {0x000300C8, 210, VersionChange::Older, nullptr},  // 2.00 beta 3
      {220, 0xABCD00D2, VersionChange::Newer, nullptr},  // upper bits of the receiver's word
      {0x01000064, 210, VersionChange::Newer, nullptr},  // a release's whole word counts
      {220, 0xFFFFFFFF, std::nullopt, ""},               // the receiver's version is unknown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.image) + " over " + std::to_string(c.receiver));
    EXPECT_EQ(CompareWithReceiver(c.image, c.receiver), c.change);
    if (c.line) {
      EXPECT_EQ(VersionChangeLine(c.image, c.receiver), c.line);
    }
  }
}

}  // namespace
}  // namespace kavrix
