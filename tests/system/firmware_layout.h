// Where the tests reach into the running image's data. The simulator side includes no firmware
// header, so these are written here and checked against the firmware's own declarations when the
// ARM side is built (tests/images/firmware_layout_check.cpp): a changed handle fails that build.
#pragma once
#include <cstdint>

namespace firmware_layout {
// Offset of the radio handle's Busy flag (myNRF.Busy) on the 32-bit core.
inline constexpr std::uint32_t kBusyOffset = 24;
}  // namespace firmware_layout
