// A scenario: a YAML file of steps run in order on the simulated board, each at the simulated
// time the previous one ended. The shapes follow Wokwi's automation scenarios where they overlap.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/faults.h"
#include "kernel/diagnostics.h"
#include "kernel/sim_time.h"

namespace sim::scenario {

enum class StepType {
  Delay,
  WaitSerial,
  ExpectSerialAbsent,
  WaitPacket,
  SetSensor,
  BaseSend,
  Fault,
  FaultClear,
  ExpectPin,
  ExpectSymbol,
  ExpectReport,
  ExpectPeriod,
};

struct Step {
  StepType type = StepType::Delay;
  std::string keyword;  // as written: "wait-serial", "set-control", ...
  std::string name;     // the step's optional `name`
  int line = 0;         // 1-based, in the scenario file

  Picos duration = 0;            // delay; the `for` of expect-serial-absent; `over` of expect-period
  std::optional<Picos> timeout;  // waits
  std::string text;              // serial and packet text, base-send payload, period line text, symbol text

  std::optional<double> temperature;  // set-sensor
  std::optional<unsigned> counts;

  FaultKind fault = FaultKind::RadioReset;  // fault, fault-clear
  FaultParams fault_params;
  std::optional<Picos> fault_for;

  char port = 'A';  // expect-pin
  int pin = 0;
  bool level = false;

  std::string symbol;                  // expect-symbol: `text` or `value`
  std::optional<std::uint32_t> value;
  unsigned value_size = 4;

  Category category = Category::GuestError;  // expect-report: exactly `count`, or at most `max`
  std::optional<std::size_t> count, max;

  Picos min_period = 0, max_period = 0;  // expect-period
};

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

Scenario load_scenario_file(const std::string& path);
// `file` names the text in messages and resolves relative profile paths.
Scenario load_scenario_text(const std::string& text, const std::string& file);

// "wait-serial \"Data sent!\"": what a step does, for reports.
std::string describe(const Step& s);

}  // namespace sim::scenario
