/*
 * Matches a memory access to the instruction of a block that made it. decode turns the block's
 * bytes into one record per instruction; decoded keeps these for cacheable blocks in a
 * direct-mapped table and redoes the others in a scratch record on each call. find resumes just
 * past the previous site, takes a precomputed site where one instruction alone qualifies, and
 * otherwise walks the records, testing addresses against the present registers. A table entry is
 * checked by address and size, not by its bytes, so forget has to be called when cached code
 * changes.
 */
#include "access_site.h"

#include "insn_timing.h"
#include "pass_evaluator.h"

namespace sim {

using thumb::halfword;

void AccessSites::decode(const Block& block, Decoded& out) {
  out.addr = block.addr;
  out.size = block.size;
  out.insns.clear();
  out.loads = out.stores = 0;
  out.load_at = out.store_at = -1;
  out.has_it = false;
  for (std::uint32_t off = 0; off + 2 <= block.size;) {
    const std::uint16_t hw1 = halfword(block.code + off);
    // A 32-bit encoding whose second half lies past the block's end is taken as a 2-byte
    // instruction, which keeps the read inside the block.
    const bool wide = thumb::is_32bit(hw1) && off + 4 <= block.size;
    const std::uint16_t hw2 = wide ? halfword(block.code + off + 2) : 0;
    Insn in;
    in.offset = static_cast<std::uint16_t>(off);
    in.length = wide ? 4 : 2;
    in.hw1 = hw1;
    in.writes = thumb::written_registers(hw1, hw2);
    if (const auto op = thumb::decode_memop(hw1, hw2)) {
      in.has_op = true;
      in.op = *op;
      std::uint8_t& n = op->load ? out.loads : out.stores;
      // Stops at 255 because a wrapped count could come round to 1 and pass for a single load or
      // store.
      if (n < 255) ++n;
      std::int16_t& first = op->load ? out.load_at : out.store_at;
      if (first < 0) first = static_cast<std::int16_t>(out.insns.size());
    }
    out.has_it = out.has_it || thumb::is_it(hw1);
    out.insns.push_back(in);
    off += in.length;
  }
  std::size_t k = 0;
  timing::walk_block(block.code, block.size, [&](std::uint32_t, const timing::Insn&, unsigned cycles) {
    if (k < out.insns.size()) out.insns[k++].cycles = static_cast<std::uint16_t>(cycles);
  });
  const auto quick = [&](std::uint8_t n, std::int16_t at, AccessSite& site) {
    // The count is tested first: with no such instruction `at` is still -1 and must not be used as
    // an index.
    if (n != 1 || out.has_it || out.insns[static_cast<std::size_t>(at)].op.count != 1) return false;
    const Insn& in = out.insns[static_cast<std::size_t>(at)];
    site = AccessSite{block.addr + in.offset,
                      static_cast<std::uint16_t>(at),
                      in.cycles,
                      0,
                      in.length,
                      static_cast<std::size_t>(at) + 1 == out.insns.size(),
                      0,
                      false,
                      in.op};
    return true;
  };
  out.quick_load = quick(out.loads, out.load_at, out.load_site);
  out.quick_store = quick(out.stores, out.store_at, out.store_site);
}

const AccessSites::Decoded& AccessSites::decoded(const Block& block) {
  if (!block.cacheable) {
    decode(block, scratch_);
    return scratch_;
  }
  // Blocks a page apart must not share a slot: the halfword index, scattered.
  Decoded& d = cache_[((block.addr >> 1) * 0x9E37'79B1u) >> (32 - kCacheBits)];
  // An empty slot has size 0, which no block reaching here from find has, so it is always decoded.
  if (d.addr != block.addr || d.size != block.size) decode(block, d);
  return d;
}

// Drops each cached block that overlaps the range, even by one byte; a block that merely ends at
// `begin` or starts at `end` stays.
void AccessSites::forget(std::uint32_t begin, std::uint32_t end) {
  for (auto& d : cache_)
    if (d.size != 0 && d.addr < end && begin < d.addr + d.size) d = Decoded{};
}

bool AccessSites::find(const Block& block, const Access& access, const AccessSite* previous, const Registers& regs,
                       AccessSite& out) {
  if (!block.code || block.size == 0) return false;
  const Decoded& d = decoded(block);
  const std::size_t n = d.insns.size();

  // The first instruction (and access of it) the access may be from.
  std::size_t from = 0;
  unsigned from_access = 0;
  if (previous) {
    // `previous` may be the same object as `out`, so its position is copied here before anything
    // is written to `out`. For an instruction of two accesses, access 0 leads to access 1 of the
    // same one, and access 1 to access 0 of the next.
    from = previous->index;
    from_access = previous->access + 1u;
    if (from_access >= previous->op.count) {
      ++from;
      from_access = 0;
    }
  }

  std::array<std::uint32_t, 17> value;  // valid where `have` says
  std::uint32_t have = 0;
  const auto reg = [&](unsigned r) {
    // Each register is fetched at most once per find, and only if a candidate needs it; bit r of
    // `have` marks it as fetched.
    if (!((have >> r) & 1u)) {
      value[r] = regs.read(regs.context, r);
      have |= 1u << r;
    }
    return value[r];
  };
  const auto site = [&](std::size_t i, unsigned j, std::uint8_t it) {
    const Insn& in = d.insns[i];
    out.pc = block.addr + in.offset;
    out.index = static_cast<std::uint16_t>(i);
    out.cycles = in.cycles;
    out.access = static_cast<std::uint8_t>(j);
    out.length = in.length;
    out.last = i + 1 == n;
    out.it = it;
    out.uncertain = false;
    out.op = in.op;
    return true;
  };

  // The only instruction of this direction in the block, moving one item: it made the access.
  if (!previous && block.it == 0 && (access.store ? d.quick_store : d.quick_load)) {
    out = access.store ? d.store_site : d.load_site;
    return true;
  }

  // The first load or store from `from` on whose access, worked out from the registers as they
  // are, covers the address (and, for a store, whose register holds the value).
  const auto match = [&](std::size_t i, std::uint8_t it_here, unsigned from_j) -> std::optional<unsigned> {
    const Insn& in = d.insns[i];
    const thumb::MemOp& op = in.op;
    if (thumb::in_it_block(it_here)) {
      const std::uint32_t apsr = reg(16);
      const ff::Flags flags{(apsr >> 31 & 1) != 0, (apsr >> 30 & 1) != 0, (apsr >> 29 & 1) != 0, (apsr >> 28 & 1) != 0};
      if (!ff::detail::condition_holds(it_here >> 4, flags)) return std::nullopt;
    }
    const std::uint32_t first = thumb::first_address(op, block.addr + in.offset, reg);
    const unsigned step = op.kind == thumb::MemOp::Kind::Multiple || op.kind == thumb::MemOp::Kind::Dual ? 4 : op.size;
    for (unsigned j = from_j; j < op.count; ++j) {
      // The subtraction is unsigned, so one compare checks both ends: for a 4-byte item at 0x100,
      // address 0x102 gives 2 and fits, while 0xFE wraps to 0xFFFFFFFE and does not.
      if (access.address - (first + j * step) >= op.size) continue;
      // A store's value is the register's as it is now (the instruction has not changed it).
      const unsigned r = op.register_of(j);
      const bool core_value = op.kind != thumb::MemOp::Kind::Fp && op.kind != thumb::MemOp::Kind::FpMultiple;
      if (access.store && access.value && access.size == op.size && core_value && r < 15) {
        // Size 1 gives 0xFF and size 2 gives 0xFFFF; size 4 is handled apart because a shift by 32
        // is undefined.
        const std::uint32_t mask = op.size >= 4 ? 0xFFFF'FFFFu : (1u << (8 * op.size)) - 1;
        if ((reg(r) & mask) != (*access.value & mask)) return std::nullopt;
      }
      return j;
    }
    return std::nullopt;
  };
  const auto fits = [&](const Insn& in) { return in.has_op && in.op.load != access.store; };

  // Without an IT block the scan starts where the access may be from.
  const bool plain = !d.has_it && block.it == 0;
  std::uint8_t it = block.it;
  // Where IT matters the walk begins at 0 even if `from` is later, since ITSTATE has to be carried
  // through the instructions before it.
  for (std::size_t i = plain ? from : 0; i < n; ++i) {
    const Insn& in = d.insns[i];
    const std::uint8_t it_here = it;
    if (thumb::in_it_block(it))
      it = thumb::it_advance(it);
    else if (thumb::is_it(in.hw1))
      it = static_cast<std::uint8_t>(in.hw1 & 0xFF);
    if (i < from || !fits(in)) continue;
    // `from_access` applies to the instruction at `from` alone; later ones are tried from their
    // first access.
    const auto j = match(i, it_here, i == from ? from_access : 0);
    if (!j) continue;
    site(i, *j, it_here);
    // Another candidate after a write of this one's address registers: either may have made it.
    std::uint16_t written = 0;
    // `it` has already moved past instruction i, so the inner loop advances this copy only from
    // the next one on.
    std::uint8_t it_later = it;
    for (std::size_t k = i; k < n && !out.uncertain; ++k) {
      const Insn& later = d.insns[k];
      const std::uint8_t it_k = it_later;
      if (k > i) {
        if (thumb::in_it_block(it_later))
          it_later = thumb::it_advance(it_later);
        else if (thumb::is_it(later.hw1))
          it_later = static_cast<std::uint8_t>(later.hw1 & 0xFF);
        if ((written & in.op.address_registers()) && fits(later) && match(k, it_k, 0)) out.uncertain = true;
      }
      // Added after the test, so that a candidate is checked against writes from i up to the one
      // before it, instruction i's own included, but not against its own.
      written |= later.writes;
    }
    return true;
  }
  return false;
}

}  // namespace sim
