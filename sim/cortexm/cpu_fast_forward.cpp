#include "cortexm/cpu.h"

#include "cpu_internal.h"
#include "pass_eval.h"
#include "pass_view.h"

#include <unicorn/unicorn.h>

#include <cstring>

// Idle fast-forward: a block that comes round again soon may head a loop. One pass of it is
// evaluated from the registers and memory as they are; when the pass changes nothing but
// counters (registers and RAM words that move by the same amount every pass, flags back as
// they were, reads of registers that stay put), the same path is shown to hold for K passes
// with the counters' values at both ends of the range, and the K passes are applied at once:
// the counters move by K steps and the cycle count by K passes. K stops before the slice end
// (the next scheduled event) and before the loop would leave, so the run goes on exactly as if
// every pass had been executed.

namespace sim {

using namespace cpu_detail;

void Cpu::probe_loop(std::uint32_t addr, BlockInfo& head) {
  switch (skip_passes(addr)) {
    case SkipOutcome::Skipped: head.level = 0; break;
    case SkipOutcome::TooShort: head.wait = 2; break;
    case SkipOutcome::Never:
      if (head.level < 15) ++head.level;
      head.wait = static_cast<std::uint16_t>((1u << head.level) - 1);
      break;
  }
}

Cpu::SkipOutcome Cpu::skip_passes(std::uint32_t addr) {
  if (stop_at_ <= cycles_ + 1) return SkipOutcome::TooShort;
  const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
  if (xpsr & kXpsrItMask) return SkipOutcome::Never;

  // The registers are read as the pass needs them.
  ff::PassState in;
  in.flags = flags_of(xpsr);
  PassView view(*this);
  ff::PassResult& first = *pass_first_;
  ff::eval_pass(addr, in, 0, view, first);
  if (first.verdict != ff::PassResult::Verdict::Ok || !(first.flags == in.flags)) return SkipOutcome::Never;
  view.take_steps(in, first);

  // Passes that end before the slice does (and before any register read may change).
  const std::uint64_t pass = first.instructions;
  std::uint64_t limit = stop_at_ - 1;
  if (view.horizon() != MmioDevice::kUntilNextEvent) {
    const std::uint64_t until = cycles_until(view.horizon());
    limit = std::min(limit, until > 0 ? until - 1 : 0);
  }
  if (limit <= cycles_) return SkipOutcome::TooShort;
  const bool same_every_pass = fixed_point(in);
  const auto fits = [&](std::int64_t k) {
    if (same_every_pass) return ff::PassResult::Verdict::Ok;
    ff::PassResult& r = *pass_range_;
    ff::eval_pass(addr, in, k - 1, view, r);
    if (r.verdict == ff::PassResult::Verdict::Ok && periodic(in, r)) return ff::PassResult::Verdict::Ok;
    return r.verdict == ff::PassResult::Verdict::Range ? r.verdict : ff::PassResult::Verdict::Unsupported;
  };
  std::int64_t k = static_cast<std::int64_t>(std::min<std::uint64_t>((limit - cycles_) / pass, kMaxPasses));
  if (k < 2) return SkipOutcome::TooShort;
  const auto holds = largest_fitting(k, fits);
  if (!holds) return SkipOutcome::Never;
  k = *holds;
  if (k < 2) return SkipOutcome::TooShort;

  view.advance(in, first, k);
  const std::uint64_t skipped = static_cast<std::uint64_t>(k) * pass;
  cycles_ += skipped;
  stats_.fast_forwarded += skipped;
  return SkipOutcome::Skipped;
}

}  // namespace sim
