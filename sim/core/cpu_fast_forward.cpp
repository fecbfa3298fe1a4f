#include "core/cpu.h"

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
  in.flags = ff::Flags{(xpsr >> 31 & 1) != 0, (xpsr >> 30 & 1) != 0, (xpsr >> 29 & 1) != 0, (xpsr >> 28 & 1) != 0};
  PassView view(*this);
  ff::PassResult& first = *pass_first_;
  ff::eval_pass(addr, in, 0, view, first);
  if (first.verdict != ff::PassResult::Verdict::Ok || !(first.flags == in.flags)) return SkipOutcome::Never;
  in.known = first.used;
  RegReads rd;
  for (int i = 0; i < kRegCount; ++i) {
    const auto bit = 1u << i;
    if (first.read & bit) in.r[i] = first.head[i];
    else if (first.used & bit) rd.add(kPassRegs[i], in.r[i]);  // written before it is read
  }
  rd.commit(uc_);
  for (int i = 0; i < kRegCount; ++i)
    if (first.used & (1u << i)) in.dr[i] = wrap_diff(first.r[i].a, in.r[i], 4);
  for (std::size_t i = 0; i < first.cell_count; ++i) {
    const ff::Cell& c = first.cells[i];
    if (c.stored) in.dmem[in.dmem_count++] = {c.addr, wrap_diff(c.after.a, c.before.a, c.size)};
  }

  // Passes that end before the slice does (and before any register read may change).
  const std::uint64_t pass = first.instructions;
  std::uint64_t limit = stop_at_ - 1;
  if (view.horizon() != MmioDevice::kUntilNextEvent) {
    const std::uint64_t until = cycles_until(view.horizon());
    limit = std::min(limit, until > 0 ? until - 1 : 0);
  }
  if (limit <= cycles_) return SkipOutcome::TooShort;
  // A pass that leaves everything as it found it is the same pass every time: no range to check.
  bool fixed_point = true;
  for (int i = 0; i < kRegCount; ++i) fixed_point = fixed_point && in.dr[i] == 0;
  for (std::size_t i = 0; i < in.dmem_count; ++i) fixed_point = fixed_point && in.dmem[i].second == 0;
  const auto fits = [&](std::int64_t k) {
    if (fixed_point) return ff::PassResult::Verdict::Ok;
    ff::PassResult& r = *pass_range_;
    ff::eval_pass(addr, in, k - 1, view, r);
    if (r.verdict == ff::PassResult::Verdict::Ok && periodic(in, r)) return ff::PassResult::Verdict::Ok;
    return r.verdict == ff::PassResult::Verdict::Range ? r.verdict : ff::PassResult::Verdict::Unsupported;
  };
  std::int64_t k = static_cast<std::int64_t>(std::min<std::uint64_t>((limit - cycles_) / pass, kMaxPasses));
  if (k < 2) return SkipOutcome::TooShort;
  auto verdict = fits(k);
  if (verdict == ff::PassResult::Verdict::Unsupported) return SkipOutcome::Never;
  if (verdict == ff::PassResult::Verdict::Range) {
    // The loop leaves (or a counter wraps) within k passes: the largest k that still holds.
    std::int64_t lo = 1, hi = k;
    while (hi - lo > 1) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      verdict = fits(mid);
      if (verdict == ff::PassResult::Verdict::Ok) lo = mid;
      else if (verdict == ff::PassResult::Verdict::Range) hi = mid;
      else return SkipOutcome::Never;
    }
    k = lo;
    if (k < 2) return SkipOutcome::TooShort;
  }

  view.advance(in, first, k);
  const std::uint64_t skipped = static_cast<std::uint64_t>(k) * pass;
  cycles_ += skipped;
  stats_.fast_forwarded += skipped;
  return SkipOutcome::Skipped;
}

}  // namespace sim
