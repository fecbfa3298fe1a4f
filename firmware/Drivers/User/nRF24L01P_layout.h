// Where the radio handle's Busy flag sits on the 32-bit core, for tools that read or set it in a
// running image (the system tests do). nRF24L01P.cpp checks it against the handle when built for
// the board, so a change of the handle cannot leave the tools reading the wrong byte.
#pragma once

#include <cstdint>

namespace nrf24_layout {
inline constexpr std::uint32_t kBusyOffset = 24;
}
