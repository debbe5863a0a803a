#include "text/lang.h"

#include <algorithm>
#include <atomic>
#include <string_view>

#include "text/language.h"

namespace kavrix {
namespace {

struct CatalogueEntry {
  int id;
  std::string_view text;
};

#include "catalogue_table.inc"

static_assert(std::ranges::is_sorted(kCatalogue, {}, &CatalogueEntry::id),
              "the catalogue table must be sorted by id");

std::atomic<StringSource> g_stringSource{nullptr};

}  // namespace

void SetStringSource(StringSource source) { g_stringSource.store(source); }

std::string LoadStringById(int id) {
  if (const StringSource source = g_stringSource.load(); source != nullptr) return source(id);
  const auto* it = std::ranges::lower_bound(kCatalogue, id, {}, &CatalogueEntry::id);
  if (it == std::end(kCatalogue) || it->id != id) return {};
  return std::string(it->text);
}

std::string LoadLangString(int offset) {
  const int base = UiLanguage() == LANGID_ZH_CN ? LANG_BASE_CHINESE : LANG_BASE_ENGLISH;
  return LoadStringById(base + offset);
}

unsigned GetLangBitmapId(int offset) {
  return static_cast<unsigned>(LANG_BASE_ENGLISH + offset);
}

}  // namespace kavrix
