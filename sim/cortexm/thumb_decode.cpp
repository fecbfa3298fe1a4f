#include "thumb_decode.h"

#include <bit>

namespace sim::thumb {
namespace {

std::uint32_t literal_base(std::uint32_t pc) { return (pc + 4) & ~3u; }

}  // namespace

std::optional<Range> access_range(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2,
                                  const std::function<std::uint32_t(unsigned)>& reg) {
  const auto r = [&](unsigned n) { return n == 15 ? pc + 4 : reg(n); };
  if (!is_32bit(hw1)) {
    const unsigned rn = (hw1 >> 3) & 7, rm = (hw1 >> 6) & 7;
    if ((hw1 & 0xF800) == 0x4800) return Range{literal_base(pc) + (hw1 & 0xFFu) * 4, 4};  // LDR literal
    if ((hw1 & 0xF000) == 0x5000) {                                                       // register offset
      static constexpr std::uint32_t sizes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
      return Range{r(rn) + r(rm), sizes[(hw1 >> 9) & 7]};
    }
    if ((hw1 & 0xE000) == 0x6000) {  // LDR/STR(B) immediate
      const bool byte = hw1 & 0x1000;
      const std::uint32_t imm = (hw1 >> 6) & 0x1F;
      return Range{r(rn) + (byte ? imm : imm * 4), byte ? 1u : 4u};
    }
    if ((hw1 & 0xF000) == 0x8000) return Range{r(rn) + ((hw1 >> 6) & 0x1Fu) * 2, 2};  // LDRH/STRH
    if ((hw1 & 0xF000) == 0x9000) return Range{r(13) + (hw1 & 0xFFu) * 4, 4};         // SP relative
    const std::uint32_t n = std::popcount(static_cast<unsigned>(hw1 & 0xFF));
    if ((hw1 & 0xFE00) == 0xB400) {  // PUSH
      const std::uint32_t bytes = 4 * (n + ((hw1 >> 8) & 1));
      return Range{r(13) - bytes, bytes};
    }
    if ((hw1 & 0xFE00) == 0xBC00) return Range{r(13), 4 * (n + ((hw1 >> 8) & 1))};  // POP
    if ((hw1 & 0xF000) == 0xC000) return Range{r((hw1 >> 8) & 7), 4 * n};           // LDM/STM
    return std::nullopt;
  }
  const unsigned rn = hw1 & 0xF;
  const std::uint32_t imm8 = hw2 & 0xFF;
  switch (hw1 & 0xFFD0) {  // LDM/STM, W masked out
    case 0xE880:
    case 0xE890: return Range{r(rn), 4u * std::popcount(static_cast<unsigned>(hw2))};
    case 0xE900:
    case 0xE910: {
      const std::uint32_t bytes = 4u * std::popcount(static_cast<unsigned>(hw2));
      return Range{r(rn) - bytes, bytes};
    }
  }
  if ((hw1 & 0xFE40) == 0xE840) {  // LDRD/STRD, exclusives, table branches
    const bool p = hw1 & 0x100, u = hw1 & 0x80, w = hw1 & 0x20;
    if (p || w) {
      const std::uint32_t base = rn == 15 ? literal_base(pc) : r(rn);
      const std::uint32_t off = u ? base + imm8 * 4 : base - imm8 * 4;
      return Range{p ? off : base, 8};
    }
    if ((hw1 & 0xFFF0) == 0xE840 || (hw1 & 0xFFF0) == 0xE850) return Range{r(rn) + imm8 * 4, 4};  // (LD|ST)REX
    if ((hw1 & 0xFFE0) == 0xE8C0) {
      const unsigned op = (hw2 >> 4) & 0xF;
      if (op == 0) return Range{r(rn) + r(hw2 & 0xF), 1};      // TBB
      if (op == 1) return Range{r(rn) + 2 * r(hw2 & 0xF), 2};  // TBH
      return Range{r(rn), op == 4 ? 1u : 2u};                  // byte/halfword exclusives
    }
    return std::nullopt;
  }
  if ((hw1 & 0xFE00) == 0xF800) {  // single loads and stores
    const unsigned size_bits = (hw1 >> 5) & 3;
    if (size_bits == 3) return std::nullopt;
    const std::uint32_t bytes = 1u << size_bits;
    if (rn == 15) {
      const std::uint32_t imm12 = hw2 & 0xFFF;
      return Range{(hw1 & 0x80) ? literal_base(pc) + imm12 : literal_base(pc) - imm12, bytes};
    }
    if (hw1 & 0x80) return Range{r(rn) + (hw2 & 0xFFFu), bytes};
    if (hw2 & 0x800) {
      const bool p = hw2 & 0x400, u = hw2 & 0x200;
      const std::uint32_t off = u ? r(rn) + imm8 : r(rn) - imm8;
      return Range{p ? off : r(rn), bytes};
    }
    if ((hw2 & 0xFC0) == 0) return Range{r(rn) + (r(hw2 & 0xF) << ((hw2 >> 4) & 3)), bytes};
    return std::nullopt;
  }
  if ((hw1 & 0xEE00) == 0xEC00 && (hw2 & 0x0E00) == 0x0A00) {  // VLDR/VSTR/VLDM/VSTM/VPUSH/VPOP
    const bool p = hw1 & 0x100, u = hw1 & 0x80, w = hw1 & 0x20;
    const std::uint32_t base = rn == 15 ? literal_base(pc) : r(rn);
    if (p && !w) return Range{u ? base + imm8 * 4 : base - imm8 * 4, (hw2 & 0x100) ? 8u : 4u};
    if (!p && u) return Range{base, imm8 * 4};
    if (p && !u) return Range{base - imm8 * 4, imm8 * 4};
  }
  return std::nullopt;
}

std::optional<std::uint32_t> find_access(const std::uint8_t* code, std::uint32_t block, std::uint32_t size,
                                         std::uint32_t address, const std::function<std::uint32_t(unsigned)>& reg) {
  for (std::uint32_t off = 0; off + 2 <= size;) {
    const std::uint16_t hw1 = halfword(code + off);
    const bool wide = is_32bit(hw1) && off + 4 <= size;
    const std::uint16_t hw2 = wide ? halfword(code + off + 2) : 0;
    if (const auto range = access_range(block + off, hw1, hw2, reg); range && range->contains(address))
      return block + off;
    off += wide ? 4 : 2;
  }
  return std::nullopt;
}

std::optional<std::uint8_t> it_state_at(const std::uint8_t* code, std::uint32_t block, std::uint32_t size,
                                        std::uint32_t target, std::uint8_t entry) {
  std::uint8_t it = entry;
  std::uint32_t off = 0;
  for (; off + 2 <= size && block + off != target;) {
    const std::uint16_t hw1 = halfword(code + off);
    if (in_it_block(it))
      it = it_advance(it);
    else if (is_it(hw1))
      it = static_cast<std::uint8_t>(hw1 & 0xFF);
    off += is_32bit(hw1) && off + 4 <= size ? 4 : 2;
  }
  if (block + off != target) return std::nullopt;
  return it;
}

std::uint32_t last_instruction(const std::uint8_t* code, std::uint32_t block, std::uint32_t size) {
  std::uint32_t last = block;
  for (std::uint32_t off = 0; off + 2 <= size;) {
    last = block + off;
    off += is_32bit(halfword(code + off)) && off + 4 <= size ? 4 : 2;
  }
  return last;
}

}  // namespace sim::thumb
