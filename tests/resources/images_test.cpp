// The committed images: sizes, bit depth and the colours of their parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifdef KAVRIX_HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

// Reads the committed bitmaps and icons as raw bytes, without an image library, and checks header
// fields and single pixels. LoadBmp and LoadPng take a whole file from ReadFile and pick out
// numbers with Le for the little-endian BMP and Be32 for the big-endian PNG. The bitmap tests then
// probe border, face and label against the colour constants below. The icon test inflates the
// pixel data if zlib is compiled in and otherwise stops at the header fields.
const std::string kResDir = KAVRIX_RES_DIR;

using Rgb = std::array<std::uint8_t, 3>;
constexpr Rgb kDarkRed{0x8D, 0x16, 0x1E};
constexpr Rgb kRose{0xBD, 0x70, 0x76};
constexpr Rgb kLightPink{0xF4, 0xC1, 0xC5};
constexpr Rgb kAmber{0xD7, 0x98, 0x1B};

// A file that cannot be opened gives an empty vector, not an error; both loaders then turn it down
// by their minimum size.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Goes from the highest address down, so the first byte ends up least significant: 46 00 00 00
// gives 0x46, or 70. A field that runs past the end makes at() throw.
std::uint32_t Le(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
  return v;
}

// Each high byte is widened to unsigned before its shift; left as a byte it would be promoted to
// int, and a value of 0x80 or more would land in the sign bit.
std::uint32_t Be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b.at(at)} << 24) | (std::uint32_t{b.at(at + 1)} << 16) |
         (std::uint32_t{b.at(at + 2)} << 8) | b.at(at + 3);
}

// An uncompressed 24-bit bitmap, rows top-down.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;
  // The bounds check covers the flat index, not x itself: in a 70-pixel-wide bitmap At(70, 0) is
  // the same pixel as At(0, 1). Callers must keep x below width.
  Rgb At(int x, int y) const { return pixels.at(static_cast<std::size_t>(y * width + x)); }
};

// Loads a BMP and checks its headers say what a resource compiler and
// Qt's reader both take: BM, 40-byte info header, one plane, 24 bits, BI_RGB.
std::optional<Bitmap> LoadBmp(const std::string& path) {
  const auto b = ReadFile(path);
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return std::nullopt;
  // A wrong size field, header length or plane count records a failure but lets decoding go on;
  // nullopt is for files whose pixels cannot be read here.
  EXPECT_EQ(Le(b, 2, 4), b.size()) << path;
  const std::uint32_t offset = Le(b, 10, 4);
  EXPECT_EQ(Le(b, 14, 4), 40u) << path;
  const auto width = static_cast<std::int32_t>(Le(b, 18, 4));
  const auto height = static_cast<std::int32_t>(Le(b, 22, 4));
  EXPECT_EQ(Le(b, 26, 2), 1u) << path;
  // A negative height marks a bitmap stored top-down, which the row arithmetic below does not
  // handle.
  if (Le(b, 28, 2) != 24 || Le(b, 30, 4) != 0 || width <= 0 || height <= 0) return std::nullopt;
  // Rows are padded to a multiple of four bytes: 70 pixels take 210 bytes and a stride of 212,
  // while 300 pixels take exactly 900.
  const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
  if (b.size() < offset + stride * static_cast<std::size_t>(height)) return std::nullopt;
  Bitmap bmp;
  bmp.width = width;
  bmp.height = height;
  for (int y = 0; y < height; ++y) {
    const std::size_t row = offset + stride * static_cast<std::size_t>(height - 1 - y);  // bottom-up
    for (int x = 0; x < width; ++x) {
      const std::size_t p = row + static_cast<std::size_t>(x) * 3;
      // The file stores blue, green, red, so the bytes are swapped into Rgb order.
      bmp.pixels.push_back({b[p + 2], b[p + 1], b[p]});
    }
  }
  return bmp;
}

std::string Hex(const Rgb& c) {
  // Exactly the hash sign, six digits and the terminating null.
  char s[8];
  std::snprintf(s, sizeof s, "#%02X%02X%02X", c[0], c[1], c[2]);
  return s;
}

struct ButtonCase {
  const char* file;
  bool hover;
  int labelWidth;   // "OK" or "CANCEL" in the bold 6-pixel letters
};

TEST(Images, ButtonsHaveTheirShapeAndColours) {
  // The label widths follow from six-pixel letters with two-pixel gaps: 2 * 6 + 2 = 14 for OK and
  // 6 * 6 + 5 * 2 = 46 for CANCEL.
  const ButtonCase kCases[] = {
      {"4010.bmp", false, 14}, {"4012.bmp", true, 14}, {"4013.bmp", false, 46}, {"4015.bmp", true, 46}};
  for (const ButtonCase& c : kCases) {
    SCOPED_TRACE(c.file);
    const auto bmp = LoadBmp(kResDir + "/bitmaps/" + c.file);
    ASSERT_TRUE(bmp);
    ASSERT_EQ(bmp->width, 70);
    ASSERT_EQ(bmp->height, 22);
    // Outside the rounded shape: the colour behind the prompt's text.
    for (auto [x, y] : {std::pair{0, 0}, {69, 0}, {0, 21}, {69, 21}}) EXPECT_EQ(bmp->At(x, y), kDarkRed);
    // The border runs round all four sides.
    for (auto [x, y] : {std::pair{35, 0}, {35, 21}, {0, 11}, {69, 11}, {5, 0}, {64, 21}})
      EXPECT_EQ(Hex(bmp->At(x, y)), Hex(kRose)) << x << "," << y;
    const Rgb face = c.hover ? kAmber : kDarkRed;
    for (auto [x, y] : {std::pair{3, 11}, {66, 11}, {35, 2}, {35, 19}})
      EXPECT_EQ(Hex(bmp->At(x, y)), Hex(face)) << x << "," << y;

    // The label: every other pixel, light pink at rest, pale on amber,
    // centred in the button.
    int left = 70, right = -1, top = 22, bottom = -1;
    std::set<Rgb> labelColours;
    // The box starts inside out, with left 70 and right -1, so the first label pixel found sets
    // all four edges.
    for (int y = 0; y < 22; ++y) {
      for (int x = 0; x < 70; ++x) {
        const Rgb p = bmp->At(x, y);
        if (p == kDarkRed || p == kRose || p == face) continue;
        labelColours.insert(p);
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    // One colour means the letters have no blended edges. It also shows that a label was found,
    // which the dereference of begin() below relies on.
    ASSERT_EQ(labelColours.size(), 1u);
    const Rgb label = *labelColours.begin();
    if (c.hover) {
      for (std::uint8_t channel : label) EXPECT_GE(channel, 0xE0) << Hex(label);
    } else {
      EXPECT_EQ(Hex(label), Hex(kLightPink));
    }
    EXPECT_EQ(right - left + 1, c.labelWidth);
    EXPECT_EQ(bottom - top + 1, 7);
    // A 46-pixel label leaves 12 columns on each side, but a 7-pixel height leaves 15 rows, which
    // can split no better than 7 and 8; hence the tolerance of one.
    EXPECT_LE(std::abs(left - (69 - right)), 1);
    EXPECT_LE(std::abs(top - (21 - bottom)), 1);
  }
}

TEST(Images, PromptBackgroundIsFlatWithAnInsetOutline) {
  const auto bmp = LoadBmp(kResDir + "/bitmaps/134.bmp");
  ASSERT_TRUE(bmp);
  ASSERT_EQ(bmp->width, 300);
  ASSERT_EQ(bmp->height, 127);
  std::set<Rgb> colours(bmp->pixels.begin(), bmp->pixels.end());
  ASSERT_EQ(colours.size(), 2u);
  colours.erase(kDarkRed);
  // The count drops from two to one only if dark red was one of the two colours, so what remains
  // is the outline.
  ASSERT_EQ(colours.size(), 1u);
  const Rgb outline = *colours.begin();
  for (auto [x, y] : {std::pair{10, 63}, {289, 63}, {150, 10}, {150, 117}})
    EXPECT_EQ(bmp->At(x, y), outline) << x << "," << y;
  // Flat outside and inside the outline; the corners are rounded off.
  for (auto [x, y] : {std::pair{0, 0}, {299, 126}, {9, 63}, {290, 63}, {150, 9}, {150, 118}, {150, 60},
                      {11, 63}, {10, 10}, {289, 117}})
    EXPECT_EQ(bmp->At(x, y), kDarkRed) << x << "," << y;
}

struct Png {
  std::uint32_t width = 0, height = 0;
  int bitDepth = 0, colourType = 0, interlace = 0;
  // The joined IDAT contents, still compressed.
  std::vector<std::uint8_t> idat;
};

std::optional<Png> LoadPng(const std::string& path) {
  const auto b = ReadFile(path);
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 33 bytes are the 8-byte signature plus a complete IHDR chunk: 4 for length, 4 for type, 13 of
  // data and 4 of CRC.
  if (b.size() < 33 || !std::equal(std::begin(kSignature), std::end(kSignature), b.begin())) return std::nullopt;
  Png png;
  for (std::size_t pos = 8; pos + 12 <= b.size();) {
    const std::uint32_t length = Be32(b, pos);
    const std::string kind(b.begin() + static_cast<std::ptrdiff_t>(pos + 4), b.begin() + static_cast<std::ptrdiff_t>(pos + 8));
    // The 12 bytes besides the data are length, type and CRC; a chunk that claims more than the
    // file holds rejects the whole file.
    if (pos + 12 + length > b.size()) return std::nullopt;
    if (kind == "IHDR") {
      png.width = Be32(b, pos + 8);
      png.height = Be32(b, pos + 12);
      png.bitDepth = b[pos + 16];
      png.colourType = b[pos + 17];
      png.interlace = b[pos + 20];
    } else if (kind == "IDAT") {
      // A PNG may split one zlib stream over several IDAT chunks, so they are joined in file order
      // before inflating.
      png.idat.insert(png.idat.end(), b.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                      b.begin() + static_cast<std::ptrdiff_t>(pos + 8 + length));
    }
    pos += 12 + length;
  }
  return png;
}

TEST(Images, IconsAreRgbaInEverySize) {
  for (unsigned size : {16u, 32u, 48u, 64u, 128u, 256u}) {
    const std::string dir = std::to_string(size) + "x" + std::to_string(size);
    SCOPED_TRACE(dir);
    const auto png = LoadPng(kResDir + "/icons/hicolor/" + dir + "/apps/io.github.kavrix.Update.png");
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, size);
    EXPECT_EQ(png->height, size);
    EXPECT_EQ(png->bitDepth, 8);
    EXPECT_EQ(png->colourType, 6);   // RGBA
    EXPECT_EQ(png->interlace, 0);
#ifdef KAVRIX_HAVE_ZLIB
    // Each row is one filter byte followed by four bytes a pixel: 65 bytes for the 16-pixel icon,
    // 1,040 in all.
    const std::size_t stride = 1 + size * 4;
    std::vector<std::uint8_t> raw(stride * size);
    uLongf rawSize = static_cast<uLongf>(raw.size());
    ASSERT_EQ(uncompress(raw.data(), &rawSize, png->idat.data(), static_cast<uLong>(png->idat.size())), Z_OK);
    ASSERT_EQ(rawSize, raw.size());
    auto alpha = [&](unsigned x, unsigned y) { return raw[y * stride + 1 + x * 4 + 3]; };
    // Filter 0 stores bytes unchanged, so the checks below can read raw directly. Any other filter
    // would have to be undone first.
    for (unsigned y = 0; y < size; ++y) ASSERT_EQ(raw[y * stride], 0) << "row filter";
    // Transparent around the emblem, opaque at its heart.
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(size - 1, 0), 0);
    EXPECT_EQ(alpha(0, size - 1), 0);
    EXPECT_EQ(alpha(size - 1, size - 1), 0);
    EXPECT_EQ(alpha(size / 2, size / 2), 255);
    // Dark grey and white only, fully opaque or fully clear.
    for (unsigned y = 0; y < size; ++y) {
      for (unsigned x = 0; x < size; ++x) {
        const std::uint8_t* p = &raw[y * stride + 1 + x * 4];
        // The colour of a fully clear pixel is never seen, so it is not checked.
        if (p[3] == 0) continue;
        ASSERT_EQ(p[3], 255);
        ASSERT_TRUE(p[0] == p[1] && p[1] == p[2]) << x << "," << y;
        ASSERT_TRUE(p[0] < 0x60 || p[0] == 0xFF) << x << "," << y;
      }
    }
#endif
  }
  const auto svg = ReadFile(kResDir + "/icons/hicolor/scalable/apps/io.github.kavrix.Update.svg");
  const std::string text(svg.begin(), svg.end());
  EXPECT_NE(text.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
}

}  // namespace
