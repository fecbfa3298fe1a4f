// The faults a run can inject into the node's board, each with a start and an end: the kinds,
// their names on the command line and in scenario files, and their parameters.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/sim_time.h"

namespace sim {

enum class FaultKind {
  RadioAbsent,     // the radio is cut off SPI1: MISO floats to all zeros or all ones, IRQ floats
  RadioReset,      // the radio goes through a power-on reset when the fault starts
  IrqLost,         // falling edges of the radio's IRQ do not reach PA9
  IrqStuckLow,     // PA9 held low whatever the radio does
  NoAck,           // the base station does not acknowledge
  AirLoss,         // packets lost on the air at a rate
  AirBer,          // bit errors on the air at a rate
  BaseStationOff,  // the base station is off the air
  SpiStall,        // SPI1 starts no byte
  UsartStall,      // USART2 starts no frame
  SystickStall,    // SysTick holds its count, no tick interrupt
  AdcNoEoc,        // an ADC1 conversion never ends (EOC never set)
  PllNoLock,       // the main PLL never locks (matters at boot)
  AckLoss,         // acknowledgements lost on the air at a rate (the packets themselves arrive)
};
inline constexpr std::size_t kFaultKindCount = 14;

std::string_view fault_kind_name(FaultKind k);  // "radio-absent", ...
std::optional<FaultKind> parse_fault_kind(std::string_view name);
// Every name, comma-separated, for error messages.
std::string fault_kind_list();

struct FaultParams {
  double rate = 0.0;         // air-loss, air-ber, ack-loss: probability, 0 to 1
  std::uint8_t miso = 0x00;  // radio-absent: what the data line reads
  unsigned edges = 0;        // irq-lost: edges to drop before the fault ends itself; 0: all
};

// Whether `kind` needs a rate (air-loss, air-ber, ack-loss).
constexpr bool fault_takes_rate(FaultKind k) {
  return k == FaultKind::AirLoss || k == FaultKind::AirBer || k == FaultKind::AckLoss;
}

// A fault with its times, as `--fault KIND@START[+DURATION]` gives it.
struct TimedFault {
  FaultKind kind = FaultKind::RadioReset;
  FaultParams params;
  Picos start = 0;
  std::optional<Picos> duration;  // none: until the end of the run
};

}  // namespace sim
