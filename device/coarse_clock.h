// A cheap reading of the steady clock for the start of a bounded wait.
#pragma once

#include <chrono>

namespace kavrix {

// A time on std::chrono::steady_clock that is never ahead of
// steady_clock::now() and at most one scheduler tick behind it. On Linux it
// is CLOCK_MONOTONIC_COARSE, which the vDSO answers without a system call
// whatever the clocksource; elsewhere it is steady_clock::now() itself.
// A deadline reckoned from it (start + timeout) and compared with the
// precise clock ends a wait early by at most a tick, never late.
std::chrono::steady_clock::time_point CoarseSteadyNow();

}  // namespace kavrix
