/*
 * Separates the simulation option from a program's other arguments and words the messages and help
 * text about its plan. Extraction walks the arguments once, sorting each into option or ordinary
 * word, then checks the plan with the simulator's own parsers. Only when that succeeds are the
 * caller's arguments replaced and the result handed over.
 */
#include "app/platform/simulate_option.h"

#include "device/sim/receiver_emulator.h"
#include "device/sim/trace.h"

namespace kavrix {
namespace {

constexpr std::string_view SIMULATE = "--simulate";

// The plan in arg when it is the option ("" for the bare form).
std::optional<std::string> PlanOf(std::string_view arg) {
  if (arg == SIMULATE) return std::string();
  // The size test keeps the index in range and lets "--simulate=" through as an empty plan;
  // "--simulated" fails the '=' test and stays an ordinary word.
  if (arg.size() > SIMULATE.size() && arg.starts_with(SIMULATE) && arg[SIMULATE.size()] == '=') {
    return std::string(arg.substr(SIMULATE.size() + 1));
  }
  return std::nullopt;
}

}  // namespace

bool ExtractSimulateOption(std::vector<std::string>& args, SimulateOption* option,
                           std::string* error) {
  SimulateOption found;
  std::vector<std::string> rest;
  rest.reserve(args.size());
  bool bareBefore = false;
  bool optionsEnded = false;
  for (std::string& arg : args) {
    const std::optional<std::string> plan = optionsEnded ? std::nullopt : PlanOf(arg);
    if (!plan) {
      // Copied here because arg is moved into rest below. That move also means that after a false
      // return args may hold moved-from strings.
      if (bareBefore) found.wordAfterBare = arg;
      bareBefore = false;
      if (arg == "--") optionsEnded = true;
      rest.push_back(std::move(arg));
      continue;
    }
    if (found.plan) {
      if (error) *error = "only one --simulate is accepted";
      return false;
    }
    found.plan = *plan;
    // False for "--simulate=", so a word after that form is not recorded.
    bareBefore = arg == SIMULATE;
  }
  if (found.plan) {
    std::string planError;
    // The fault parser runs only if the replay parser declines, so planError holds the fault
    // parser's reason.
    if (!sim::ParseReplayPlan(*found.plan) && !sim::FaultPlan::Parse(*found.plan, &planError)) {
      if (error) *error = "--simulate: unknown simulation plan '" + *found.plan + "': " + planError;
      return false;
    }
  }
  args = std::move(rest);
  if (option) *option = std::move(found);
  return true;
}

std::string StrayWordAfterSimulate(std::string_view word) {
  const std::string w(word);
  std::string planError;
  if (sim::FaultPlan::Parse(w, &planError)) {
    return "unexpected argument '" + w + "': a simulation plan is written --simulate=" + w;
  }
  return "unknown simulation plan '" + w + "' (" + planError +
         "); a plan is written --simulate=PLAN";
}

// Written by hand, not derived from the parsers: a change to the plan syntax needs a matching edit
// here.
const char* SimulatePlanSummary() {
  return "PLAN is a comma-separated fault plan: fail-at=N, reject, reject-at=N, notice, "
         "notice-at=N, silent, silent-from=N, unplug-at=N, duplicate-at=N, write-fail-at=N, "
         "garbage, "
         "silent-version, version-write-fail, no-image-request, drive (update-drive mode), usb-frame (1 ms per "
         "answer), version=N, absent (no receiver plugged in), plug-after=MS (plugged in MS "
         "ms after the start), no-restart, restart-old (restarts into the old version), denied (this user "
         "may not open the receiver); or replay:FILE[,paced] "
         "to play the receiver recorded in a --record trace. version=N takes the version "
         "word in hundredths (version=230 reports V2.30). receivers=N simulates N receivers "
         "(1 to 16); an item written ITEM@K applies to receiver K only, e.g. "
         "receivers=3,fail-at=5@2. After a successful update the "
         "simulated receiver restarts into the image's version (it leaves and comes back) "
         "unless no-restart is given.";
}

}  // namespace kavrix
