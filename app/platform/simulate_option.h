// The --simulate option as both programs read it: "--simulate" alone runs
// the simulated receiver as it comes, "--simulate=PLAN" with a fault plan.
// The plan never comes from the next word, so "update --simulate IMAGE"
// keeps IMAGE as the image.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrix {

// How the option is shown in usage lines and help.
inline constexpr const char* SIMULATE_USAGE = "--simulate[=PLAN]";

struct SimulateOption {
  std::optional<std::string> plan;           // set when the option was given ("" alone)
  std::optional<std::string> wordAfterBare;  // the word that followed a bare --simulate
};

// Takes every --simulate and --simulate=PLAN out of args, up to a "--"
// (which ends the options and stays). False with *error set when the
// option is given twice or its plan does not parse.
bool ExtractSimulateOption(std::vector<std::string>& args, SimulateOption* option,
                           std::string* error);

// The message for a word that followed a bare --simulate and that the
// program has no use for: it was most likely meant as the plan.
std::string StrayWordAfterSimulate(std::string_view word);

// The fault plans, as one sentence for help texts.
const char* SimulatePlanSummary();

}  // namespace kavrix
