// The engine's file filters ("Description(*.dat)|*.dat||") as the name
// filters a toolkit's file dialog shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavrix {

// One file type of the dialog: the label it shows and the pattern it
// matches.
struct FileTypeFilter {
  std::string label;    // "Description(*.dat)"
  std::string pattern;  // "*.dat"
  bool operator==(const FileTypeFilter&) const = default;
};

// One entry per description/pattern pair. A description that already
// ends in "(pattern)" is kept as it is as the label; otherwise
// " (pattern)" is added. A description without a pattern matches "*";
// an empty filter gives none.
std::vector<FileTypeFilter> FileTypesFromFilter(const std::string& filter);

// The labels of FileTypesFromFilter, as a toolkit's name filters.
std::vector<std::string> NameFiltersFromFilter(const std::string& filter);

// Whether a name can be proposed in the file dialog as it is: a plain
// file name, not empty, with no path separator and no wildcard
// ('/', '\', '*', '?'). Patterns stay with the filter.
bool IsPlainFileName(std::string_view name);

}  // namespace kavrix
