// The fault-plan text (--simulate=PLAN) on any input. Invariants: a plan
// that does not parse says why; one that parses reads the same again when
// parsed a second time from the same text, and an emulator runs with it.
#include <string>

#include "device/sim/receiver_emulator.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto plan = kavrix::sim::FaultPlan::Parse(text, &error);
  if (!plan) {
    KAVRIX_FUZZ_CHECK(!error.empty(), "a plan refused without a reason");
    return 0;
  }
  std::string again;
  const auto twice = kavrix::sim::FaultPlan::Parse(text, &again);
  KAVRIX_FUZZ_CHECK(twice && twice->failAt == plan->failAt && twice->versionWord == plan->versionWord &&
                        twice->silentFrom == plan->silentFrom && twice->driveMode == plan->driveMode,
                    "parsing is not repeatable");
  // The emulator takes any plan that parses; an update request meets it.
  kavrix::sim::ReceiverEmulator emulator(*plan);
  std::uint8_t report[64] = {0x81, 0x05, 0x00, 0x1A, 0x01, 0x00, 0x00};
  emulator.HandleOutputReport(report, sizeof report);
  (void)emulator.NextInputReport(std::chrono::milliseconds(0));
  return 0;
}
