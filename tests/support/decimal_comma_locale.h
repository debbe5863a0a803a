// A locale that writes numbers with a decimal comma (de_DE.UTF-8), for
// tests that texts with numbers do not follow the process locale. Where the
// system has no such locale installed it is generated with localedef into a
// private directory named by LOCPATH (glibc reads LOCPATH at every
// setlocale). Header-only. Elsewhere than on glibc the tests that use it
// are skipped with the reason.
#pragma once

#ifndef _WIN32
#include <stdlib.h>
#include <unistd.h>
#endif

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kavrix::test {

inline constexpr const char* DECIMAL_COMMA_LOCALE = "de_DE.UTF-8";

class DecimalCommaLocale {
 public:
  // Makes the locale available (installed, or generated); does not switch.
  DecimalCommaLocale() {
#ifdef _WIN32
    m_skip = "the decimal-comma locale is generated with glibc's localedef, which this system has not";
#else
    if (Works(nullptr)) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "kavrix-locale-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      m_skip = "no temporary directory for the locale";
      return;
    }
    m_dir = pattern;
    const std::string command = "localedef -i de_DE -f UTF-8 '" + (m_dir / DECIMAL_COMMA_LOCALE).string() +
                                "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 || !Works(m_dir.c_str())) {
      m_skip = "de_DE.UTF-8 is not installed and localedef could not generate it "
               "(Debian: the 'locales' package)";
    }
#endif
  }
  ~DecimalCommaLocale() {
    if (m_dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  // Empty when the locale can be used; otherwise why not (for GTEST_SKIP).
  const std::string& SkipReason() const { return m_skip; }

  // For a child process: the variables that select the locale.
  std::vector<std::string> Environment() const {
    std::vector<std::string> env = {std::string("LC_ALL=") + DECIMAL_COMMA_LOCALE,
                                    std::string("LANG=") + DECIMAL_COMMA_LOCALE};
    if (!m_dir.empty()) env.push_back("LOCPATH=" + m_dir.string());
    return env;
  }

  // Switches this process (every category) while it lives; back to "C" after.
  class Scope {
   public:
    explicit Scope([[maybe_unused]] const DecimalCommaLocale& locale) {
#ifndef _WIN32
      if (!locale.m_dir.empty()) ::setenv("LOCPATH", locale.m_dir.c_str(), 1);
      m_on = std::setlocale(LC_ALL, DECIMAL_COMMA_LOCALE) != nullptr;
#endif
    }
    ~Scope() {
#ifndef _WIN32
      std::setlocale(LC_ALL, "C");
      ::unsetenv("LOCPATH");
#endif
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    bool On() const { return m_on; }

   private:
    bool m_on = false;
  };

 private:
#ifndef _WIN32
  // Whether the locale switches and really writes "2,10".
  static bool Works(const char* locpath) {
    if (locpath != nullptr) ::setenv("LOCPATH", locpath, 1);
    bool comma = false;
    if (std::setlocale(LC_ALL, DECIMAL_COMMA_LOCALE) != nullptr) {
      char text[16];
      std::snprintf(text, sizeof text, "%.2f", 2.1);
      comma = std::string(text) == "2,10";
    }
    std::setlocale(LC_ALL, "C");
    if (locpath != nullptr) ::unsetenv("LOCPATH");
    return comma;
  }
#endif

  std::filesystem::path m_dir;
  std::string m_skip;
};

}  // namespace kavrix::test
