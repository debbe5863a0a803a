// The text catalogue, the text-language rule and the image IDs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "text/lang.h"
#include "text/language.h"

namespace kavrix {
namespace {

// Checks texts looked up by number, the choice of language behind LoadLangString, and the image
// numbers. A text id is a language base plus an offset, so 4021 is offset 21 in English. The
// Catalogue tests pass full ids to LoadStringById and set no language; the LanguageFixture tests
// install a language source first and pass offsets. That source outlasts the call that sets it, so
// the fixture clears it after each test. Split cuts the guide texts into parts.
std::vector<std::string> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string> parts;
  for (;;) {
    const auto at = text.find(sep);
    parts.emplace_back(text.substr(0, at));
    // When no separator is left, substr has already taken the rest. Empty parts are kept:
    // "a\r\n\r\nb" cut at "\r\n" gives "a", "" and "b". sep must not be empty, or the loop would
    // never end.
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + sep.size());
  }
}

class LanguageFixture : public ::testing::Test {
 protected:
  void UseLanguage(std::uint16_t langId) {
    SetUiLanguageSource([langId] { return langId; });
  }
  void TearDown() override { SetUiLanguageSource({}); }
};

struct Entry {
  int id;
  const char* text;
};

// Every offset that an operation loads, in Chinese and English, plus the
// stored quirks of texts that nothing loads (they stay as the receiver's
// vendor wrote them).
const Entry kEntries[] = {
    {3017, "打开文件失败，请检查该文件！"},
    {4017, "Open file error! Please check the file!"},
    {3023, "Kavrix Update"},
    {4023, "Kavrix Update"},
    {3024, "文件类型中显示的内容"},
    {4024, "File type"},
    {3025, "升级固件版本: V%.02f"},
    {4025, "Update firmware version: V%.02f"},
    {3026, "升级成功."},
    {4026, "Firmware upgraded successful!"},
    {3027, "固件更新失败"},
    {4027, "Firmware update failure"},
    {3031, "升级固件版本: V%.02f  Beta%d"},
    {4031, "Update firmware version: V%.02f  Beta%d"},
    {3008, "配对成功!"},
    {4009, "OK"},
    {4018, "Failed to get the Receiver's Bluetooth address via USB!"},
    {5018, "レシーバーのBleutoothアドレスの取得に失敗しました!"},
    {4019, "Please update the Orvan receiver firmware to the lastest version!"},
    {4021, "Paired OK!"},
    {3022, "请检查Orvan接收器的蓝牙地址格式 XX:XX:XX:XX:XX:XX"},
    {4028, "Firmware update failure, please handle work in BOOT mode"},
    {3029, "正在更新固件,是否立即停止?"},
    {4030, "NOTE"},
    {4032, "The receiver is already on the latest firmware version."},
    {5023, "Kavrix Orvanレシーバーツール"},
    {5025, "新しいファームウェアのバージョンはV%.02f、現在のバージョンはV%.02fです"},
    {5026, "ファームウェアが正常にアップグレードされました！"},
};

TEST(Catalogue, HoldsEachTextExactly) {
  for (const Entry& e : kEntries) {
    // Loading does no formatting: marks such as %.02f come back as stored.
    EXPECT_EQ(LoadStringById(e.id), e.text) << "id " << e.id;
  }
}

TEST(Catalogue, IdsWithoutAnEntryAreEmpty) {
  // 10..15 and 20 in every language; 21 and 32 exist in English only;
  // outside the text range; outside every block.
  const int kMissing[] = {3010, 3015, 4010, 4015, 5012, 3020, 4020, 5020, 3021, 5021, 3032, 5032,
                          4007, 4099, 3000, 0, -1, 2999, 6016, 134};
  // An id without a text gives an empty string, and no other language fills in: 3021 stays empty
  // although 4021 has a text.
  for (int id : kMissing) EXPECT_EQ(LoadStringById(id), "") << "id " << id;
}

TEST(Catalogue, EveryTextOffsetExistsInTheLanguagesThatHaveIt) {
  // These 16 offsets in three languages make 48 ids. Only presence is checked, which also covers
  // ids that kEntries does not list, such as 5008.
  for (int offset : {8, 9, 16, 17, 18, 19, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}) {
    for (int base : {LANG_BASE_CHINESE, LANG_BASE_ENGLISH, LANG_BASE_JAPANESE}) {
      EXPECT_NE(LoadStringById(base + offset), "") << "id " << base + offset;
    }
  }
}

TEST(Catalogue, GuideTextsAreJoinedWithTheirOwnSeparators) {
  const std::string zh = LoadStringById(3016);
  const auto zhParts = Split(zh, "\r\n\r\n");
  ASSERT_EQ(zhParts.size(), 3u);
  EXPECT_EQ(zhParts[0], "1.  将接收器连接到电脑的 USB 端口，按下 Home 键开启手柄。");
  EXPECT_EQ(zhParts[1], "2. 确保手柄已连接到接收器，同时按住 L + R + Select 键 3 秒。 ");
  EXPECT_EQ(zhParts[2], "3. 点击 USB 升级按钮，选择固件文件(.dat)升级。");

  // English also breaks lines inside a step, so it is cut at every line end, and the blank line
  // between steps shows up as an empty string.
  const auto enLines = Split(LoadStringById(4016), "\r\n");
  const std::vector<std::string> expected = {
      "1.  Connect the receiver to the USB port of your PC, then press",
      "   the Home button to turn on the controller.",
      "",
      "2. Ensure the controller is connected to the receiver, then keep",
      "   holding L + R + Select buttons for 3 seconds.",
      "",
      "3. Click \"USB Update\" button and select firmware file(.dat).",
  };
  EXPECT_EQ(enLines, expected);

  const std::string ja = LoadStringById(5016);
  // The Japanese text uses bare line feeds, so one carriage return would mean the wrong separator.
  EXPECT_EQ(ja.find('\r'), std::string::npos);
  const auto jaParts = Split(ja, "\n\n");
  ASSERT_EQ(jaParts.size(), 3u);
  EXPECT_EQ(jaParts[1],
            "2. Orvan ReceiverのLEDランプが緑色に点滅したらペアリングボタンを離し、"
            "「アップデート」ボタンをクリックします。");
  EXPECT_EQ(jaParts[2].find('\n'), std::string::npos);
}

struct LanguageCase {
  std::uint16_t langId;
  int base;
};

TEST_F(LanguageFixture, OnlySimplifiedChineseOfThePrcSelectsChineseTexts) {
  // The low ten bits of a language id are the language, the rest the region: 0x0804 and 0x0404 are
  // both language 4, with regions 2 and 1. A rule that looked at the language alone would fail
  // these rows.
  const LanguageCase kCases[] = {
      {0x0804, LANG_BASE_CHINESE},  // Chinese (Simplified, PRC)
      {0x0404, LANG_BASE_ENGLISH},  // Chinese (Traditional, Taiwan)
      {0x0C04, LANG_BASE_ENGLISH},  // Chinese (Hong Kong)
      {0x1004, LANG_BASE_ENGLISH},  // Chinese (Singapore)
      {0x1404, LANG_BASE_ENGLISH},  // Chinese (Macao)
      {0x0411, LANG_BASE_ENGLISH},  // Japanese: never the Japanese texts
      {0x0409, LANG_BASE_ENGLISH},
      {0x0004, LANG_BASE_ENGLISH},  // neutral Chinese
      {0x0000, LANG_BASE_ENGLISH},
      {0xFFFF, LANG_BASE_ENGLISH},
  };
  for (const LanguageCase& c : kCases) {
    UseLanguage(c.langId);
    for (int offset : {IDS_GUIDE_TEXT, IDS_OPEN_FILE_ERROR, IDS_APP_TITLE, IDS_FILE_TYPE, IDS_UPDATE_VERSION,
                       IDS_UPDATE_SUCCESS, IDS_UPDATE_FAILURE, IDS_UPDATE_VERSION_BETA}) {
      EXPECT_EQ(LoadLangString(offset), LoadStringById(c.base + offset))
          << "language 0x" << std::hex << c.langId << std::dec << ", offset " << offset;
    }
    // Offset 21 has a text in English only, so under Chinese it must come back empty rather than
    // fall back.
    EXPECT_EQ(LoadLangString(21), c.base == LANG_BASE_ENGLISH ? "Paired OK!" : "");
    EXPECT_EQ(LoadLangString(12), "");
  }
}

TEST_F(LanguageFixture, ChineseUiKeepsTheSameTitle) {
  UseLanguage(LANGID_ZH_CN);
  EXPECT_EQ(LoadLangString(IDS_APP_TITLE) + " V1.0", "Kavrix Update V1.0");
  EXPECT_EQ(LoadLangString(IDS_UPDATE_SUCCESS), "升级成功.");
}

TEST_F(LanguageFixture, LanguageIsReadAtEveryCall) {
  std::atomic<int> calls{0};
  SetUiLanguageSource([&calls] {
    // Calls 0 and 2 give Chinese and call 1 English, so a language kept from an earlier load would
    // show up. The final count of 3 means one query per load.
    return static_cast<std::uint16_t>(calls++ % 2 == 0 ? LANGID_ZH_CN : LANGID_EN_US);
  });
  EXPECT_EQ(LoadLangString(IDS_UPDATE_FAILURE), "固件更新失败");
  EXPECT_EQ(LoadLangString(IDS_UPDATE_FAILURE), "Firmware update failure");
  EXPECT_EQ(LoadLangString(IDS_UPDATE_FAILURE), "固件更新失败");
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(LanguageFixture, LoadsFromManyThreadsWhileTheLanguageChanges) {
  UseLanguage(LANGID_EN_US);
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&wrong] {
        for (int i = 0; i < 2000; ++i) {
          const std::string text = LoadLangString(IDS_UPDATE_SUCCESS);
          // The readers only count; the check follows once the jthreads have joined at the end of
          // the block. Either language is right at any moment, but a mixed or empty text is not.
          if (text != "升级成功." && text != "Firmware upgraded successful!") ++wrong;
        }
      });
    }
    for (int i = 0; i < 500; ++i) UseLanguage(i % 2 == 0 ? LANGID_ZH_CN : LANGID_EN_US);
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(LanguageFixture, ImagesAreEnglishUnderEveryLanguage) {
  for (std::uint16_t langId : {LANGID_ZH_CN, LANGID_EN_US, std::uint16_t{0x0411}, std::uint16_t{0x0404}}) {
    UseLanguage(langId);
    // The numbers stay in the English block whatever the source says.
    EXPECT_EQ(GetLangBitmapId(IDB_OK), 4010u);
    EXPECT_EQ(GetLangBitmapId(IDB_OK_HOVER), 4012u);
    EXPECT_EQ(GetLangBitmapId(IDB_CANCEL), 4013u);
    EXPECT_EQ(GetLangBitmapId(IDB_CANCEL_HOVER), 4015u);
  }
}

}  // namespace
}  // namespace kavrix
