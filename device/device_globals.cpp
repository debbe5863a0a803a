// The process-wide device state.
#include "device/device_globals.h"

namespace kavrix {

std::atomic<int> g_nDeviceType{0};
std::atomic<bool> g_bMassStorageMode{false};

}  // namespace kavrix
