#include "cortexm/cpu.h"

#include "cpu_internal.h"
#include "pass_eval.h"
#include "pass_view.h"
#include "wake_watch.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <limits>

// Skip over periodic wakes: a core asleep in WFI that only the SysTick wakes, to take its
// interrupt and go back to sleep at the same WFI (a tick counted in RAM by a delay loop), goes
// through the same steps every tick. One wake is recorded as it runs (the instructions before
// the exception, in the handler and after it, the blocks it ran, the frame); the next one is
// evaluated with the pass evaluator along that path, from the registers and memory as they
// are. When it changes nothing but counters, the same wake is shown to hold for K ticks with
// the counters at both ends of the range (as for loop passes), and K wakes are applied at
// once: registers, RAM, the SysTick's wraps, instruction and exception counts, the clock, and
// every sleep, wake, entry and return notification at the time and instruction count it would
// have had. K ends before any other scheduled event, the end of the run, a register read that
// may change, and the wake that would take another path. Anything else that happens in the
// recorded wake (a register access, another event, another exception) and nothing is skipped.

namespace sim {

using namespace cpu_detail;

namespace {
constexpr std::uint32_t kSpsel = kControlSpsel;
// How far ahead acts_no_sooner_than() looks for the end of a wait.
constexpr Picos kQuietLookAhead = 10 * kPicosPerSecond;
}

void Cpu::note_wake_block(std::uint32_t addr, std::uint16_t count) {
  WakeWatch& w = *wake_;
  if (w.block_count == w.blocks.size()) {
    w.overflow = true;
    return;
  }
  w.blocks[w.block_count++] = {addr, count};
}

void Cpu::note_wake_entry(unsigned exc, std::uint32_t return_address, std::uint32_t sp, std::uint32_t frame,
                          std::uint32_t stacked_xpsr, std::uint32_t exc_return, bool extended) {
  WakeWatch& w = *wake_;
  if (w.entries++ != 0) return;
  w.exc = exc;
  w.return_address = return_address;
  w.sp = sp;
  w.frame = frame;
  w.stacked_xpsr = stacked_xpsr;
  w.exc_return = exc_return;
  w.extended = extended;
  w.entry_before_wake = !w.wake_reported;
  w.entry_instructions = instructions();
  w.entry_time = sched_.now();
}

void Cpu::note_wake_return() {
  WakeWatch& w = *wake_;
  if (w.returns++ != 0) return;
  w.return_instructions = instructions();
  w.return_time = sched_.now();
}

// Asleep in thread mode at a WFI, nothing pending or active, and the SysTick's wrap is the
// next thing that happens.
bool Cpu::wake_skippable() const {
  if (debug_watching_ || debug_needs_control() || reset_requested_ || end_run_ )
    return false;
  if (ipsr() != 0 || nvic_.best_pending() != 0 || nvic_.active_count() != 0 || scb_.sleep_on_exit()) return false;
  if (!systick_.enabled() || !systick_.tick_interrupt() || !systick_.event() || !sched_.is_next(*systick_.event()))
    return false;
  if (core_clock_hz() != last_hz_ || (reg(UC_ARM_REG_CONTROL) & kSpsel)) return false;
  const std::uint32_t at = pc();
  const std::uint8_t* p2 = host_ptr(at - 2, 2);
  const std::uint8_t* p4 = host_ptr(at - 4, 4);
  return (p2 && thumb::halfword(p2) == kWfi16) ||
         (p4 && thumb::halfword(p4) == kHint32First && thumb::halfword(p4 + 2) == kWfi32Second);
}

void Cpu::watch_wake() {
  WakeWatch& w = *wake_;
  w.sleep_pc = pc();
  RegReads rd;
  rd.add(UC_ARM_REG_PRIMASK, w.primask).add(UC_ARM_REG_BASEPRI, w.basepri).add(UC_ARM_REG_FAULTMASK, w.faultmask);
  rd.add(UC_ARM_REG_CONTROL, w.control).commit(uc_);
  w.wrap = *systick_.next_wrap();
  w.hz = last_hz_;
  w.instructions = instructions();
  w.events = sched_.ran();
  w.wraps = systick_.wraps();
  w.accesses = router_.accesses();
  w.exceptions = stats_.exceptions;
  w.tail_chains = stats_.tail_chains;
  w.fast_forwarded = stats_.fast_forwarded;
  w.slices = stats_.slices;
  w.epoch = epoch_;
  w.entries = w.returns = 0;
  w.wake_reported = false;
  w.block_count = 0;
  w.overflow = false;
  wake_watching_ = true;
}

// The wake since watch_wake() was the SysTick's alone: its wrap the only event, one entry of
// its handler and one return, no register access, back asleep at the same WFI with the same masks.
bool Cpu::wake_matches() const {
  const WakeWatch& w = *wake_;
  if (pc() != w.sleep_pc || epoch_ != w.epoch || last_hz_ != w.hz || w.overflow) return false;
  if (sched_.ran() != w.events + 1 || systick_.wraps() != w.wraps + 1 || router_.accesses() != w.accesses) return false;
  if (stats_.exceptions != w.exceptions + 1 || stats_.tail_chains != w.tail_chains ||
      stats_.fast_forwarded != w.fast_forwarded)
    return false;
  if (w.entries != 1 || w.returns != 1 || w.exc != exc::kSysTick) return false;
  std::uint32_t primask = 0, basepri = 0, faultmask = 0, control = 0;
  RegReads rd;
  rd.add(UC_ARM_REG_PRIMASK, primask).add(UC_ARM_REG_BASEPRI, basepri).add(UC_ARM_REG_FAULTMASK, faultmask);
  rd.add(UC_ARM_REG_CONTROL, control).commit(uc_);
  if (primask != w.primask || basepri != w.basepri || faultmask != w.faultmask || control != w.control) return false;
  const std::uint64_t total = instructions() - w.instructions;
  return w.entry_time >= w.wrap && w.return_time >= w.entry_time && sched_.now() >= w.return_time &&
         w.entry_instructions >= w.instructions && w.return_instructions >= w.entry_instructions &&
         total > 0 && total <= WakeWatch::kMaxInstructions;
}

bool Cpu::skip_wakes(Picos t) {
  const bool watched = std::exchange(wake_watching_, false);
  WakeWatch& w = *wake_;
  if (!wake_skippable()) {
    w.recorded = false;
    return false;
  }
  if (watched && wake_matches()) {
    w.recorded = record_wake();
    ++w.recording;
  }
  else if (w.recorded && !still_at_recorded_sleep()) w.recorded = false;
  WakeSkip result = WakeSkip::NotNow;
  if (w.recorded) {
    if (w.wait > 0) {
      --w.wait;
    } else {
      result = skip_recorded_wakes(t);
      if (result == WakeSkip::Skipped) {
        w.level = 0;
      } else if (result == WakeSkip::Failed) {
        w.recorded = false;
        if (w.level < 10) ++w.level;
        w.wait = (1u << w.level) - 1;
      }
    }
  }
  if (w.recorded) {
    // The state is that after a wake of the recorded path: the next run_until may go on skipping.
    w.at_instructions = instructions();
    w.at_events = sched_.ran();
    w.at_accesses = router_.accesses();
    w.at_exceptions = stats_.exceptions;
    w.at_epoch = epoch_;
  }
  watch_wake();
  return result == WakeSkip::Skipped;
}

bool Cpu::still_at_recorded_sleep() const {
  const WakeWatch& w = *wake_;
  return pc() == w.shape.sleep_pc && instructions() == w.at_instructions && sched_.ran() == w.at_events &&
         router_.accesses() == w.at_accesses && stats_.exceptions == w.at_exceptions && epoch_ == w.at_epoch &&
         last_hz_ == w.hz;
}

// The recorded wake as the evaluator follows it.
bool Cpu::record_wake() {
  WakeWatch& w = *wake_;
  const std::uint64_t total = instructions() - w.instructions;
  ff::WakeShape& shape = w.shape;
  shape = ff::WakeShape{};
  shape.sleep_pc = w.sleep_pc;
  shape.primask = w.primask & 1u;
  shape.before = static_cast<unsigned>(w.entry_instructions - w.instructions);
  shape.handler = static_cast<unsigned>(w.return_instructions - w.entry_instructions);
  shape.after = static_cast<unsigned>(total - shape.before - shape.handler);
  shape.exc_pc = w.return_address;
  shape.sp = w.sp;
  shape.frame = w.frame;
  shape.exc_return = w.exc_return;
  shape.extended = w.extended;
  // The stacked xPSR: thread mode, no IT block; its flags come from the evaluation.
  if (w.stacked_xpsr & (kXpsrIpsrMask | kXpsrItMask)) return false;
  shape.xpsr_rest = w.stacked_xpsr & ~kXpsrNzcvMask;
  std::uint32_t vector = 0;
  if (!read_mem(scb_.vtor() + 4 * exc::kSysTick, &vector, 4) || !(vector & 1u)) return false;
  shape.vector = vector;
  w.total = total;
  w.run = sched_.now() - w.wrap;  // wrap to sleep, the same for every wake on this path
  w.entry_offset = w.entry_time - w.wrap;
  w.return_offset = w.return_time - w.wrap;
  w.slices_per_wake = stats_.slices - w.slices;
  w.entry_first = w.entry_before_wake;
  w.path = w.blocks;
  w.path_count = w.block_count;
  return true;
}

Cpu::WakeSkip Cpu::skip_recorded_wakes(Picos t, std::int64_t* plan, std::int64_t hint) {
  WakeWatch& w = *wake_;
  ff::WakeShape shape = w.shape;
  const std::uint64_t total = w.total;
  const Picos run = w.run, entry_offset = w.entry_offset, return_offset = w.return_offset;
  const std::uint64_t slices = w.slices_per_wake;
  // Not even the next wake ends before the run or another event does: nothing to work out.
  Picos limit = t;
  if (const auto other = sched_.next_time_except(*systick_.event())) limit = std::min(limit, *other);
  if (*systick_.wrap_time(0) + run >= limit) return WakeSkip::NotNow;
  if (shape.extended) {
    RegReads frd;
    for (int i = 0; i < 16; ++i) frd.add(UC_ARM_REG_S0 + i, shape.fp[i]);
    frd.add(UC_ARM_REG_FPSCR, shape.fp[16]);
    frd.commit(uc_);
    shape.fp[17] = 0;
  }

  // The next wake along the recorded path, from the state as it is.
  const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
  ff::PassState in;
  in.flags = flags_of(xpsr);
  PassView view(*this);
  ff::PassResult& first = *pass_first_;
  shape.trace = w.trace.data();
  ff::eval_wake(shape, in, 0, view, first);
  shape.trace = nullptr;
  if (first.verdict != ff::PassResult::Verdict::Ok || !(first.flags == in.flags) || first.instructions != total)
    return WakeSkip::Failed;
  // The same blocks as the recorded wake: so the exception is taken at the same place.
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < w.path_count; ++i) {
    if (at >= total || w.trace[at] != w.path[i].first) return WakeSkip::Failed;
    at += w.path[i].second;
  }
  if (at != total) return WakeSkip::Failed;

  view.take_steps(in, first);

  // Wakes that end before anything else happens: the largest k whose last sleep comes first.
  if (view.horizon() != MmioDevice::kUntilNextEvent) limit = std::min(limit, view.horizon());
  const auto sleep_after = [&](std::int64_t k) { return *systick_.wrap_time(static_cast<std::uint64_t>(k - 1)) + run; };
  const Picos first_wake = *systick_.wrap_time(0);
  if (first_wake + run >= limit) return WakeSkip::NotNow;
  // Wraps are at least `step` apart (whole picoseconds, rounded down from the anchor), which
  // bounds the search.
  const Picos step = std::max<Picos>(1, *systick_.wrap_time(1) - first_wake - 1);
  std::uint64_t most = std::min<std::uint64_t>(systick_.wraps_before_reanchor(), static_cast<std::uint64_t>(kMaxPasses));
  most = std::min<std::uint64_t>(most, (limit - first_wake) / step + 2);
  std::int64_t lo = 0, hi = static_cast<std::int64_t>(most) + 1;
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (sleep_after(mid) < limit) lo = mid;
    else hi = mid;
  }
  std::int64_t k = lo;
  if (k < 1) return WakeSkip::NotNow;

  const bool same_every_wake = fixed_point(in);
  const auto fits = [&](std::int64_t n) {
    if (same_every_wake || n == 1) return ff::PassResult::Verdict::Ok;
    ff::PassResult& r = *pass_range_;
    ff::eval_wake(shape, in, n - 1, view, r);
    if (r.verdict == ff::PassResult::Verdict::Ok && periodic(in, r) && r.instructions == total)
      return ff::PassResult::Verdict::Ok;
    return r.verdict == ff::PassResult::Verdict::Range ? r.verdict : ff::PassResult::Verdict::Unsupported;
  };
  // Where the wake takes another path (the delay ends) within k, the largest k that still holds;
  // a wait that an interrupt came through mostly ends where it did before, which two
  // evaluations confirm.
  std::optional<std::int64_t> holds;
  if (hint > 1 && hint < k && fits(hint) == ff::PassResult::Verdict::Ok &&
      fits(hint + 1) == ff::PassResult::Verdict::Range)
    holds = hint;
  else
    holds = largest_fitting(k, fits);
  if (!holds) return WakeSkip::Failed;
  k = *holds;
  if (plan) {
    *plan = k;
    return WakeSkip::Skipped;
  }
  // The notifications of every wake, at its times and instruction counts. Listeners see the
  // registers and memory as they were before the skip.
  const std::uint64_t base = instructions_;
  const bool deep = scb_.sleep_deep();
  if (!sleep_changed.empty() || !exception_entered.empty() || !exception_returned.empty()) {
    for (std::int64_t j = 0; j < k; ++j) {
      const Picos wake = *systick_.wrap_time(static_cast<std::uint64_t>(j));
      const std::uint64_t at_wake = base + static_cast<std::uint64_t>(j) * total;
      instructions_ = at_wake;
      sched_.advance_to(wake);
      // An exception taken as the core wakes (PRIMASK clear) is entered before the wake is reported.
      if (!w.entry_first) sleep_changed(false, false);
      instructions_ = at_wake + shape.before;
      sched_.advance_to(wake + entry_offset);
      exception_entered(exc::kSysTick);
      if (w.entry_first) sleep_changed(false, false);
      instructions_ = at_wake + shape.before + shape.handler;
      sched_.advance_to(wake + return_offset);
      exception_returned(exc::kSysTick);
      instructions_ = at_wake + total;
      sched_.advance_to(wake + run);
      sleep_changed(true, deep);
    }
  }
  const Picos end = sleep_after(k);

  view.advance(in, first, k);
  const std::uint64_t skipped = static_cast<std::uint64_t>(k) * total;
  instructions_ = base + skipped;
  stats_.fast_forwarded += skipped;
  stats_.exceptions += static_cast<std::uint64_t>(k);
  stats_.wakes_skipped += static_cast<std::uint64_t>(k);
  stats_.slices += static_cast<std::uint64_t>(k) * slices;
  systick_.skip_wraps(static_cast<std::uint64_t>(k));
  sched_.advance_to(end);
  return WakeSkip::Skipped;
}

Picos Cpu::acts_no_sooner_than() {
  const Picos now = sched_.now();
  if (state_ != CoreState::Sleeping) return now;
  const auto next = sched_.next_time();
  if (!next) return std::numeric_limits<Picos>::max();  // nothing can wake it
  const WakeWatch& w = *wake_;
  if (!on_recorded_sleep()) return std::max(now, *next);
  if (quiet_recording_ != w.recording) {
    // Worked out once a recording: the skips along it keep the first wake not proven where it is.
    std::int64_t k = 0;
    const std::uint64_t wraps = systick_.wraps();
    const auto hint = quiet_wrap_ > wraps ? static_cast<std::int64_t>(quiet_wrap_ - wraps) : 0;
    if (skip_recorded_wakes(now + kQuietLookAhead, &k, hint) != WakeSkip::Skipped) k = 0;
    quiet_until_ = *systick_.wrap_time(static_cast<std::uint64_t>(k));
    quiet_wrap_ = wraps + static_cast<std::uint64_t>(k);
    quiet_recording_ = w.recording;
  }
  Picos at = quiet_until_;
  if (const auto other = sched_.next_time_except(*systick_.event())) at = std::min(at, *other);
  return std::max(now, at);
}

// Asleep where the recorded wake left the core, with nothing since: the wakes ahead are those the
// recording proves (the caller knows the core is asleep; the cheap tests come first).
bool Cpu::on_recorded_sleep() const {
  return fast_forward_ && wake_->recorded && wake_skippable() && still_at_recorded_sleep();
}

bool Cpu::quiet_through(Picos t) const {
  if (state_ != CoreState::Sleeping || quiet_recording_ != wake_->recording || quiet_until_ <= t) return false;
  if (!on_recorded_sleep()) return false;
  const auto other = sched_.next_time_except(*systick_.event());
  return !other || *other > t;
}

}  // namespace sim
