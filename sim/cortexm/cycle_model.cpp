/*
 * Both functions walk a block's code through timing::walk_block: summarize() folds it into the
 * record that enter() later charges from, and cycles_before() finds the count at one instruction.
 */
#include "cycle_model.h"

#include <algorithm>

#include "thumb_decode.h"

namespace sim {

using thumb::halfword;

CycleModel::Block CycleModel::summarize(const std::uint8_t* code, std::uint32_t addr, std::uint32_t size, bool cached,
                                        unsigned* count) {
  Block b;
  std::vector<std::uint32_t>& words = cached ? literal_words_ : scratch_words_;
  if (!cached) words.clear();
  // An index, not a pointer, because the list may reallocate as later blocks append to it.
  b.literal_at = cached ? static_cast<std::uint32_t>(words.size()) : kScratch;
  unsigned n = 0;
  const unsigned cycles = timing::walk_block(code, size, [&](std::uint32_t off, const timing::Insn& in, unsigned) {
    if (n++ == 0) {
      b.first_follows = in.follows;
      b.first_address_regs = in.address_regs;
      b.first_wide = in.length == 4;
    }
    b.divides = b.divides || in.divide;
    if (in.literal) {
      // At flash offset 0x102 with literal_offset 8, the base rounds down to 0x104, giving 0x10C,
      // word 0x21.
      const std::uint32_t lit = flash_offset(((addr + off + 4) & ~3u) + in.literal_offset);
      if (lit != ~0u && b.literals < 255) {
        words.push_back(lit >> 3);
        ++b.literals;
      }
    }
    b.last_kind = in.kind;
    b.last_load_dest = in.load_dest;
    b.last_taken_extra = in.taken_extra;
    b.last_refill = in.refill;
  });
  // Clamped first, since narrowing alone would wrap a large count.
  b.cycles = static_cast<std::uint16_t>(std::min(cycles, 0xFFFFu));
  const std::uint32_t off = flash_offset(addr);
  if (off != ~0u && size > 0) {
    b.first_word = off >> 3;
    // Last byte, inclusive: 8 bytes at offset 8 stay in word 1.
    b.last_word = (off + size - 1) >> 3;
  }
  if (count) *count = n;
  return b;
}

unsigned CycleModel::cycles_before(const std::uint8_t* code, std::uint32_t size, unsigned index) {
  unsigned n = 0, at = 0;
  const unsigned total = timing::walk_block(code, size, [&](std::uint32_t, const timing::Insn&, unsigned cycles) {
    if (n++ == index) at = cycles;
  });
  // An index at or past the instruction count gives the whole block.
  return index < n ? at : total;
}

}  // namespace sim
