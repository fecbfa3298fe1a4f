// Idle fast-forward: a block that comes round again soon may head a loop. One pass of it is
// evaluated from the registers and memory as they are; when the pass changes nothing but
// counters (registers and RAM words that move by the same amount every pass, flags back as
// they were, reads of registers that stay put), the same path is shown to hold for K passes
// with the counters' values at both ends of the range, and the K passes are applied at once:
// the counters move by K steps and the cycle count by K passes. K stops before the slice end
// (the next scheduled event) and before the loop would leave, so the run goes on exactly as if
// every pass had been executed. Private to sim/cortexm; it meets the core through CoreAccess.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

class CoreAccess;
namespace ff {
struct PassResult;
}

class FastForward {
 public:
  explicit FastForward(CoreAccess& core);
  ~FastForward();

  // A block at `addr` came round again soon (the core's block cache says when) and its probe
  // is due: skips what passes it can. A head that does not qualify is probed less and less
  // often: `level` and `wait` are its probe's back-off, kept in the core's block cache.
  void probe(std::uint32_t addr, std::uint8_t& level, std::uint16_t& wait);

 private:
  enum class Outcome { Skipped, TooShort, Never };
  Outcome skip_passes(std::uint32_t addr);

  static constexpr unsigned kMaxPassInstructions = 512;
  CoreAccess& core_;
  // Evaluation results and the pass's addresses, reused (derived: nothing here outlives a probe).
  std::unique_ptr<ff::PassResult> first_, range_;
  std::vector<std::uint32_t> trace_ = std::vector<std::uint32_t>(kMaxPassInstructions);
};

}  // namespace sim
