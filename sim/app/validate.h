// Checks of the numbers a user gives boardsim on its command line: each is finite and in its
// range, or the run is refused with a message that says what was expected.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/sim_time.h"

namespace boardsim {

inline constexpr double kMaxSeconds = sim::kMaxUserSeconds;
// Shortest run: anything shorter rounds to no time at all.
inline constexpr double kMinSeconds = 1e-6;

// The whole of `text` as a number (leading and trailing blanks allowed); nullopt for anything
// else, NaN included. Infinities parse; callers that need finite values say so.
std::optional<double> parse_number(std::string_view text);
// The whole of `text` as decimal digits that fit 64 bits; nullopt for anything else (a sign,
// blanks, hex, a fraction).
std::optional<std::uint64_t> parse_whole(std::string_view text);

// What a real-valued option takes: min..max, infinities included only when the range is (a
// temperature beyond the sensor's scale reads full scale). The message names the range in plain
// numbers, and why the bound is where it is when that is not plain.
struct Real {
  constexpr Real(double min_value, double max_value, std::string_view unit_text = {})
      : min(min_value), max(max_value), unit(unit_text) {}
  // min itself refused: "above 0, up to ..."
  constexpr Real excluding_min() const {
    Real r = *this;
    r.min_excluded = true;
    return r;
  }
  // 0 taken too, outside the range, meaning `what` ("run until interrupted")
  constexpr Real or_zero(std::string_view what) const {
    Real r = *this;
    r.zero = what;
    return r;
  }
  // What the message calls the number: "'2' is not a probability (0 to 1)"
  constexpr Real called(std::string_view what) const {
    Real r = *this;
    r.noun = what;
    return r;
  }
  // Said after the range: what the bound keeps from happening
  constexpr Real because(std::string_view what) const {
    Real r = *this;
    r.why = what;
    return r;
  }

  double min, max;
  std::string_view unit;  // after the range: "seconds", "mAh"
  bool min_excluded = false;
  std::string_view zero, noun, why;
};
// What a whole-number option takes (digits only).
struct Whole {
  constexpr Whole(std::uint64_t min_value, std::uint64_t max_value) : min(min_value), max(max_value) {}
  // What the message calls the number: "'-1' is not a seed (a whole number, 0 to ...)"
  constexpr Whole called(std::string_view what) const {
    Whole w = *this;
    w.noun = what;
    return w;
  }
  std::uint64_t min, max;
  std::string_view noun;
};

// The range a rule takes, in plain numbers ("0 to 1", "above 0, up to 1e+09 mAh"), for --help.
std::string range_of(const Real& rule);
std::string range_of(const Whole& rule);

// Each returns "" when the text is acceptable, else the reason, after "OPTION: " unless `option` is "".
std::string check_real(std::string_view option, std::string_view text, const Real& rule);
std::string check_whole(std::string_view option, std::string_view text, const Whole& rule);

// The rules of the numbers more than one option or mode takes.
inline constexpr Real kSecondsRule =
    Real(kMinSeconds, kMaxSeconds, "seconds")
        .or_zero("run until interrupted")
        .because("the simulated clock counts picoseconds and ends after about 213 days");
inline constexpr Real kProbabilityRule = Real(0, 1).called("a probability");
inline constexpr Real kTemperatureRule =
    Real(-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(), "degrees");
inline constexpr Whole kSeedRule = Whole(0, ~std::uint64_t{0}).called("a seed");

std::string check_seconds(std::string_view option, std::string_view text);
std::string check_probability(std::string_view option, std::string_view text);
std::string check_temperature(std::string_view option, std::string_view text);
std::string check_seed(std::string_view option, std::string_view text);

// A time of the simulation, 0..kMaxSeconds, in picoseconds.
std::optional<sim::Picos> time_from_seconds(double seconds);

// "SECONDS:TEXT" of --base-send; "" and the time and text when it is good.
struct Send {
  sim::Picos time = 0;
  std::string text;
};
std::string parse_send(std::string_view arg, Send& out);

// A time step written as a count and a unit ("100ps", "10ns", "1us"; ps, ns, us, ms, s): "" and
// the step in picoseconds when it is good, else the reason (after "OPTION: ").
std::string parse_time_step(std::string_view option, std::string_view text, sim::Picos& out);

// "SECONDS:FILE" of --snapshot-at; "" and the time and file when it is good.
struct SnapshotAt {
  sim::Picos time = 0;
  std::string path;
};
std::string parse_snapshot_at(std::string_view arg, SnapshotAt& out);

// The name in `names` that `wanted` is (case aside), or "all"; "" when there is none.
std::string match_name(std::string_view wanted, const std::vector<std::string>& names);

}  // namespace boardsim
