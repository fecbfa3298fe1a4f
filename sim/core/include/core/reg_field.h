// Small helpers shared by the register models: named bit fields, and the mapping of byte and
// halfword accesses onto registers that are defined as 32-bit words.
#pragma once
#include <cstdint>

namespace sim {

struct Field {
  unsigned pos;
  unsigned width;
  constexpr std::uint32_t mask() const {
    return width >= 32 ? 0xFFFF'FFFFu : (((1u << width) - 1u) << pos);
  }
  constexpr std::uint32_t get(std::uint32_t reg) const { return (reg & mask()) >> pos; }
  constexpr std::uint32_t put(std::uint32_t value) const { return (value << pos) & mask(); }
  constexpr std::uint32_t with(std::uint32_t reg, std::uint32_t value) const {
    return (reg & ~mask()) | put(value);
  }
  constexpr bool in(std::uint32_t reg) const { return (reg & mask()) != 0; }
};

constexpr Field bit(unsigned pos) { return Field{pos, 1}; }

// A sub-word access seen as a word access: `value` shifted into its byte lanes and `lanes`
// the bit mask of the bytes actually written. Registers merge with (reg & ~lanes) | value.
struct WordAccess {
  std::uint32_t word_offset;
  std::uint32_t value;
  std::uint32_t lanes;
  unsigned shift;
};

constexpr WordAccess word_access(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const unsigned shift = (offset & 3u) * 8u;
  const std::uint32_t size_mask = size >= 4 ? 0xFFFF'FFFFu : ((1u << (size * 8u)) - 1u);
  return WordAccess{offset & ~3u, (value & size_mask) << shift, size_mask << shift, shift};
}

constexpr std::uint32_t lanes_of(std::uint32_t word, std::uint32_t offset, unsigned size) {
  const unsigned shift = (offset & 3u) * 8u;
  const std::uint32_t size_mask = size >= 4 ? 0xFFFF'FFFFu : ((1u << (size * 8u)) - 1u);
  return (word >> shift) & size_mask;
}

}  // namespace sim
