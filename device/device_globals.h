// Process-wide device state shared by the search, the report I/O and the
// front ends.
#pragma once

#include <atomic>
#include <cstdint>

namespace kavrix {

// Report-length selector: 0 before the first search, 4096 when the receiver
// is present (64-byte reports), 4097 after a non-matching HID interface.
extern std::atomic<int> g_nDeviceType;

// Set when the last search saw the receiver in mass-storage update mode.
extern std::atomic<bool> g_bMassStorageMode;

inline constexpr int DEVICE_TYPE_RECEIVER = 4096;
inline constexpr int DEVICE_TYPE_OTHER = 4097;

inline constexpr std::uint16_t KAVRIX_VENDOR_ID = 0x7C5D;
inline constexpr std::uint16_t RECEIVER_HID_PRODUCT_ID = 0x6A45;
inline constexpr std::uint16_t MASS_STORAGE_PRODUCT_IDS[] = {0x6A33, 0x6A34, 0x6A35, 0x6A42, 0x6A43};

// The report ID that carries the update protocol.
inline constexpr std::uint8_t UPDATE_REPORT_ID = 0x81;

}  // namespace kavrix
