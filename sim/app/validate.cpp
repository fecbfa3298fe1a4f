/*
 * Turns the text of command-line options into numbers, times and names, and words the refusal when
 * it does not fit. The check_ functions parse the text, compare it with a Real or Whole rule and
 * return an empty string or a message whose range comes from range_of. The parsers of compound
 * options return a message in the same way and write their output only on success, so a refused
 * argument leaves the caller's value as it was. parse_number and parse_whole serve both groups and
 * leave an option's range to them.
 */
#include "validate.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace boardsim {
namespace {

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// "OPTION: " before a message, or nothing when the caller names the option itself.
std::string prefix(std::string_view option) { return option.empty() ? "" : std::string(option) + ": "; }

// Written out as a person reads a bound (1000000, 0.000001), not in exponent form; only beyond what
// a line can hold plainly does it fall back to %g.
std::string number_text(double v) {
  char buf[64];
  const double a = std::fabs(v);
  // Nine decimals would lose a value below 1e-9. Infinity takes this branch too and prints as inf.
  if (a != 0 && (a < 1e-9 || a >= 1e15)) {
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%.9f", v);
  std::string s = buf;
  // The decimals are always printed, so only zeros of the fraction go: 1000000.000000000 loses
  // them and then its point, and 0.000001000 becomes 0.000001.
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
  // strtod needs a terminating NUL, which a string_view need not have. It skips leading blanks
  // itself; trailing ones are skipped below.
  std::string s(text);
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  if (end == begin) return std::nullopt;
  while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0' || std::isnan(v)) return std::nullopt;
  // Overflow gives +-HUGE_VAL, which is what the number means; underflow gives about 0.
  return v;
}

std::optional<std::uint64_t> parse_whole(std::string_view text) {
  // The largest 64-bit value has 20 digits, and any 20 digits fit the 128-bit sum, so the loop
  // cannot overflow. Leading zeros count towards the limit.
  if (text.empty() || text.size() > 20) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // 18446744073709551616 has 20 digits yet is one too large for 64 bits, so it is refused here.
  if (v > ~std::uint64_t{0}) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// For kSecondsRule the text starts with "0 to run until interrupted, or 0.000001 to" and ends with
// "seconds"; for kTemperatureRule, infinite at both ends, it is just "degrees".
std::string range_of(const Real& r) {
  std::string s;
  if (!r.zero.empty()) s = "0 to " + std::string(r.zero) + ", or ";
  if (std::isinf(r.min) && std::isinf(r.max)) {
    // any number: the unit alone
  } else if (r.min_excluded) {
    s += "above " + number_text(r.min) + ", up to " + number_text(r.max);
  } else {
    s += number_text(r.min) + " to " + number_text(r.max);
  }
  if (!r.unit.empty()) s += (s.empty() ? "" : " ") + std::string(r.unit);
  return s;
}

std::string range_of(const Whole& w) { return std::to_string(w.min) + " to " + std::to_string(w.max); }

namespace {

std::string range_text(const Real& r) { return range_of(r) + (r.why.empty() ? "" : "; " + std::string(r.why)); }

std::string in_parentheses(const std::string& s) { return s.empty() ? "" : " (" + s + ")"; }

}  // namespace

std::string check_real(std::string_view option, std::string_view text, const Real& rule) {
  const auto v = parse_number(text);
  if (!v) return prefix(option) + quoted(text) + " is not a number" + in_parentheses(range_text(rule));
  // Tested before the bounds because the special zero may lie outside them: 0 passes kSecondsRule
  // although its minimum is 1e-6.
  if (*v == 0 && !rule.zero.empty()) return "";
  const bool above = rule.min_excluded ? *v > rule.min : *v >= rule.min;
  // An infinity passes only where the bound itself is infinite, as in kTemperatureRule.
  if (above && *v <= rule.max) return "";
  return prefix(option) + quoted(text) +
         (rule.noun.empty() ? " is out of range" : " is not " + std::string(rule.noun)) +
         in_parentheses(range_text(rule));
}

std::string check_whole(std::string_view option, std::string_view text, const Whole& rule) {
  const std::string range = range_of(rule);
  const auto v = parse_whole(text);
  if (v && *v >= rule.min && *v <= rule.max) return "";
  // With a noun, unreadable and out-of-range texts share one message; without one they are told
  // apart below.
  if (!rule.noun.empty())
    return prefix(option) + quoted(text) + " is not " + std::string(rule.noun) + " (a whole number, " + range + ")";
  if (!v) return prefix(option) + quoted(text) + " is not a whole number (" + range + ")";
  return prefix(option) + quoted(text) + " is out of range (a whole number, " + range + ")";
}

std::string check_seconds(std::string_view option, std::string_view text) {
  return check_real(option, text, kSecondsRule);
}
std::string check_probability(std::string_view option, std::string_view text) {
  return check_real(option, text, kProbabilityRule);
}
std::string check_temperature(std::string_view option, std::string_view text) {
  return check_real(option, text, kTemperatureRule);
}
std::string check_seed(std::string_view option, std::string_view text) { return check_whole(option, text, kSeedRule); }

// The callers' range check on a time is the refusal by seconds_to_picos, passed on as nullopt.
std::optional<sim::Picos> time_from_seconds(double seconds) {
  sim::Picos t = 0;
  if (!sim::seconds_to_picos(seconds, t)) return std::nullopt;
  return t;
}

std::string parse_send(std::string_view arg, Send& out) {
  const std::string expected = "--base-send expects SECONDS:TEXT with 1 to 32 characters, got " + quoted(arg);
  // The first colon splits, so the text may hold more of them: 1.5:a:b gives 1.5 seconds and a:b.
  const auto colon = arg.find(':');
  if (colon == std::string_view::npos) return expected;
  const auto seconds = parse_number(arg.substr(0, colon));
  if (!seconds) return expected + " (the time is not a number)";
  const auto t = time_from_seconds(*seconds);
  if (!t) return expected + " (the time must be 0 to " + number_text(kMaxSeconds) + " seconds)";
  const auto text = arg.substr(colon + 1);
  if (text.empty() || text.size() > 32) return expected;
  out.time = *t;
  out.text = std::string(text);
  return "";
}

std::string parse_time_step(std::string_view option, std::string_view text, sim::Picos& out) {
  static constexpr std::pair<std::string_view, sim::Picos> kUnits[] = {{"ps", 1},
                                                                       {"ns", sim::kPicosPerNs},
                                                                       {"us", sim::kPicosPerUs},
                                                                       {"ms", sim::kPicosPerMs},
                                                                       {"s", sim::kPicosPerSecond}};
  // For 100ps this is 3, giving the count 100 and the unit ps. For a bare 100 it is npos: the
  // count takes the whole text and the empty unit matches no entry, so it is refused.
  const auto digits = text.find_first_not_of("0123456789");
  const auto count = parse_whole(text.substr(0, digits));
  const std::string_view unit = digits == std::string_view::npos ? std::string_view() : text.substr(digits);
  for (const auto& [name, picos] : kUnits) {
    if (!count || unit != name) continue;
    // A known unit with another count, such as 5ns, leaves the loop for the common message.
    if (*count != 1 && *count != 10 && *count != 100) break;
    out = *count * picos;
    return "";
  }
  return prefix(option) + quoted(text) + " is not a time step (1, 10 or 100 of ps, ns, us, ms or s, e.g. 100ps)";
}

std::string parse_snapshot_at(std::string_view arg, SnapshotAt& out) {
  const std::string expected = "--snapshot-at expects SECONDS:FILE, got " + quoted(arg);
  const auto colon = arg.find(':');
  if (colon == std::string_view::npos) return expected;
  const auto seconds = parse_number(arg.substr(0, colon));
  if (!seconds) return expected + " (the time is not a number)";
  const auto t = time_from_seconds(*seconds);
  if (!t) return expected + " (the time must be 0 to " + number_text(kMaxSeconds) + " seconds)";
  // Only the first colon splits, so the path may contain colons but may not be empty.
  if (colon + 1 == arg.size()) return expected + " (no file)";
  out.time = *t;
  out.path = std::string(arg.substr(colon + 1));
  return "";
}

// Returns the spelling in the list, not the user's, and the first match wins. "all" is tried
// before the list, so it also wins over a listed name spelled that way.
std::string match_name(std::string_view wanted, const std::vector<std::string>& names) {
  const auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // tolower is undefined for negative char values other than EOF, hence the casts to unsigned
    // char.
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  };
  if (same(wanted, "all")) return "all";
  for (const auto& n : names)
    if (same(wanted, n)) return n;
  return "";
}

}  // namespace boardsim
