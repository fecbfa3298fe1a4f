// SysTick timer of the Cortex-M4 (ARMv7-M architecture manual, B3.3) at 0xE000E010.
// Event-driven: the time of the next wrap is computed and scheduled, the current value is
// computed from the time of a read; nothing runs per cycle. CLKSOURCE 1 counts HCLK, 0 the
// STM32's external reference HCLK/8.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "kernel/diagnostics.h"
#include "kernel/mmio.h"
#include "kernel/scheduler.h"

namespace sim {

class SysTick final : public MmioDevice {
 public:
  static constexpr std::uint32_t kBase = 0xE000'E010;
  static constexpr std::uint32_t kSize = 0x10;

  // `raise` pends exception 15.
  SysTick(Scheduler& sched, Diagnostics& diag, std::function<void()> raise);

  std::string_view name() const override { return "SysTick"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  std::optional<std::uint32_t> peek(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset();

  void set_core_clock(std::function<std::uint64_t()> hclk_hz) { hclk_ = std::move(hclk_hz); }
  // HCLK has changed: carry the count over to the new rate from now on.
  void clock_changed();

  bool enabled() const { return enable_; }
  bool tick_interrupt() const { return tickint_; }
  bool core_clock_source() const { return clksource_; }
  bool count_flag() const { return countflag_; }  // without the clear a CTRL read does
  std::uint32_t reload() const { return reload_; }
  std::uint32_t current() const;
  std::uint64_t tick_hz() const;
  std::optional<Picos> next_wrap() const;
  // Injected fault: the counter holds its value and never wraps while stalled.
  void set_stalled(bool stalled);

  // For the core's skip over periodic wakes. Wraps so far (each pends the exception when
  // TICKINT is set); the time of the wrap `n` after the next one (0: the next); wraps that can
  // still come before the tick index is re-anchored; and `n` wraps applied at once as they
  // would have happened, the exception each pended taken by the core (not left pending).
  std::uint64_t wraps() const { return wraps_; }
  std::optional<Scheduler::EventId> event() const { return event_; }
  std::optional<Picos> wrap_time(std::uint64_t n) const;
  std::uint64_t wraps_before_reanchor() const;
  void skip_wraps(std::uint64_t n);

 private:
  std::uint64_t ticks_since_anchor() const;
  void anchor(std::uint32_t value);  // counter holds `value` now
  void schedule();
  void on_wrap();

  Scheduler& sched_;
  Diagnostics& diag_;
  std::function<void()> raise_;
  std::function<std::uint64_t()> hclk_;

  bool enable_ = false;
  bool tickint_ = false;
  bool clksource_ = false;
  bool countflag_ = false;
  bool stalled_ = false;
  std::uint32_t reload_ = 0;
  // The counter held `anchor_value_` at `anchor_time_`, counting at `anchor_hz_` since.
  Picos anchor_time_ = 0;
  std::uint32_t anchor_value_ = 0;
  std::uint64_t anchor_hz_ = 0;
  std::uint64_t next_zero_tick_ = 0;  // tick index (from the anchor) of the next 1 -> 0 step
  std::optional<Scheduler::EventId> event_;
  std::uint64_t wraps_ = 0;
};

}  // namespace sim
