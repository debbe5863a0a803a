// The judge of an update: the receiver's own verdict, held against how the
// host says the update ended and the section the user confirmed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "device/sim/update_verdict.h"
#include "update/update_host.h"

namespace kavrix::test {

// A host success needs the receiver's acceptance: after its acknowledgement
// of the last chunk it holds exactly the confirmed section; after its
// completion notice a leading part of it. Any other outcome must leave the
// receiver unaccepted. confirmed is the session's ConfirmedSection().
inline ::testing::AssertionResult ReceiverAgrees(UpdateOutcome outcome, const sim::UpdateVerdict& v,
                                                 const std::optional<std::vector<std::uint8_t>>& confirmed) {
  const auto describe = [&] {
    std::string d = " (receiver: started " + std::to_string(v.started) + ", refused " +
                    std::to_string(v.refused) + ", acknowledged " + std::to_string(v.acknowledged.size()) +
                    " of " + std::to_string(v.sectionLength) + " bytes, notice " +
                    std::to_string(v.completedByNotice) + ", " + std::to_string(v.replies.size()) +
                    " replies)";
    return d;
  };
  if (outcome != UpdateOutcome::Success) {
    if (v.Accepted()) {
      return ::testing::AssertionFailure() << "the host says " << OutcomeName(outcome)
                                           << " but the receiver took the image" << describe();
    }
    return ::testing::AssertionSuccess();
  }
  if (!v.Accepted()) {
    return ::testing::AssertionFailure() << "the host says success but the receiver did not take the image"
                                         << describe();
  }
  if (!confirmed) return ::testing::AssertionFailure() << "success without a confirmed image";
  const std::vector<std::uint8_t> took = v.AcceptedSection();
  if (v.completedByAck) {
    if (took != *confirmed) {
      return ::testing::AssertionFailure() << "the receiver took " << took.size()
                                           << " bytes that are not the confirmed section of "
                                           << confirmed->size() << describe();
    }
  } else if (took.size() > confirmed->size() || !std::equal(took.begin(), took.end(), confirmed->begin())) {
    return ::testing::AssertionFailure() << "before its notice the receiver took bytes that are not the "
                                            "confirmed section's"
                                         << describe();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kavrix::test
