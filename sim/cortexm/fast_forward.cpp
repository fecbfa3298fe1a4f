#include "fast_forward.h"

#include <unicorn/unicorn.h>

#include "core_access.h"
#include "cpu_internal.h"
#include "cycle_model.h"
#include "pass_eval.h"
#include "pass_view.h"

namespace sim {

using namespace cpu_detail;

FastForward::FastForward(CoreAccess& core)
    : core_(core), first_(std::make_unique<ff::PassResult>()), range_(std::make_unique<ff::PassResult>()) {}

FastForward::~FastForward() = default;

void FastForward::probe(std::uint32_t addr, std::uint8_t& level, std::uint16_t& wait) {
  switch (skip_passes(addr)) {
    case Outcome::Skipped: level = 0; break;
    case Outcome::TooShort: wait = 2; break;
    case Outcome::Never:
      if (level < 15) ++level;
      wait = static_cast<std::uint16_t>((1u << level) - 1);
      break;
  }
}

FastForward::Outcome FastForward::skip_passes(std::uint32_t addr) {
  const CoreAccess::Slice slice = core_.slice();
  if (slice.stop_at <= slice.cycles + 1) return Outcome::TooShort;
  const std::uint32_t xpsr = core_.reg(UC_ARM_REG_XPSR);
  if (xpsr & kXpsrItMask) return Outcome::Never;

  // The registers are read as the pass needs them.
  ff::PassState in;
  in.flags = flags_of(xpsr);
  PassView view(core_);
  ff::PassResult& first = *first_;
  CycleModel* model = core_.cycle_model();
  ff::eval_pass(addr, in, 0, view, first, kMaxPassInstructions, model ? trace_.data() : nullptr);
  if (first.verdict != ff::PassResult::Verdict::Ok || !(first.flags == in.flags)) return Outcome::Never;
  view.take_steps(in, first);

  // The cycles of the first pass, from the instruction before it and the code memory as they
  // are, and of every pass after it, from the pass's own end: those must be the same for each
  // (the code memory comes back to the same state, which a second pass shows).
  const std::uint64_t pass_insns = first.instructions;
  std::uint64_t first_cycles = pass_insns, pass_cycles = pass_insns;
  CycleModel::Carry carry;
  FlashFetch::Probe fetch;
  // Passes that end before the slice does (and before any register read may change); each
  // instruction takes a cycle at least, so fewer than two passes fit unless this many cycles do.
  std::uint64_t limit = slice.stop_at - 1;
  if (view.horizon() != MmioDevice::kUntilNextEvent) {
    const std::uint64_t until = core_.cycles_until(view.horizon());
    limit = std::min(limit, until > 0 ? until - 1 : 0);
  }
  if (limit < slice.cycles + 2 * pass_insns) return Outcome::TooShort;
  if (model) {
    const auto code = [&](std::uint32_t a) { return view.code_at(a); };
    carry = model->carry();
    fetch = model->flash().probe();
    first_cycles = model->path(trace_.data(), pass_insns, carry, fetch, code) + first.bus_cycles;
    const FlashFetch::Config& config = model->flash().config();
    if (fetch.misses == 0 && (config.icache || config.latency == 0)) {
      // Every word of the pass was there, and is for the next: the next passes differ only in
      // how their first instruction follows the one before.
      const CycleModel::Carry before = model->carry();
      pass_cycles =
          first_cycles - CycleModel::start_cycles(before, addr, code) + CycleModel::start_cycles(carry, addr, code);
    } else {
      const FlashFetch::State after_first = fetch.s;
      const unsigned misses = fetch.misses;
      pass_cycles = model->path(trace_.data(), pass_insns, carry, fetch, code) + first.bus_cycles;
      if (fetch.misses != misses && !FlashFetch::alike(fetch.s, after_first)) return Outcome::TooShort;
    }
    if (pass_cycles == 0) return Outcome::Never;
  }

  if (limit <= slice.cycles + first_cycles) return Outcome::TooShort;
  const bool same_every_pass = fixed_point(in);
  const auto fits = [&](std::int64_t k) {
    if (same_every_pass) return ff::PassResult::Verdict::Ok;
    ff::PassResult& r = *range_;
    ff::eval_pass(addr, in, k - 1, view, r);
    if (r.verdict == ff::PassResult::Verdict::Ok && periodic(in, r)) return ff::PassResult::Verdict::Ok;
    return r.verdict == ff::PassResult::Verdict::Range ? r.verdict : ff::PassResult::Verdict::Unsupported;
  };
  std::int64_t k = static_cast<std::int64_t>(
      std::min<std::uint64_t>((limit - slice.cycles - first_cycles) / pass_cycles + 1, kMaxPasses));
  if (k < 2) return Outcome::TooShort;
  const auto holds = largest_fitting(k, fits);
  if (!holds) return Outcome::Never;
  k = *holds;
  if (k < 2) return Outcome::TooShort;

  view.advance(in, first, k);
  core_.skip(static_cast<std::uint64_t>(k) * pass_insns,
             first_cycles + static_cast<std::uint64_t>(k - 1) * pass_cycles);
  if (model) {
    model->carry() = carry;  // the last instruction of a pass: the branch back to its head
    model->flash().adopt(fetch);
  }
  return Outcome::Skipped;
}

}  // namespace sim
