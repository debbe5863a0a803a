// The UI-language seam: by default the POSIX locale environment decides.
#include "text/language.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace kavrix {
namespace {

constexpr std::uint16_t LANG_ZH_CN = 0x0804;
constexpr std::uint16_t LANG_EN_US = 0x0409;

// The replaceable source. Guarded because worker threads load texts while
// a test (or a platform at start-up) may swap it.
std::mutex& SourceMutex() {
  static std::mutex m;
  return m;
}
std::function<std::uint16_t()>& Source() {
  static std::function<std::uint16_t()> f;
  return f;
}

bool NonEmpty(const char* s) { return s != nullptr && *s != '\0'; }

}  // namespace

std::uint16_t LangIdFromPosixLocale(const char* lcAll, const char* lcMessages, const char* lang) {
  // POSIX precedence for message texts: LC_ALL overrides LC_MESSAGES,
  // which overrides LANG; an empty variable counts as unset.
  const char* locale = NonEmpty(lcAll) ? lcAll : NonEmpty(lcMessages) ? lcMessages : lang;
  if (!NonEmpty(locale)) return LANG_EN_US;
  // language_TERRITORY[.codeset][@modifier]: exactly zh_CN, then the end,
  // a codeset or a modifier.
  constexpr char kZhCn[] = "zh_CN";
  constexpr std::size_t kLen = sizeof(kZhCn) - 1;
  if (std::strncmp(locale, kZhCn, kLen) != 0) return LANG_EN_US;
  const char next = locale[kLen];
  return (next == '\0' || next == '.' || next == '@') ? LANG_ZH_CN : LANG_EN_US;
}

std::uint16_t UiLanguage() {
  std::function<std::uint16_t()> source;
  {
    std::lock_guard lock(SourceMutex());
    source = Source();
  }
  if (source) return source();
  // getenv is read afresh on every call. It is safe against other readers;
  // the process does not call setenv while threads run (tests that change
  // the environment do so before starting any).
  return LangIdFromPosixLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                               std::getenv("LANG"));
}

void SetUiLanguageSource(std::function<std::uint16_t()> source) {
  std::lock_guard lock(SourceMutex());
  Source() = std::move(source);
}

}  // namespace kavrix
