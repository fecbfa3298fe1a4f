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

// Latest time a user can give (a run's length, a profile point, a base station send): well inside
// the 64-bit clock's 1.8e7 s, so every such time converts exactly.
constexpr double kMaxUserSeconds = 1e7;

// `seconds` (0 .. kMaxUserSeconds, else false) as picoseconds, rounded to the nearest.
inline bool seconds_to_picos(double seconds, Picos& out) {
  if (!(seconds >= 0.0 && seconds <= kMaxUserSeconds)) return false;  // NaN fails too
  out = static_cast<Picos>(seconds * static_cast<double>(kPicosPerSecond) + 0.5);
  return true;
}

// `t` plus `d`, held at the end of the clock instead of wrapping past it.
constexpr Picos later(Picos t, Picos d) { return d > ~Picos{0} - t ? ~Picos{0} : t + d; }

constexpr double to_ms(Picos t) { return static_cast<double>(t) / static_cast<double>(kPicosPerMs); }
constexpr double to_seconds(Picos t) { return static_cast<double>(t) / static_cast<double>(kPicosPerSecond); }

}  // namespace sim
