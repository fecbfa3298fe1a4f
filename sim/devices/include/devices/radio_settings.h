// What a radio's settings mean on a real deployment, beyond what the simulated air cares about:
// a channel outside the 2.4 GHz ISM band, an address the receiver finds in noise. The radio
// model says it once, as information, when it first goes on the air.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "devices/air.h"

namespace sim {

// The top of the 2.4 GHz ISM band in most regions, and where RF_CH 0 is.
inline constexpr double kIsmTopMhz = 2483.5;
inline constexpr unsigned kChannelZeroMhz = 2400;

// The notes on `tuning` and `address` (least significant byte first, as written to the radio);
// none when there is nothing to say.
std::vector<std::string> deployment_notes(const RadioTuning& tuning, const std::vector<std::uint8_t>& address);

}  // namespace sim
