// Just enough Thumb-2 decoding for the CPU model: instruction lengths, FP (CP10/CP11)
// instructions, IT blocks, and the loads and stores with the registers they read and write.
// Inside a translated block Unicorn's PC is the block's start (the other registers are those
// of the instruction under way), so the instruction that made an access is found by matching
// addresses (access_site.h).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

namespace sim::thumb {

inline std::uint16_t halfword(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// First halfword of a 32-bit instruction.
constexpr bool is_32bit(std::uint16_t hw1) { return (hw1 >> 11) >= 0x1D; }

// Coprocessor instructions for CP10/CP11 (the FPU): LDC/STC/MCRR/MRRC and CDP/MCR/MRC spaces.
constexpr bool is_fp(std::uint16_t hw1, std::uint16_t hw2) {
  return (hw1 & 0xEC00) == 0xEC00 && (hw2 & 0x0E00) == 0x0A00;
}

// A load or store as the core runs it: the registers its address comes from, what it moves and
// what it writes back. Its accesses follow each other in program order, `size` bytes apart
// from the first (a load or store of several registers, of two, or of FP registers).
struct MemOp {
  static constexpr std::uint8_t kNoReg = 0xFF;
  enum class Kind : std::uint8_t {
    Single,      // LDR/STR of a byte, halfword or word (all addressing forms)
    Dual,        // LDRD/STRD: `rt` then `rt2`
    Multiple,    // LDM/STM/PUSH/POP: the registers of `list`, lowest first
    Fp,          // VLDR/VSTR: `rt` is the first single-precision register (two for a double)
    FpMultiple,  // VLDM/VSTM/VPUSH/VPOP: `count` registers from `rt`
    Exclusive,   // LDREX/STREX (`rt2`: the status register of a store)
    Table,       // TBB/TBH: a load from [rn + rm << shift], then the branch
  };
  Kind kind = Kind::Single;
  bool load = false;
  bool sign = false;         // a load that sign-extends
  std::uint8_t size = 4;     // bytes of each access
  std::uint8_t count = 1;    // accesses
  std::uint8_t rn = 0;       // base; 15: the literal base, (pc + 4) rounded down to a word
  std::uint8_t rm = kNoReg;  // index register, shifted left by `shift`
  std::uint8_t shift = 0;
  std::int32_t offset = 0;  // the immediate; Multiple, FpMultiple: the bytes moved, negative below the base
  bool index = true;        // the first access is at base + offset; false: at the base (post-indexed)
  bool wback = false;       // the base becomes base + offset
  std::uint8_t rt = kNoReg, rt2 = kNoReg;
  std::uint16_t list = 0;

  // The registers the address is worked out from.
  std::uint16_t address_registers() const {
    return static_cast<std::uint16_t>((rn < 15 ? 1u << rn : 0) | (rm < 15 ? 1u << rm : 0));
  }
  // The transfer register of access `i` (a store's value, a load's destination).
  unsigned register_of(unsigned i) const;
};

// nullopt for anything but a load or store (a hint such as PLD moves nothing).
std::optional<MemOp> decode_memop(std::uint16_t hw1, std::uint16_t hw2);

// Address of the first access of `op` at `pc`, from the registers before it runs (`reg(n)`,
// n 0-14; not asked for a literal).
template <class Registers>
std::uint32_t first_address(const MemOp& op, std::uint32_t pc, Registers&& reg) {
  const std::uint32_t base = op.rn == 15 ? (pc + 4) & ~3u : reg(op.rn);
  std::uint32_t offset = static_cast<std::uint32_t>(op.offset);
  if (op.rm != MemOp::kNoReg) offset = reg(op.rm) << op.shift;
  if (op.kind == MemOp::Kind::Multiple || op.kind == MemOp::Kind::FpMultiple)
    return op.offset < 0 ? base + offset : base;
  return op.index ? base + offset : base;
}
// The base register's value after the instruction, from its value before.
std::uint32_t written_back(const MemOp& op, std::uint32_t base);

// The core registers (bit n: rn) the instruction may write; every one where its form is not
// known to this decoder, so that the answer never leaves one out.
std::uint16_t written_registers(std::uint16_t hw1, std::uint16_t hw2);

// IT blocks. ITSTATE is the 8-bit execution state of an IT block: the base condition in
// [7:5], and in [4:0] the condition's low bit and the mask, shifted once per instruction.
constexpr bool is_it(std::uint16_t hw1) { return (hw1 & 0xFF00) == 0xBF00 && (hw1 & 0xF) != 0; }
constexpr bool in_it_block(std::uint8_t it) { return (it & 0xF) != 0; }
constexpr std::uint8_t it_advance(std::uint8_t it) {
  return (it & 7) == 0 ? 0 : static_cast<std::uint8_t>((it & 0xE0) | ((it << 1) & 0x1F));
}

// ITSTATE as the instruction at `target` sees it, given the state at the block start;
// `target` == block + size gives the state the next block starts with. nullopt when
// `target` is not an instruction boundary of the block.
std::optional<std::uint8_t> it_state_at(const std::uint8_t* code, std::uint32_t block, std::uint32_t size,
                                        std::uint32_t target, std::uint8_t entry);

// Address of the last instruction in the block.
std::uint32_t last_instruction(const std::uint8_t* code, std::uint32_t block, std::uint32_t size);

}  // namespace sim::thumb
