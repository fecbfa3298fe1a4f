#include "wake_skip.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "core_access.h"
#include "core_memory.h"
#include "cortexm/mmio_router.h"
#include "cortexm/nvic.h"
#include "cortexm/scb.h"
#include "cortexm/systick.h"
#include "cpu_internal.h"
#include "cycle_model.h"
#include "pass_eval.h"
#include "pass_view.h"

namespace sim {

using namespace cpu_detail;

namespace {
constexpr std::uint32_t kSpsel = kControlSpsel;
// How far ahead acts_no_sooner_than() looks for the end of a wait.
constexpr Picos kQuietLookAhead = 10 * kPicosPerSecond;
}  // namespace

WakeSkip::WakeSkip(CoreAccess& core, Nvic& nvic, Scb& scb, SysTick& systick, Listeners listeners)
    : core_(core),
      nvic_(nvic),
      scb_(scb),
      systick_(systick),
      listeners_(listeners),
      w_(std::make_unique<Watch>()),
      first_(std::make_unique<ff::PassResult>()),
      range_(std::make_unique<ff::PassResult>()) {}

WakeSkip::~WakeSkip() = default;

void WakeSkip::reset() { set_watching(false); }

void WakeSkip::set_watching(bool on) {
  watching_ = on;
  core_.hook_wake_recording(on);
}

void WakeSkip::note_woke() { w_->wake_reported = true; }

void WakeSkip::note_entry(unsigned exc, std::uint32_t return_address, std::uint32_t sp, std::uint32_t frame,
                          std::uint32_t stacked_xpsr, std::uint32_t exc_return, bool extended) {
  Watch& w = *w_;
  if (w.entries++ != 0) return;
  w.exc = exc;
  w.return_address = return_address;
  w.sp = sp;
  w.frame = frame;
  w.stacked_xpsr = stacked_xpsr;
  w.exc_return = exc_return;
  w.extended = extended;
  w.entry_before_wake = !w.wake_reported;
  w.entry_instructions = core_.instructions();
  w.entry_cycles = core_.cycles();
  w.entry_time = core_.scheduler().now();
}

void WakeSkip::note_return() {
  Watch& w = *w_;
  if (w.returns++ != 0) return;
  w.return_instructions = core_.instructions();
  w.return_cycles = core_.cycles();
  w.return_time = core_.scheduler().now();
}

// Asleep in thread mode at a WFI, nothing pending or active, and the SysTick's wrap is the
// next thing that happens.
bool WakeSkip::skippable() const {
  if (!core_.settled()) return false;
  if ((core_.reg(UC_ARM_REG_IPSR) & kXpsrIpsrMask) != 0 || nvic_.best_pending() != 0 || nvic_.active_count() != 0 ||
      scb_.sleep_on_exit())
    return false;
  if (!systick_.enabled() || !systick_.tick_interrupt() || !systick_.event() ||
      !core_.scheduler().is_next(*systick_.event()))
    return false;
  if (core_.core_clock_hz() != core_.run_hz() || (core_.reg(UC_ARM_REG_CONTROL) & kSpsel)) return false;
  const std::uint32_t at = core_.pc();
  const std::uint8_t* p2 = core_.memory().at(at - 2, 2);
  const std::uint8_t* p4 = core_.memory().at(at - 4, 4);
  return (p2 && thumb::halfword(p2) == kWfi16) ||
         (p4 && thumb::halfword(p4) == kHint32First && thumb::halfword(p4 + 2) == kWfi32Second);
}

void WakeSkip::start_watch() {
  Watch& w = *w_;
  w.sleep_pc = core_.pc();
  RegReads rd;
  rd.add(UC_ARM_REG_PRIMASK, w.primask).add(UC_ARM_REG_BASEPRI, w.basepri).add(UC_ARM_REG_FAULTMASK, w.faultmask);
  rd.add(UC_ARM_REG_CONTROL, w.control);
  core_.read_regs(rd);
  w.wrap = *systick_.next_wrap();
  const Cpu::Stats& counts = core_.counts();
  w.hz = core_.run_hz();
  w.instructions = core_.instructions();
  w.cycles = core_.cycles();
  w.events = core_.scheduler().ran();
  w.wraps = systick_.wraps();
  w.accesses = core_.bus().accesses();
  w.exceptions = counts.exceptions;
  w.tail_chains = counts.tail_chains;
  w.fast_forwarded = counts.fast_forwarded;
  w.slices = counts.slices;
  w.epoch = core_.epoch();
  w.entries = w.returns = 0;
  w.wake_reported = false;
  w.block_count = 0;
  w.overflow = false;
  set_watching(true);
}

// The wake since watch_wake() was the SysTick's alone: its wrap the only event, one entry of
// its handler and one return, no register access, back asleep at the same WFI with the same masks.
bool WakeSkip::matches() const {
  const Watch& w = *w_;
  if (core_.pc() != w.sleep_pc || core_.epoch() != w.epoch || core_.run_hz() != w.hz || w.overflow) return false;
  if (core_.scheduler().ran() != w.events + 1 || systick_.wraps() != w.wraps + 1 ||
      core_.bus().accesses() != w.accesses)
    return false;
  const Cpu::Stats& counts = core_.counts();
  if (counts.exceptions != w.exceptions + 1 || counts.tail_chains != w.tail_chains ||
      counts.fast_forwarded != w.fast_forwarded)
    return false;
  if (w.entries != 1 || w.returns != 1 || w.exc != exc::kSysTick) return false;
  std::uint32_t primask = 0, basepri = 0, faultmask = 0, control = 0;
  RegReads rd;
  rd.add(UC_ARM_REG_PRIMASK, primask).add(UC_ARM_REG_BASEPRI, basepri).add(UC_ARM_REG_FAULTMASK, faultmask);
  rd.add(UC_ARM_REG_CONTROL, control);
  core_.read_regs(rd);
  if (primask != w.primask || basepri != w.basepri || faultmask != w.faultmask || control != w.control) return false;
  const std::uint64_t total = core_.instructions() - w.instructions;
  return w.entry_time >= w.wrap && w.return_time >= w.entry_time && core_.scheduler().now() >= w.return_time &&
         w.entry_instructions >= w.instructions && w.return_instructions >= w.entry_instructions && total > 0 &&
         total <= Watch::kMaxInstructions && w.entry_cycles >= w.cycles && w.return_cycles >= w.entry_cycles &&
         core_.cycles() >= w.return_cycles;
}

bool WakeSkip::skip(Picos t) {
  const bool watched = watching_;
  set_watching(false);
  Watch& w = *w_;
  if (!skippable()) {
    w.recorded = false;
    return false;
  }
  if (watched && matches()) {
    w.recorded = record();
    ++w.recording;
  } else if (w.recorded && !still_at_recorded_sleep())
    w.recorded = false;
  Result result = Result::NotNow;
  if (w.recorded) {
    if (w.wait > 0) {
      --w.wait;
    } else {
      result = skip_recorded(t);
      if (result == Result::Skipped) {
        w.level = 0;
      } else if (result == Result::Failed) {
        w.recorded = false;
        if (w.level < 10) ++w.level;
        w.wait = (1u << w.level) - 1;
      }
    }
  }
  if (w.recorded) {
    // The state is that after a wake of the recorded path: the next run_until may go on skipping.
    w.at_instructions = core_.instructions();
    w.at_events = core_.scheduler().ran();
    w.at_accesses = core_.bus().accesses();
    w.at_exceptions = core_.counts().exceptions;
    w.at_epoch = core_.epoch();
  }
  start_watch();
  return result == Result::Skipped;
}

bool WakeSkip::still_at_recorded_sleep() const {
  const Watch& w = *w_;
  return core_.pc() == w.shape.sleep_pc && core_.instructions() == w.at_instructions &&
         core_.scheduler().ran() == w.at_events && core_.bus().accesses() == w.at_accesses &&
         core_.counts().exceptions == w.at_exceptions && core_.epoch() == w.at_epoch && core_.run_hz() == w.hz;
}

// The recorded wake as the evaluator follows it.
bool WakeSkip::record() {
  Watch& w = *w_;
  const std::uint64_t total = core_.instructions() - w.instructions;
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
  if (!core_.read_mem(scb_.vtor() + 4 * exc::kSysTick, &vector, 4) || !(vector & 1u)) return false;
  shape.vector = vector;
  w.total = total;
  w.entry_c = w.entry_cycles - w.cycles;
  w.return_c = w.return_cycles - w.cycles;
  w.total_c = core_.cycles() - w.cycles;
  w.run = core_.scheduler().now() - w.wrap;  // wrap to sleep, the same for every wake on this path
  w.entry_offset = w.entry_time - w.wrap;
  w.return_offset = w.return_time - w.wrap;
  w.slices_per_wake = core_.counts().slices - w.slices;
  w.entry_first = w.entry_before_wake;
  w.path = w.blocks;
  w.path_count = w.block_count;
  return true;
}

WakeSkip::Result WakeSkip::skip_recorded(Picos t, std::int64_t* plan, std::int64_t hint) {
  Watch& w = *w_;
  Scheduler& sched = core_.scheduler();
  ff::WakeShape shape = w.shape;
  const std::uint64_t total = w.total;
  const Picos run = w.run, entry_offset = w.entry_offset, return_offset = w.return_offset;
  const std::uint64_t slices = w.slices_per_wake;
  // Not even the next wake ends before the run or another event does: nothing to work out.
  Picos limit = t;
  if (const auto other = sched.next_time_except(*systick_.event())) limit = std::min(limit, *other);
  if (*systick_.wrap_time(0) + run >= limit) return Result::NotNow;
  if (shape.extended) {
    RegReads frd;
    for (int i = 0; i < 16; ++i) frd.add(UC_ARM_REG_S0 + i, shape.fp[i]);
    frd.add(UC_ARM_REG_FPSCR, shape.fp[16]);
    core_.read_regs(frd);
    shape.fp[17] = 0;
  }

  // The next wake along the recorded path, from the state as it is.
  const std::uint32_t xpsr = core_.reg(UC_ARM_REG_XPSR);
  ff::PassState in;
  in.flags = flags_of(xpsr);
  PassView view(core_);
  ff::PassResult& first = *first_;
  shape.trace = w.trace.data();
  ff::eval_wake(shape, in, 0, view, first);
  shape.trace = nullptr;
  if (first.verdict != ff::PassResult::Verdict::Ok || !(first.flags == in.flags) || first.instructions != total)
    return Result::Failed;
  // The same blocks as the recorded wake: so the exception is taken at the same place.
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < w.path_count; ++i) {
    if (at >= total || w.trace[at] != w.path[i].first) return Result::Failed;
    at += w.path[i].second;
  }
  if (at != total) return Result::Failed;
  // Its cycles as recorded, and the code memory back where the wake found it after another.
  CycleState::Carry carry;
  FlashFetch::Probe fetch;
  if (CycleModel* model = core_.cycle_model()) {
    carry = model->carry();
    fetch = model->flash().probe();
    if (!wake_cycles(w, carry, fetch)) return Result::Failed;
    const FlashFetch::State after_first = fetch.s;
    const unsigned misses = fetch.misses;
    if (!wake_cycles(w, carry, fetch) || (fetch.misses != misses && !FlashFetch::alike(fetch.s, after_first)))
      return Result::Failed;
  }

  view.take_steps(in, first);

  // Wakes that end before anything else happens: the largest k whose last sleep comes first.
  if (view.horizon() != MmioDevice::kUntilNextEvent) limit = std::min(limit, view.horizon());
  const auto sleep_after = [&](std::int64_t k) { return *systick_.wrap_time(static_cast<std::uint64_t>(k - 1)) + run; };
  const Picos first_wake = *systick_.wrap_time(0);
  if (first_wake + run >= limit) return Result::NotNow;
  // Wraps are at least `step` apart (whole picoseconds, rounded down from the anchor), which
  // bounds the search.
  const Picos step = std::max<Picos>(1, *systick_.wrap_time(1) - first_wake - 1);
  std::uint64_t most =
      std::min<std::uint64_t>(systick_.wraps_before_reanchor(), static_cast<std::uint64_t>(kMaxPasses));
  most = std::min<std::uint64_t>(most, (limit - first_wake) / step + 2);
  std::int64_t lo = 0, hi = static_cast<std::int64_t>(most) + 1;
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (sleep_after(mid) < limit)
      lo = mid;
    else
      hi = mid;
  }
  std::int64_t k = lo;
  if (k < 1) return Result::NotNow;

  const bool same_every_wake = fixed_point(in);
  const auto fits = [&](std::int64_t n) {
    if (same_every_wake || n == 1) return ff::PassResult::Verdict::Ok;
    ff::PassResult& r = *range_;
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
  if (!holds) return Result::Failed;
  k = *holds;
  if (plan) {
    *plan = k;
    return Result::Skipped;
  }
  // The notifications of every wake, at its times and instruction counts. Listeners see the
  // registers and memory as they were before the skip.
  const std::uint64_t base = core_.instructions(), base_c = core_.cycles();
  const bool deep = scb_.sleep_deep();
  auto& [sleep_changed, exception_entered, exception_returned] = listeners_;
  if (!sleep_changed.empty() || !exception_entered.empty() || !exception_returned.empty()) {
    for (std::int64_t j = 0; j < k; ++j) {
      const Picos wake = *systick_.wrap_time(static_cast<std::uint64_t>(j));
      const std::uint64_t at_wake = base + static_cast<std::uint64_t>(j) * total;
      const std::uint64_t at_wake_c = base_c + static_cast<std::uint64_t>(j) * w.total_c;
      core_.set_counts(at_wake, at_wake_c);
      sched.advance_to(wake);
      // An exception taken as the core wakes (PRIMASK clear) is entered before the wake is reported.
      if (!w.entry_first) sleep_changed(false, false);
      core_.set_counts(at_wake + shape.before, at_wake_c + w.entry_c);
      sched.advance_to(wake + entry_offset);
      exception_entered(exc::kSysTick);
      if (w.entry_first) sleep_changed(false, false);
      core_.set_counts(at_wake + shape.before + shape.handler, at_wake_c + w.return_c);
      sched.advance_to(wake + return_offset);
      exception_returned(exc::kSysTick);
      core_.set_counts(at_wake + total, at_wake_c + w.total_c);
      sched.advance_to(wake + run);
      sleep_changed(true, deep);
    }
  }
  const Picos end = sleep_after(k);

  view.advance(in, first, k);
  const std::uint64_t skipped = static_cast<std::uint64_t>(k) * total;
  core_.set_counts(base + skipped, base_c + static_cast<std::uint64_t>(k) * w.total_c);
  if (CycleModel* model = core_.cycle_model()) {
    model->carry() = carry;
    model->flash().adopt(fetch);
  }
  Cpu::Stats& counts = core_.counts();
  counts.fast_forwarded += skipped;
  counts.exceptions += static_cast<std::uint64_t>(k);
  counts.wakes_skipped += static_cast<std::uint64_t>(k);
  counts.slices += static_cast<std::uint64_t>(k) * slices;
  systick_.skip_wraps(static_cast<std::uint64_t>(k));
  sched.advance_to(end);
  return Result::Skipped;
}

bool WakeSkip::wake_cycles(const Watch& w, CycleState::Carry& carry, FlashFetch::Probe& fetch) const {
  const CycleModel& model = *core_.cycle_model();
  const ff::WakeShape& shape = w.shape;
  const auto code = [&](std::uint32_t a) {
    const std::uint8_t* p = core_.memory().at(a, 2);
    return p ? thumb::halfword(p) : std::uint16_t{0};
  };
  const std::uint32_t* trace = w.trace.data();
  if (shape.handler == 0) return false;
  std::uint64_t c = model.path(trace, shape.before, carry, fetch, code);
  const unsigned fp_part = shape.extended ? core_.fp_frame_cycles() : 0;
  c += timing::kEntryCycles + fp_part;
  if (c != w.entry_c) return false;
  carry.valid = false;
  c += model.path(trace + shape.before, shape.handler, carry, fetch, code);
  if (c != w.return_c) return false;
  // The return instruction's refill is part of the return's cycles.
  const std::uint32_t ret = trace[shape.before + shape.handler - 1];
  const std::uint16_t hw1 = code(ret);
  const timing::Insn last = timing::decode(hw1, thumb::is_32bit(hw1) ? code(ret + 2) : 0, false);
  c += timing::kReturnCycles - last.refill + fp_part;
  carry.valid = false;
  c += model.path(trace + shape.before + shape.handler, shape.after, carry, fetch, code);
  return c == w.total_c;
}

Picos WakeSkip::acts_no_sooner_than(Picos now, Picos next) {
  const Watch& w = *w_;
  if (!on_recorded_sleep()) return std::max(now, next);
  if (quiet_recording_ != w.recording) {
    // Worked out once a recording: the skips along it keep the first wake not proven where it is.
    std::int64_t k = 0;
    const std::uint64_t wraps = systick_.wraps();
    const auto hint = quiet_wrap_ > wraps ? static_cast<std::int64_t>(quiet_wrap_ - wraps) : 0;
    if (skip_recorded(now + kQuietLookAhead, &k, hint) != Result::Skipped) k = 0;
    quiet_until_ = *systick_.wrap_time(static_cast<std::uint64_t>(k));
    quiet_wrap_ = wraps + static_cast<std::uint64_t>(k);
    quiet_recording_ = w.recording;
  }
  Picos at = quiet_until_;
  if (const auto other = core_.scheduler().next_time_except(*systick_.event())) at = std::min(at, *other);
  return std::max(now, at);
}

// Asleep where the recorded wake left the core, with nothing since: the wakes ahead are those the
// recording proves (the caller knows the core is asleep; the cheap tests come first).
bool WakeSkip::on_recorded_sleep() const { return w_->recorded && skippable() && still_at_recorded_sleep(); }

bool WakeSkip::quiet_through(Picos t) const {
  if (quiet_recording_ != w_->recording || quiet_until_ <= t) return false;
  if (!on_recorded_sleep()) return false;
  const auto other = core_.scheduler().next_time_except(*systick_.event());
  return !other || *other > t;
}

}  // namespace sim
