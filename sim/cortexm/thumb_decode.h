// Just enough Thumb-2 decoding for the CPU model: instruction lengths, FP (CP10/CP11)
// instructions, and the addresses a load or store touches. Unicorn leaves the PC at the start
// of the translated block when a data access faults (the registers are already those before
// the faulting instruction), so the faulting instruction is found by matching addresses.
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

struct Range {
  std::uint32_t lo;
  std::uint32_t bytes;
  bool contains(std::uint32_t a) const { return a - lo < bytes; }
};

// The bytes the load/store at `pc` accesses, given the registers as they are before it runs;
// nullopt when it is not a load or store (or a form this decoder does not know).
std::optional<Range> access_range(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2,
                                  const std::function<std::uint32_t(unsigned)>& reg);

// Address of the first instruction in [block, block + size) whose access covers `address`.
std::optional<std::uint32_t> find_access(const std::uint8_t* code, std::uint32_t block, std::uint32_t size,
                                         std::uint32_t address, const std::function<std::uint32_t(unsigned)>& reg);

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
