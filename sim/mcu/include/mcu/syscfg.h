// System configuration: which port drives each EXTI line (EXTICR1..4), memory remap and the
// other configuration bits kept as written.
#pragma once
#include <functional>
#include <vector>

#include "kernel/register_block.h"
#include "kernel/signal.h"

namespace sim {

class Syscfg final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase = 0x4001'0000;

  explicit Syscfg(Diagnostics& diag);
  void reset() override;

  // Port driving EXTI line `line` (0..15): 0 = A, 1 = B, 2 = C, 7 = H.
  unsigned exti_port(unsigned line) const;
  static char port_letter(unsigned code);
  // Called with the line number whenever EXTICRx changes the port of a line.
  Signal<unsigned> exti_route_changed;  // the EXTI line whose port changed

 protected:
  std::uint32_t read_reg(std::uint32_t offset, const Access& a) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;

 private:
};

}  // namespace sim
