// Report descriptor scanning and the ID texts of udev and sysfs.
#include <gtest/gtest.h>

#include <vector>

#include "device/linux/report_descriptor.h"

namespace kavrix {
namespace {

// Runs three parsers over tables of good and bad input: a scan of raw descriptor bytes for a given
// report ID, and two readers of hexadecimal ID text. The parsers share no state, so each row
// stands alone. Bad input must come back as false or as an empty optional, and a row's name or
// text is attached to its failure message.
TEST(DeclaresReportId, WalksItemsNotBytes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool declares;
  };
  // 0x26 announces two data bytes and 0x27 four, so an 85 81 right behind them is payload. 0xFE
  // starts a long item whose next byte is the data length: in FE 01 F0 AA 85 81 the walk skips AA
  // and then meets a real report ID item.
  const Case cases[] = {
      {"report ID 0x81", {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x81, 0xC0}, true},
      {"other report IDs only", {0x05, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x85, 0x02, 0xC0}, false},
      {"two-byte report ID item", {0x86, 0x81, 0x00}, true},
      {"85 81 inside a Logical Maximum", {0x26, 0x85, 0x81, 0x75, 0x08}, false},
      {"85 81 inside a four-byte item", {0x27, 0x85, 0x81, 0x00, 0x00}, false},
      {"85 81 inside a long item", {0xFE, 0x02, 0xF0, 0x85, 0x81, 0xC0}, false},
      {"report ID after a long item", {0xFE, 0x01, 0xF0, 0xAA, 0x85, 0x81}, true},
      {"truncated long item", {0xFE, 0x05, 0xF0, 0x85, 0x81}, false},
      {"truncated report ID item", {0x05, 0x01, 0x85}, false},
      {"long item header cut short", {0xFE, 0x02}, false},
      {"a local item with tag 8 is not a report ID", {0x89, 0x81}, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeclaresReportId(c.bytes, 0x81), c.declares) << c.name;
  }
}

TEST(ParseHidId, Table) {
  struct Case {
    const char* text;
    bool ok;
    std::uint16_t vid, pid;
  };
  const Case cases[] = {
      {"0003:00007C5D:00006A45", true, 0x7C5D, 0x6A45},
      {"0003:00007c5d:00006a45\n", true, 0x7C5D, 0x6A45},
      {"0005:0000046D:0000B023", true, 0x046D, 0xB023},
      {"0003:7C5D:6A45", true, 0x7C5D, 0x6A45},
      {"0003:00017C5D:00006A45", false, 0, 0},  // does not fit 16 bits
      {"0003::00006A45", false, 0, 0},
      {":00007C5D:00006A45", false, 0, 0},
      {"0003:00007C5D", false, 0, 0},
      {"0003:0000XC5D:00006A45", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ids = ParseHidId(c.text);
    ASSERT_EQ(ids.has_value(), c.ok);
    if (ids) {
      EXPECT_EQ(ids->vendorId, c.vid);
      EXPECT_EQ(ids->productId, c.pid);
    }
  }
}

TEST(ParseSysfsHex16, Table) {
  EXPECT_EQ(ParseSysfsHex16("7c5d"), 0x7C5D);
  EXPECT_EQ(ParseSysfsHex16("7C5D\n"), 0x7C5D);
  EXPECT_EQ(ParseSysfsHex16(" 6a45 "), 0x6A45);
  EXPECT_EQ(ParseSysfsHex16("1"), 0x0001);
  // Whitespace is accepted around the digits but not between them. A fifth digit, a 0x prefix and
  // a minus sign are refused too.
  for (const char* bad : {"", "\n", "7c5d0", "0x7c", "-1", "7c 5d", "zzzz"}) {
    EXPECT_FALSE(ParseSysfsHex16(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kavrix
