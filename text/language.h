// The UI-language seam: which language the user's interface is in, as a
// Windows LANGID-like code. Read at every call, never cached.
#pragma once

#include <cstdint>
#include <functional>

namespace kavrix {

// The current UI language. By default derived from the POSIX locale
// environment (LC_ALL, then LC_MESSAGES, then LANG).
std::uint16_t UiLanguage();

// Replaces the source of UiLanguage (a platform's own query, or a test's).
// An empty function restores the default.
void SetUiLanguageSource(std::function<std::uint16_t()> source);

// 0x0804 exactly for a zh_CN locale (any encoding or modifier), 0x0409 otherwise.
std::uint16_t LangIdFromPosixLocale(const char* lcAll, const char* lcMessages, const char* lang);

}  // namespace kavrix
