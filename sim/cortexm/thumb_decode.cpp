/*
 * Decodes Thumb halfwords far enough to tell which memory accesses an instruction makes, which
 * core registers it may write, and how the IT state runs through a block. The 16-bit and 32-bit
 * decoders turn a load or store into a MemOp; the written-register functions ask them first about
 * such encodings or fall back on them after their own tests, and answer 0xFFFF for a form they do
 * not know. The block functions walk from the block's start, because instruction lengths are mixed
 * and boundaries can be found only in that order. Nothing is kept between calls.
 */
#include "thumb_decode.h"

#include <bit>
#include <cstdlib>

namespace sim::thumb {
namespace {

std::uint32_t literal_base(std::uint32_t pc) { return (pc + 4) & ~3u; }

}  // namespace

unsigned MemOp::register_of(unsigned i) const {
  switch (kind) {
    case Kind::Dual: return i == 0 ? rt : rt2;
    case Kind::Multiple: {
      // Access i belongs to the i-th set bit counted from r0: for the list {r1, r4, lr}, i = 1
      // skips r1 and gives r4. An i past the end of the list gives kNoReg.
      unsigned left = i;
      for (unsigned r = 0; r < 16; ++r)
        if ((list >> r) & 1u) {
          if (left == 0) return r;
          --left;
        }
      return kNoReg;
    }
    // FP registers are numbered as single-precision ones, so a double advances by two: from d2 (rt
    // 4), access 1 is 6, the first half of d3.
    case Kind::FpMultiple: return rt + i * (size / 4);
    default: return rt;
  }
}

namespace {

// The other fields keep their defaults: one access at base + offset, no index register and no
// write-back. Callers change only what their encoding adds.
MemOp single(bool load, unsigned size, unsigned rn, unsigned rt) {
  MemOp op;
  op.load = load;
  op.size = static_cast<std::uint8_t>(size);
  op.rn = static_cast<std::uint8_t>(rn);
  op.rt = static_cast<std::uint8_t>(rt);
  return op;
}

MemOp multiple(bool load, unsigned rn, std::uint16_t list, bool below, bool wback) {
  MemOp op;
  op.kind = MemOp::Kind::Multiple;
  op.load = load;
  op.rn = static_cast<std::uint8_t>(rn);
  op.list = list;
  op.count = static_cast<std::uint8_t>(std::popcount(static_cast<unsigned>(list)));
  // The offset is the whole size of the transfer, signed by direction. PUSH {r4, lr} has count 2
  // and offset -8, so the first access and the new SP are both SP - 8. A POP of two registers has
  // offset 8 but starts at SP itself, because index is false.
  op.offset = (below ? -4 : 4) * op.count;
  op.index = below;
  op.wback = wback;
  return op;
}

// The 16-bit encodings (ARMv7-M A5.2).
std::optional<MemOp> decode16(std::uint16_t h) {
  // The fields overlap (rm3 is part of imm5), and each form below uses only those that its
  // encoding has.
  const unsigned lo3 = h & 7, rn3 = (h >> 3) & 7, rm3 = (h >> 6) & 7, imm5 = (h >> 6) & 0x1F, hi3 = (h >> 8) & 7;
  if ((h & 0xF800) == 0x4800) {  // LDR literal
    MemOp op = single(true, 4, 15, hi3);
    op.offset = static_cast<std::int32_t>((h & 0xFF) * 4);
    return op;
  }
  if ((h & 0xF000) == 0x5000) {  // register offset
    // Indexed by bits 11:9, in the order STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH.
    static constexpr std::uint8_t kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
    static constexpr bool kLoad[8] = {false, false, false, true, true, true, true, true};
    const unsigned opb = (h >> 9) & 7;
    MemOp op = single(kLoad[opb], kSize[opb], rn3, lo3);
    op.sign = opb == 3 || opb == 7;
    op.rm = static_cast<std::uint8_t>(rm3);
    return op;
  }
  if ((h & 0xE000) == 0x6000) {  // LDR/STR(B) immediate
    const bool byte = h & 0x1000;
    MemOp op = single(h & 0x800, byte ? 1 : 4, rn3, lo3);
    // The immediate counts units of the access size: 0x6848 is LDR r0, [r1, #4], with imm5 = 1.
    op.offset = static_cast<std::int32_t>(byte ? imm5 : imm5 * 4);
    return op;
  }
  if ((h & 0xF000) == 0x8000) {  // LDRH/STRH immediate
    MemOp op = single(h & 0x800, 2, rn3, lo3);
    op.offset = static_cast<std::int32_t>(imm5 * 2);
    return op;
  }
  if ((h & 0xF000) == 0x9000) {  // SP relative
    MemOp op = single(h & 0x800, 4, 13, hi3);
    op.offset = static_cast<std::int32_t>((h & 0xFF) * 4);
    return op;
  }
  // Bit 8 adds a register beyond r0-r7: LR for PUSH, PC for POP. So 0xB510 stores r4 and LR, and
  // 0xBD10 loads r4 and PC.
  if ((h & 0xFE00) == 0xB400)  // PUSH
    return multiple(false, 13, static_cast<std::uint16_t>((h & 0xFF) | ((h & 0x100) ? 1u << 14 : 0)), true, true);
  if ((h & 0xFE00) == 0xBC00)  // POP
    return multiple(true, 13, static_cast<std::uint16_t>((h & 0xFF) | ((h & 0x100) ? 1u << 15 : 0)), false, true);
  if ((h & 0xF000) == 0xC000) {  // STM (always written back), LDM (unless the base is loaded)
    const bool load = h & 0x800;
    const std::uint16_t list = h & 0xFF;
    if (list == 0) return std::nullopt;
    return multiple(load, hi3, list, false, !load || !((list >> hi3) & 1u));
  }
  return std::nullopt;
}

// The 32-bit encodings (ARMv7-M A5.3).
std::optional<MemOp> decode32(std::uint16_t h1, std::uint16_t h2) {
  const unsigned rn = h1 & 0xF, rt = (h2 >> 12) & 0xF;
  const std::uint32_t imm8 = h2 & 0xFF;
  if ((h1 & 0xFE40) == 0xE800) {  // LDM/STM (A5.3.5)
    // Only 1 (increment after) and 2 (decrement before) are load or store multiples.
    const unsigned op = (h1 >> 7) & 3;
    if ((op != 1 && op != 2) || h2 == 0) return std::nullopt;
    return multiple(h1 & 0x10, rn, h2, op == 2, h1 & 0x20);
  }
  if ((h1 & 0xFE40) == 0xE840) {  // dual, exclusive, table branch (A5.3.6)
    const bool p = h1 & 0x100, u = h1 & 0x80, w = h1 & 0x20, l = h1 & 0x10;
    // P or W set means LDRD or STRD. With both clear, the same space holds the exclusives and the
    // table branches.
    if (p || w) {
      MemOp op = single(l, 4, rn, rt);
      op.kind = MemOp::Kind::Dual;
      op.count = 2;
      op.rt2 = static_cast<std::uint8_t>((h2 >> 8) & 0xF);
      op.offset = static_cast<std::int32_t>(imm8 * 4) * (u ? 1 : -1);
      op.index = p;
      op.wback = w;
      return op;
    }
    MemOp op = single(l, 4, rn, rt);
    op.kind = MemOp::Kind::Exclusive;
    if (!u) {  // LDREX, STREX
      op.offset = static_cast<std::int32_t>(imm8 * 4);
      // Only a store has a status register. A load leaves rt2 at kNoReg, which written32 relies on
      // to tell them apart.
      if (!l) op.rt2 = static_cast<std::uint8_t>((h2 >> 8) & 0xF);
      return op;
    }
    const unsigned op3 = (h2 >> 4) & 0xF;
    if (l && (op3 == 0 || op3 == 1)) {  // TBB, TBH
      op.kind = MemOp::Kind::Table;
      op.size = static_cast<std::uint8_t>(op3 == 0 ? 1 : 2);
      op.rm = static_cast<std::uint8_t>(h2 & 0xF);
      // Table entries are one or two bytes, so op3 (0 or 1) is also the shift of the index.
      op.shift = static_cast<std::uint8_t>(op3);
      op.rt = 15;
      return op;
    }
    if (op3 != 4 && op3 != 5) return std::nullopt;
    op.size = static_cast<std::uint8_t>(op3 == 4 ? 1 : 2);  // the byte and halfword exclusives
    // These forms keep the status register in the low four bits, not in bits 11:8 as the word
    // STREX does.
    if (!l) op.rt2 = static_cast<std::uint8_t>(h2 & 0xF);
    return op;
  }
  if ((h1 & 0xFE00) == 0xF800) {  // single loads and stores (A5.3.7 to A5.3.10)
    const unsigned size_bits = (h1 >> 5) & 3;
    const bool load = h1 & 0x10, sign = h1 & 0x100;
    if (size_bits == 3 || (!load && sign)) return std::nullopt;
    if (load && rt == 15 && size_bits != 2) return std::nullopt;  // PLD, PLI: hints
    MemOp op = single(load, 1u << size_bits, rn, rt);
    op.sign = sign;
    // This test must precede the one on bit 7: for a literal that bit is the sign of the 12-bit
    // offset, while for other bases it selects the form.
    if (rn == 15) {  // literal
      if (!load) return std::nullopt;
      op.offset = static_cast<std::int32_t>(h2 & 0xFFF) * ((h1 & 0x80) ? 1 : -1);
      return op;
    }
    if (h1 & 0x80) {
      op.offset = static_cast<std::int32_t>(h2 & 0xFFF);
      return op;
    }
    // For example, F84D 0D04 is STR r0, [sp, #-4]!: P and W are set and U is clear, giving offset
    // -4, index and wback true.
    if (h2 & 0x800) {  // imm8 with P, U, W (P U !W: the unprivileged forms)
      const bool p = h2 & 0x400, u = h2 & 0x200, w = h2 & 0x100;
      if (!p && !w) return std::nullopt;
      op.offset = static_cast<std::int32_t>(imm8) * (u ? 1 : -1);
      op.index = p;
      op.wback = w;
      return op;
    }
    // In the register form bits 11:6 must be zero; the two bits below them are the shift.
    if ((h2 & 0xFC0) != 0) return std::nullopt;
    op.rm = static_cast<std::uint8_t>(h2 & 0xF);
    op.shift = static_cast<std::uint8_t>((h2 >> 4) & 3);
    return op;
  }
  if ((h1 & 0xEE00) == 0xEC00 && (h2 & 0x0E00) == 0x0A00) {  // VLDR/VSTR/VLDM/VSTM/VPUSH/VPOP (A6.5)
    const bool p = h1 & 0x100, u = h1 & 0x80, w = h1 & 0x20, l = h1 & 0x10, dbl = h2 & 0x100;
    const unsigned vd = (h2 >> 12) & 0xF, d = (h1 >> 6) & 1;
    // The extra bit d is the top bit of a double's number but the low bit of a single's: vd = 2
    // with d = 1 is s5, while vd = 8 with d = 0 is d8, stored as 16.
    MemOp op = single(l, dbl ? 8 : 4, rn, dbl ? ((d << 4) | vd) * 2 : (vd << 1) | d);
    if (p && !w) {
      op.kind = MemOp::Kind::Fp;
      op.offset = static_cast<std::int32_t>(imm8 * 4) * (u ? 1 : -1);
      return op;
    }
    // What passes is increment after (U alone) or decrement before (P with W).
    if (p == u || rn == 15 || imm8 == 0) return std::nullopt;  // the 64-bit register moves, and the unknown
    op.kind = MemOp::Kind::FpMultiple;
    // imm8 counts words, so doubles number half of it while the offset uses it whole: VPUSH {d8,
    // d9} has imm8 4, count 2 and offset -16.
    op.count = static_cast<std::uint8_t>(dbl ? imm8 / 2 : imm8);
    op.offset = static_cast<std::int32_t>(imm8 * 4) * (u ? 1 : -1);
    op.index = p;
    op.wback = w;
    return op;
  }
  return std::nullopt;
}

std::uint16_t bit(unsigned r) { return static_cast<std::uint16_t>(1u << r); }

std::uint16_t written16(std::uint16_t h) {
  const unsigned lo3 = h & 7, hi3 = (h >> 8) & 7;
  if ((h & 0xE000) == 0x0000) return bit(lo3);  // shifts, ADD/SUB (register, 3-bit immediate)
  if ((h & 0xE000) == 0x2000) return ((h >> 11) & 3) == 1 ? 0 : bit(hi3);  // MOV, CMP, ADD, SUB (8-bit)
  if ((h & 0xFC00) == 0x4000) {                                            // data processing
    const unsigned op = (h >> 6) & 0xF;
    return (op == 8 || op == 10 || op == 11) ? 0 : bit(lo3);  // TST, CMP, CMN write none
  }
  if ((h & 0xFC00) == 0x4400) {  // special data processing, branch and exchange
    // Bit 7 is the top bit of rd, so r8 to r15 can be reached: 0x4685 (MOV sp, r0) gives 13.
    const unsigned op = (h >> 8) & 3, rd = ((h >> 4) & 8) | lo3;
    if (op == 1) return 0;                         // CMP
    if (op == 3) return (h & 0x80) ? bit(14) : 0;  // BLX writes LR, BX nothing
    return bit(rd);
  }
  if (const auto op = decode16(h)) {
    std::uint16_t w = op->wback ? bit(op->rn) : 0;
    if (op->kind == MemOp::Kind::Multiple && op->load) w |= op->list;
    if (op->kind == MemOp::Kind::Single && op->load) w |= bit(op->rt);
    return w;
  }
  if ((h & 0xF000) == 0xA000) return bit(hi3);                              // ADR, ADD (SP plus immediate)
  if ((h & 0xF000) == 0xB000) {                                             // miscellaneous
    if ((h & 0xFF00) == 0xB000) return bit(13);                             // ADD/SUB SP
    // The mask leaves bits 11 and 9 free, which covers both CBZ and CBNZ with either value of the
    // offset's top bit.
    if ((h & 0xF500) == 0xB100) return 0;                                   // CBZ, CBNZ
    if ((h & 0xFF00) == 0xB200 || (h & 0xFF00) == 0xBA00) return bit(lo3);  // extends, reverses
    if ((h & 0xFF00) == 0xBE00 || (h & 0xFF00) == 0xBF00 || (h & 0xFFE0) == 0xB660) return 0;  // BKPT, IT, hints, CPS
    return 0xFFFF;
  }
  if ((h & 0xF000) == 0xD000 || (h & 0xF800) == 0xE000) return 0;  // branches, SVC, UDF
  // Encodings that decode16 turns down, such as an LDM with an empty list, also end here and count
  // as writing everything.
  return 0xFFFF;
}

std::uint16_t written32(std::uint16_t h1, std::uint16_t h2) {
  const unsigned rd = (h2 >> 8) & 0xF, rt = (h2 >> 12) & 0xF;
  if (const auto op = decode32(h1, h2)) {
    std::uint16_t w = op->wback ? bit(op->rn) : 0;
    switch (op->kind) {
      case MemOp::Kind::Single:
      case MemOp::Kind::Exclusive:
        if (op->load) w |= bit(op->rt);
        if (op->rt2 != MemOp::kNoReg) w |= bit(op->rt2);  // a store's status
        break;
      case MemOp::Kind::Dual:
        if (op->load) w |= static_cast<std::uint16_t>(bit(op->rt) | bit(op->rt2));
        break;
      case MemOp::Kind::Multiple:
        if (op->load) w |= op->list;
        break;
      // FP transfers and table branches add no register here; a written-back base is already in w.
      default: break;
    }
    return w;
  }
  // Compares and tests have 15 in the rd field and so report bit 15. The result is what may be
  // written, so an extra bit is allowed where a missing one is not.
  if ((h1 & 0xF800) == 0xF000 && (h2 & 0x8000) == 0) return bit(rd);  // data processing (immediates)
  if ((h1 & 0xF800) == 0xF000) {                                      // branches and miscellaneous control
    // Bits 14 and 12 of h2 divide this group: both set is BL, only bit 14 is BLX, only bit 12 is
    // B, and neither is a conditional branch or a control instruction.
    if ((h2 & 0x5000) == 0x5000) return bit(14);                      // BL
    if ((h2 & 0x5000) == 0x4000) return 0xFFFF;                       // BLX (immediate): not in v7-M
    if ((h2 & 0x1000) == 0x1000 || (h2 & 0x5000) == 0) {              // B, conditional B, MSR, MRS, hints
      const unsigned op = (h1 >> 4) & 0x7F;
      if ((h2 & 0x5000) == 0 && (op & 0x7E) == 0x3E) return bit(rd);  // MRS
      if ((h2 & 0x5000) == 0 && (op & 0x7E) == 0x38) return bit(13);  // MSR: may be MSP or PSP
      return 0;
    }
    return 0xFFFF;
  }
  if ((h1 & 0xFE00) == 0xEA00 || (h1 & 0xFF00) == 0xFA00 || (h1 & 0xFF80) == 0xFB00)
    return bit(rd);  // data processing (shifted register, register), multiply
  // A long multiply writes its low word to the register in bits 15:12 and its high word to the one
  // in bits 11:8.
  if ((h1 & 0xFF80) == 0xFB80) return static_cast<std::uint16_t>(bit(rd) | bit(rt));        // long multiply, divide
  // The direction of the move is not looked at, so both possible destinations are reported even
  // when the core registers are only read.
  if ((h1 & 0xEC00) == 0xEC00) return static_cast<std::uint16_t>(bit(rt) | bit(h1 & 0xF));  // coprocessor moves
  return 0xFFFF;
}

}  // namespace

std::optional<MemOp> decode_memop(std::uint16_t hw1, std::uint16_t hw2) {
  return is_32bit(hw1) ? decode32(hw1, hw2) : decode16(hw1);
}

std::uint32_t written_back(const MemOp& op, std::uint32_t base) {
  // The unsigned addition wraps, so a negative offset subtracts: 0x20001000 with -8 gives
  // 0x20000FF8.
  return op.wback ? base + static_cast<std::uint32_t>(op.offset) : base;
}

std::uint16_t written_registers(std::uint16_t hw1, std::uint16_t hw2) {
  return is_32bit(hw1) ? written32(hw1, hw2) : written16(hw1);
}

std::optional<std::uint8_t> it_state_at(const std::uint8_t* code, std::uint32_t block, std::uint32_t size,
                                        std::uint32_t target, std::uint8_t entry) {
  std::uint8_t it = entry;
  std::uint32_t off = 0;
  for (; off + 2 <= size && block + off != target;) {
    const std::uint16_t hw1 = halfword(code + off);
    // An IT instruction only loads the state, which the next instruction is the first to see.
    // After 0xBF0C (ITE EQ) the two instructions see 0x0C and 0x18, and the one after them sees 0.
    if (in_it_block(it))
      it = it_advance(it);
    else if (is_it(hw1))
      it = static_cast<std::uint8_t>(hw1 & 0xFF);
    // A 32-bit instruction cut off by the end of the block counts as two bytes, so off stops at
    // size and no byte beyond it is read.
    off += is_32bit(hw1) && off + 4 <= size ? 4 : 2;
  }
  // A target in the middle of an instruction never equals block + off, so the walk runs to the end
  // and fails here.
  if (block + off != target) return std::nullopt;
  return it;
}

std::uint32_t last_instruction(const std::uint8_t* code, std::uint32_t block, std::uint32_t size) {
  // A block shorter than one halfword returns its own start.
  std::uint32_t last = block;
  for (std::uint32_t off = 0; off + 2 <= size;) {
    last = block + off;
    off += is_32bit(halfword(code + off)) && off + 4 <= size ? 4 : 2;
  }
  return last;
}

}  // namespace sim::thumb
