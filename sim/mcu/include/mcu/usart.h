// USART2 in asynchronous mode: baud rate from the RCC kernel clock and BRR, TDR -> shift register
// timing with TXE/TC, TEACK/REACK, received characters put in RDR by the board, IRQ 38.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kernel/register_block.h"
#include "kernel/scheduler.h"
#include "kernel/signal.h"
#include "kernel/wires.h"
#include "mcu/rcc.h"

namespace sim {

class Usart final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase = 0x4000'4400;
  static constexpr unsigned kIrq = 38;

  Usart(Scheduler& sched, Diagnostics& diag, IrqLines& irq, const Rcc& rcc);
  void reset() override;

  // Emitted when a frame has fully left the TX pin (after its stop bits).
  Signal<const UartFrame&> frame_sent;
  // A character that has just arrived on RX (the end of its stop bit is now).
  void receive(std::uint16_t value);

  // The RCC's clocks changed: a frame stopped or held for want of a baud clock goes on.
  void clock_changed();

  // Bit period at the current kernel clock and BRR (0 = no clock or invalid BRR).
  Picos bit_period() const;
  // Injected fault: no frame starts while stalled; the one held back starts when it ends.
  void set_stalled(bool stalled);
  // Frame length in half bit periods (start + word + stop).
  unsigned frame_half_bits() const;

  // Overruns (information, with their count) beyond this many are only counted, and summed up at
  // the end of the run.
  static constexpr unsigned kOverrunsShown = 10;

  // Besides the registers (values()): TDR and the frame being shifted out with when it ends, a
  // frame waiting for a clock or held by an injected stall.
  struct ModelState {
    bool tdr_full = false;
    std::uint16_t tdr = 0;
    bool shifting = false;
    bool shifting_idle = false;
    UartFrame frame{};
    std::optional<Picos> frame_due;  // end of the frame being shifted (none while paused)
    bool waiting_clock = false;      // a frame is due but there is no baud clock
    bool waiting_idle = false;
    Picos paused_left = 0;  // the clock stopped mid-frame: time left at the old rate
    bool irq_level = false;
    bool stalled = false;
    bool held_frame = false, held_idle = false;
  };
  const ModelState& model_state() const { return s_; }
  void snapshot(StateIo& io) override;

 protected:
  std::uint32_t read_reg(std::uint32_t offset, const Access& a) override;
  Picos reg_stable_until(std::uint32_t offset) const override;
  std::uint32_t peek_reg(std::uint32_t offset, const Access& a) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;

 private:
  void write_cr1(std::uint32_t value, const Access& a);
  void write_tdr(std::uint32_t value);
  void start_frame(bool idle);
  void end_of_frame();
  unsigned word_bits() const;
  void update_irq();

  Scheduler& sched_;
  IrqLines& irq_;
  const Rcc& rcc_;
  ModelState s_;
  RepeatedReport* overruns_;
  Scheduler::EventId frame_event_ = 0;
};

}  // namespace sim
