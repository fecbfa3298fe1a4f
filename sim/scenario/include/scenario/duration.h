// Durations as scenario files and the command line write them: a number and a unit, "500ms",
// "2s", "1.5us", "1h". The unit is required, as in Wokwi's scenarios.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "board/faults.h"
#include "kernel/sim_time.h"

namespace sim::scenario {

// Units: ns, us, ms, s, m (minutes), h. Nullopt, with `error`, for anything else, a negative value
// or one longer than kMaxUserSeconds.
std::optional<Picos> parse_duration(std::string_view text, std::string* error);
// "1.5 s", "500 ms": the shortest exact form for messages.
std::string format_duration(Picos d);

// `KIND[:PARAM]@START[+DURATION]`, as --fault takes it: PARAM is the rate of air-loss, air-ber and ack-loss
// (required for those), `zeros` or `ones` for radio-absent, the edge count for irq-lost.
std::optional<TimedFault> parse_timed_fault(std::string_view text, std::string* error);

}  // namespace sim::scenario
