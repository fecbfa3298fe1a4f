// The Thumb-2 subset of the pass evaluator: decoding and the effect of each instruction on
// affine values (ARMv7-M architecture manual, A5 and A7).
#include "pass_evaluator.h"

namespace sim::ff::detail {

// Data processing shared by the 32-bit immediate and shifted-register forms (ARMv7-M A5.3.1).
void Evaluator::data_op(unsigned op, bool s, int rd, int rn, Lin operand, bool shifter_carry) {
  // Logical operations take N and Z from the result and C from the shifter, and leave V as it was.
  const auto logical = [&](Lin r) {
    if (s) {
      set_nz(r);
      flags_.c = shifter_carry;
    }
    return r;
  };
  const auto need = [&](Lin v) { return lit(need_const(v)); };
  // With `rd` 15 the AND, EOR, ADD and SUB encodings are the pure tests TST, TEQ, CMN and CMP,
  // which are valid only with `s` set. The other cases hand `rd` straight to set(), which fails
  // for the PC. Numbers without a case fail too.
  switch (op) {
    case 0: {  // AND, TST
      const Lin r = logical(lit(need_const(get(rn)) & need_const(operand)));
      if (rd != kPc)
        set(rd, r);
      else if (!s)
        fail();
      return;
    }
    case 1: set(rd, logical(lit(need_const(get(rn)) & ~need_const(operand)))); return;  // BIC
    // `rn` 15 stands for MOV: the operand passes through without need_const(), so a moving
    // register can be copied. A real ORR needs constants.
    case 2:                                                                             // ORR, MOV
      set(rd, logical(rn == kPc ? operand : lit(need_const(get(rn)) | need_const(operand))));
      return;
    case 3:  // ORN, MVN
      set(rd, logical(rn == kPc ? lnot(operand) : lit(need_const(get(rn)) | ~need_const(operand))));
      return;
    case 4: {  // EOR, TEQ
      const Lin r = logical(lit(need_const(get(rn)) ^ need_const(operand)));
      if (rd != kPc)
        set(rd, r);
      else if (!s)
        fail();
      return;
    }
    case 8: {  // ADD, CMN
      const Lin r = add_c(get(rn), operand, false, s);
      if (rd != kPc)
        set(rd, r);
      else if (!s)
        fail();
      return;
    }
    case 10: set(rd, add_c(get(rn), operand, flags_.c, s)); return;        // ADC
    // x - y - !C is computed as x + ~y + C. 5 - 3 with C set gives 5 + 0xFFFFFFFC + 1 = 2^32 + 2:
    // the result is 2, and C is set for no borrow.
    case 11: set(rd, add_c(get(rn), lnot(operand), flags_.c, s)); return;  // SBC
    case 13: {                                                             // SUB, CMP
      const Lin r = sub(get(rn), operand, s);
      if (rd != kPc)
        set(rd, r);
      else if (!s)
        fail();
      return;
    }
    case 14: set(rd, sub(operand, get(rn), s)); return;  // RSB
    default:
      (void)need;
      fail();
      return;
  }
}

// ThumbExpandImm_C.
Lin Evaluator::expand_imm(std::uint32_t imm12, bool* carry) {
  // The pattern forms leave `carry` alone, so the caller's C survives: 0x1AB expands to 0x00AB00AB
  // and 0x2AB to 0xAB00AB00.
  if ((imm12 >> 10) == 0) {
    const std::uint32_t b = imm12 & 0xFF;
    switch ((imm12 >> 8) & 3) {
      case 0: return lit(b);
      case 1: return lit((b << 16) | b);
      case 2: return lit((b << 24) | (b << 8));
      default: return lit((b << 24) | (b << 16) | (b << 8) | b);
    }
  }
  // Here imm12 is at least 0x400, so the rotation is 8 to 31. For 0x47F it is 8, and 0xFF becomes
  // 0xFF000000 with carry 1.
  const std::uint32_t v = std::rotr(0x80u | (imm12 & 0x7F), static_cast<int>(imm12 >> 7));
  *carry = v >> 31;
  return lit(v);
}

void Evaluator::step() {
  const auto hw = mem_.code(pc_);
  if (!hw) return fail();
  // Cleared first so that only a branch taken by this instruction picks next_pc_ below. pc_ keeps
  // the instruction's own address until the end, as PC-relative operands and return addresses are
  // worked out from it.
  branched_ = false;
  const std::uint32_t h = *hw;
  bool wide = (h >> 11) >= 0x1D;
  if (it_ != 0) {
    // Inside an IT block. The flags are the same in every pass, so each instruction runs in all
    // of them or in none.
    const unsigned cond = it_ >> 4;
    // The state moves on before the condition is tested, so a skipped instruction uses up its slot
    // as well. ITE EQ starts as 0x0C: the first instruction sees condition 0, the state becomes
    // 0x18, the second sees condition 1, and the state returns to 0.
    it_ = (it_ & 7) == 0 ? 0 : static_cast<std::uint8_t>((it_ & 0xE0) | ((it_ << 1) & 0x1F));
    if (!condition_holds(cond, flags_)) {
      // A skipped instruction is not decoded, so one outside the subset does not fail the pass
      // here.
      pc_ += wide ? 4 : 2;
      return;
    }
    if (!wide) {
      // 16-bit data processing leaves the flags alone inside the block; the compares still set them.
      const bool compare =
          (h >> 11) == 0x05 || (h & 0xFF00) == 0x4500 ||
          ((h >> 10) == 0x10 && (((h >> 6) & 0xF) == 0x8 || ((h >> 6) & 0xF) >= 0xA) && ((h >> 6) & 0xF) <= 0xB);
      const Flags before = flags_;
      step16(h);
      if (!compare) flags_ = before;
      pc_ = branched_ ? next_pc_ : pc_ + 2;
      return;
    }
  }
  if (wide) {
    const auto hw2 = mem_.code(pc_ + 2);
    if (!hw2) return fail();
    step32(h, *hw2);
  } else {
    step16(h);
  }
  pc_ = branched_ ? next_pc_ : pc_ + (wide ? 4 : 2);
}

// Tries the top five bits first, then coarser groups; an encoding that no test claims reaches the
// final fail().
void Evaluator::step16(std::uint32_t h) {
  const int rd = h & 7, rn = (h >> 3) & 7, rm = (h >> 6) & 7;
  const int r8 = (h >> 8) & 7;
  bool c = flags_.c;
  switch (h >> 11) {
    case 0x00:
    case 0x01:
    case 0x02: {  // LSL, LSR, ASR (immediate); LSL #0 is MOVS
      const Lin r = shift(get(rn), h >> 11, (h >> 6) & 31, &c);
      set(rd, r);
      set_nz(r);
      flags_.c = c;
      return;
    }
    case 0x03: {
      const Lin y = (h & 0x400) ? lit((h >> 6) & 7) : get(rm);
      set(rd, (h & 0x200) ? sub(get(rn), y, true) : add_c(get(rn), y, false, true));
      return;
    }
    case 0x04: set(r8, lit(h & 0xFF)), set_nz(lit(h & 0xFF)); return;  // MOVS
    case 0x05: sub(get(r8), lit(h & 0xFF), true); return;              // CMP
    case 0x06: set(r8, add_c(get(r8), lit(h & 0xFF), false, true)); return;
    case 0x07: set(r8, sub(get(r8), lit(h & 0xFF), true)); return;
    // The base is rounded down to a word: at pc_ 0x102 it is 0x104, not 0x106.
    case 0x09: set(r8, load(lit(((pc_ + 4) & ~3u) + (h & 0xFF) * 4), 4)); return;  // LDR literal
    case 0x14: set(r8, lit(((pc_ + 4) & ~3u) + (h & 0xFF) * 4)); return;           // ADR
    case 0x15: set(r8, add_c(get(kSp), lit((h & 0xFF) * 4), false, false)); return;
    case 0x1C: {  // B
      // The offset counts halfwords, so 11 bits become a signed 12-bit byte offset. 0xE7FE gives
      // 0xFFC, which is -4, and the target is the branch itself.
      branch_to(pc_ + 4 + sign_extend((h & 0x7FF) << 1, 12));
      return;
    }
    default: break;
  }
  if ((h >> 10) == 0x10) return alu16(h);
  if ((h >> 10) == 0x11) return special16(h);
  if ((h >> 12) == 0x5) {  // load/store, register offset
    // The parts may move as long as the sum does not: a base rising by 4 and an index falling by 4
    // give a fixed address.
    const Lin addr = add_c(get(rn), get(rm), false, false);
    switch ((h >> 9) & 7) {
      case 0: store(addr, 4, get(rd)); return;
      case 1: store(addr, 2, get(rd)); return;
      case 2: store(addr, 1, get(rd)); return;
      case 3: set(rd, load(addr, 1, true)); return;
      case 4: set(rd, load(addr, 4)); return;
      case 5: set(rd, load(addr, 2)); return;
      case 6: set(rd, load(addr, 1)); return;
      default: set(rd, load(addr, 2, true)); return;
    }
  }
  if ((h >> 13) == 0x3) {  // STR/LDR/STRB/LDRB, immediate
    const bool byte = h & 0x1000, l = h & 0x800;
    const unsigned size = byte ? 1 : 4;
    const Lin addr = add_c(get(rn), lit(((h >> 6) & 31) * size), false, false);
    if (l)
      set(rd, load(addr, size));
    else
      store(addr, size, get(rd));
    return;
  }
  if ((h >> 12) == 0x8) {  // STRH/LDRH, immediate
    const Lin addr = add_c(get(rn), lit(((h >> 6) & 31) * 2), false, false);
    if (h & 0x800)
      set(rd, load(addr, 2));
    else
      store(addr, 2, get(rd));
    return;
  }
  if ((h >> 12) == 0x9) {  // SP-relative
    const Lin addr = add_c(get(kSp), lit((h & 0xFF) * 4), false, false);
    if (h & 0x800)
      set(r8, load(addr, 4));
    else
      store(addr, 4, get(r8));
    return;
  }
  if ((h >> 12) == 0xB) return misc16(h);
  if ((h >> 12) == 0xC) {  // STMIA / LDMIA
    const unsigned list = h & 0xFF;
    if (list == 0) return fail();
    // A local address walks upwards, so an LDM that overwrites its own base part way still reads
    // consecutive words.
    Lin addr = get(r8);
    for (int i = 0; i < 8; ++i) {
      if (!(list & (1u << i))) continue;
      if (h & 0x800)
        set(i, load(addr, 4));
      else
        store(addr, 4, get(i));
      addr = add_c(addr, lit(4), false, false);
    }
    // An LDM with its base in the list keeps the loaded value; otherwise the base ends just past
    // the last word.
    if (!(h & 0x800) || !(list & (1u << r8))) set(r8, addr);
    return;
  }
  if ((h >> 12) == 0xD) {
    const unsigned cond = (h >> 8) & 0xF;
    if (cond >= 0xE) return fail();  // UDF, SVC
    if (condition_holds(cond, flags_)) branch_to(pc_ + 4 + sign_extend((h & 0xFF) << 1, 9));
    return;
  }
  fail();
}

void Evaluator::alu16(std::uint32_t h) {
  const int rdn = h & 7, rm = (h >> 3) & 7;
  const Lin x = get(rdn), y = get(rm);
  bool c = flags_.c;
  const auto logical = [&](Lin r) {
    set(rdn, r);
    set_nz(r);
  };
  switch ((h >> 6) & 0xF) {
    case 0: logical(lit(need_const(x) & need_const(y))); return;
    case 1: logical(lit(need_const(x) ^ need_const(y))); return;
    case 2:
    case 3:
    case 4:
    case 7: {  // shifts by register
      const std::uint32_t n = need_const(y) & 0xFF;
      const unsigned type = ((h >> 6) & 0xF) == 2 ? 0 : ((h >> 6) & 0xF) == 3 ? 1 : ((h >> 6) & 0xF) == 4 ? 2 : 3;
      Lin r = x;
      // An amount of 0 keeps the value and C. It must not reach shift(), where 0 means 32 or RRX
      // for the right shifts. Amounts of 32 and more are not followed.
      if (n != 0) {
        if (n >= 32 || (type == 3 && n % 32 == 0)) return fail();
        r = shift(x, type, n, &c);
      }
      logical(r);
      flags_.c = c;
      return;
    }
    case 5: set(rdn, add_c(x, y, flags_.c, true)); return;          // ADC
    case 6: set(rdn, add_c(x, lnot(y), flags_.c, true)); return;    // SBC
    case 8: set_nz(lit(need_const(x) & need_const(y))); return;     // TST
    case 9: set(rdn, sub(lit(0), y, true)); return;                 // RSB #0
    case 10: sub(x, y, true); return;                               // CMP
    case 11: add_c(x, y, false, true); return;                      // CMN
    case 12: logical(lit(need_const(x) | need_const(y))); return;   // ORR
    case 13: logical(mul(x, y)); return;                            // MUL
    case 14: logical(lit(need_const(x) & ~need_const(y))); return;  // BIC
    default: logical(lnot(y)); return;                              // MVN
  }
}

Lin Evaluator::mul(Lin x, Lin y) {
  // The product of two moving values is quadratic in the pass number and so not affine.
  if (!constant(x) && !constant(y)) {
    fail();
    return {};
  }
  const Lin v = constant(x) ? y : x;
  const std::int64_t k = constant(x) ? x.a : y.a;
  // Unsigned arithmetic may wrap at 2^64 without changing the low 32 bits, which are all that is
  // kept.
  if (constant(v))
    return lit(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v.a) * static_cast<std::uint64_t>(k)));
  // `k` is tested first, so the products here and below are formed only for k under 2^16 and stay
  // well inside 64 bits. The slope limit matches the one in check_range(). 3 + 4m times 5 becomes
  // 15 + 20m.
  if (k >= (1 << 16) || v.b * k >= k31 || v.b * k <= -k31) {
    fail();
    return {};
  }
  return wrap(Lin{v.a * k, v.b * k}, 32);
}

void Evaluator::special16(std::uint32_t h) {
  const int rm = (h >> 3) & 0xF;
  const int rdn = (h & 7) | ((h >> 4) & 8);
  switch ((h >> 8) & 3) {
    case 0: set(rdn, add_c(get(rdn), get(rm), false, false)); return;  // ADD (high registers)
    case 1: sub(get(rdn), get(rm), true); return;                      // CMP (high registers)
    case 2: set(rdn, get(rm)); return;                                 // MOV (high registers)
    default:
      if (h & 0x80) set(kLr, lit((pc_ + 2) | 1u));  // BLX
      branch_exchange(get(rm));
      return;
  }
}

void Evaluator::misc16(std::uint32_t h) {
  const int rd = h & 7, rm = (h >> 3) & 7;
  if ((h & 0xFF00) == 0xB000) {  // ADD/SUB SP, SP, #imm
    const Lin imm = lit((h & 0x7F) * 4);
    set(kSp, (h & 0x80) ? sub(get(kSp), imm, false) : add_c(get(kSp), imm, false, false));
    return;
  }
  if ((h & 0xF500) == 0xB100) {  // CBZ, CBNZ
    const Lin v = get(rd);
    // As in set_nz(), zero can only occur at an end, so comparing both ends settles the choice for
    // every pass.
    const bool z0 = v.a == 0;
    if (!constant(v) && z0 != (end(v) == 0)) range();
    // Bit 11 is clear for CBZ and set for CBNZ. The offset is not sign-extended: it reaches 0 to
    // 126 bytes, forward only.
    if (z0 != static_cast<bool>(h & 0x800)) branch_to(pc_ + 4 + (((h >> 9) & 1) << 6) + (((h >> 3) & 31) << 1));
    return;
  }
  if ((h & 0xFF00) == 0xB200) {  // SXTH, SXTB, UXTH, UXTB
    const Lin v = get(rm);
    // The signed forms demand a constant; the unsigned ones go through wrap(), so a moving value
    // is accepted while its upper bits stay the same. UXTB turns 0x1F0 + m into 0xF0 + m up to m =
    // 15.
    switch ((h >> 6) & 3) {
      case 0: set(rd, lit(sign_extend(need_const(v) & 0xFFFF, 16))); return;
      case 1: set(rd, lit(sign_extend(need_const(v) & 0xFF, 8))); return;
      case 2: set(rd, wrap(v, 16)); return;
      default: set(rd, wrap(v, 8)); return;
    }
  }
  if ((h & 0xFE00) == 0xB400) {  // PUSH
    const unsigned list = (h & 0xFF) | ((h & 0x100) ? 1u << kLr : 0);
    if (list == 0) return fail();
    // The lowest register goes to the lowest address: three registers at SP 0x1000 are stored
    // upwards from 0xFF4. SP itself moves only after the stores.
    const Lin base = sub(get(kSp), lit(4u * static_cast<unsigned>(std::popcount(list))), false);
    Lin addr = base;
    for (int i = 0; i < 15; ++i) {
      if (!(list & (1u << i))) continue;
      store(addr, 4, get(i));
      addr = add_c(addr, lit(4), false, false);
    }
    set(kSp, base);
    return;
  }
  if ((h & 0xFE00) == 0xBC00) {  // POP
    const unsigned list = h & 0xFF;
    Lin addr = get(kSp);
    for (int i = 0; i < 8; ++i) {
      if (!(list & (1u << i))) continue;
      set(i, load(addr, 4));
      addr = add_c(addr, lit(4), false, false);
    }
    Lin target{};
    // The PC's word lies above the listed registers. It is loaded now, but the branch waits until
    // SP has its final value.
    if (h & 0x100) {
      target = load(addr, 4);
      addr = add_c(addr, lit(4), false, false);
    }
    set(kSp, addr);
    if (h & 0x100) branch_exchange(target);
    return;
  }
  if ((h & 0xFF00) == 0xBA00) {  // REV, REV16, REVSH
    const std::uint32_t v = need_const(get(rm));
    switch ((h >> 6) & 3) {
      case 0: set(rd, lit(__builtin_bswap32(v))); return;
      case 1: set(rd, lit(((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu))); return;
      case 3: set(rd, lit(sign_extend(((v & 0xFF) << 8) | ((v >> 8) & 0xFF), 16))); return;
      default: return fail();
    }
  }
  if (h == 0xBF00) return;                                     // NOP
  // A zero low nibble would be a hint, not an IT. An IT inside a block is not accepted and falls
  // through to fail().
  if ((h & 0xFF00) == 0xBF00 && (h & 0xF) != 0 && it_ == 0) {  // IT: the block is followed in step()
    it_ = static_cast<std::uint8_t>(h & 0xFF);
    return;
  }
  if (system16(h)) return;
  fail();  // other hints, CPS, BKPT
}

bool Evaluator::system16(std::uint32_t h) {
  // Outside a wake these instructions are refused, and the caller then fails the pass.
  if (!wake_) return false;
  switch (h) {
    case 0xB672: primask_ = true; return true;   // CPSID i
    case 0xB662: primask_ = false; return true;  // CPSIE i
    // Only records the event; segment() decides whether a WFI is allowed at this point.
    case 0xBF30: end_ = End::Wfi; return true;
    default: return false;
  }
}

bool Evaluator::system32(std::uint32_t h1, std::uint32_t h2) {
  if (!wake_) return false;
  constexpr std::uint32_t kPrimask = 0x10;
  if ((h1 & 0xFFF0) == 0xF380 && h2 == (0x8800 | kPrimask)) {  // MSR PRIMASK, Rn
    const int rn = h1 & 0xF;
    if (rn == kSp || rn == kPc) return false;
    primask_ = need_const(get(rn)) & 1u;
    return true;
  }
  if (h1 == 0xF3EF && (h2 & 0xF0FF) == (0x8000 | kPrimask)) {  // MRS Rd, PRIMASK
    const int rd = (h2 >> 8) & 0xF;
    if (rd == kSp || rd == kPc) return false;
    set(rd, lit(primask_ ? 1u : 0u));
    return true;
  }
  if (h1 == 0xF3AF && h2 == 0x8003) {  // WFI.W
    end_ = End::Wfi;
    return true;
  }
  return false;
}

void Evaluator::step32(std::uint32_t h1, std::uint32_t h2) {
  // Bit 15 of the second halfword separates branches and system instructions from data processing,
  // so this test comes first.
  if ((h1 & 0xF800) == 0xF000 && (h2 & 0x8000)) return branch32(h1, h2);
  if ((h1 & 0xFA00) == 0xF000 && !(h2 & 0x8000)) {  // data processing, modified immediate
    bool c = flags_.c;
    // Gathers a split field: bit 10 of `h1` becomes bit 11, bits 14 to 12 of `h2` become bits 10
    // to 8, and the low byte stays.
    const std::uint32_t imm12 = ((h1 & 0x400) << 1) | ((h2 >> 4) & 0x700) | (h2 & 0xFF);
    const Lin imm = expand_imm(imm12, &c);
    return data_op((h1 >> 5) & 0xF, h1 & 0x10, (h2 >> 8) & 0xF, h1 & 0xF, imm, c);
  }
  if ((h1 & 0xFA00) == 0xF200 && !(h2 & 0x8000)) return plain_imm(h1, h2);
  if ((h1 & 0xFE00) == 0xEA00) {  // data processing, shifted register
    bool c = flags_.c;
    const unsigned amount = ((h2 >> 10) & 0x1C) | ((h2 >> 6) & 3);
    const Lin operand = shift(get(h2 & 0xF), (h2 >> 4) & 3, amount, &c);
    return data_op((h1 >> 5) & 0xF, h1 & 0x10, (h2 >> 8) & 0xF, h1 & 0xF, operand, c);
  }
  if ((h1 & 0xFFF0) == 0xFAB0 && (h2 & 0xF0F0) == 0xF080) {  // CLZ
    const Lin v = get(h2 & 0xF);
    const auto clz = [](i128 x) { return static_cast<std::uint32_t>(std::countl_zero(static_cast<std::uint32_t>(x))); };
    const std::uint32_t n = clz(v.a);
    // The count can only move one way as the value does, so equal counts at both ends make the
    // result constant. Every value from 0x100 to 0x1FF gives 23.
    if (!constant(v) && clz(end(v)) != n) range();
    return set((h2 >> 8) & 0xF, lit(n));
  }
  if ((h1 & 0xFF80) == 0xFA00 && (h2 & 0xF0F0) == 0xF000) {  // LSL/LSR/ASR/ROR by register
    bool c = flags_.c;
    const std::uint32_t n = need_const(get(h2 & 0xF)) & 0xFF;
    const unsigned type = (h1 >> 5) & 3;
    Lin r = get(h1 & 0xF);
    if (n != 0) {
      if (n >= 32 || (type == 3 && n % 32 == 0)) return fail();
      r = shift(r, type, n, &c);
    }
    set((h2 >> 8) & 0xF, r);
    if (h1 & 0x10) {
      set_nz(r);
      flags_.c = c;
    }
    return;
  }
  if ((h1 & 0xFFF0) == 0xFB00 && (h2 & 0xF0F0) == 0xF000)  // MUL
    return set((h2 >> 8) & 0xF, mul(get(h1 & 0xF), get(h2 & 0xF)));
  if ((h1 & 0xFE00) == 0xF800) return load_store32(h1, h2);
  if ((h1 & 0xFE50) == 0xE810 || (h1 & 0xFE50) == 0xE800) {  // LDM/STM (IA, DB)
    const unsigned op = (h1 >> 7) & 3;
    const bool l = h1 & 0x10, w = h1 & 0x20;
    const int rn = h1 & 0xF;
    // SP may not be in the list, nor the PC for a store; if the mask drops any bit of `h2`, the
    // form is refused below.
    const unsigned list = h2 & (l ? 0xDFFF : 0x5FFF);
    if ((op != 1 && op != 2) || list == 0 || list != h2 || rn == kPc) return fail();
    const Lin total = lit(4u * static_cast<unsigned>(std::popcount(list)));
    // Decrement-before starts below the base by the whole size but still walks upwards, so the
    // lowest register is at the lowest address in both forms.
    const Lin start = op == 1 ? get(rn) : sub(get(rn), total, false);
    Lin addr = start;
    Lin target{};
    for (int i = 0; i < 16; ++i) {
      if (!(list & (1u << i))) continue;
      if (l && i == kPc)
        target = load(addr, 4);
      else if (l)
        set(i, load(addr, 4));
      else
        store(addr, 4, get(i));
      addr = add_c(addr, lit(4), false, false);
    }
    // Increment-after writes back the address past the last word, decrement-before the lowest one.
    // A loaded base wins over the writeback.
    if (w && !(l && (list & (1u << rn)))) set(rn, op == 1 ? addr : start);
    if (l && (list & (1u << kPc))) branch_exchange(target);
    return;
  }
  fail();
}

void Evaluator::branch32(std::uint32_t h1, std::uint32_t h2) {
  const std::uint32_t s = (h1 >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
  if (h2 & 0x1000) {  // B.W (T4) and BL
    // J1 and J2 are stored relative to the sign. BL 0xF000 0xF802 has S 0 and both J bits 1, so I1
    // and I2 are 0, the offset is 4 and the target is pc_ + 8.
    const std::uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
    const std::uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((h1 & 0x3FF) << 12) | ((h2 & 0x7FF) << 1);
    if (h2 & 0x4000)
      set(kLr, lit((pc_ + 4) | 1u));
    else if ((h2 & 0xD000) != 0x9000)
      return fail();
    branch_to(pc_ + 4 + sign_extend(imm, 25));
    return;
  }
  if ((h2 & 0xD000) != 0x8000) return fail();
  const unsigned cond = (h1 >> 6) & 0xF;
  if (cond >= 0xE) {  // MSR, MRS, hints, barriers
    if (!system32(h1, h2)) fail();
    return;
  }
  // Here J2 and J1 are plain offset bits, with J2 the higher, and the sign is bit 20.
  const std::uint32_t imm = (s << 20) | (j2 << 19) | (j1 << 18) | ((h1 & 0x3F) << 12) | ((h2 & 0x7FF) << 1);
  if (condition_holds(cond, flags_)) branch_to(pc_ + 4 + sign_extend(imm, 21));
}

void Evaluator::plain_imm(std::uint32_t h1, std::uint32_t h2) {
  const int rd = (h2 >> 8) & 0xF, rn = h1 & 0xF;
  const std::uint32_t imm12 = ((h1 & 0x400) << 1) | ((h2 >> 4) & 0x700) | (h2 & 0xFF);
  // MOVW and MOVT use the `rn` field as the top four bits of their immediate.
  const std::uint32_t imm16 = ((h1 & 0xF) << 12) | imm12;
  switch ((h1 >> 4) & 0x1F) {
    case 0x00:  // ADDW, ADR
      set(rd, rn == kPc ? lit(((pc_ + 4) & ~3u) + imm12) : add_c(get(rn), lit(imm12), false, false));
      return;
    case 0x0A:  // SUBW, ADR
      set(rd, rn == kPc ? lit(((pc_ + 4) & ~3u) - imm12) : sub(get(rn), lit(imm12), false));
      return;
    case 0x04: set(rd, lit(imm16)); return;                                           // MOVW
    case 0x0C: set(rd, lit((need_const(get(rd)) & 0xFFFF) | (imm16 << 16))); return;  // MOVT
    case 0x1C: {                                                                      // UBFX
      const unsigned lsb = ((h2 >> 10) & 0x1C) | ((h2 >> 6) & 3), width = (h2 & 0x1F) + 1;
      if (lsb + width > 32) return fail();
      // A width of 32 is handled apart below because shifting a 32-bit one by 32 is undefined.
      // With lsb 4 and width 8, 0xABC gives 0xAB.
      const std::uint32_t v = need_const(get(rn)) >> lsb;
      set(rd, lit(width == 32 ? v : v & ((1u << width) - 1)));
      return;
    }
    default: fail(); return;
  }
}

void Evaluator::load_store32(std::uint32_t h1, std::uint32_t h2) {
  const bool sign = h1 & 0x100, l = h1 & 0x10;
  const unsigned size_code = (h1 >> 5) & 3;
  if (size_code == 3) return fail();
  const unsigned size = 1u << size_code;
  const int rn = h1 & 0xF, rt = (h2 >> 12) & 0xF;
  if (rt == kPc || (!l && sign) || (sign && size == 4)) return fail();  // PLD, LDR pc, undefined forms
  Lin addr{};
  bool writeback = false;
  Lin wb{};
  if (rn == kPc) {
    const std::uint32_t base = (pc_ + 4) & ~3u;
    addr = lit((h1 & 0x80) ? base + (h2 & 0xFFF) : base - (h2 & 0xFFF));
  } else if (h1 & 0x80) {
    addr = add_c(get(rn), lit(h2 & 0xFFF), false, false);
  } else if (h2 & 0x800) {  // imm8 with P, U, W
    const bool p = h2 & 0x400, u = h2 & 0x200, w = h2 & 0x100;
    if (p && u && !w) return fail();  // unprivileged forms
    if (!p && !w) return fail();
    const Lin imm = lit(h2 & 0xFF);
    const Lin offset_addr = u ? add_c(get(rn), imm, false, false) : sub(get(rn), imm, false);
    // Post-indexing accesses the old base and writes back the moved one: with P 0, U 1, W 1 and
    // offset 4, the access is at rn and rn ends at rn + 4.
    addr = p ? offset_addr : get(rn);
    writeback = w;
    wb = offset_addr;
    // Base and data in one register would leave two results competing for it.
    if (writeback && rn == rt) return fail();
  } else if ((h2 & 0xFC0) == 0) {  // register offset, LSL #0..3
    bool c = false;
    // The shift is at most 3 and its carry is dropped, since addressing leaves the flags alone.
    addr = add_c(get(rn), shift(get(h2 & 0xF), 0, (h2 >> 4) & 3, &c), false, false);
  } else {
    return fail();
  }
  if (l)
    set(rt, load(addr, size, sign));
  else
    store(addr, size, get(rt));
  if (writeback) set(rn, wb);
}

}  // namespace sim::ff::detail
