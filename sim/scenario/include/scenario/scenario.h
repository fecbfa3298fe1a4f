// A scenario: a YAML file of steps run in order on the simulated board, each at the simulated
// time the previous one ended. The shapes follow Wokwi's automation scenarios where they overlap.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "board/board.h"
#include "board/faults.h"
#include "kernel/diagnostics.h"
#include "kernel/sim_time.h"

namespace sim::scenario {

// One struct per kind of step, holding what that kind carries and nothing else.
namespace steps {

struct Delay {
  Picos duration = 0;
};
struct WaitSerial {
  std::string text;
  std::optional<Picos> timeout;  // nullopt: the run's default wait
};
struct ExpectSerialAbsent {
  std::string text;
  Picos duration = 0;  // `for`
};
struct WaitPacket {
  std::string text;  // a packet whose payload holds it; empty: any packet
  std::optional<Picos> timeout;
};
struct SetSensor {  // set-sensor, and Wokwi's set-control: one of the two
  std::optional<double> temperature;
  std::optional<unsigned> counts;
};
struct BaseSend {
  std::string text;  // the payload, 1 to 32 bytes
};
struct WriteSerial {  // typed on the console, as at 115200 baud; the step ends when the last byte is in
  std::string bytes;
};
struct Fault {
  FaultKind kind = FaultKind::RadioReset;
  FaultParams params;
  std::optional<Picos> duration;  // `for`; nullopt: to the end of the run
};
struct FaultClear {
  FaultKind kind = FaultKind::RadioReset;
};
struct ExpectPin {
  char port = 'A';
  int pin = 0;
  bool level = false;
  std::string name;  // as written: "PA8", or the board's "D9"
};
struct ExpectSymbol {  // the bytes of `text`, or a `value` of `value_size` bytes
  std::string symbol;
  std::string text;
  std::optional<std::uint32_t> value;
  unsigned value_size = 4;
};
struct ExpectReport {  // exactly `count`, or at most `max`
  Category category = Category::GuestError;
  std::optional<std::size_t> count, max;
};
struct ExpectPeriod {
  std::string lines;  // the text that starts a line
  Picos min_period = 0, max_period = 0;
  Picos over = 0;
};

using Kind = std::variant<Delay, WaitSerial, ExpectSerialAbsent, WaitPacket, SetSensor, BaseSend, WriteSerial, Fault,
                          FaultClear, ExpectPin, ExpectSymbol, ExpectReport, ExpectPeriod>;

}  // namespace steps

// A step is one list item: the step's keyword with its value, and beside it an optional `name`
// that labels the step in reports. Inside the value, `name` is what the step acts on (the
// control of set-control, the pin of expect-pin, the symbol of expect-symbol), as in Wokwi's
// format; which one a `name` is follows from where it stands.
struct Step {
  steps::Kind what;
  std::string keyword;  // as written: "wait-serial", "set-control", ...
  std::string name;     // the step's optional label
  int line = 0;         // 1-based, in the scenario file
};

// A pin by the MCU's name (PA0..PA15, PB0..PB15) or the NUCLEO-L432KC's header name (D0..D13,
// A0..A7); "" and the port and pin, or why not.
std::string parse_pin(const std::string& name, char& port, int& pin);

// Board options a scenario may set; unset ones keep the command line's.
struct BoardOverrides {
  std::optional<double> temperature;
  std::optional<unsigned> counts;
  std::optional<std::string> profile;  // resolved against the scenario's folder
  std::optional<bool> base_station, base_ack;
  std::optional<double> loss, ber, ack_loss;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint8_t> absent_radio_miso;  // radio: absent-zeros / absent-ones
  std::optional<bool> radio_present;

  // Applies these to `config`; false, with `error`, when a profile cannot be read.
  bool apply(BoardConfig& config, std::string* error) const;
};

struct Scenario {
  std::string file;
  std::string name;
  int version = 1;
  BoardOverrides board;
  std::vector<Step> steps;
};

// "FILE:LINE: what is wrong".
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The most a scenario file may hold: some ten thousand steps, written by hand or generated.
inline constexpr std::size_t kMaxScenarioBytes = std::size_t{1} << 20;

Scenario load_scenario_file(const std::string& path);
// `file` names the text in messages and resolves relative profile paths.
Scenario load_scenario_text(const std::string& text, const std::string& file);

// "wait-serial \"Data sent!\"": what a step does, for reports.
std::string describe(const Step& s);
// "PA8", or "D9 (PA8)" for a pin named by the board's header.
std::string pin_label(const steps::ExpectPin& p);

}  // namespace sim::scenario
