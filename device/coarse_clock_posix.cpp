/*
 * Converts the kernel's coarse monotonic time into a steady_clock time point, keeping no state
 * between calls.
 */
#include <time.h>

#include "device/coarse_clock.h"

namespace kavrix {

std::chrono::steady_clock::time_point CoarseSteadyNow() {
#if defined(__linux__)
  // libstdc++'s steady_clock is CLOCK_MONOTONIC: the same epoch.
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  }
#endif
  // Linux also lands here when the coarse read fails; the result is on the same clock.
  return std::chrono::steady_clock::now();
}

}  // namespace kavrix
