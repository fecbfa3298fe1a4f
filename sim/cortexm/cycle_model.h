// The cycle count of the code the core runs, per translated block: the instructions' own
// cycles and the junctions inside the block (insn_timing.h) are worked out once per block of
// flash; what depends on the block before (a junction across the boundary, a taken branch's
// refill, the refill's extra cycle for an unaligned 32-bit target) and on the code memory's
// state (flash_fetch.h: the 64-bit words the block runs from, its literal loads) is added as
// the block starts. What only the run shows inside a block (a divide's operands, a peripheral
// access's wait states) the core adds where it happens.
//
// The same count from the addresses of the instructions alone (path()) lets the idle skip and
// the wake skip count the passes they apply exactly as running them would. Private to
// sim/cortexm; the Cpu owns one.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "cortexm/cycle_state.h"
#include "flash_fetch.h"
#include "insn_timing.h"
#include "thumb_decode.h"

namespace sim {

class CycleModel {
 public:
  using Block = CycleBlock;
  using Carry = CycleState::Carry;

  // Works on `s`, which the core keeps in its ModelState.
  explicit CycleModel(CycleState& s) : fetch_(s.fetch), s_(s) {}

  // Bus wait states of a range of addresses (a peripheral bus behind a bridge).
  struct BusRegion {
    std::uint32_t first = 0, last = 0;
    unsigned wait = 0;
  };

  // The static part of the block of `size` bytes at `addr` whose bytes are `code` (the count of
  // its instructions too); `cached`: its literal words are kept in the model's list.
  Block summarize(const std::uint8_t* code, std::uint32_t addr, std::uint32_t size, bool cached, unsigned* count);
  // The block starts: the cycles that go before its own (its first instruction's junction, the
  // refill of a branch taken to it, the words of flash it runs from and its literal loads), and
  // the carry becomes its last instruction. A block not cached must be the one summarized last.
  [[gnu::always_inline]] unsigned enter(const Block& b, std::uint32_t addr, std::uint32_t size) {
    Carry& carry = s_.carry;
    if (s_.resume.pc != 0) {
      if (addr == s_.resume.pc && addr + size <= s_.resume.end) return enter_rest(b, addr, size);
      s_.resume = {};
    }
    unsigned c = 0;
    if (carry.valid && carry.end == addr) {
      c = timing::junction(carry.kind, carry.load_dest, b.first_follows, b.first_address_regs);
    } else {
      c = timing::junction(0, carry.load_dest, b.first_follows, b.first_address_regs);
      if (carry.valid && (carry.kind & timing::kind::kBranch))
        c += carry.taken_extra + ((b.first_wide && (addr & 2u)) ? 1u : 0u);
    }
    if (b.first_word != kScratch) {
      c += fetch_.fetch_run(b.first_word, b.last_word);
    } else {
      fetch_.leave();
    }
    if (b.literals > 0) {
      const std::uint32_t* words =
          b.literal_at == kScratch ? scratch_words_.data() : literal_words_.data() + b.literal_at;
      for (unsigned i = 0; i < b.literals; ++i) c += fetch_.data(words[i]);
    }
    carry = Carry{true, addr + size, b.last_kind, b.last_load_dest, b.last_taken_extra};
    return c;
  }
  // The cycles of the block's own before its instruction `index` starts (all of them for the
  // instruction count).
  static unsigned cycles_before(const std::uint8_t* code, std::uint32_t size, unsigned index);
  // The block list of literal words, kept with the cached blocks; dropped with them.
  void forget_blocks() { literal_words_.clear(); }

  // Nothing runs straight on from the last instruction (an exception entry or return, a reset,
  // a debugger that moved the PC).
  void break_flow() {
    s_.carry.valid = false;
    s_.resume = {};
  }
  // The block entered last, up to `end`, stopped before `pc` with the cycles up to there (its
  // entry and the junction into `pc` counted): what runs from `pc` on counts only its own.
  void resume_at(std::uint32_t pc, std::uint32_t end) { s_.resume = CycleState::Resume{pc, end, true}; }

  // Cycles of the instructions at `pcs` (n of them, in the order they run), from `carry`, on
  // the code memory as `fetch` has it; both move on as running them would. `code(addr)` gives
  // the halfword there. `pcs` must be a straight path of the subset the pass evaluator
  // follows (no IT block, divide or FP instruction).
  template <class Code>
  std::uint64_t path(const std::uint32_t* pcs, std::size_t n, Carry& carry, FlashFetch::Probe& fetch,
                     Code&& code) const;
  // What the instruction at `pc` adds as it starts after `carry` (its junction, a refill of a
  // branch taken to it), besides the code memory.
  template <class Code>
  static unsigned start_cycles(const Carry& carry, std::uint32_t pc, Code&& code) {
    const std::uint16_t hw1 = code(pc);
    const timing::Insn in = timing::decode(hw1, thumb::is_32bit(hw1) ? code(pc + 2) : 0, false);
    return start_cycles(carry, pc, in);
  }
  static unsigned start_cycles(const Carry& carry, std::uint32_t pc, const timing::Insn& in) {
    const bool straight = carry.valid && carry.end == pc;
    unsigned c = timing::junction(straight ? carry.kind : 0, carry.load_dest, in);
    if (!straight && carry.valid && (carry.kind & timing::kind::kBranch))
      c += carry.taken_extra + timing::target_extra(pc, in);
    return c;
  }

  unsigned bus_wait(std::uint32_t addr) const {
    for (const BusRegion& r : bus_)
      if (addr - r.first <= r.last - r.first) return r.wait;
    return 0;
  }
  void set_bus(std::vector<BusRegion> regions) { bus_ = std::move(regions); }
  const std::vector<BusRegion>& bus() const { return bus_; }

  FlashFetch& flash() { return fetch_; }
  const FlashFetch& flash() const { return fetch_; }
  Carry& carry() { return s_.carry; }

  // Offset of a code address in flash (the alias at 0 included), or ~0 outside it.
  static std::uint32_t flash_offset(std::uint32_t addr) {
    if (addr < kFlashSize) return addr;
    if (addr - kFlashBase < kFlashSize) return addr - kFlashBase;
    return ~0u;
  }
  static constexpr std::uint32_t kFlashBase = 0x0800'0000, kFlashSize = 256 * 1024;

 private:
  // The decoded instructions the paths went through, by address (checked against the code).
  struct Decoded {
    std::uint32_t pc = ~0u, code = 0;
    timing::Insn in;
  };
  template <class Code>
  const timing::Insn& decoded(std::uint32_t pc, Code&& code) const {
    const std::uint32_t both = code_word(pc, code);
    Decoded& d = decoded_[(pc >> 1) % decoded_.size()];
    if (d.pc != pc || d.code != both)
      d = Decoded{pc, both,
                  timing::decode(static_cast<std::uint16_t>(both), static_cast<std::uint16_t>(both >> 16), false)};
    return d.in;
  }

  template <class Code>
  static std::uint32_t code_word(std::uint32_t pc, Code&& code) {
    const std::uint16_t hw1 = code(pc);
    return hw1 | (thumb::is_32bit(hw1) ? std::uint32_t{code(pc + 2)} << 16 : 0u);
  }
  // Paths counted lately: their instructions and code, their own cycles from the carry they
  // started from, and their steps on the code memory in order (a word fetched, a literal's word
  // read, code run from outside flash).
  struct PathMemo {
    std::vector<std::uint32_t> pcs, code, ops;
    Carry in, out;
    std::uint64_t cycles = 0;
  };
  static constexpr std::uint32_t kDataOp = 1u << 31, kLeaveOp = ~0u;

  // A piece of the rest of a block whose entry (words of flash, literal loads) was counted: the
  // junction from the piece before it alone.
  unsigned enter_rest(const Block& b, std::uint32_t addr, std::uint32_t size) {
    Carry& carry = s_.carry;
    const unsigned c =
        s_.resume.junction ? 0u : timing::junction(carry.kind, carry.load_dest, b.first_follows, b.first_address_regs);
    carry = Carry{true, addr + size, b.last_kind, b.last_load_dest, b.last_taken_extra};
    s_.resume.pc = addr + size < s_.resume.end ? addr + size : 0;
    s_.resume.junction = false;
    return c;
  }

  static constexpr std::uint32_t kScratch = 0xFFFF'FFFFu;
  mutable std::array<Decoded, 512> decoded_;
  mutable std::array<PathMemo, 8> memos_;
  mutable unsigned next_memo_ = 0;
  std::vector<std::uint32_t> literal_words_;  // of the cached blocks
  std::vector<std::uint32_t> scratch_words_;  // of the block not cached summarized last
  std::vector<BusRegion> bus_;
  FlashFetch fetch_;
  CycleState& s_;
};

template <class Code>
std::uint64_t CycleModel::path(const std::uint32_t* pcs, std::size_t n, Carry& carry, FlashFetch::Probe& fetch,
                               Code&& code) const {
  // The same instructions from the same carry as a path counted before: its own cycles again,
  // and its steps on the code memory replayed.
  for (PathMemo& m : memos_) {
    if (m.pcs.size() != n || !(m.in == carry) || n == 0 || m.pcs[0] != pcs[0] ||
        !std::equal(pcs, pcs + n, m.pcs.begin()))
      continue;
    bool same = true;
    for (std::size_t i = 0; i < n && same; ++i) same = code_word(pcs[i], code) == m.code[i];
    if (!same) continue;
    std::uint64_t c = m.cycles;
    for (const std::uint32_t op : m.ops) {
      if (op == kLeaveOp)
        fetch.s.current = FlashFetch::kNoWord;
      else if (op & kDataOp)
        c += fetch.data(op & ~kDataOp);
      else
        c += fetch.fetch(op);
    }
    carry = m.out;
    return c;
  }
  PathMemo& m = memos_[next_memo_++ % memos_.size()];
  m.pcs.assign(pcs, pcs + n);
  m.code.clear();
  m.ops.clear();
  m.in = carry;
  std::uint64_t own = 0, waits = 0;
  std::uint32_t last_fetch = kLeaveOp;
  const auto fetch_word = [&](std::uint32_t w) {
    waits += fetch.fetch(w);
    if (w != last_fetch) m.ops.push_back(w);
    last_fetch = w;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t pc = pcs[i];
    const timing::Insn& in = decoded(pc, code);
    m.code.push_back(code_word(pc, code));
    own += start_cycles(carry, pc, in);
    const std::uint32_t off = flash_offset(pc);
    if (off != ~0u) {
      fetch_word(off >> 3);
      fetch_word((off + in.length - 1) >> 3);
    } else {
      fetch.s.current = FlashFetch::kNoWord;
      m.ops.push_back(kLeaveOp);
      last_fetch = kLeaveOp;
    }
    own += in.cycles;
    if (in.literal) {
      const std::uint32_t lit = flash_offset(((pc + 4) & ~3u) + in.literal_offset);
      if (lit != ~0u) {
        waits += fetch.data(lit >> 3);
        m.ops.push_back((lit >> 3) | kDataOp);
      }
    }
    carry = Carry{true, pc + in.length, in.kind, in.load_dest, in.taken_extra};
  }
  m.cycles = own;
  m.out = carry;
  return own + waits;
}

}  // namespace sim
