// Extended interrupt and event controller: edge detection on the configurable lines, pending
// flags, and the NVIC lines of the GPIO line groups (EXTI0..4, EXTI9_5, EXTI15_10) and of the
// internal lines.
#pragma once
#include <array>
#include <cstdint>

#include "kernel/register_block.h"
#include "kernel/signal.h"

namespace sim {

class Exti final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase = 0x4001'0400;
  static constexpr unsigned kLines = 40;

  Exti(Diagnostics& diag, IrqLines& irq);
  void reset() override;

  // Level of the line's input (line 0..15: the GPIO pin chosen in SYSCFG; 16..: internal).
  void line_input(unsigned line, bool level);
  bool line_level(unsigned line) const { return line < kLines && s_.levels[line]; }
  bool pending(unsigned line) const;
  // NVIC line that serves `line` (for tests and traces); -1 if none.
  static int irq_of(unsigned line);
  // A line's request that ends Stop: an interrupt (the line's pending bit, with IMR) or an event
  // (EMR) on an edge of a configurable line, a direct line raised with IMR set.
  Signal<unsigned> wakeup_requested;
  // An event (EMR) on `line`: the core's RXEV, which ends a WFE.
  Signal<unsigned> event;

 protected:
  std::uint32_t read_reg(std::uint32_t offset, const Access& a) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;

 public:
  // Besides the registers (values()): the input lines' levels (edges are detected against them)
  // and the NVIC lines as last driven (derived from the registers; kept to drive changes only).
  struct ModelState {
    std::array<bool, kLines> levels{};
    std::array<bool, 83> asserted{};
  };
  const ModelState& model_state() const { return s_; }
  void snapshot(StateIo& io) override;

 private:
  void trigger(unsigned line);
  void update_irq();

  IrqLines& irq_;
  ModelState s_;
};

}  // namespace sim
