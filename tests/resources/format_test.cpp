// The checked printf-style formatter.
#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "text/format.h"
#include "text/lang.h"

namespace kavrix {
namespace {

// Checks FormatText in two ways: against tables of format, arguments and expected text, and
// against snprintf over a sweep of flags, widths and precisions. A table row is a Case whose empty
// optional means the call must be refused, and Format turns its argument vector into the braced
// list that FormatText takes. Other tests call FormatText directly with stored version numbers,
// catalogue strings and a locale that uses a decimal comma. The locale is process-wide state, so
// that test puts it back before checking its result.
struct Case {
  const char* fmt;
  std::vector<FormatArg> args;
  std::optional<std::string> expected;
};

std::optional<std::string> Format(const char* fmt, const std::vector<FormatArg>& args) {
  // FormatText takes an initializer list; spell out the counts the cases use.
  switch (args.size()) {
    case 0: return FormatText(fmt, {});
    case 1: return FormatText(fmt, {args[0]});
    case 2: return FormatText(fmt, {args[0], args[1]});
    case 3: return FormatText(fmt, {args[0], args[1], args[2]});
    // Records a failure as well as returning nullopt; otherwise an oversized row that expects
    // refusal would pass without FormatText ever being called.
    default: ADD_FAILURE() << "too many arguments in a case"; return std::nullopt;
  }
}

TEST(FormatText, CatalogueTextsWithTheirArguments) {
  const Case kCases[] = {
      {"Update firmware version: V%.02f", {1.23}, "Update firmware version: V1.23"},
      {"Update firmware version: V%.02f  Beta%d", {1.5, 3}, "Update firmware version: V1.50  Beta3"},
      {"升级固件版本: V%.02f", {2.0}, "升级固件版本: V2.00"},
      {"新しいファームウェアのバージョンはV%.02f、現在のバージョンはV%.02fです", {1.0, 0.5},
       "新しいファームウェアのバージョンはV1.00、現在のバージョンはV0.50です"},
      {"%s", {std::string("?")}, "?"},
      // Refused: one argument short, wrong order, wrong type, left over.
      {"新しいファームウェアのバージョンはV%.02f、現在のバージョンはV%.02fです", {1.0}, std::nullopt},
      {"Update firmware version: V%.02f  Beta%d", {1.5}, std::nullopt},
      {"Update firmware version: V%.02f  Beta%d", {3, 1.5}, std::nullopt},
      {"Update firmware version: V%.02f", {123}, std::nullopt},
      {"Update firmware version: V%.02f", {1.23, 4}, std::nullopt},
      {"Firmware upgraded successful!", {std::string("x")}, std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Format(c.fmt, c.args), c.expected) << c.fmt;
  }
}

TEST(FormatText, StoredVersionsShowWithTwoDecimals) {
  struct Version {
    unsigned stored;
    const char* shown;
  };
  // 65535 / 100 is about 655.349976 in single precision, which still rounds to 655.35 at two
  // decimals, so both paths must show the same text.
  for (const Version v : {Version{7, "V0.07"}, Version{1234, "V12.34"}, Version{123, "V1.23"},
                          Version{0, "V0.00"}, Version{65535, "V655.35"}}) {
    // The receiver's word goes through single precision, the image's through double.
    const double viaFloat = static_cast<double>(static_cast<float>(v.stored) / 100.0f);
    EXPECT_EQ(FormatText("V%0.2f", {viaFloat}), v.shown);
    EXPECT_EQ(FormatText("V%.02f", {v.stored / 100.0}), v.shown);
  }
}

TEST(FormatText, SuccessTextsShowAsStoredWithoutArguments) {
  for (int base : {LANG_BASE_CHINESE, LANG_BASE_ENGLISH, LANG_BASE_JAPANESE}) {
    const std::string text = LoadStringById(base + IDS_UPDATE_SUCCESS);
    // An empty format gives an empty text, so without this check a missing string would pass the
    // comparison below.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(FormatText(text, {}), text);
  }
}

TEST(FormatText, RefusesWhatItCannotCheck) {
  // In "50% off" the blank after the percent sign reads as a flag and the o as a conversion, so it
  // is not plain text. The %u row is refused for its value: %u takes INT_MAX in the next test, but
  // -1 has no unsigned form.
  const Case kCases[] = {
      {"%d", {}, std::nullopt},
      {"%s", {1}, std::nullopt},
      {"%d", {std::string("1")}, std::nullopt},
      {"%f", {1}, std::nullopt},
      {"%u", {-1}, std::nullopt},
      {"%x", {1}, std::nullopt},
      {"%ld", {1}, std::nullopt},
      {"%lf", {1.0}, std::nullopt},
      {"%*d", {3, 1}, std::nullopt},
      {"%.*f", {2, 1.0}, std::nullopt},
      {"%n", {1}, std::nullopt},
      {"%p", {1}, std::nullopt},
      {"%1$d", {1}, std::nullopt},
      {"%#d", {1}, std::nullopt},
      {"50%", {}, std::nullopt},
      {"50% off", {}, std::nullopt},
      {"%9999d", {1}, std::nullopt},
      {"%.99999f", {1.0}, std::nullopt},
      {"%99999999999999999999d", {1}, std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Format(c.fmt, c.args), c.expected) << c.fmt;
  }
}

TEST(FormatText, FlagsWidthsAndPrecisions) {
  // Zero printed with %.0d gives no digits at all, and 2.5 with %.f rounds to the even 2. String
  // precision counts bytes but keeps characters whole: each character of the last row takes three
  // bytes in UTF-8, so one byte of room gives nothing and four give one character.
  const Case kCases[] = {
      {"", {}, ""},
      {"100%%", {}, "100%"},
      {"%%d", {}, "%d"},
      {"%i|%d|%u", {-5, INT_MIN, INT_MAX}, "-5|-2147483648|2147483647"},
      {"%.3d|%.0d|%8.3f", {7, 0, 3.14159}, "007||   3.142"},
      {"%#.0f|%.f|%f", {3.0, 2.5, 1.5}, "3.|2|1.500000"},
      {"%f|%05f|%+f", {INFINITY, -INFINITY, NAN}, "inf| -inf|+nan"},
      {"%.2s|%5s|%-4s|", {std::string("abc"), std::string("ab"), std::string("x")}, "ab|   ab|x   |"},
      {"[%.1s][%.4s]", {std::string("确定"), std::string("确定")}, "[][确]"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Format(c.fmt, c.args), c.expected) << c.fmt;
  }
  EXPECT_EQ(FormatText("%5d|%-5d|%05d|%+d|% d", {42, 42, -42, 5, 5}), "   42|42   |-0042|+5| 5");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// Every combination of the accepted flags, widths and precisions gives what
// the C library prints in the C locale.
TEST(FormatText, MatchesTheCLibrary) {
  // The pairs cover flags that override each other in C: - cancels 0, and + cancels the blank.
  const std::vector<std::string> flagSets = {"", "-", "+", " ", "0", "-0", "+0", " 0", "+ ", "-+"};
  const std::vector<std::string> widths = {"", "1", "8", "20"};
  const std::vector<std::string> precisions = {"", ".", ".0", ".2", ".02", ".5"};
  const int ints[] = {0, 7, -42, 1234, INT_MAX, INT_MIN};
  const double doubles[] = {0.0, -0.0, 0.07, 0.005, 2.5, -1.5, 12.345, 1e20, 655.35f};
  const char* strings[] = {"", "ab", "hello world"};
  char expected[512];
  int compared = 0;
  for (const std::string& flags : flagSets) {
    for (const std::string& width : widths) {
      for (const std::string& precision : precisions) {
        const std::string head = "<%" + flags + width + precision;
        for (char conv : {'d', 'i', 'u'}) {
          const std::string fmt = head + conv + ">";
          for (int v : ints) {
            // FormatText refuses a negative value for %u, while C would print it as a large
            // number, so there is nothing to compare.
            if (conv == 'u' && v < 0) continue;
#ifdef _WIN32
            // mingw-w64's printf pads %u with the blank meant for signed
            // numbers only; C leaves it out, and so does FormatText.
            if (conv == 'u' && flags.find(' ') != std::string::npos) continue;
#endif
            std::snprintf(expected, sizeof expected, fmt.c_str(), v);
            EXPECT_EQ(FormatText(fmt, {v}), expected) << fmt << " " << v;
            ++compared;
          }
        }
        for (const std::string& alt : {std::string(), std::string("#")}) {
          const std::string fmt = "<%" + alt + flags + width + precision + "f>";
          for (double v : doubles) {
            std::snprintf(expected, sizeof expected, fmt.c_str(), v);
            EXPECT_EQ(FormatText(fmt, {v}), expected) << fmt << " " << v;
            ++compared;
          }
        }
        // C gives 0, + and the blank a meaning for numbers, not strings, so just the empty set and
        // "-" get here.
        if (flags.find_first_of("0+ ") == std::string::npos) {
          const std::string fmt = head + "s>";
          for (const char* v : strings) {
            std::snprintf(expected, sizeof expected, fmt.c_str(), v);
            EXPECT_EQ(FormatText(fmt, {std::string(v)}), expected) << fmt << " " << v;
            ++compared;
          }
        }
      }
    }
  }
  // Guards against loops that compare nothing. A full run makes 8,304 comparisons: 240 heads with
  // 16 integer and 18 floating-point cases each, plus 48 heads with 3 strings.
  EXPECT_GT(compared, 1000);
}
#pragma GCC diagnostic pop

TEST(FormatText, IgnoresTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the string that the pointer refers to.
  const std::string saved = previous ? previous : "C";
  bool switched = false;
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "ru_RU.UTF-8"}) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr) {
      switched = true;
      break;
    }
  }
  // Skipping here needs no restore, since a setlocale call that fails leaves the locale as it was.
  if (!switched) GTEST_SKIP() << "no locale with a decimal comma is installed";
  const auto text = FormatText("V%0.2f", {12.34});
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(text, "V12.34");
}

}  // namespace
}  // namespace kavrix
