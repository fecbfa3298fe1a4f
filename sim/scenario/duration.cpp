/*
 * Converts text to simulated times and scheduled faults, and times back to text. parse_timed_fault
 * cuts its text at '@', ':' and '+', then hands rates to parse_number and both times to
 * parse_duration. Bad input gives nullopt and, if the caller passed a string for it, a message
 * that quotes the text.
 */
#include "scenario/duration.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "kernel/diagnostics.h"

namespace sim::scenario {

namespace {
struct Unit {
  std::string_view name;
  Picos picos;
};
// Names are compared whole and in lower case, so "m" and "ms" cannot be confused and the order is
// free.
constexpr Unit kUnits[] = {{"ns", kPicosPerNs},    {"us", kPicosPerUs},         {"ms", kPicosPerMs},
                           {"s", kPicosPerSecond}, {"m", 60 * kPicosPerSecond}, {"h", 3600 * kPicosPerSecond}};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first character must be a digit or a point, which shuts out "-1", "inf" and "nan", all of
// which from_chars would accept. The end check refuses leftovers: "1.2.3" stops after "1.2".
bool parse_number(std::string_view s, double& out) {
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s.front())) || s.front() == '.')) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size() && std::isfinite(out);
}
}  // namespace

// Splits at the first character that is neither digit nor point, so "1.5us" becomes 1.5 and "us",
// or 1,500,000 ps. Blanks around the text and before the unit are allowed; exponents are not, as
// "1e3s" would have the unit "e3s".
std::optional<Picos> parse_duration(std::string_view text, std::string* error) {
  const std::string_view s = trim(text);
  std::size_t split = 0;
  while (split < s.size() && (std::isdigit(static_cast<unsigned char>(s[split])) || s[split] == '.')) ++split;
  const std::string_view number = s.substr(0, split);
  const std::string_view unit = trim(s.substr(split));
  auto fail = [&](const std::string& why) -> std::optional<Picos> {
    if (error) *error = "bad duration '" + std::string(text) + "': " + why;
    return std::nullopt;
  };
  double value = 0;
  if (!parse_number(number, value)) return fail("expected a number and a unit, e.g. 500ms, 2s, 1h");
  if (unit.empty()) return fail("a unit is required (ns, us, ms, s, m, h)");
  for (const auto& u : kUnits) {
    if (u.name != unit) continue;
    // Checked before the conversion: past 2^63 ps (2562 h) a signed rounding would overflow.
    const double picos = value * static_cast<double>(u.picos);
    // A product too large for a double becomes infinity and is refused here as well.
    if (!(picos <= kMaxUserSeconds * static_cast<double>(kPicosPerSecond)))
      return fail(strprintf("too long: a duration is 0 to %.0f s (%d h)", kMaxUserSeconds,
                            static_cast<int>(kMaxUserSeconds / 3600)));
    // Adding 0.5 rounds to the nearest picosecond, which works because the value cannot be
    // negative.
    return static_cast<Picos>(picos + 0.5);
  }
  return fail("unknown unit '" + std::string(unit) + "' (ns, us, ms, s, m, h)");
}

// Picks the largest unit that divides the time exactly: 1.5 s prints as "1500 ms" and zero as "0
// s".
std::string format_duration(Picos d) {
  if (d % kPicosPerSecond == 0) return std::to_string(d / kPicosPerSecond) + " s";
  if (d % kPicosPerMs == 0) return std::to_string(d / kPicosPerMs) + " ms";
  if (d % kPicosPerUs == 0) return std::to_string(d / kPicosPerUs) + " us";
  return strprintf("%.6f s", to_seconds(d));
}

// For "air-loss:0.5@2s+3s" the head is "air-loss", the parameter "0.5", the start 2 s and the
// duration 3 s.
std::optional<TimedFault> parse_timed_fault(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<TimedFault> {
    if (error) *error = "--fault '" + std::string(text) + "': " + why;
    return std::nullopt;
  };
  const auto at = text.find('@');
  if (at == std::string_view::npos) return fail("expected KIND[:PARAM]@START[+DURATION], e.g. no-ack@2s+3s");
  std::string_view head = text.substr(0, at);
  std::string_view times = text.substr(at + 1);
  std::string_view param;
  if (const auto colon = head.find(':'); colon != std::string_view::npos) {
    param = head.substr(colon + 1);
    head = head.substr(0, colon);
  }
  const auto kind = parse_fault_kind(head);
  if (!kind) return fail("unknown fault kind '" + std::string(head) + "' (" + fault_kind_list() + ")");
  TimedFault f;
  f.kind = *kind;
  if (fault_takes_rate(*kind)) {
    // A missing parameter fails too, since parse_number refuses empty text; it also refuses a
    // sign, so just the upper bound is left to test.
    if (!parse_number(param, f.params.rate) || f.params.rate > 1.0)
      return fail("needs a rate from 0 to 1, e.g. " + std::string(head) + ":0.5@2s");
  } else if (*kind == FaultKind::RadioAbsent) {
    if (param == "ones")
      f.params.miso = 0xFF;
    else if (param != "zeros" && !param.empty())
      return fail("radio-absent takes 'zeros' or 'ones'");
  } else if (*kind == FaultKind::IrqLost && !param.empty()) {
    // Without a parameter this branch is skipped and the default edge count stays.
    const auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), f.params.edges);
    if (ec != std::errc{} || end != param.data() + param.size()) return fail("irq-lost takes a count of edges");
  } else if (!param.empty()) {
    return fail(std::string(head) + " takes no parameter");
  }
  std::string_view start = times, length;
  if (const auto plus = times.find('+'); plus != std::string_view::npos) {
    start = times.substr(0, plus);
    length = times.substr(plus + 1);
  }
  std::string why;
  const auto s = parse_duration(start, &why);
  if (!s) return fail(why);
  f.start = *s;
  // The second test catches "2s+": the empty length then reaches parse_duration and fails, instead
  // of passing as no duration.
  if (!length.empty() || times.find('+') != std::string_view::npos) {
    if (*kind == FaultKind::RadioReset) return fail("radio-reset is an instant and takes no duration");
    const auto d = parse_duration(length, &why);
    if (!d) return fail(why);
    f.duration = *d;
  }
  return f;
}

}  // namespace sim::scenario
