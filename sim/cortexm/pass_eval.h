// Exact evaluation of one pass of a loop for the idle fast-forward: a Thumb-2 subset run on
// values that are affine in the pass number m (a + b*m), over every pass m in [0, last].
//
// Every result is either affine with no wrap-around and no sign change over the whole range
// (so its flags and every comparison on it are the same in every pass, which the endpoints
// m = 0 and m = last show), or constant. When that cannot be shown the evaluation says so:
// `Range` when fewer passes could still work, `Unsupported` when no number of passes can.
// Anything the subset does not know (IT blocks, exclusive accesses, FP, system registers,
// stores outside RAM, loads at addresses that move) is `Unsupported`.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace sim::ff {

struct Lin {
  std::int64_t a;  // value in the first pass
  std::int64_t b;  // change per pass
};

struct Flags {
  bool n = false, z = false, c = false, v = false;
  bool operator==(const Flags&) const = default;
};

// What the evaluator may read. Loads never have side effects: a register is read only when
// the bus says it is stable.
class PassMemory {
 public:
  enum class Kind { None, Ram, Rom, Register };
  virtual ~PassMemory() = default;
  virtual std::optional<std::uint16_t> code(std::uint32_t addr) = 0;
  virtual Kind kind(std::uint32_t addr, unsigned size) = 0;
  // RAM and ROM: the bytes; a register: its value, or nullopt when reading it is not pure.
  virtual std::optional<std::uint32_t> load(std::uint32_t addr, unsigned size) = 0;
  // A core register (r0..r12, sp, lr) at the loop head, asked for when the pass first uses
  // one that the state does not hold.
  virtual std::uint32_t reg(int n) = 0;
  // The bus's wait states for a load of a peripheral register at `addr` (cycle timing).
  virtual unsigned wait_cycles(std::uint32_t) { return 0; }
};

// A memory location the pass touched, at the size it was accessed with.
struct Cell {
  std::uint32_t addr;
  unsigned size;
  bool stored;
  Lin before;  // at the start of the pass
  Lin after;   // at its end
};

// Memory cells a pass may touch (a pass that touches more is not followed).
inline constexpr std::size_t kMaxCells = 48;

struct PassState {
  std::array<std::uint32_t, 15> r{};  // r0..r12, sp, lr at the loop head (those in `known`)
  std::uint16_t known = 0;            // bit n: r[n] holds the value; others come from reg()
  std::array<std::int64_t, 15> dr{};  // their change per pass
  Flags flags;
  // Change per pass of the cells the loop stores, by address.
  std::array<std::pair<std::uint32_t, std::int64_t>, kMaxCells> dmem{};
  std::size_t dmem_count = 0;
  std::int64_t slope_of(std::uint32_t addr) const {
    for (std::size_t i = 0; i < dmem_count; ++i)
      if (dmem[i].first == addr) return dmem[i].second;
    return 0;
  }
};

struct PassResult {
  enum class Verdict { Ok, Range, Unsupported };
  Verdict verdict = Verdict::Unsupported;
  std::array<Lin, 15> r{};               // those in `used`
  std::array<std::uint32_t, 15> head{};  // values at the loop head, those in `read`
  std::uint16_t used = 0;                // registers the pass read or wrote
  std::uint16_t read = 0;                // registers it read before writing them
  Flags flags;
  std::array<Cell, kMaxCells> cells;  // the first cell_count are set
  std::size_t cell_count = 0;
  std::uint32_t instructions = 0;
  bool read_registers = false;   // loaded from a peripheral register
  std::uint64_t bus_cycles = 0;  // the wait states of those loads
};

// Runs the pass that starts at `head` until it is back there (at most `max_instructions`);
// `trace`, when set, gets the address of every instruction it ran, in order.
void eval_pass(std::uint32_t head, const PassState& in, std::int64_t last, PassMemory& mem, PassResult& out,
               unsigned max_instructions = 512, std::uint32_t* trace = nullptr);

// One wake of a core asleep in WFI, as the core ran it the last time: thread code from the
// sleep PC for `before` instructions (PRIMASK, CPSID/CPSIE and WFI understood), entry of the
// exception there (the frame stored at `frame`, basic or with the FP registers), its handler
// for `handler` instructions ending in the branch to `exc_return`, the return (the frame
// loaded back), then thread code for `after` instructions, the last a WFI at the sleep PC.
// The core is in thread mode on the main stack throughout (r13 is MSP in both modes). Any step
// off that shape is `Unsupported`.
struct WakeShape {
  std::uint32_t sleep_pc = 0;
  bool primask = false;  // at the sleep
  unsigned before = 0, handler = 0, after = 0;
  std::uint32_t exc_pc = 0;     // return address the entry stacks
  std::uint32_t sp = 0;         // SP at the entry and after the return
  std::uint32_t frame = 0;      // SP in the handler
  std::uint32_t xpsr_rest = 0;  // the stacked xPSR but for N Z C V
  std::uint32_t vector = 0;     // the handler's first instruction
  std::uint32_t exc_return = 0;
  bool extended = false;  // frame with S0-S15, FPSCR and a reserved word
  std::array<std::uint32_t, 18> fp{};
  std::uint32_t* trace = nullptr;  // when set, the address of every instruction, in order
};

void eval_wake(const WakeShape& shape, const PassState& in, std::int64_t last, PassMemory& mem, PassResult& out);

}  // namespace sim::ff
