// The engine's file filters ("Description(*.dat)|*.dat||") as the name
// filters a toolkit's file dialog shows.
#pragma once

#include <string>
#include <vector>

namespace kavrix {

// One entry per description/pattern pair. A description that already
// ends in "(pattern)" is kept as it is; otherwise " (pattern)" is added.
// A description without a pattern gets "(*)"; an empty filter gives none.
std::vector<std::string> NameFiltersFromFilter(const std::string& filter);

}  // namespace kavrix
