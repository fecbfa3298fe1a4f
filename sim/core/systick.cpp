#include "core/systick.h"

#include "core/reg_field.h"

namespace sim {
namespace {

// Register map (offsets from 0xE000E010).
namespace reg {
constexpr std::uint32_t CTRL = 0x0;   // control and status
constexpr std::uint32_t LOAD = 0x4;   // reload value
constexpr std::uint32_t VAL = 0x8;    // current value; any write clears it and COUNTFLAG
constexpr std::uint32_t CALIB = 0xC;  // calibration, read-only
}  // namespace reg

namespace ctrl {
constexpr Field ENABLE = bit(0);
constexpr Field TICKINT = bit(1);
constexpr Field CLKSOURCE = bit(2);
constexpr Field COUNTFLAG = bit(16);  // cleared by a read of CTRL
}  // namespace ctrl

constexpr std::uint32_t kCounterMask = 0x00FF'FFFF;  // LOAD and VAL are 24 bits
namespace calib {
constexpr Field TENMS{0, 24};
constexpr Field SKEW = bit(30);
constexpr Field NOREF = bit(31);
}  // namespace calib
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
  if (!enable_ || anchor_hz_ == 0) return anchor_value_;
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
  if (!enable_ || anchor_hz_ == 0) return;
  if (reload_ == 0 && next_zero_tick_ > anchor_value_) return;  // stopped at 0
  event_ = sched_.at(anchor_time_ + cycles_to_picos(next_zero_tick_, anchor_hz_), [this] { on_wrap(); });
}

void SysTick::on_wrap() {
  event_.reset();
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

void SysTick::clock_changed() {
  if (!enable_) return;
  if (tick_hz() == anchor_hz_) return;
  anchor(current());
}

std::uint32_t SysTick::read(std::uint32_t offset, unsigned size) {
  std::uint32_t v = 0;
  switch (offset & ~3u) {
    case reg::CTRL:
      v = ctrl::ENABLE.put(enable_) | ctrl::TICKINT.put(tickint_) | ctrl::CLKSOURCE.put(clksource_) |
          ctrl::COUNTFLAG.put(countflag_);
      countflag_ = false;
      break;
    case reg::LOAD: v = reload_; break;
    case reg::VAL: v = current(); break;
    case reg::CALIB: {
      // Our choice for the implementation-defined value: the reference clock is present,
      // TENMS is 10 ms of it at the present HCLK, inexact unless that is a whole number.
      const std::uint64_t ref = (hclk_ ? hclk_() : 0) / kExternalDivider;
      const std::uint64_t tenms = ref / 100;
      v = calib::TENMS.put(tenms > 0 ? static_cast<std::uint32_t>(tenms - 1) : 0) |
          calib::SKEW.put(ref % 100 != 0) | calib::NOREF.put(0);
      break;
    }
  }
  return lanes_of(v, offset, size);
}

std::optional<std::uint32_t> SysTick::peek(std::uint32_t offset, unsigned size) {
  const bool countflag = countflag_;  // a CTRL read clears it; a look must not
  const std::uint32_t v = read(offset, size);
  countflag_ = countflag;
  return v;
}

void SysTick::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const WordAccess w = word_access(offset, value, size);
  switch (w.word_offset) {
    case reg::CTRL: {
      const std::uint32_t now_value = current();
      const bool was_enabled = enable_;
      const bool old_source = clksource_;
      if (w.lanes & 0xFF) {
        enable_ = ctrl::ENABLE.in(w.value);
        tickint_ = ctrl::TICKINT.in(w.value);
        clksource_ = ctrl::CLKSOURCE.in(w.value);
      }
      if (enable_ && (!was_enabled || old_source != clksource_)) {
        anchor(now_value);
      } else if (!enable_ && was_enabled) {
        anchor_value_ = now_value;  // frozen
        schedule();
      }
      return;
    }
    case reg::LOAD: {
      const std::uint32_t now_value = current();
      reload_ = ((reload_ & ~w.lanes) | w.value) & kCounterMask;
      if (enable_) anchor(now_value);  // the new value is used at the next reload
      return;
    }
    case reg::VAL:
      countflag_ = false;
      if (enable_) {
        anchor(0);
      } else {
        anchor_value_ = 0;
      }
      return;
    case reg::CALIB:
      diag_.guest_error("SysTick", strprintf("write of 0x%08x to read-only CALIB ignored", value));
      return;
  }
}

}  // namespace sim
