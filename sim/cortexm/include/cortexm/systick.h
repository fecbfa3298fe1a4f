// SysTick timer of the Cortex-M4 (ARMv7-M architecture manual, B3.3) at 0xE000E010.
// Event-driven: the time of the next wrap is computed and scheduled, the current value is
// computed from the time of a read; nothing runs per cycle. CLKSOURCE 1 counts HCLK, 0 the
// STM32's external reference HCLK/8.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "kernel/diagnostics.h"
#include "kernel/register_block.h"
#include "kernel/scheduler.h"

namespace sim {

class SysTick final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase = 0xE000'E010;
  static constexpr std::uint32_t kSize = 0x10;

  // Register map (offsets from 0xE000E010).
  struct Ctrl : Reg<Ctrl, 0x0> {  // control and status
    static constexpr char kName[] = "CTRL";
    static constexpr auto ENABLE = bit(0), TICKINT = bit(1), CLKSOURCE = bit(2), COUNTFLAG = bit(16, Acc::cor);
    static constexpr auto kFields = SIM_FIELDS(ENABLE, TICKINT, CLKSOURCE, COUNTFLAG);
  };
  struct Load : Reg<Load, 0x4> {  // reload value, 24 bits
    static constexpr char kName[] = "LOAD";
    static constexpr auto RELOAD = bits(23, 0);
    static constexpr auto kFields = SIM_FIELDS(RELOAD);
  };
  struct Val : Reg<Val, 0x8> {  // current value; any write clears it and COUNTFLAG
    static constexpr char kName[] = "VAL";
    static constexpr auto CURRENT = bits(23, 0, Acc::model);
    static constexpr auto kFields = SIM_FIELDS(CURRENT);
  };
  struct Calib : Reg<Calib, 0xC> {  // calibration, read-only
    static constexpr char kName[] = "CALIB";
    static constexpr auto TENMS = bits(23, 0, Acc::ro), SKEW = bit(30, Acc::ro), NOREF = bit(31, Acc::ro);
    static constexpr auto kFields = SIM_FIELDS(TENMS, SKEW, NOREF);
  };

  // Besides CTRL (ENABLE, TICKINT, CLKSOURCE, COUNTFLAG) and LOAD, the blocks' register values:
  // the counter as an anchor it counts down from. The wrap event is derived: schedule()
  // re-arms it from these at anchor_time + next_zero_tick ticks.
  struct ModelState {
    bool stalled = false;  // an injected fault: the counter holds and never wraps
    // The counter held `anchor_value` at `anchor_time`, counting at `anchor_hz` since.
    Picos anchor_time = 0;
    std::uint32_t anchor_value = 0;
    std::uint64_t anchor_hz = 0;
    std::uint64_t next_zero_tick = 0;  // tick index (from the anchor) of the next 1 -> 0 step
    std::uint64_t wraps = 0;
  };

  // `raise` pends exception 15: one slot, the NVIC the timer belongs to.
  SysTick(Scheduler& sched, Diagnostics& diag, std::function<void()> raise);

  void reset() override;

  // The core's clock: one slot, as the core has one.
  void set_core_clock(std::function<std::uint64_t()> hclk_hz) { hclk_ = std::move(hclk_hz); }
  // HCLK has changed: carry the count over to the new rate from now on.
  void clock_changed();

  bool enabled() const { return is_set(Ctrl::ENABLE); }
  bool tick_interrupt() const { return is_set(Ctrl::TICKINT); }
  bool core_clock_source() const { return is_set(Ctrl::CLKSOURCE); }
  bool count_flag() const { return is_set(Ctrl::COUNTFLAG); }  // without the clear a CTRL read does
  std::uint32_t reload() const { return reg<Load>(); }
  std::uint32_t current() const;
  std::uint64_t tick_hz() const;
  std::optional<Picos> next_wrap() const;
  // Injected fault: the counter holds its value and never wraps while stalled.
  void set_stalled(bool stalled);
  const ModelState& model_state() const { return s_; }
  void snapshot(StateIo& io) override;

  // For the core's skip over periodic wakes. Wraps so far (each pends the exception when
  // TICKINT is set); the time of the wrap `n` after the next one (0: the next); wraps that can
  // still come before the tick index is re-anchored; and `n` wraps applied at once as they
  // would have happened, the exception each pended taken by the core (not left pending).
  std::uint64_t wraps() const { return s_.wraps; }
  std::optional<Scheduler::EventId> event() const { return event_; }
  std::optional<Picos> wrap_time(std::uint64_t n) const;
  std::uint64_t wraps_before_reanchor() const;
  void skip_wraps(std::uint64_t n);

 protected:
  std::uint32_t read_reg(std::uint32_t offset, const Access& a) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;

 private:
  std::uint64_t ticks_since_anchor() const;
  void anchor(std::uint32_t value);  // counter holds `value` now
  void schedule();
  void on_wrap();

  Scheduler& sched_;
  std::function<void()> raise_;
  std::function<std::uint64_t()> hclk_;
  ModelState s_;
  std::optional<Scheduler::EventId> event_;  // derived from s_ (schedule())
};

}  // namespace sim
