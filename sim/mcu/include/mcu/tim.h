// The timers TIM2 (general purpose, 32 bits, four channels), TIM6 and TIM7 (basic) and TIM15 and
// TIM16 (general purpose, 16 bits, two channels and one, with a repetition counter and a main
// output enable) of RM0394 rev. 4, sections 27 to 29: one model for the family, each instance
// with its own register table. The counter counts up on the timer clock (the APB clock, twice it
// when the bus prescaler divides) through a prescaler; the update event at the overflow (or
// every REP+1 overflows, or on UG) loads what waits in the preloads (PSC always, ARR with ARPE,
// CCRx with OCxPE, RCR), sets UIF (unless it came from UG with URS) and ends a one-pulse run.
// Each channel compares in output mode: CCxIF at the match and the reference output
// (frozen, active, inactive or toggle on match, forced, PWM 1 and 2) on the pins as an alternate
// function. Nothing is counted per tick: the counter is computed from the time, and only the
// ticks at which something can be seen (a flag to set, a preload to load, an edge on a driven
// output) are scheduled. Not modelled (reported when used): counting down or centre-aligned,
// input capture, the slave modes and triggers, the master output to other blocks, DMA,
// complementary outputs, dead time and break.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kernel/due_events.h"
#include "kernel/register_block.h"
#include "kernel/signal.h"
#include "kernel/state_io.h"
#include "mcu/rcc.h"

namespace sim {

enum class TimKind : std::uint8_t { General32, Basic, Tim15, Tim16 };

struct TimInstance {
  const char* name;
  TimKind kind;
  std::uint32_t base;
  unsigned irq;
  unsigned channels;
  bool apb2;
  Peripheral clock;
};

class Tim final : public RegisterBlock {
 public:
  static constexpr TimInstance kTim2{"TIM2", TimKind::General32, 0x4000'0000, 28, 4, false, Peripheral::TIM2};
  static constexpr TimInstance kTim6{"TIM6", TimKind::Basic, 0x4000'1000, 54, 0, false, Peripheral::TIM6};
  static constexpr TimInstance kTim7{"TIM7", TimKind::Basic, 0x4000'1400, 55, 0, false, Peripheral::TIM7};
  static constexpr TimInstance kTim15{"TIM15", TimKind::Tim15, 0x4001'4000, 24, 2, true, Peripheral::TIM15};
  static constexpr TimInstance kTim16{"TIM16", TimKind::Tim16, 0x4001'4400, 25, 1, true, Peripheral::TIM16};

  Tim(const TimInstance& unit, Scheduler& sched, Diagnostics& diag, IrqLines& irq, const Rcc& rcc);
  void reset() override;
  const TimInstance& unit() const { return unit_; }

  // The timer clock or the block's clock enable changed.
  void clocks_changed();
  std::uint32_t counter() const;
  // Channel `ch` (1..channels): whether the timer drives its output, and the level.
  struct Output {
    bool driven = false;
    bool level = false;
    bool operator==(const Output&) const = default;
  };
  Output output(unsigned ch) const { return s_.out[ch - 1]; }
  // Emitted with the channel when its output changes.
  Signal<unsigned> output_changed;
  // The timer clock in Hz (0: none, or the block's clock disabled).
  std::uint64_t clock_hz() const;

  // Besides the registers (values()): whether it counts; the prescaled clock as an anchor (the
  // time, the timer clock and the prescaler in force) and the count as a segment on it (the
  // count at a tick); ARR, the CCRs, the repetition in force and the repetitions left; each
  // channel's reference and output; the request line; the next tick to look at (`due`).
  struct ModelState {
    bool counting = false;
    Picos anchor_time = 0;
    std::uint64_t hz = 0;
    std::uint32_t psc = 0;
    std::uint64_t seg_tick = 0;
    std::uint32_t seg_count = 0;
    std::uint32_t arr = 0;
    std::array<std::uint32_t, 4> ccr{};
    std::uint32_t rep = 0, rep_left = 0;
    std::array<bool, 4> ref{};
    std::array<Output, 4> out{};
    bool request = false;
    std::vector<Due<std::uint64_t>> due;  // the tick
  };
  const ModelState& model_state() const { return s_; }
  void snapshot(StateIo& io) override;

 protected:
  std::uint32_t read_reg(std::uint32_t offset, const Access& a) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;

 private:
  std::uint32_t max_count() const { return unit_.kind == TimKind::General32 ? 0xFFFF'FFFFu : 0xFFFFu; }
  std::uint64_t ticks(Picos t) const;  // prescaled ticks since the anchor
  Picos time_of(std::uint64_t tick) const;
  std::uint64_t first_overflow() const;  // ticks from the segment's start to its first overflow
  std::uint32_t value_at(std::uint64_t tick) const;
  std::uint64_t next_overflow(std::uint64_t after) const;
  std::optional<std::uint64_t> next_match(std::uint32_t v, std::uint64_t after) const;
  void start_segment(std::uint64_t tick, std::uint32_t count);
  void restart_clock(std::uint32_t count);
  void update_event(bool from_ug);
  void at_tick(std::uint64_t tick);
  unsigned mode(unsigned ch) const;
  bool preload(unsigned ch) const;
  bool pwm_ref(unsigned ch, std::uint32_t value) const;
  bool overflow_matters() const;
  bool match_matters(unsigned ch) const;
  void plan();
  void update_outputs();
  void update_irq();

  TimInstance unit_;
  Scheduler& sched_;
  IrqLines& irq_;
  const Rcc& rcc_;
  ModelState s_;
  DueEvents<std::uint64_t> events_{sched_, s_.due, [this](const std::uint64_t& tick) { at_tick(tick); }};
};

}  // namespace sim
