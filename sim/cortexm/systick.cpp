#include "cortexm/systick.h"

#include "kernel/registers.h"

namespace sim {
namespace {

// Register map (offsets from 0xE000E010).
struct Ctrl : Reg<Ctrl, 0x0> {  // control and status
  static constexpr char kName[] = "CTRL";
  static constexpr auto ENABLE = bit(0), TICKINT = bit(1), CLKSOURCE = bit(2),
                        COUNTFLAG = bit(16, Acc::ro);  // cleared by a read of CTRL
  static constexpr auto kFields = fields(ENABLE, TICKINT, CLKSOURCE, COUNTFLAG);
};
struct Load : Reg<Load, 0x4> {  // reload value, 24 bits
  static constexpr char kName[] = "LOAD";
  static constexpr auto RELOAD = bits(23, 0);
  static constexpr auto kFields = fields(RELOAD);
};
struct Val : Reg<Val, 0x8> {  // current value; any write clears it and COUNTFLAG
  static constexpr char kName[] = "VAL";
  static constexpr auto CURRENT = bits(23, 0, Acc::model);
  static constexpr auto kFields = fields(CURRENT);
};
struct Calib : Reg<Calib, 0xC> {  // calibration, read-only
  static constexpr char kName[] = "CALIB";
  static constexpr auto TENMS = bits(23, 0, Acc::ro), SKEW = bit(30, Acc::ro), NOREF = bit(31, Acc::ro);
  static constexpr auto kFields = fields(TENMS, SKEW, NOREF);
};
constexpr std::uint32_t kCounterMask = Load::RELOAD.mask();  // LOAD and VAL are 24 bits
constexpr std::uint64_t kExternalDivider = 8;  // STM32: the reference clock is HCLK/8

std::uint64_t ticks_in(Picos t, std::uint64_t hz) {
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(t) * hz) / kPicosPerSecond);
}

}  // namespace

SysTick::SysTick(Scheduler& sched, Diagnostics& diag, std::function<void()> raise)
    : sched_(sched), diag_(diag), raise_(std::move(raise)) {
  reset();
}

void SysTick::reset() {
  if (event_) sched_.cancel(*event_);
  event_.reset();
  enable_ = tickint_ = clksource_ = countflag_ = false;
  reload_ = 0;  // architecturally unknown
  anchor_time_ = sched_.now();
  anchor_value_ = 0;
  anchor_hz_ = 0;
}

std::uint64_t SysTick::tick_hz() const {
  const std::uint64_t hclk = hclk_ ? hclk_() : 0;
  return clksource_ ? hclk : hclk / kExternalDivider;
}

std::uint64_t SysTick::ticks_since_anchor() const {
  const Picos now = sched_.now();
  return now > anchor_time_ ? ticks_in(now - anchor_time_, anchor_hz_) : 0;
}

std::uint32_t SysTick::current() const {
  if (!enable_ || anchor_hz_ == 0 || stalled_) return anchor_value_;
  const std::uint64_t n = ticks_since_anchor();
  if (n < anchor_value_) return static_cast<std::uint32_t>(anchor_value_ - n);
  if (reload_ == 0) return 0;  // a reload of 0 stops the counter at the next wrap
  // From the first zero on the counter cycles 0, LOAD, LOAD-1, ..., 1, 0, ...
  const std::uint64_t period = std::uint64_t{reload_} + 1;
  const std::uint64_t from_zero = n - anchor_value_;
  const std::uint64_t phase = from_zero % period;
  return phase == 0 ? 0 : static_cast<std::uint32_t>(period - phase);
}

void SysTick::anchor(std::uint32_t value) {
  anchor_time_ = sched_.now();
  anchor_value_ = value & kCounterMask;
  anchor_hz_ = tick_hz();
  // A counter at 0 reloads on the next tick, so its first wrap is a whole period away.
  next_zero_tick_ = anchor_value_ > 0 ? anchor_value_ : std::uint64_t{reload_} + 1;
  schedule();
}

std::optional<Picos> SysTick::next_wrap() const {
  if (!event_) return std::nullopt;
  return anchor_time_ + cycles_to_picos(next_zero_tick_, anchor_hz_);
}

void SysTick::schedule() {
  if (event_) sched_.cancel(*event_);
  event_.reset();
  if (!enable_ || anchor_hz_ == 0 || stalled_) return;
  if (reload_ == 0 && next_zero_tick_ > anchor_value_) return;  // stopped at 0
  event_ = sched_.at(anchor_time_ + cycles_to_picos(next_zero_tick_, anchor_hz_), [this] { on_wrap(); });
}

void SysTick::set_stalled(bool stalled) {
  if (stalled == stalled_) return;
  if (stalled) {
    anchor_value_ = current();
    anchor_time_ = sched_.now();
    stalled_ = true;
    schedule();
  } else {
    stalled_ = false;
    if (enable_) anchor(anchor_value_);
  }
}

void SysTick::on_wrap() {
  event_.reset();
  ++wraps_;
  countflag_ = true;
  if (tickint_ && raise_) raise_();
  next_zero_tick_ += std::uint64_t{reload_} + 1;
  // Re-anchor now and then so the tick index cannot grow without bound.
  if (next_zero_tick_ > (1ull << 40)) {
    anchor(0);
    return;
  }
  schedule();
}

std::optional<Picos> SysTick::wrap_time(std::uint64_t n) const {
  if (!event_) return std::nullopt;
  const std::uint64_t period = std::uint64_t{reload_} + 1;
  return anchor_time_ + cycles_to_picos(next_zero_tick_ + n * period, anchor_hz_);
}

std::uint64_t SysTick::wraps_before_reanchor() const {
  if (!event_ || reload_ == 0) return 0;
  const std::uint64_t period = std::uint64_t{reload_} + 1;
  const std::uint64_t limit = 1ull << 40;
  // on_wrap re-anchors once the index after a wrap passes the limit: wraps that stay within.
  return next_zero_tick_ + period > limit ? 0 : (limit - next_zero_tick_) / period;
}

void SysTick::skip_wraps(std::uint64_t n) {
  if (n == 0 || n > wraps_before_reanchor()) return;
  wraps_ += n;
  countflag_ = true;
  next_zero_tick_ += n * (std::uint64_t{reload_} + 1);
  schedule();
}

void SysTick::clock_changed() {
  if (!enable_) return;
  if (tick_hz() == anchor_hz_) return;
  anchor(current());
}

std::uint32_t SysTick::read(std::uint32_t offset, unsigned size) {
  const Access a = Access::of(offset, size);
  std::uint32_t v = 0;
  switch (a.word) {
    case Ctrl::kOffset:
      v = Ctrl::ENABLE.put(enable_) | Ctrl::TICKINT.put(tickint_) | Ctrl::CLKSOURCE.put(clksource_) |
          Ctrl::COUNTFLAG.put(countflag_);
      countflag_ = false;
      break;
    case Load::kOffset: v = reload_; break;
    case Val::kOffset: v = current(); break;
    case Calib::kOffset: {
      // Our choice for the implementation-defined value: the reference clock is present,
      // TENMS is 10 ms of it at the present HCLK, inexact unless that is a whole number.
      const std::uint64_t ref = (hclk_ ? hclk_() : 0) / kExternalDivider;
      const std::uint64_t tenms = ref / 100;
      v = Calib::TENMS.put(tenms > 0 ? static_cast<std::uint32_t>(tenms - 1) : 0) |
          Calib::SKEW.put(ref % 100 != 0) | Calib::NOREF.put(0);
      break;
    }
  }
  return a.extract(v);
}

std::optional<std::uint32_t> SysTick::peek(std::uint32_t offset, unsigned size) {
  const bool countflag = countflag_;  // a CTRL read clears it; a look must not
  const std::uint32_t v = read(offset, size);
  countflag_ = countflag;
  return v;
}

void SysTick::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Access a = Access::of(offset, size);
  const std::uint32_t placed = a.place(value);
  switch (a.word) {
    case Ctrl::kOffset: {
      const std::uint32_t now_value = current();
      const bool was_enabled = enable_;
      const bool old_source = clksource_;
      if (a.covers(Ctrl::CLKSOURCE)) {  // the byte of ENABLE, TICKINT and CLKSOURCE
        enable_ = Ctrl::ENABLE.in(placed);
        tickint_ = Ctrl::TICKINT.in(placed);
        clksource_ = Ctrl::CLKSOURCE.in(placed);
      }
      if (enable_ && (!was_enabled || old_source != clksource_)) {
        anchor(now_value);
      } else if (!enable_ && was_enabled) {
        anchor_value_ = now_value;  // frozen
        schedule();
      }
      return;
    }
    case Load::kOffset: {
      const std::uint32_t now_value = current();
      reload_ = a.merge(reload_, placed, Load::kFields.writable);
      if (enable_) anchor(now_value);  // the new value is used at the next reload
      return;
    }
    case Val::kOffset:
      countflag_ = false;
      if (enable_) {
        anchor(0);
      } else {
        anchor_value_ = 0;
      }
      return;
    case Calib::kOffset:
      diag_.guest_error("SysTick", strprintf("write of 0x%08x to read-only CALIB ignored", value));
      return;
  }
}

}  // namespace sim
