// Parsing a fault plan from its text form (the CLI's --simulate=PLAN).
#include <charconv>
#include <string>

#include "device/sim/receiver_emulator.h"

namespace kavrix::sim {
namespace {

// Strips spaces and tabs only, at both ends, and returns a view into the caller's buffer, so the
// result must not outlive that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal or 0x-prefixed hexadecimal 32-bit number, nothing else.
std::optional<std::uint32_t> ParseNumber(std::string_view s) {
  int base = 10;
  // from_chars rejects a 0x prefix even in base 16, so it is cut off here: "0x1F" becomes "1F" and
  // gives 31. A bare "0x" is too short for this branch; read as decimal it stops at the 'x' and is
  // refused below.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  // Demanding that the whole text was consumed refuses "12ms", and the error code refuses a sign
  // or a value above 4294967295.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// 'text', quoted for a message. Built by appending: GCC 12 at -O2 takes
// "'" + std::string(...) for an overlapping copy (-Wrestrict).
std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  quoted += text;
  quoted += '\'';
  return quoted;
}

// Returns false so that a caller can store the message and give up in one statement. A null error
// drops the message.
bool Fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

// Sets the one field that an item such as "fail-at=3" names. Every failure returns before anything
// is written, so a refused item leaves the plan as it was. A repeated field takes the last value:
// "reject,reject-at=3" ends with rejectAt 3.
bool Apply(FaultPlan& plan, std::string_view item, std::string* error) {
  const std::size_t eq = item.find('=');
  // Without '=' the position is npos, and substr then takes the whole item as the name.
  const std::string_view name = Trim(item.substr(0, eq));
  const bool hasValue = eq != std::string_view::npos;
  const std::string_view valueText = hasValue ? Trim(item.substr(eq + 1)) : std::string_view{};

  // Items without a value.
  struct Flag {
    std::string_view name;
    // The lambdas capture nothing, so they convert to plain function pointers and the table can be
    // constexpr.
    void (*set)(FaultPlan&);
  };
  static constexpr Flag flags[] = {
      {"reject", [](FaultPlan& p) { p.rejectAt = 0; }},
      {"notice", [](FaultPlan& p) { p.noticeAtEnd = true; }},
      {"silent", [](FaultPlan& p) { p.silentFrom = 0; }},
      {"garbage", [](FaultPlan& p) { p.garbage = true; }},
      {"silent-version", [](FaultPlan& p) { p.silentVersion = true; }},
      {"version-write-fail", [](FaultPlan& p) { p.versionWriteFail = true; }},
      {"drive", [](FaultPlan& p) { p.driveMode = true; }},
      {"no-image-request", [](FaultPlan& p) { p.noImageRequest = true; }},
      {"usb-frame", [](FaultPlan& p) { p.latency = Latency::UsbFrame; }},
      {"immediate", [](FaultPlan& p) { p.latency = Latency::Immediate; }},
      {"absent", [](FaultPlan& p) { p.absent = true; }},
      {"no-restart", [](FaultPlan& p) { p.noRestart = true; }},
      {"notice-at-request", [](FaultPlan& p) { p.noticeAtRequest = true; }},
      {"denied", [](FaultPlan& p) { p.denied = true; }},
      {"restart-old", [](FaultPlan& p) { p.restartOld = true; }},
  };
  for (const Flag& f : flags) {
    if (name != f.name) continue;
    // The '=' alone counts as a value, so "drive=" is refused too.
    if (hasValue) return Fail(error, "fault '" + std::string(name) + "' takes no value");
    f.set(plan);
    return true;
  }

  // Items with a number.
  struct Numbered {
    std::string_view name;
    // These fields are optional because 0 is a real setting: "fail-at=0" hits the answer to
    // CMD_START, while an unset field hits no step.
    std::optional<std::uint32_t> FaultPlan::*field;
  };
  static constexpr Numbered numbered[] = {
      {"fail-at", &FaultPlan::failAt},         {"reject-at", &FaultPlan::rejectAt},
      {"notice-at", &FaultPlan::noticeAt},     {"silent-from", &FaultPlan::silentFrom},
      {"unplug-at", &FaultPlan::unplugAt},     {"duplicate-at", &FaultPlan::duplicateAt},
      {"write-fail-at", &FaultPlan::writeFailAt},
      {"plug-after", &FaultPlan::plugAfterMs},
      {"duplicate-every", &FaultPlan::duplicateEvery},
      {"last-delay", &FaultPlan::lastReplyDelayMs},
  };
  // Items with a plain number (milliseconds, a word).
  struct Plain {
    std::string_view name;
    std::uint32_t FaultPlan::*field;
  };
  static constexpr Plain plain[] = {
      {"version", &FaultPlan::versionWord},
      {"delay", &FaultPlan::replyDelayMs},
      {"duplicate-gap", &FaultPlan::duplicateGapMs},
  };
  const Plain* plainTarget = nullptr;
  for (const Plain& n : plain) {
    if (name == n.name) plainTarget = &n;
  }
  const Numbered* target = nullptr;
  for (const Numbered& n : numbered) {
    if (name == n.name) target = &n;
  }
  // The name is checked before the value, so a misspelt item without '=' is reported as unknown,
  // not as lacking a number.
  if (target == nullptr && plainTarget == nullptr) return Fail(error, "unknown fault '" + std::string(name) + "'");
  if (!hasValue) return Fail(error, "fault '" + std::string(name) + "' needs a number (" +
                                        std::string(name) + "=N)");
  const std::optional<std::uint32_t> value = ParseNumber(valueText);
  const bool isVersion = name == "version";
  if (!value) {
    // A version is easily written as it is shown (2.30); the word is not.
    const std::string what =
        isVersion ? " (N is the version word the receiver reports, in hundredths: "
                    "version=230 for V2.30)"
                  : " (N is a whole number, decimal or 0x hexadecimal)";
    return Fail(error, "fault '" + std::string(name) + "': '" + std::string(valueText) +
                           "' is not a number" + what);
  }
  if (plainTarget != nullptr) {
    plan.*(plainTarget->field) = *value;
  } else {
    plan.*(target->field) = *value;
  }
  return true;
}

}  // namespace

constexpr std::uint32_t RECEIVERS_MAX = 16;

// Reads the items left to right. Empty text and stray commas are accepted; the first bad item ends
// the parse without a plan.
std::optional<FaultPlan> FaultPlan::Parse(std::string_view text, std::string* error) {
  FaultPlan plan;
  std::vector<std::pair<std::uint32_t, std::string>> onlyFor;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = Trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    // Tested before '@' is looked for, so "receivers=2@1" fails as a bad number and the count
    // cannot be set for a single receiver.
    if (Trim(item.substr(0, eq)) == "receivers") {
      const std::optional<std::uint32_t> n =
          eq == std::string_view::npos ? std::nullopt : ParseNumber(Trim(item.substr(eq + 1)));
      if (!n || *n < 1 || *n > RECEIVERS_MAX) {
        Fail(error, "receivers=N takes a number from 1 to " + std::to_string(RECEIVERS_MAX));
        return std::nullopt;
      }
      plan.receivers = *n;
      continue;
    }
    const std::size_t at = item.rfind('@');
    if (at != std::string_view::npos) {
      const std::optional<std::uint32_t> k = ParseNumber(Trim(item.substr(at + 1)));
      if (!k || *k < 1) {
        Fail(error, Quoted(item) + ": the receiver after '@' is a number from 1");
        return std::nullopt;
      }
      // A trial run on a throwaway plan reports a bad item now, while the real plan stays free of
      // a fault meant for one receiver. "fail-at=3@2" is kept as receiver 2 with the text
      // "fail-at=3".
      FaultPlan scratch;
      if (!Apply(scratch, Trim(item.substr(0, at)), error)) return std::nullopt;
      onlyFor.emplace_back(*k, std::string(Trim(item.substr(0, at))));
      continue;
    }
    if (!Apply(plan, item, error)) return std::nullopt;
  }
  // Checked only after the loop because receivers=N may come later in the text:
  // "drive@2,receivers=2" is valid, "drive@3,receivers=2" is not.
  for (const auto& [k, item] : onlyFor) {
    if (k > plan.receivers) {
      Fail(error, "'" + item + "@" + std::to_string(k) + "': there are only " +
                      std::to_string(plan.receivers) + " receiver(s) (receivers=N)");
      return std::nullopt;
    }
  }
  plan.onlyFor = std::move(onlyFor);
  return plan;
}

// Builds one receiver's plan, counting from 1: the shared settings first, then its own items in
// text order. Its own items win wherever they stood, so "delay=5@2,delay=9" gives receiver 2 a
// delay of 5 and the others 9.
FaultPlan FaultPlan::ForReceiver(std::uint32_t k) const {
  FaultPlan plan = *this;
  // Clears only the copy; the loop below reads this object's list.
  plan.onlyFor.clear();
  for (const auto& [receiver, item] : onlyFor) {
    if (receiver == k) Apply(plan, item, nullptr);  // checked by Parse
  }
  return plan;
}

}  // namespace kavrix::sim
