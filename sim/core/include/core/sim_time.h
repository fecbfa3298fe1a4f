// Simulated time. Everything on the board is timed in picoseconds on one virtual clock, so
// that a cycle of any clock the RCC can produce is an exact, or nearly exact, whole number.
#pragma once
#include <cstdint>

namespace sim {

using Picos = std::uint64_t;

constexpr Picos kPicosPerNs = 1'000;
constexpr Picos kPicosPerUs = 1'000'000;
constexpr Picos kPicosPerMs = 1'000'000'000;
constexpr Picos kPicosPerSecond = 1'000'000'000'000;

// Duration of `cycles` periods of a clock of `hz`, rounded down; exact for whole-kHz clocks.
constexpr Picos cycles_to_picos(std::uint64_t cycles, std::uint64_t hz) {
  return hz == 0 ? 0 : static_cast<Picos>((static_cast<unsigned __int128>(cycles) * kPicosPerSecond) / hz);
}

constexpr double to_ms(Picos t) { return static_cast<double>(t) / static_cast<double>(kPicosPerMs); }
constexpr double to_seconds(Picos t) { return static_cast<double>(t) / static_cast<double>(kPicosPerSecond); }

}  // namespace sim
