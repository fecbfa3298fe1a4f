// libFuzzer target: any text as the numbers, time steps and sends of boardsim's command line.
// Each check accepts or gives a reason; an accepted number is finite (or as the rule allows) and
// within its range, an accepted whole number reads back as digits, an accepted time step is 1, 10
// or 100 of a unit, and an accepted send has a time within the clock and 1 to 32 bytes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "validate.h"

namespace {

void expect(bool ok) {
  if (!ok) std::abort();
}

// Accepted by `rule`: a number in its range, or 0 where the rule takes it.
void check_accepted(const std::string& text, const boardsim::Real& rule) {
  if (!boardsim::check_real("--x", text, rule).empty()) return;
  const auto v = boardsim::parse_number(text);
  expect(v.has_value() && !std::isnan(*v));
  if (*v == 0 && !rule.zero.empty()) return;
  expect(*v <= rule.max && (rule.min_excluded ? *v > rule.min : *v >= rule.min));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_accepted(text, boardsim::kSecondsRule);
  check_accepted(text, boardsim::kProbabilityRule);
  check_accepted(text, boardsim::kTemperatureRule);
  check_accepted(text, boardsim::Real(0, 1e9, "mAh").excluding_min());
  // A run's length converts to the picosecond clock without wrapping.
  if (boardsim::check_seconds("--seconds", text).empty()) {
    sim::Picos end = 0;
    expect(sim::seconds_to_picos(*boardsim::parse_number(text), end));
  }
  const boardsim::Whole counts(0, 4095);
  if (boardsim::check_whole("--counts", text, counts).empty()) {
    const auto v = boardsim::parse_whole(text);
    expect(v && *v <= 4095 && std::to_string(*v).size() <= text.size());
  }
  if (boardsim::check_seed("--seed", text).empty()) expect(boardsim::parse_whole(text).has_value());
  // A VCD step is 1, 10 or 100 of a unit from ps to s.
  sim::Picos step = 0;
  if (boardsim::parse_time_step("--vcd-timescale", text, step).empty()) {
    while (step % 1000 == 0 && step > 1) step /= 1000;
    expect(step == 1 || step == 10 || step == 100);
  }
  boardsim::Send send;
  if (boardsim::parse_send(text, send).empty()) {
    expect(!send.text.empty() && send.text.size() <= 32);
    expect(send.time <= static_cast<sim::Picos>(sim::kMaxUserSeconds * double(sim::kPicosPerSecond)) + 1);
  }
  return 0;
}
