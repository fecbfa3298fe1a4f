/*
 * Runs one trip of a Thumb loop symbolically, from its head back to its head, with register and
 * memory values held as a + b*k, where k counts the passes from 0 to last. eval_pass() builds an
 * Evaluator whose run() fetches and decodes one instruction at a time; the decoders take operands
 * through get() and load(), combine them with helpers such as add_c() and shift(), and hand
 * results to set() and store(). Simulated memory is not written: stored values gather in the
 * result's cells, where later loads of the same pass find them. A value that leaves its straight
 * line, or a flag that would differ between passes, turns the verdict to Range or Unsupported and
 * ends the run, so one trip speaks for all passes.
 */
#include "pass_eval.h"

#include <bit>

namespace sim::ff {
namespace {

using i128 = __int128;
using Verdict = PassResult::Verdict;
constexpr std::int64_t k31 = std::int64_t{1} << 31;
constexpr std::int64_t k32 = std::int64_t{1} << 32;
constexpr int kSp = 13, kLr = 14, kPc = 15;

// The shift rounds towards minus infinity, so a negative sum gets a quotient of -1 rather than 0:
// -4 with 32 bits gives -1, and wrap() then yields 2^32 - 4.
std::int64_t floor_div_pow2(i128 v, int bits) { return static_cast<std::int64_t>(v >> bits); }  // arithmetic

// Conditions come in pairs: the upper three bits pick the test and bit 0 inverts it. For example
// 0xB (LT) takes case 5, n == v, and negates it. 0xE and 0xF return true before the inversion.
bool condition_holds(unsigned cond, const Flags& f) {
  bool r = false;
  switch (cond >> 1) {
    case 0: r = f.z; break;
    case 1: r = f.c; break;
    case 2: r = f.n; break;
    case 3: r = f.v; break;
    case 4: r = f.c && !f.z; break;
    case 5: r = f.n == f.v; break;
    case 6: r = f.n == f.v && !f.z; break;
    default: return true;
  }
  return (cond & 1) ? !r : r;
}

// `v` must have no bits set above `bits`. For 0xFE and 8 bits: 0xFE ^ 0x80 = 0x7E, minus 0x80
// gives 0xFFFFFFFE.
std::uint32_t sign_extend(std::uint32_t v, int bits) {
  const std::uint32_t m = 1u << (bits - 1);
  return (v ^ m) - m;
}

class Evaluator {
 public:
  Evaluator(const PassState& in, std::int64_t last, PassMemory& mem, PassResult& out)
      : in_(in), last_(last), mem_(mem), out_(out) {
    out_.cell_count = 0;
    out_.instructions = 0;
    out_.read_registers = false;
  }

  // The head test comes after the step, so the first instruction runs although pc_ starts at the
  // head. A loop of exactly max_instructions instructions is still accepted, because its return to
  // the head is seen before the limit is checked again.
  void run(std::uint32_t head, unsigned max_instructions) {
    out_.used = 0;
    out_.read = 0;
    flags_ = in_.flags;
    pc_ = head;
    while (ok()) {
      if (out_.instructions >= max_instructions) {
        fail();
        break;
      }
      step();
      ++out_.instructions;
      if (pc_ == head) break;
    }
    out_.verdict = verdict_;
    // Registers that were read but not changed are copied too. This also happens after a failure,
    // so the verdict has to be read before the register values or flags are used.
    for (int i = 0; i < 15; ++i)
      if (out_.used & (1u << i)) out_.r[i] = r_[i];
    out_.flags = flags_;
  }

 private:
  bool ok() const { return verdict_ == Verdict::Ok; }
  // Overwrites a Range verdict, while range() leaves an earlier verdict alone, so Unsupported wins
  // when both occur within one instruction.
  void fail() { verdict_ = Verdict::Unsupported; }
  void range() {
    if (ok()) verdict_ = Verdict::Range;
  }

  // The value in the last pass. Since a + b*k moves in one direction, checking k = 0 and k = last_
  // bounds all passes in between. The sum is 128 bits wide so that a long run cannot overflow it.
  i128 end(Lin v) const { return v.a + static_cast<i128>(v.b) * last_; }
  // With last_ == 0 there is a single pass, so a value with a slope counts as constant as well.
  bool constant(Lin v) const { return v.b == 0 || last_ == 0; }
  // For operations that have no straight-line result, such as AND or a right shift. After a
  // failure it still returns the value of pass 0, so callers can finish the instruction; the
  // verdict then stops run().
  std::uint32_t need_const(Lin v) {
    if (!constant(v)) fail();
    return static_cast<std::uint32_t>(v.a);
  }

  // A value of `bits` bits must stay in [0, 2^bits) in every pass; a 32-bit one must also keep
  // its sign, so that its signed and unsigned readings are both affine.
  void check_range(Lin v, int bits) {
    // A constant is not checked, so v.a must already lie in range. As an example of the sign rule,
    // a = 0x7FFFFFF0 with slope 8 passes for last_ = 1 (0x7FFFFFF8) but gives Range for last_ = 2,
    // where it reaches 0x80000000.
    if (constant(v)) return;
    if (v.b >= k31 || v.b <= -k31) {
      fail();
      return;
    }
    const i128 e = end(v);
    if (e < 0 || e >= (static_cast<i128>(1) << bits)) range();
    if (bits == 32 && ((v.a >> 31) != static_cast<std::int64_t>(e >> 31))) range();
  }

  // The integer `s` reduced to `bits` bits, with the same quotient in every pass.
  Lin wrap(Lin s, int bits, std::int64_t* quotient = nullptr) {
    // If the quotient changed between passes, the reduced value would jump by 2^bits and stop
    // being a straight line. With equal quotients, one subtraction of q0 * 2^bits is right for all
    // passes, and the slope stays as it is.
    const std::int64_t q0 = floor_div_pow2(s.a, bits);
    const std::int64_t q1 = constant(s) ? q0 : floor_div_pow2(end(s), bits);
    if (q0 != q1) range();
    const Lin r{s.a - (q0 << bits), s.b};
    check_range(r, bits);
    if (quotient) *quotient = q0;
    return r;
  }

  Lin get(int n) {
    // Reading PC gives the address of the current instruction plus 4, without aligning it. Literal
    // loads and ADR do not come through here and align for themselves.
    if (n == kPc) return Lin{static_cast<std::int64_t>(pc_ + 4), 0};
    const auto bit = static_cast<std::uint16_t>(1u << n);
    // The first use fetches the entry value and records it in head. The `read` bit therefore marks
    // registers whose entry value the pass depends on; one that is written first gets `used`
    // alone.
    if (!(out_.used & bit)) {
      // Even when the value comes from mem_, the slope is taken from in_.dr.
      const std::uint32_t v = (in_.known & bit) ? in_.r[n] : mem_.reg(n);
      out_.head[n] = v;
      out_.used |= bit;
      out_.read |= bit;
      r_[n] = Lin{v, in_.dr[n]};
      check_range(r_[n], 32);
    }
    return r_[n];
  }
  void set(int n, Lin v) {
    if (n == kPc) {
      fail();  // computed jumps are not followed
      return;
    }
    r_[n] = v;
    out_.used |= static_cast<std::uint16_t>(1u << n);
  }
  static Lin lit(std::uint32_t v) { return Lin{v, 0}; }
  // Bitwise NOT as arithmetic: ~x is 2^32 - 1 - x, so the slope changes sign and a varying value
  // stays a straight line. {5, 2} becomes {0xFFFFFFFA, -2}.
  static Lin lnot(Lin v) { return Lin{0xFFFF'FFFFll - v.a, -v.b}; }

  // N can be read from pass 0 because check_range() keeps the top bit the same throughout. A
  // varying value that is never negative can touch zero only at an end, so comparing both ends
  // settles Z. A countdown {3, -1} has Z clear for last_ = 2 (it ends at 1) but gives Range for
  // last_ = 3, where the last pass reaches 0.
  void set_nz(Lin r) {
    flags_.n = r.a >= k31;
    const bool z0 = r.a == 0;
    if (!constant(r) && z0 != (end(r) == 0)) range();
    flags_.z = z0;
  }

  // Tells whether a signed sum lies below, inside or above the 32-bit signed range. A nonzero
  // class is an overflow: 0x7FFFFFFF + 1 is 2^31, class 1, so V is set.
  int sign_class(Lin s) {
    const auto cls = [](i128 v) { return v < -k31 ? -1 : (v >= k31 ? 1 : 0); };
    const int c0 = cls(s.a);
    if (!constant(s) && cls(end(s)) != c0) range();
    return c0;
  }
  // One subtraction serves all passes because the operand's top bit does not change between them.
  static Lin to_signed(Lin v) { return v.a >= k31 ? Lin{v.a - k32, v.b} : v; }

  // The quotient of the unsigned sum is the carry. Subtraction is x + ~y + 1: for 5 - 3 that is 5
  // + 0xFFFFFFFC + 1 = 0x100000002, so the result is 2 with C set (no borrow); 3 - 5 gives
  // 0xFFFFFFFE with C clear. The sum must keep one quotient over the passes even when no flags are
  // wanted.
  Lin add_c(Lin x, Lin y, bool carry_in, bool set_flags) {
    const std::int64_t cin = carry_in ? 1 : 0;
    std::int64_t q = 0;
    const Lin r = wrap(Lin{x.a + y.a + cin, x.b + y.b}, 32, &q);
    if (set_flags) {
      const Lin sx = to_signed(x), sy = to_signed(y);
      flags_.v = sign_class(Lin{sx.a + sy.a + cin, sx.b + sy.b}) != 0;
      flags_.c = q != 0;
      set_nz(r);
    }
    return r;
  }
  Lin sub(Lin x, Lin y, bool set_flags) { return add_c(x, lnot(y), true, set_flags); }

  // Shift of an immediate amount; returns the carry out through `carry`.
  Lin shift(Lin x, unsigned type, unsigned amount, bool* carry) {
    // `carry` is input as well as output: LSL by 0 leaves it alone and RRX shifts it in, so
    // callers load it with flags_.c first.
    if (type == 0) {  // LSL
      if (amount == 0) return x;
      if (constant(x)) {
        const auto v = static_cast<std::uint32_t>(x.a);
        *carry = (v >> (32 - amount)) & 1;
        return lit(v << amount);
      }
      // With at most 30, a 32-bit start shifted left stays below 2^62, within the 64-bit fields of
      // Lin. The last bit shifted out is the lowest bit of the quotient.
      if (amount > 30) {
        fail();
        return x;
      }
      std::int64_t q = 0;
      const Lin r = wrap(Lin{x.a << amount, x.b << amount}, 32, &q);
      *carry = q & 1;
      return r;
    }
    // A right shift or rotation drops low bits, which does not keep a varying value on a straight
    // line, so these need a constant.
    const std::uint32_t v = need_const(x);
    if (type == 1) {  // LSR, 0 means 32
      const unsigned n = amount == 0 ? 32 : amount;
      *carry = (static_cast<std::uint64_t>(v) >> (n - 1)) & 1;
      return lit(n == 32 ? 0 : v >> n);
    }
    if (type == 2) {  // ASR, 0 means 32
      const unsigned n = amount == 0 ? 32 : amount;
      const auto s = static_cast<std::int64_t>(static_cast<std::int32_t>(v));
      *carry = (s >> (n - 1)) & 1;
      // `s` is already sign-extended to 64 bits, so a shift by 31 leaves nothing but copies of the
      // sign bit, which is also the result for 32.
      return lit(static_cast<std::uint32_t>(s >> (n > 31 ? 31 : n)));
    }
    if (amount == 0) {  // RRX
      const bool c = *carry;
      *carry = v & 1;
      return lit((v >> 1) | (c ? 0x8000'0000u : 0));
    }
    const std::uint32_t r = std::rotr(v, static_cast<int>(amount));
    *carry = r >> 31;
    return lit(r);
  }

  // Memory. Addresses must be the same in every pass.
  Cell* cell_at(std::uint32_t addr, unsigned size) {
    // A null return has two meanings: no cell yet, or a failed overlap. Callers tell them apart
    // with ok(). An example of an overlap is a byte at 0x20000002 when a word cell exists at
    // 0x20000000.
    for (std::size_t i = 0; i < out_.cell_count; ++i) {
      Cell& c = out_.cells[i];
      if (c.addr == addr && c.size == size) return &c;
      if (addr < c.addr + c.size && c.addr < addr + size) {
        fail();  // overlapping accesses of other sizes: not followed
        return nullptr;
      }
    }
    return nullptr;
  }
  Cell* new_cell(std::uint32_t addr, unsigned size) {
    const auto v = mem_.load(addr, size);
    if (!v) {
      fail();
      return nullptr;
    }
    if (out_.cell_count == kMaxCells) {
      fail();
      return nullptr;
    }
    Cell& c = out_.cells[out_.cell_count++];
    // `before` keeps the value at the start of the pass and `after` follows the stores. A cell
    // that is only ever stored to is loaded here too, so its entry value is known.
    c = Cell{addr, size, false, Lin{*v, in_.slope_of(addr)}, {}};
    check_range(c.before, static_cast<int>(8 * size));
    c.after = c.before;
    return &c;
  }

  // An address that moves from pass to pass fails, so a loop that walks through a buffer is not
  // followed. The data at a fixed address may vary.
  Lin load(Lin address, unsigned size, bool sign = false) {
    const std::uint32_t addr = need_const(address);
    if (!ok()) return {};
    Lin v{0, 0};
    // An earlier access of this pass takes precedence over memory, so a load sees what the pass
    // stored before it.
    if (Cell* c = cell_at(addr, size)) {
      v = c->after;
    } else if (ok()) {
      switch (mem_.kind(addr, size)) {
        case PassMemory::Kind::Ram:
          if (Cell* n = new_cell(addr, size)) v = n->before;
          break;
        case PassMemory::Kind::Rom:
        case PassMemory::Kind::Register: {
          const bool reg = mem_.kind(addr, size) == PassMemory::Kind::Register;
          const auto x = mem_.load(addr, size);
          if (!x) {
            fail();
            return {};
          }
          // ROM and register contents are taken as the same in all passes. For registers that is
          // an assumption, and the flag tells the caller that the result rests on it.
          out_.read_registers |= reg;
          v = lit(*x);
          break;
        }
        case PassMemory::Kind::None: fail(); return {};
      }
    }
    if (sign && size < 4) v = lit(sign_extend(need_const(v), static_cast<int>(8 * size)));
    return v;
  }

  void store(Lin address, unsigned size, Lin value) {
    const std::uint32_t addr = need_const(address);
    if (!ok()) return;
    if (mem_.kind(addr, size) != PassMemory::Kind::Ram) {
      fail();
      return;
    }
    // A narrow store keeps the low bits, with a quotient that must not change. Storing {0x1F0, 4}
    // as a byte gives {0xF0, 4} for last_ = 3 (ends at 0x1FC) but Range for last_ = 4, where 0x200
    // begins the next 256.
    const Lin v = size == 4 ? value : wrap(value, static_cast<int>(8 * size));
    Cell* c = cell_at(addr, size);
    if (!c && ok()) c = new_cell(addr, size);
    if (!c) return;
    c->after = v;
    c->stored = true;
  }

  // pc_ stays at the current instruction until step() ends, because decoders still work out
  // addresses from it. The target waits in next_pc_.
  void branch_to(std::uint32_t target) {
    next_pc_ = target & ~1u;
    branched_ = true;
  }
  void branch_exchange(Lin target) {
    const std::uint32_t t = need_const(target);
    if (!(t & 1u) || t >= 0xF000'0000u) fail();  // ARM state or an exception return
    branch_to(t);
  }

  // Data processing shared by the 32-bit immediate and shifted-register forms (ARMv7-M A5.3.1).
  void data_op(unsigned op, bool s, int rd, int rn, Lin operand, bool shifter_carry) {
    // The logical operations take C from the shifter or the immediate expansion and leave V
    // unchanged.
    const auto logical = [&](Lin r) {
      if (s) {
        set_nz(r);
        flags_.c = shifter_carry;
      }
      return r;
    };
    const auto need = [&](Lin v) { return lit(need_const(v)); };
    switch (op) {
      // Where rd is 15 the instruction is the compare form, which keeps nothing but the flags, so
      // it must have S set. The same test serves TEQ, CMN and CMP below.
      case 0: {  // AND, TST
        const Lin r = logical(lit(need_const(get(rn)) & need_const(operand)));
        if (rd != kPc) set(rd, r);
        else if (!s) fail();
        return;
      }
      case 1: set(rd, logical(lit(need_const(get(rn)) & ~need_const(operand)))); return;  // BIC
      // With rn 15 this is a move, and the operand passes through as it is. A varying value can
      // thus be copied, while a real ORR needs constants. MVN below works alike through lnot().
      case 2:  // ORR, MOV
        set(rd, logical(rn == kPc ? operand : lit(need_const(get(rn)) | need_const(operand))));
        return;
      case 3:  // ORN, MVN
        set(rd, logical(rn == kPc ? lnot(operand) : lit(need_const(get(rn)) | ~need_const(operand))));
        return;
      case 4: {  // EOR, TEQ
        const Lin r = logical(lit(need_const(get(rn)) ^ need_const(operand)));
        if (rd != kPc) set(rd, r);
        else if (!s) fail();
        return;
      }
      case 8: {  // ADD, CMN
        const Lin r = add_c(get(rn), operand, false, s);
        if (rd != kPc) set(rd, r);
        else if (!s) fail();
        return;
      }
      case 10: set(rd, add_c(get(rn), operand, flags_.c, s)); return;        // ADC
      case 11: set(rd, add_c(get(rn), lnot(operand), flags_.c, s)); return;  // SBC
      case 13: {                                                            // SUB, CMP
        const Lin r = sub(get(rn), operand, s);
        if (rd != kPc) set(rd, r);
        else if (!s) fail();
        return;
      }
      case 14: set(rd, sub(operand, get(rn), s)); return;  // RSB
      default: (void)need; fail(); return;
    }
  }

  // ThumbExpandImm_C.
  Lin expand_imm(std::uint32_t imm12, bool* carry) {
    // The byte patterns leave the carry alone: 0x155 has pattern 1 and byte 0x55, giving
    // 0x00550055. Otherwise the rotation is at least 8 and sets the carry: 0x400 is 0x80 rotated
    // right by 8, which is 0x80000000 with carry 1.
    if ((imm12 >> 10) == 0) {
      const std::uint32_t b = imm12 & 0xFF;
      switch ((imm12 >> 8) & 3) {
        case 0: return lit(b);
        case 1: return lit((b << 16) | b);
        case 2: return lit((b << 24) | (b << 8));
        default: return lit((b << 24) | (b << 16) | (b << 8) | b);
      }
    }
    const std::uint32_t v = std::rotr(0x80u | (imm12 & 0x7F), static_cast<int>(imm12 >> 7));
    *carry = v >> 31;
    return lit(v);
  }

  void step() {
    const auto hw = mem_.code(pc_);
    if (!hw) return fail();
    branched_ = false;
    const std::uint32_t h = *hw;
    // A first halfword whose top five bits are 0x1D, 0x1E or 0x1F starts a 32-bit instruction.
    // 0x1C is the 16-bit B.
    bool wide = (h >> 11) >= 0x1D;
    if (wide) {
      const auto hw2 = mem_.code(pc_ + 2);
      if (!hw2) return fail();
      step32(h, *hw2);
    } else {
      step16(h);
    }
    pc_ = branched_ ? next_pc_ : pc_ + (wide ? 4 : 2);
  }

  void step16(std::uint32_t h) {
    const int rd = h & 7, rn = (h >> 3) & 7, rm = (h >> 6) & 7;
    const int r8 = (h >> 8) & 7;
    bool c = flags_.c;
    switch (h >> 11) {
      case 0x00: case 0x01: case 0x02: {  // LSL, LSR, ASR (immediate); LSL #0 is MOVS
        const Lin r = shift(get(rn), h >> 11, (h >> 6) & 31, &c);
        set(rd, r);
        set_nz(r);
        flags_.c = c;
        return;
      }
      case 0x03: {
        // The rm field doubles as a 3-bit immediate when bit 10 is set, and bit 9 selects
        // subtraction. 0x1E49 has both bits and the field 1, so it is SUBS r1, r1, #1.
        const Lin y = (h & 0x400) ? lit((h >> 6) & 7) : get(rm);
        set(rd, (h & 0x200) ? sub(get(rn), y, true) : add_c(get(rn), y, false, true));
        return;
      }
      case 0x04: set(r8, lit(h & 0xFF)), set_nz(lit(h & 0xFF)); return;  // MOVS
      case 0x05: sub(get(r8), lit(h & 0xFF), true); return;             // CMP
      case 0x06: set(r8, add_c(get(r8), lit(h & 0xFF), false, true)); return;
      case 0x07: set(r8, sub(get(r8), lit(h & 0xFF), true)); return;
      // The base is rounded down to a word: an instruction at 0x08000102 counts from 0x08000104,
      // not 0x08000106.
      case 0x09: set(r8, load(lit(((pc_ + 4) & ~3u) + (h & 0xFF) * 4), 4)); return;  // LDR literal
      case 0x14: set(r8, lit(((pc_ + 4) & ~3u) + (h & 0xFF) * 4)); return;          // ADR
      case 0x15: set(r8, add_c(get(kSp), lit((h & 0xFF) * 4), false, false)); return;
      case 0x1C: {  // B
        // The offset counts halfwords from pc_ + 4. 0xE7FE gives 0xFFC, which is -4 in 12 bits, so
        // it branches to itself.
        branch_to(pc_ + 4 + sign_extend((h & 0x7FF) << 1, 12));
        return;
      }
      default: break;
    }
    if ((h >> 10) == 0x10) return alu16(h);
    if ((h >> 10) == 0x11) return special16(h);
    if ((h >> 12) == 0x5) {  // load/store, register offset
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
      if (l) set(rd, load(addr, size));
      else store(addr, size, get(rd));
      return;
    }
    if ((h >> 12) == 0x8) {  // STRH/LDRH, immediate
      const Lin addr = add_c(get(rn), lit(((h >> 6) & 31) * 2), false, false);
      if (h & 0x800) set(rd, load(addr, 2));
      else store(addr, 2, get(rd));
      return;
    }
    if ((h >> 12) == 0x9) {  // SP-relative
      const Lin addr = add_c(get(kSp), lit((h & 0xFF) * 4), false, false);
      if (h & 0x800) set(r8, load(addr, 4));
      else store(addr, 4, get(r8));
      return;
    }
    if ((h >> 12) == 0xB) return misc16(h);
    if ((h >> 12) == 0xC) {  // STMIA / LDMIA
      const unsigned list = h & 0xFF;
      if (list == 0) return fail();
      // The address is copied before the loop, so an LDM that overwrites its own base register
      // still loads the rest from the right places.
      Lin addr = get(r8);
      for (int i = 0; i < 8; ++i) {
        if (!(list & (1u << i))) continue;
        if (h & 0x800) set(i, load(addr, 4));
        else store(addr, 4, get(i));
        addr = add_c(addr, lit(4), false, false);
      }
      // A load whose list includes the base keeps the loaded value; in the other cases the base
      // moves past the last word.
      if (!(h & 0x800) || !(list & (1u << r8))) set(r8, addr);
      return;
    }
    if ((h >> 12) == 0xD) {
      const unsigned cond = (h >> 8) & 0xF;
      if (cond >= 0xE) return fail();  // UDF, SVC
      // One decision holds for all passes, because the flags are accepted only when they do not
      // change between them.
      if (condition_holds(cond, flags_)) branch_to(pc_ + 4 + sign_extend((h & 0xFF) << 1, 9));
      return;
    }
    fail();
  }

  void alu16(std::uint32_t h) {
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
      case 2: case 3: case 4: case 7: {  // shifts by register
        // Only the low byte of the shift register counts, so 0x101 shifts by 1. An amount of 0
        // leaves both value and carry alone and must not reach shift(), where 0 means 32 for LSR
        // and ASR.
        const std::uint32_t n = need_const(y) & 0xFF;
        const unsigned type = ((h >> 6) & 0xF) == 2 ? 0 : ((h >> 6) & 0xF) == 3 ? 1 : ((h >> 6) & 0xF) == 4 ? 2 : 3;
        Lin r = x;
        if (n != 0) {
          if (n >= 32 || (type == 3 && n % 32 == 0)) return fail();
          r = shift(x, type, n, &c);
        }
        logical(r);
        flags_.c = c;
        return;
      }
      case 5: set(rdn, add_c(x, y, flags_.c, true)); return;         // ADC
      case 6: set(rdn, add_c(x, lnot(y), flags_.c, true)); return;   // SBC
      case 8: set_nz(lit(need_const(x) & need_const(y))); return;    // TST
      case 9: set(rdn, sub(lit(0), y, true)); return;                // RSB #0
      case 10: sub(x, y, true); return;                              // CMP
      case 11: add_c(x, y, false, true); return;                     // CMN
      case 12: logical(lit(need_const(x) | need_const(y))); return;  // ORR
      case 13: logical(mul(x, y)); return;                           // MUL
      case 14: logical(lit(need_const(x) & ~need_const(y))); return; // BIC
      default: logical(lnot(y)); return;                             // MVN
    }
  }

  Lin mul(Lin x, Lin y) {
    // The product of two varying values would be quadratic. With one constant factor both parts
    // scale: {100, 4} times 3 is {300, 12}. The bound on k keeps the 64-bit products from
    // overflowing.
    if (!constant(x) && !constant(y)) {
      fail();
      return {};
    }
    const Lin v = constant(x) ? y : x;
    const std::int64_t k = constant(x) ? x.a : y.a;
    if (constant(v)) return lit(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v.a) * static_cast<std::uint64_t>(k)));
    if (k >= (1 << 16) || v.b * k >= k31 || v.b * k <= -k31) {
      fail();
      return {};
    }
    return wrap(Lin{v.a * k, v.b * k}, 32);
  }

  void special16(std::uint32_t h) {
    const int rm = (h >> 3) & 0xF;
    // The register number is split: bit 7 of the instruction is its top bit, which makes r8 to r15
    // reachable.
    const int rdn = (h & 7) | ((h >> 4) & 8);
    switch ((h >> 8) & 3) {
      case 0: set(rdn, add_c(get(rdn), get(rm), false, false)); return;  // ADD (high registers)
      case 1: sub(get(rdn), get(rm), true); return;                       // CMP (high registers)
      case 2: set(rdn, get(rm)); return;                                  // MOV (high registers)
      default:
        if (h & 0x80) set(kLr, lit((pc_ + 2) | 1u));  // BLX
        branch_exchange(get(rm));
        return;
    }
  }

  void misc16(std::uint32_t h) {
    const int rd = h & 7, rm = (h >> 3) & 7;
    if ((h & 0xFF00) == 0xB000) {  // ADD/SUB SP, SP, #imm
      const Lin imm = lit((h & 0x7F) * 4);
      set(kSp, (h & 0x80) ? sub(get(kSp), imm, false) : add_c(get(kSp), imm, false, false));
      return;
    }
    if ((h & 0xF500) == 0xB100) {  // CBZ, CBNZ
      const Lin v = get(rd);
      const bool z0 = v.a == 0;
      // The same zero test as in set_nz(), made here because CBZ and CBNZ leave the flags
      // untouched.
      if (!constant(v) && z0 != (end(v) == 0)) range();
      if (z0 != static_cast<bool>(h & 0x800)) branch_to(pc_ + 4 + (((h >> 9) & 1) << 6) + (((h >> 3) & 31) << 1));
      return;
    }
    if ((h & 0xFF00) == 0xB200) {  // SXTH, SXTB, UXTH, UXTB
      const Lin v = get(rm);
      switch ((h >> 6) & 3) {
        case 0: set(rd, lit(sign_extend(need_const(v) & 0xFFFF, 16))); return;
        case 1: set(rd, lit(sign_extend(need_const(v) & 0xFF, 8))); return;
        // The zero extensions go through wrap(), so a varying value is allowed while its discarded
        // upper part stays the same. The sign extensions above need a constant.
        case 2: set(rd, wrap(v, 16)); return;
        default: set(rd, wrap(v, 8)); return;
      }
    }
    if ((h & 0xFE00) == 0xB400) {  // PUSH
      const unsigned list = (h & 0xFF) | ((h & 0x100) ? 1u << kLr : 0);
      if (list == 0) return fail();
      // SP drops by the whole size first and the registers then go upwards, lowest number at the
      // lowest address. PUSH {r4, lr} puts r4 at SP - 8 and LR at SP - 4.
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
      if (h & 0x100) {
        // A return address pushed earlier in the same pass comes back through its cell, so calls
        // inside the loop can be followed to their return.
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
    if (h == 0xBF00) return;  // NOP
    fail();                   // IT, other hints, CPS, BKPT
  }

  void step32(std::uint32_t h1, std::uint32_t h2) {
    if ((h1 & 0xF800) == 0xF000 && (h2 & 0x8000)) return branch32(h1, h2);
    if ((h1 & 0xFA00) == 0xF000 && !(h2 & 0x8000)) {  // data processing, modified immediate
      bool c = flags_.c;
      // The immediate is scattered: bit 10 of h1 becomes bit 11, bits 14:12 of h2 become bits
      // 10:8, and the low byte stays in place.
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
      // Equal counts at both ends mean equal counts between them. {0x10, 4} has 27 leading zeros
      // up to 0x1C (last_ = 3), but gives Range for last_ = 4, where 0x20 has 26.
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
    // The second mask requires 15 in bits 15:12 of h2. Another value there names a register to
    // accumulate, and that form is not handled.
    if ((h1 & 0xFFF0) == 0xFB00 && (h2 & 0xF0F0) == 0xF000)  // MUL
      return set((h2 >> 8) & 0xF, mul(get(h1 & 0xF), get(h2 & 0xF)));
    if ((h1 & 0xFE00) == 0xF800) return load_store32(h1, h2);
    if ((h1 & 0xFE50) == 0xE810 || (h1 & 0xFE50) == 0xE800) {  // LDM/STM (IA, DB)
      const unsigned op = (h1 >> 7) & 3;
      const bool l = h1 & 0x10, w = h1 & 0x20;
      const int rn = h1 & 0xF;
      // SP may not be in the list, nor PC in a store. Comparing the masked list with h2 rejects
      // such encodings instead of dropping the bits.
      const unsigned list = h2 & (l ? 0xDFFF : 0x5FFF);
      if ((op != 1 && op != 2) || list == 0 || list != h2 || rn == kPc) return fail();
      const Lin total = lit(4u * static_cast<unsigned>(std::popcount(list)));
      // The decrementing form also runs upwards, from a start below the base. Storing three
      // registers with SP at 0x20001000 starts at 0x20000FF4, which is also the value written
      // back.
      const Lin start = op == 1 ? get(rn) : sub(get(rn), total, false);
      Lin addr = start;
      Lin target{};
      for (int i = 0; i < 16; ++i) {
        if (!(list & (1u << i))) continue;
        // set() refuses PC, so the loaded target is kept aside until the base has been written
        // back.
        if (l && i == kPc) target = load(addr, 4);
        else if (l) set(i, load(addr, 4));
        else store(addr, 4, get(i));
        addr = add_c(addr, lit(4), false, false);
      }
      if (w && !(l && (list & (1u << rn)))) set(rn, op == 1 ? addr : start);
      if (l && (list & (1u << kPc))) branch_exchange(target);
      return;
    }
    fail();
  }

  void branch32(std::uint32_t h1, std::uint32_t h2) {
    const std::uint32_t s = (h1 >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
    if (h2 & 0x1000) {  // B.W (T4) and BL
      // J1 and J2 are stored inverted against the sign: when both are 1, I1 and I2 become copies
      // of S, as for short branches in either direction.
      const std::uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
      const std::uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((h1 & 0x3FF) << 12) | ((h2 & 0x7FF) << 1);
      if (h2 & 0x4000) set(kLr, lit((pc_ + 4) | 1u));
      else if ((h2 & 0xD000) != 0x9000) return fail();
      branch_to(pc_ + 4 + sign_extend(imm, 25));
      return;
    }
    if ((h2 & 0xD000) != 0x8000) return fail();
    const unsigned cond = (h1 >> 6) & 0xF;
    if (cond >= 0xE) return fail();  // MSR, MRS, hints, barriers
    // Unlike the form above, the conditional one uses J1 and J2 as they are, with J2 in the higher
    // place.
    const std::uint32_t imm = (s << 20) | (j2 << 19) | (j1 << 18) | ((h1 & 0x3F) << 12) | ((h2 & 0x7FF) << 1);
    if (condition_holds(cond, flags_)) branch_to(pc_ + 4 + sign_extend(imm, 21));
  }

  void plain_imm(std::uint32_t h1, std::uint32_t h2) {
    const int rd = (h2 >> 8) & 0xF, rn = h1 & 0xF;
    const std::uint32_t imm12 = ((h1 & 0x400) << 1) | ((h2 >> 4) & 0x700) | (h2 & 0xFF);
    const std::uint32_t imm16 = ((h1 & 0xF) << 12) | imm12;
    switch ((h1 >> 4) & 0x1F) {
      case 0x00:  // ADDW, ADR
        set(rd, rn == kPc ? lit(((pc_ + 4) & ~3u) + imm12) : add_c(get(rn), lit(imm12), false, false));
        return;
      case 0x0A:  // SUBW, ADR
        set(rd, rn == kPc ? lit(((pc_ + 4) & ~3u) - imm12) : sub(get(rn), lit(imm12), false));
        return;
      case 0x04: set(rd, lit(imm16)); return;                                           // MOVW
      // Replaces the upper half and keeps the lower: 0x1000 from MOVW followed by MOVT 0x2000
      // gives 0x20001000.
      case 0x0C: set(rd, lit((need_const(get(rd)) & 0xFFFF) | (imm16 << 16))); return;  // MOVT
      case 0x1C: {                                                                     // UBFX
        const unsigned lsb = ((h2 >> 10) & 0x1C) | ((h2 >> 6) & 3), width = (h2 & 0x1F) + 1;
        if (lsb + width > 32) return fail();
        // For lsb 4 and width 8, 0x12345678 gives 0x67. Width 32 is handled apart, since shifting
        // a 32-bit 1 by 32 is undefined.
        const std::uint32_t v = need_const(get(rn)) >> lsb;
        set(rd, lit(width == 32 ? v : v & ((1u << width) - 1)));
        return;
      }
      default: fail(); return;
    }
  }

  void load_store32(std::uint32_t h1, std::uint32_t h2) {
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
      // With P clear the access uses the old base and the offset is applied afterwards: LDR r0,
      // [r1], #4 loads from r1 and then adds 4 to it.
      addr = p ? offset_addr : get(rn);
      writeback = w;
      wb = offset_addr;
      if (writeback && rn == rt) return fail();
    } else if ((h2 & 0xFC0) == 0) {  // register offset, LSL #0..3
      bool c = false;
      addr = add_c(get(rn), shift(get(h2 & 0xF), 0, (h2 >> 4) & 3, &c), false, false);
    } else {
      return fail();
    }
    if (l) set(rt, load(addr, size, sign));
    else store(addr, size, get(rt));
    if (writeback) set(rn, wb);
  }

  const PassState& in_;
  const std::int64_t last_;
  PassMemory& mem_;
  // An entry is meaningful only once its bit in out_.used is set. Go through get(), which fills it
  // on first use.
  std::array<Lin, 15> r_;
  // Plain booleans, because a result whose flags would differ between passes has already changed
  // the verdict.
  Flags flags_;
  std::uint32_t pc_ = 0;
  std::uint32_t next_pc_ = 0;
  bool branched_ = false;
  PassResult& out_;
  Verdict verdict_ = Verdict::Ok;
};

}  // namespace

// Each call starts afresh and keeps nothing afterwards. `last` is the index of the last pass, so 0
// means a single pass. Entries of out.head are filled just for registers with their bit in
// out.read.
void eval_pass(std::uint32_t head, const PassState& in, std::int64_t last, PassMemory& mem, PassResult& out,
               unsigned max_instructions) {
  Evaluator e(in, last, mem, out);
  e.run(head, max_instructions);
}

}  // namespace sim::ff
