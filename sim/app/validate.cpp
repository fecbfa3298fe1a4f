/*
 * Checks option values and turns their text into numbers, times and names. A check returns an
 * empty string for a good value and otherwise the message to print, with the option's name in
 * front if the caller passed one. Most numbers go through parse_number, which judges only the form
 * and leaves the range to its callers; seeds are read digit by digit, as a double cannot hold
 * every 64-bit value.
 */
#include "validate.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

namespace boardsim {
namespace {

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// "OPTION: " before a message, or nothing when the caller names the option itself.
std::string prefix(std::string_view option) { return option.empty() ? "" : std::string(option) + ": "; }

std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
  // strtod needs a terminating zero, which a string_view does not promise, so it works on a copy.
  std::string s(text);
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  if (end == begin) return std::nullopt;
  while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  // Only white space may follow the number: "1e3 " is 1000, while "5s" is refused.
  if (*end != '\0' || std::isnan(v)) return std::nullopt;
  // Overflow gives +-HUGE_VAL, which is what the number means; underflow gives about 0.
  return v;
}

std::string check_seconds(std::string_view option, std::string_view text) {
  const auto v = parse_number(text);
  if (!v) return prefix(option) + quoted(text) + " is not a number";
  // Zero has a meaning of its own and passes before the range is tested.
  if (*v == 0) return "";
  if (!(*v >= kMinSeconds && *v <= kMaxSeconds))
    return prefix(option) + quoted(text) + " is out of range (0 to run until interrupted, or " +
           number_text(kMinSeconds) + " to " + number_text(kMaxSeconds) + " seconds)";
  return "";
}

std::string check_probability(std::string_view option, std::string_view text) {
  const auto v = parse_number(text);
  if (!v) return prefix(option) + quoted(text) + " is not a number";
  if (!(*v >= 0.0 && *v <= 1.0)) return prefix(option) + quoted(text) + " is not a probability (0 to 1)";
  return "";
}

std::string check_temperature(std::string_view option, std::string_view text) {
  if (!parse_number(text)) return prefix(option) + quoted(text) + " is not a number (degrees)";
  return "";
}

std::string check_seed(std::string_view option, std::string_view text) {
  const std::string why = prefix(option) + quoted(text) + " is not a seed (a whole number, 0 to 18446744073709551615)";
  // The largest 64-bit value has 20 digits. The limit also keeps the sum below from overflowing
  // its 128 bits.
  if (text.empty() || text.size() > 20) return why;
  // Wider than the result, so 18446744073709551616 is seen as too large instead of wrapping to 0.
  unsigned __int128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return why;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v > ~std::uint64_t{0} ? why : "";
}

std::optional<sim::Picos> time_from_seconds(double seconds) {
  sim::Picos t = 0;
  if (!sim::seconds_to_picos(seconds, t)) return std::nullopt;
  return t;
}

std::string parse_send(std::string_view arg, Send& out) {
  const std::string expected = "--base-send expects SECONDS:TEXT with 1 to 32 characters, got " + quoted(arg);
  // The first colon divides, so the text may hold more of them: "2:a:b" sends "a:b" at 2 s.
  const auto colon = arg.find(':');
  if (colon == std::string_view::npos) return expected;
  const auto seconds = parse_number(arg.substr(0, colon));
  if (!seconds) return expected + " (the time is not a number)";
  const auto t = time_from_seconds(*seconds);
  if (!t) return expected + " (the time must be 0 to " + number_text(kMaxSeconds) + " seconds)";
  const auto text = arg.substr(colon + 1);
  if (text.empty() || text.size() > 32) return expected;
  // Set only after all checks have passed, so a refused argument leaves the caller's value as it
  // was.
  out.time = *t;
  out.text = std::string(text);
  return "";
}

std::string match_name(std::string_view wanted, const std::vector<std::string>& names) {
  // The casts matter because tolower is undefined for negative values, which a plain char can
  // have.
  const auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
  };
  // Tested before the names, so "ALL" also gives "all". A device comes back as the list spells it:
  // "usart2" gives "USART2" if that is its entry.
  if (same(wanted, "all")) return "all";
  for (const auto& n : names)
    if (same(wanted, n)) return n;
  return "";
}

}  // namespace boardsim
