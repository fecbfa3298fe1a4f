#include "cortexm/systick.h"

#include "kernel/registers.h"

namespace sim {
namespace {

using Ctrl = SysTick::Ctrl;
using Load = SysTick::Load;
using Val = SysTick::Val;
using Calib = SysTick::Calib;
constexpr auto kTable = table<Ctrl, Load, Val, Calib>();
constexpr std::uint32_t kCounterMask = Load::RELOAD.mask();  // LOAD and VAL are 24 bits
constexpr std::uint64_t kExternalDivider = 8;                // STM32: the reference clock is HCLK/8

std::uint64_t ticks_in(Picos t, std::uint64_t hz) {
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(t) * hz) / kPicosPerSecond);
}

}  // namespace

SysTick::SysTick(Scheduler& sched, Diagnostics& diag, std::function<void()> raise)
    : RegisterBlock("SysTick", diag, kTable), sched_(sched), raise_(std::move(raise)) {
  reset();
}

void SysTick::reset() {
  if (event_) sched_.cancel(*event_);
  event_.reset();
  reset_table();  // LOAD is architecturally unknown: 0 here
  s_.anchor_time = sched_.now();
  s_.anchor_value = 0;
  s_.anchor_hz = 0;
}

std::uint64_t SysTick::tick_hz() const {
  const std::uint64_t hclk = hclk_ ? hclk_() : 0;
  return core_clock_source() ? hclk : hclk / kExternalDivider;
}

std::uint64_t SysTick::ticks_since_anchor() const {
  const Picos now = sched_.now();
  return now > s_.anchor_time ? ticks_in(now - s_.anchor_time, s_.anchor_hz) : 0;
}

std::uint32_t SysTick::current() const {
  if (!enabled() || s_.anchor_hz == 0 || s_.stalled) return s_.anchor_value;
  const std::uint64_t n = ticks_since_anchor();
  if (n < s_.anchor_value) return static_cast<std::uint32_t>(s_.anchor_value - n);
  const std::uint32_t reload_value = reload();
  if (reload_value == 0) return 0;  // a reload of 0 stops the counter at the next wrap
  // From the first zero on the counter cycles 0, LOAD, LOAD-1, ..., 1, 0, ...
  const std::uint64_t period = std::uint64_t{reload_value} + 1;
  const std::uint64_t from_zero = n - s_.anchor_value;
  const std::uint64_t phase = from_zero % period;
  return phase == 0 ? 0 : static_cast<std::uint32_t>(period - phase);
}

void SysTick::anchor(std::uint32_t value) {
  s_.anchor_time = sched_.now();
  s_.anchor_value = value & kCounterMask;
  s_.anchor_hz = tick_hz();
  // A counter at 0 reloads on the next tick, so its first wrap is a whole period away.
  s_.next_zero_tick = s_.anchor_value > 0 ? s_.anchor_value : std::uint64_t{reload()} + 1;
  schedule();
}

std::optional<Picos> SysTick::next_wrap() const {
  if (!event_) return std::nullopt;
  return s_.anchor_time + cycles_to_picos(s_.next_zero_tick, s_.anchor_hz);
}

void SysTick::schedule() {
  if (event_) sched_.cancel(*event_);
  event_.reset();
  if (!enabled() || s_.anchor_hz == 0 || s_.stalled) return;
  if (reload() == 0 && s_.next_zero_tick > s_.anchor_value) return;  // stopped at 0
  event_ = sched_.at(s_.anchor_time + cycles_to_picos(s_.next_zero_tick, s_.anchor_hz), [this] { on_wrap(); });
}

void SysTick::set_stalled(bool stalled) {
  if (stalled == s_.stalled) return;
  if (stalled) {
    s_.anchor_value = current();
    s_.anchor_time = sched_.now();
    s_.stalled = true;
    schedule();
  } else {
    s_.stalled = false;
    if (enabled()) anchor(s_.anchor_value);
  }
}

void SysTick::on_wrap() {
  event_.reset();
  ++s_.wraps;
  reg<Ctrl>() |= Ctrl::COUNTFLAG.mask();
  if (tick_interrupt() && raise_) raise_();
  s_.next_zero_tick += std::uint64_t{reload()} + 1;
  // Re-anchor now and then so the tick index cannot grow without bound.
  if (s_.next_zero_tick > (1ull << 40)) {
    anchor(0);
    return;
  }
  schedule();
}

std::optional<Picos> SysTick::wrap_time(std::uint64_t n) const {
  if (!event_) return std::nullopt;
  const std::uint64_t period = std::uint64_t{reload()} + 1;
  return s_.anchor_time + cycles_to_picos(s_.next_zero_tick + n * period, s_.anchor_hz);
}

std::uint64_t SysTick::wraps_before_reanchor() const {
  const std::uint32_t reload_value = reload();
  if (!event_ || reload_value == 0) return 0;
  const std::uint64_t period = std::uint64_t{reload_value} + 1;
  const std::uint64_t limit = 1ull << 40;
  // on_wrap re-anchors once the index after a wrap passes the limit: wraps that stay within.
  return s_.next_zero_tick + period > limit ? 0 : (limit - s_.next_zero_tick) / period;
}

void SysTick::skip_wraps(std::uint64_t n) {
  if (n == 0 || n > wraps_before_reanchor()) return;
  s_.wraps += n;
  reg<Ctrl>() |= Ctrl::COUNTFLAG.mask();
  s_.next_zero_tick += n * (std::uint64_t{reload()} + 1);
  schedule();
}

void SysTick::clock_changed() {
  if (!enabled()) return;
  if (tick_hz() == s_.anchor_hz) return;
  anchor(current());
}

std::uint32_t SysTick::read_reg(std::uint32_t offset, const Access&) {
  switch (offset) {
    case Val::kOffset: return current();
    case Calib::kOffset: {
      // Our choice for the implementation-defined value: the reference clock is present,
      // TENMS is 10 ms of it at the present HCLK, inexact unless that is a whole number.
      const std::uint64_t ref = (hclk_ ? hclk_() : 0) / kExternalDivider;
      const std::uint64_t tenms = ref / 100;
      return Calib::TENMS.put(tenms > 0 ? static_cast<std::uint32_t>(tenms - 1) : 0) | Calib::SKEW.put(ref % 100 != 0) |
             Calib::NOREF.put(0);
    }
    default: return reg(offset);  // CTRL (COUNTFLAG clears after the read) and LOAD
  }
}

void SysTick::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  switch (offset) {
    case Ctrl::kOffset: {
      const std::uint32_t now_value = current();
      const bool was_enabled = enabled();
      const bool old_source = core_clock_source();
      store(offset, value, a);  // the byte of ENABLE, TICKINT and CLKSOURCE
      if (enabled() && (!was_enabled || old_source != core_clock_source())) {
        anchor(now_value);
      } else if (!enabled() && was_enabled) {
        s_.anchor_value = now_value;  // frozen
        schedule();
      }
      return;
    }
    case Load::kOffset: {
      const std::uint32_t now_value = current();
      store(offset, value, a);
      if (enabled()) anchor(now_value);  // the new value is used at the next reload
      return;
    }
    case Val::kOffset:
      reg<Ctrl>() &= ~Ctrl::COUNTFLAG.mask();
      if (enabled()) {
        anchor(0);
      } else {
        s_.anchor_value = 0;
      }
      return;
    case Calib::kOffset:
      diag_.guest_error("SysTick", strprintf("write of 0x%08x to read-only CALIB ignored", a.extract(value)));
      return;
  }
}

void SysTick::snapshot(StateIo& io) {
  state_io_registers(io, *this);
  SIM_STATE_FIELDS(io, s_, stalled, anchor_time, anchor_value, anchor_hz, next_zero_tick, wraps);
  io.times(s_.anchor_time);
  io.event(sched_, event_, [this] { on_wrap(); });
}

}  // namespace sim
