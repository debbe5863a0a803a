#include "device/coarse_clock.h"

namespace kavrix {

// steady_clock is QueryPerformanceCounter here, read without a kernel call.
std::chrono::steady_clock::time_point CoarseSteadyNow() { return std::chrono::steady_clock::now(); }

}  // namespace kavrix
