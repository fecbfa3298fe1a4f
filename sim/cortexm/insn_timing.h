// The Cortex-M4's instruction timings (Cortex-M4 technical reference manual, table 3-1 and
// 3.3.2 for the integer core, table 7-1 for FPv4-SP) as the cycle model counts them. Each
// instruction has its own cycles, its best case; what its neighbour before it adds (a load
// not pipelined after a load, a memory access waiting for a store's data phase, an IT not
// folded onto a 16-bit instruction) is the junction of the two; a branch adds its pipeline
// refill when it is taken.
// A straight run of instructions costs the sum of both, so a block cut in two (a breakpoint, a
// page) costs what it costs whole, and the idle skip and the wake skip can count a pass from
// the addresses of its instructions alone. Private to sim/cortexm.
#pragma once
#include <cstdint>

namespace sim::timing {

// What an instruction is to the junctions around it.
namespace kind {
inline constexpr std::uint8_t kPipeLoad = 1u << 0;  // a single load (or LDREX/STREX) the next access can overlap
inline constexpr std::uint8_t kStoreImm = 1u << 1;  // STR with an immediate offset: its data phase overlaps the next
inline constexpr std::uint8_t kNarrow = 1u << 2;    // 16 bits: an IT after it is folded
inline constexpr std::uint8_t kBranch = 1u << 3;    // writes the PC (a taken branch refills the pipeline)
}  // namespace kind
namespace follows {
inline constexpr std::uint8_t kPipelines = 1u << 0;  // a single access that overlaps a load before it
inline constexpr std::uint8_t kMemory = 1u << 1;     // any load or store: waits for a store's data phase
inline constexpr std::uint8_t kIt = 1u << 2;
}  // namespace follows

// The instruction classes of the table the core images check; `Other` is everything single-cycle.
enum class Class : std::uint8_t {
  Alu,
  Multiply,
  MultiplyAccumulate,
  LongMultiply,
  Divide,
  Load,
  Store,
  Dual,
  Multiple,
  Exclusive,
  TableBranch,
  Branch,
  ConditionalBranch,
  RegisterBranch,
  It,
  Barrier,
  Fp,
  FpMultiplyAccumulate,
  FpDivideSqrt,
  FpLoadStore,
  FpMultiple,
  Other,
};

struct Insn {
  std::uint8_t length = 2;
  std::uint8_t cycles = 1;        // at best (see junction); unconditional branches as taken
  std::uint8_t taken_extra = 0;   // a conditional branch: the refill when it is taken
  std::uint8_t refill = 0;        // an unconditional branch: the refill its cycles include
  std::uint8_t kind = 0;          // kind::
  std::uint8_t follows = 0;       // follows::
  std::uint8_t load_dest = 0xFF;  // the register a kPipeLoad writes (the next access must not use it)
  std::uint16_t address_regs = 0;
  bool literal = false;              // a load from [PC, #imm]: its data come from the code memory
  std::uint32_t literal_offset = 0;  // from (pc + 4) & ~3
  std::uint8_t literal_size = 0;
  bool divide = false;  // UDIV/SDIV: plus the early-terminating part (divide_cycles)
  bool is_signed = false;
  std::uint8_t div_rn = 0, div_rm = 0;
  Class cls = Class::Other;
};

// Pipeline refill after a taken branch: an immediate target is fetched early (1 cycle), a
// register target is not (2), a load into the PC refills after its data (3).
inline constexpr unsigned kRefillImmediate = 1, kRefillRegister = 2, kRefillLoad = 3;

// The instruction whose halfwords are hw1, hw2 (hw2 ignored for a 16-bit one); `in_it`: it is
// inside an IT block, so a branch there is conditional.
Insn decode(std::uint16_t hw1, std::uint16_t hw2, bool in_it);

// What an instruction with `cur_follows` and `cur_address_regs` adds to its own cycles (which
// are its best case) after one of `prev_kind` run straight before it (0: none, after a branch,
// an exception or at reset): a single access not overlapping a load before it, an access
// waiting for a store's data phase, an IT that cannot fold. Never negative, so that it can be
// added as a block starts.
inline unsigned junction(std::uint8_t prev_kind, std::uint8_t prev_load_dest, std::uint8_t cur_follows,
                         std::uint16_t cur_address_regs) {
  unsigned j = 0;
  if ((cur_follows & follows::kPipelines) &&
      !((prev_kind & kind::kPipeLoad) && !(prev_load_dest < 16 && ((cur_address_regs >> prev_load_dest) & 1u))))
    ++j;
  if ((prev_kind & kind::kStoreImm) && (cur_follows & follows::kMemory)) ++j;
  if ((cur_follows & follows::kIt) && !(prev_kind & kind::kNarrow)) ++j;
  return j;
}
inline unsigned junction(std::uint8_t prev_kind, std::uint8_t prev_load_dest, const Insn& cur) {
  return junction(prev_kind, prev_load_dest, cur.follows, cur.address_regs);
}

// What a taken branch adds besides its refill: one cycle when its target is a 32-bit
// instruction that is not word-aligned (it takes two fetches).
inline unsigned target_extra(std::uint32_t target, const Insn& at_target) {
  return at_target.length == 4 && (target & 2u) ? 1u : 0u;
}

// UDIV/SDIV take 2 to 12 cycles, ending early by the operands (the manual gives the range and
// that the leading zeros decide it, not the rule): 2 when the quotient is 0 or the divisor is 0,
// and one more for every 3.2 bits of the quotient (its width from the operands' leading
// zeros), up to 12 for a 32-bit quotient.
unsigned divide_cycles(std::uint32_t dividend, std::uint32_t divisor, bool is_signed);

// The instructions of a block of `size` bytes at `code` (starting outside an IT block), in
// order: f(offset, insn, cycles) with the cycles of the block before the instruction starts
// (the instructions before it, and the junction before it but for the first's, which depends
// on the block before). Returns the block's own cycles.
template <class F>
unsigned walk_block(const std::uint8_t* code, std::uint32_t size, F&& f) {
  unsigned cycles = 0;
  std::uint8_t it = 0, prev_kind = 0, prev_dest = 0xFF;
  for (std::uint32_t off = 0; code && off + 2 <= size;) {
    const std::uint16_t hw1 = static_cast<std::uint16_t>(code[off] | (code[off + 1] << 8));
    const bool wide = (hw1 >> 11) >= 0x1D && off + 4 <= size;
    const bool in_it = (it & 0xF) != 0;
    if (in_it)
      it = (it & 7) == 0 ? 0 : static_cast<std::uint8_t>((it & 0xE0) | ((it << 1) & 0x1F));
    else if ((hw1 & 0xFF00) == 0xBF00 && (hw1 & 0xF) != 0)
      it = static_cast<std::uint8_t>(hw1 & 0xFF);
    const Insn in = decode(hw1, wide ? static_cast<std::uint16_t>(code[off + 2] | (code[off + 3] << 8)) : 0, in_it);
    if (off > 0) cycles += junction(prev_kind, prev_dest, in);
    f(off, in, cycles);
    cycles += in.cycles;
    prev_kind = in.kind;
    prev_dest = in.load_dest;
    off += wide ? 4 : 2;
  }
  return cycles;
}

// Exception entry and return (manual 3.3.4 and the FPU's lazy stacking note): entry 12 cycles
// from the boundary it is taken at to the handler's first instruction, return 10 from the
// return instruction, a tail-chain 6 instead of return and entry. FP registers stacked or
// unstacked (S0-S15 and FPSCR) take 17 more: entry 29 with them, as Arm gives it.
inline constexpr unsigned kEntryCycles = 12, kReturnCycles = 10, kTailChainCycles = 6, kFpStateCycles = 17;

}  // namespace sim::timing
