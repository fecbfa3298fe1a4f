// Checks of the numbers a user gives boardsim on its command line: each is finite and in its
// range, or the run is refused with a message that says what was expected.
#pragma once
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

// Each returns "" when the text is acceptable, else the reason, after "OPTION: " unless `option` is "".
std::string check_seconds(std::string_view option, std::string_view text);      // 0 or kMinSeconds..kMaxSeconds
std::string check_probability(std::string_view option, std::string_view text);  // 0..1
std::string check_temperature(std::string_view option, std::string_view text);  // any number but NaN
std::string check_seed(std::string_view option, std::string_view text);         // 0 .. 2^64 - 1, digits only

// A time of the simulation, 0..kMaxSeconds, in picoseconds.
std::optional<sim::Picos> time_from_seconds(double seconds);

// "SECONDS:TEXT" of --base-send; "" and the time and text when it is good.
struct Send {
  sim::Picos time = 0;
  std::string text;
};
std::string parse_send(std::string_view arg, Send& out);

// The name in `names` that `wanted` is (case aside), or "all"; "" when there is none.
std::string match_name(std::string_view wanted, const std::vector<std::string>& names);

}  // namespace boardsim
