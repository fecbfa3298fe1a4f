/*
 * Does arithmetic on values of the form a + b*m so that one run stands for every pass, and replays
 * one sleep-to-sleep wake on top of it. An affine value moves in one direction, which is why the
 * helpers look only at the first value and at end(). Registers are fetched on first use; RAM is
 * tracked as cells in the result, where a store changes the cell and later loads read it back.
 * run_wake() chains three instruction segments, with exception entry and return modelled between
 * them as ordinary stores and loads.
 */
#include "pass_eval.h"

#include "pass_evaluator.h"

namespace sim::ff {
namespace detail {
namespace {

// Rounds towards minus infinity, so a negative sum still leaves a remainder in range: -1 shifted
// by 32 gives -1, and -1 + 2^32 is 0xFFFFFFFF.
std::int64_t floor_div_pow2(i128 v, int bits) { return static_cast<std::int64_t>(v >> bits); }  // arithmetic

}  // namespace

// Conditions come in pairs whose low bit inverts the test. Codes 14 and 15 return before that
// inversion, so both hold whatever the flags.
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

// `v` must have no bits set above `bits`. For 0xFF and 8 bits, the xor gives 0x7F and the
// subtraction wraps to 0xFFFFFFFF.
std::uint32_t sign_extend(std::uint32_t v, int bits) {
  const std::uint32_t m = 1u << (bits - 1);
  return (v ^ m) - m;
}

// A value of `bits` bits must stay in [0, 2^bits) in every pass; a 32-bit one must also keep
// its sign, so that its signed and unsigned readings are both affine.
void Evaluator::check_range(Lin v, int bits) {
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
Lin Evaluator::wrap(Lin s, int bits, std::int64_t* quotient) {
  // The quotient can only move one way with the pass, so equal values at both ends prove it equal
  // between them. 0xFFFFFFFC + 8 gives 2^32 + 4, hence quotient 1 and remainder 4.
  const std::int64_t q0 = floor_div_pow2(s.a, bits);
  const std::int64_t q1 = constant(s) ? q0 : floor_div_pow2(end(s), bits);
  if (q0 != q1) range();
  const Lin r{s.a - (q0 << bits), s.b};
  check_range(r, bits);
  if (quotient) *quotient = q0;
  return r;
}

Lin Evaluator::get(int n) {
  if (n == kPc) return Lin{static_cast<std::int64_t>(pc_ + 4), 0};
  const auto bit = static_cast<std::uint16_t>(1u << n);
  // The first use fetches the loop-head value and marks it read. A register that set() wrote first
  // already has its `used` bit, so it skips this and its head value is not recorded.
  if (!(out_.used & bit)) {
    const std::uint32_t v = (in_.known & bit) ? in_.r[n] : mem_.reg(n);
    out_.head[n] = v;
    out_.used |= bit;
    out_.read |= bit;
    r_[n] = Lin{v, in_.dr[n]};
    check_range(r_[n], 32);
  }
  return r_[n];
}

void Evaluator::set(int n, Lin v) {
  if (n == kPc) {
    fail();  // computed jumps are not followed
    return;
  }
  r_[n] = v;
  out_.used |= static_cast<std::uint16_t>(1u << n);
}

// N needs the first value only, since check_range() reports 32-bit values that change sign. A
// value that stays at or above zero can reach zero only at an end: 3, 2, 1, 0 differs between its
// ends and calls range().
void Evaluator::set_nz(Lin r) {
  flags_.n = r.a >= k31;
  const bool z0 = r.a == 0;
  if (!constant(r) && z0 != (end(r) == 0)) range();
  flags_.z = z0;
}

int Evaluator::sign_class(Lin s) {
  const auto cls = [](i128 v) { return v < -k31 ? -1 : (v >= k31 ? 1 : 0); };
  const int c0 = cls(s.a);
  if (!constant(s) && cls(end(s)) != c0) range();
  return c0;
}

Lin Evaluator::add_c(Lin x, Lin y, bool carry_in, bool set_flags) {
  const std::int64_t cin = carry_in ? 1 : 0;
  std::int64_t q = 0;
  const Lin r = wrap(Lin{x.a + y.a + cin, x.b + y.b}, 32, &q);
  // C comes from the unsigned quotient and V from the signed readings: 0x7FFFFFFF + 1 has quotient
  // 0 but a signed sum of 2^31, so C is clear and V set. Without `set_flags` the signed check does
  // not limit the range.
  if (set_flags) {
    const Lin sx = to_signed(x), sy = to_signed(y);
    flags_.v = sign_class(Lin{sx.a + sy.a + cin, sx.b + sy.b}) != 0;
    flags_.c = q != 0;
    set_nz(r);
  }
  return r;
}

// Shift of an immediate amount; returns the carry out through `carry`.
Lin Evaluator::shift(Lin x, unsigned type, unsigned amount, bool* carry) {
  if (type == 0) {  // LSL
    if (amount == 0) return x;
    if (constant(x)) {
      const auto v = static_cast<std::uint32_t>(x.a);
      *carry = (v >> (32 - amount)) & 1;
      return lit(v << amount);
    }
    // `x.a` can come close to 2^32, so a shift by 31 could overflow 64 signed bits; 30 still fits.
    if (amount > 30) {
      fail();
      return x;
    }
    std::int64_t q = 0;
    // The lowest quotient bit is the last bit shifted out: 0xC0000000 shifted by 1 leaves quotient
    // 1 and carry 1.
    const Lin r = wrap(Lin{x.a << amount, x.b << amount}, 32, &q);
    *carry = q & 1;
    return r;
  }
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
Cell* Evaluator::cell_at(std::uint32_t addr, unsigned size) {
  // Cells never overlap, because new_cell() is called only after this search found nothing. Null
  // means either no cell or an overlap that has failed the pass, so callers ask ok() before making
  // one. A byte at 0x102 overlaps a word at 0x100.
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

Cell* Evaluator::new_cell(std::uint32_t addr, unsigned size) {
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
  c = Cell{addr, size, false, Lin{*v, in_.slope_of(addr)}, {}};
  check_range(c.before, static_cast<int>(8 * size));
  c.after = c.before;
  return &c;
}

Lin Evaluator::load(Lin address, unsigned size, bool sign) {
  const std::uint32_t addr = need_const(address);
  if (!ok()) return {};
  Lin v{0, 0};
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
        out_.read_registers |= reg;
        if (reg) out_.bus_cycles += mem_.wait_cycles(addr);
        v = lit(*x);
        break;
      }
      case PassMemory::Kind::None: fail(); return {};
    }
  }
  if (sign && size < 4) v = lit(sign_extend(need_const(v), static_cast<int>(8 * size)));
  return v;
}

void Evaluator::store(Lin address, unsigned size, Lin value) {
  const std::uint32_t addr = need_const(address);
  if (!ok()) return;
  if (mem_.kind(addr, size) != PassMemory::Kind::Ram) {
    fail();
    return;
  }
  const Lin v = size == 4 ? value : wrap(value, static_cast<int>(8 * size));
  Cell* c = cell_at(addr, size);
  if (!c && ok()) c = new_cell(addr, size);
  if (!c) return;
  c->after = v;
  c->stored = true;
}

// Runs exactly `n` instructions; an expected end event must come from the last of them and from no
// earlier one.
void Evaluator::segment(unsigned n, End expected) {
  for (unsigned i = 0; i < n && ok(); ++i) {
    if (out_.instructions >= 4096) return fail();
    if (wake_->trace) wake_->trace[out_.instructions] = pc_;
    end_ = End::None;
    step();
    ++out_.instructions;
    if (end_ != End::None && (end_ != expected || i + 1 != n)) return fail();
  }
  // An IT block still open at the end breaks the shape as well.
  if (ok() && (end_ != expected || it_ != 0)) fail();
}

void Evaluator::run_wake(const WakeShape& w) {
  // A set wake_ is what lets system16() and system32() accept PRIMASK accesses and WFI.
  wake_ = &w;
  out_.used = 0;
  out_.read = 0;
  flags_ = in_.flags;
  primask_ = w.primask;
  pc_ = w.sleep_pc;
  const auto nzcv = [this] {
    return (flags_.n ? 1u << 31 : 0) | (flags_.z ? 1u << 30 : 0) | (flags_.c ? 1u << 29 : 0) |
           (flags_.v ? 1u << 28 : 0);
  };
  const auto word = [&](unsigned i) { return lit(w.frame + 4 * i); };
  constexpr int kFrameRegs[] = {0, 1, 2, 3, 12, kLr};

  // Thread code up to the instruction the exception is taken before.
  segment(w.before, End::None);
  if (ok() && (pc_ != w.exc_pc || primask_ || need_const(get(kSp)) != w.sp)) fail();
  // Entry: the frame, then the handler's registers.
  const std::uint32_t stacked_xpsr = w.xpsr_rest | nzcv();
  // The frame goes through store(), so its words become cells that the handler can load or change
  // like other RAM.
  for (unsigned i = 0; i < 6 && ok(); ++i) store(word(i), 4, get(kFrameRegs[i]));
  if (ok()) store(word(6), 4, lit(w.exc_pc));
  if (ok()) store(word(7), 4, lit(stacked_xpsr));
  for (unsigned i = 0; w.extended && i < w.fp.size() && ok(); ++i) store(word(8 + i), 4, lit(w.fp[i]));
  set(kLr, lit(w.exc_return));
  set(kSp, lit(w.frame));
  pc_ = w.vector & ~1u;
  segment(w.handler, End::ExcReturn);
  if (ok() && exc_return_ != w.exc_return) fail();
  // Return: the frame back, as the handler left it; the return address and xPSR unchanged.
  if (ok() && (need_const(load(word(6), 4)) != w.exc_pc || need_const(load(word(7), 4)) != stacked_xpsr)) fail();
  for (unsigned i = 0; w.extended && i < w.fp.size() && ok(); ++i)
    if (need_const(load(word(8 + i), 4)) != w.fp[i]) fail();  // the FP registers come back as they were
  // Read back through the cells, so a handler that edited a stacked register changes what the
  // thread gets.
  for (unsigned i = 0; i < 6 && ok(); ++i) set(kFrameRegs[i], load(word(i), 4));
  set(kSp, lit(w.sp));
  flags_ = Flags{(stacked_xpsr >> 31 & 1) != 0, (stacked_xpsr >> 30 & 1) != 0, (stacked_xpsr >> 29 & 1) != 0,
                 (stacked_xpsr >> 28 & 1) != 0};
  pc_ = w.exc_pc;
  // Thread code back to the WFI.
  segment(w.after, End::Wfi);
  // Ending where it began, with the same PRIMASK, is what lets the result stand for repeated
  // wakes.
  if (ok() && (pc_ != w.sleep_pc || primask_ != w.primask)) fail();
  finish();
}

}  // namespace detail

void eval_wake(const WakeShape& shape, const PassState& in, std::int64_t last, PassMemory& mem, PassResult& out) {
  detail::Evaluator e(in, last, mem, out);
  e.run_wake(shape);
}

void eval_pass(std::uint32_t head, const PassState& in, std::int64_t last, PassMemory& mem, PassResult& out,
               unsigned max_instructions, std::uint32_t* trace) {
  detail::Evaluator e(in, last, mem, out);
  e.run(head, max_instructions, trace);
}

}  // namespace sim::ff
