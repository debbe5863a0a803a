/*
 * Splits a bar-separated filter into description and pattern pairs and makes a dialog label from
 * each; the name filters are those labels alone, and a separate check screens proposed file names.
 */
#include "app/file_filter.h"

#include <utility>

namespace kavrix {

std::vector<FileTypeFilter> FileTypesFromFilter(const std::string& filter) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : filter) {
    if (c == '|') {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // Text after the last bar still counts, so "A|*.a" with no closing bars gives a full pair.
  if (!current.empty()) parts.push_back(current);

  std::vector<FileTypeFilter> filters;
  for (std::size_t i = 0; i < parts.size(); i += 2) {
    const std::string& description = parts[i];
    const bool hasPattern = i + 1 < parts.size() && !parts[i + 1].empty();
    if (description.empty() && !hasPattern) continue;  // the closing "||"
    const std::string pattern = hasPattern ? parts[i + 1] : std::string(1, '*');
    std::string suffix;
    suffix.reserve(pattern.size() + 2);
    suffix.append(1, '(').append(pattern).append(1, ')');
    // The size test comes first because the subtraction below would wrap around for a description
    // shorter than the suffix. With pattern "*.dat", "Firmware" becomes "Firmware (*.dat)", while
    // "Firmware(*.dat)" stays as it is.
    if (description.size() >= suffix.size() &&
        description.compare(description.size() - suffix.size(), suffix.size(), suffix) == 0) {
      filters.push_back({description, pattern});
    } else if (description.empty()) {
      filters.push_back({std::move(suffix), pattern});
    } else {
      std::string entry = description;
      entry.append(1, ' ').append(suffix);
      filters.push_back({std::move(entry), pattern});
    }
  }
  return filters;
}

std::vector<std::string> NameFiltersFromFilter(const std::string& filter) {
  std::vector<std::string> labels;
  for (FileTypeFilter& type : FileTypesFromFilter(filter)) labels.push_back(std::move(type.label));
  return labels;
}

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\*?") == std::string_view::npos;
}

}  // namespace kavrix
