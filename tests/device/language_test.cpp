// The UI language from the POSIX locale environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "text/language.h"

namespace kavrix {
namespace {

TEST(LangIdFromPosixLocale, Table) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    std::uint16_t expected;
  };
  // Only zh_CN, alone or followed by '.' or '@', gives 0x0804. The first variable that is neither
  // null nor empty decides alone: in {nullptr, "C", "zh_CN.UTF-8"} the "C" counts as set, so LANG
  // is not consulted.
  const Case cases[] = {
      {nullptr, nullptr, "zh_CN", 0x0804},
      {nullptr, nullptr, "zh_CN.UTF-8", 0x0804},
      {nullptr, nullptr, "zh_CN.GB18030", 0x0804},
      {nullptr, nullptr, "zh_CN@pinyin", 0x0804},
      {nullptr, nullptr, "zh_CN.utf8@pinyin", 0x0804},
      {nullptr, nullptr, "zh_TW.UTF-8", 0x0409},   // other Chinese locales: English
      {nullptr, nullptr, "zh_HK", 0x0409},
      {nullptr, nullptr, "zh_SG.UTF-8", 0x0409},
      {nullptr, nullptr, "zh", 0x0409},
      {nullptr, nullptr, "zh_CNX", 0x0409},        // not followed by end, '.' or '@'
      {nullptr, nullptr, "zh_cn.UTF-8", 0x0409},   // case matters
      {nullptr, nullptr, "ja_JP.UTF-8", 0x0409},
      {nullptr, nullptr, "en_GB.UTF-8", 0x0409},
      {nullptr, nullptr, "C", 0x0409},
      {nullptr, nullptr, "POSIX", 0x0409},
      {nullptr, nullptr, nullptr, 0x0409},
      {"", "", "", 0x0409},
      // Precedence: LC_ALL, then LC_MESSAGES, then LANG; empty counts as unset.
      {"zh_CN.UTF-8", "en_US.UTF-8", "en_US.UTF-8", 0x0804},
      {"en_US.UTF-8", "zh_CN.UTF-8", "zh_CN.UTF-8", 0x0409},
      {"", "zh_CN.UTF-8", "en_US.UTF-8", 0x0804},
      {nullptr, "C", "zh_CN.UTF-8", 0x0409},
      {"", "", "zh_CN", 0x0804},
  };
  for (const Case& c : cases) {
    // Null prints as "(unset)" and an empty string as nothing, which keeps those rows apart in a
    // failure message.
    SCOPED_TRACE(testing::Message() << (c.lcAll ? c.lcAll : "(unset)") << " / "
                                    << (c.lcMessages ? c.lcMessages : "(unset)") << " / "
                                    << (c.lang ? c.lang : "(unset)"));
    EXPECT_EQ(LangIdFromPosixLocale(c.lcAll, c.lcMessages, c.lang), c.expected);
  }
}

// Sets (or, given null, removes) an environment variable.
void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value ? value : "");  // an empty value removes it
#else
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string because the pointer from getenv may become invalid once the variable is
    // changed. A variable that was unset leaves old_ empty, and the destructor then removes it
    // again.
    if (const char* old = std::getenv(name)) old_ = old;
    SetEnv(name, value);
  }
  ~ScopedEnv() { SetEnv(name_, old_ ? old_->c_str() : nullptr); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UiLanguage, ReadsTheEnvironmentAtEveryCall) {
  // All three variables are pinned, since a value inherited from the caller's shell could override
  // LANG.
  ScopedEnv all("LC_ALL", nullptr);
  ScopedEnv messages("LC_MESSAGES", nullptr);
  ScopedEnv lang("LANG", "zh_CN.UTF-8");
  EXPECT_EQ(UiLanguage(), 0x0804);
  // Plain SetEnv is enough here: the guards above put back the saved values whatever was set in
  // between.
  SetEnv("LANG", "de_DE.UTF-8");
  EXPECT_EQ(UiLanguage(), 0x0409);
  SetEnv("LC_MESSAGES", "zh_CN");
  EXPECT_EQ(UiLanguage(), 0x0804);
}

TEST(UiLanguage, ASourceReplacesTheEnvironmentUntilCleared) {
  ScopedEnv all("LC_ALL", "en_US.UTF-8");
  // The environment would give 0x0409, so 0x0411 can only come from the source.
  std::uint16_t answer = 0x0411;
  SetUiLanguageSource([&answer] { return answer; });
  EXPECT_EQ(UiLanguage(), 0x0411);
  answer = 0x0804;
  EXPECT_EQ(UiLanguage(), 0x0804) << "the source is asked at every call";
  // The source stays in force beyond this test unless cleared, and its lambda refers to the local
  // answer, so it must go before the function returns.
  SetUiLanguageSource({});
  EXPECT_EQ(UiLanguage(), 0x0409);
}

}  // namespace
}  // namespace kavrix
