// The pass evaluator's machine, shared by pass_eval.cpp (affine values, flags, memory cells)
// and pass_eval_thumb.cpp (the instructions).
#pragma once
#include <array>
#include <bit>
#include <cstdint>

#include "pass_eval.h"

namespace sim::ff::detail {

using i128 = __int128;
using Verdict = PassResult::Verdict;
constexpr std::int64_t k31 = std::int64_t{1} << 31;
constexpr std::int64_t k32 = std::int64_t{1} << 32;
constexpr int kSp = 13, kLr = 14, kPc = 15;

bool condition_holds(unsigned cond, const Flags& f);
std::uint32_t sign_extend(std::uint32_t v, int bits);

class Evaluator {
 public:
  Evaluator(const PassState& in, std::int64_t last, PassMemory& mem, PassResult& out)
      : in_(in), last_(last), mem_(mem), out_(out) {
    out_.cell_count = 0;
    out_.instructions = 0;
    out_.read_registers = false;
    out_.bus_cycles = 0;
  }

  // `trace`, when set: the address of every instruction, in order (max_instructions of room).
  void run(std::uint32_t head, unsigned max_instructions, std::uint32_t* trace) {
    out_.used = 0;
    out_.read = 0;
    flags_ = in_.flags;
    pc_ = head;
    while (ok()) {
      if (out_.instructions >= max_instructions) {
        fail();
        break;
      }
      if (trace) trace[out_.instructions] = pc_;
      step();
      ++out_.instructions;
      if (pc_ == head) break;
    }
    if (it_ != 0) fail();  // a loop head inside an IT block
    finish();
  }

  // The wake of eval_wake (pass_eval.cpp).
  void run_wake(const WakeShape& shape);

 private:
  void finish() {
    out_.verdict = verdict_;
    for (int i = 0; i < 15; ++i)
      if (out_.used & (1u << i)) out_.r[i] = r_[i];
    out_.flags = flags_;
  }
  // Wake: `n` instructions; the segment's own end (WFI, exception return) only as the last.
  enum class End { None, Wfi, ExcReturn };
  void segment(unsigned n, End expected);

  bool ok() const { return verdict_ == Verdict::Ok; }
  void fail() { verdict_ = Verdict::Unsupported; }
  void range() {
    if (ok()) verdict_ = Verdict::Range;
  }

  i128 end(Lin v) const { return v.a + static_cast<i128>(v.b) * last_; }
  bool constant(Lin v) const { return v.b == 0 || last_ == 0; }
  std::uint32_t need_const(Lin v) {
    if (!constant(v)) fail();
    return static_cast<std::uint32_t>(v.a);
  }

  // A value of `bits` bits must stay in [0, 2^bits) in every pass; a 32-bit one must also keep
  // its sign, so that its signed and unsigned readings are both affine.
  void check_range(Lin v, int bits);

  // The integer `s` reduced to `bits` bits, with the same quotient in every pass.
  Lin wrap(Lin s, int bits, std::int64_t* quotient = nullptr);

  Lin get(int n);
  void set(int n, Lin v);
  static Lin lit(std::uint32_t v) { return Lin{v, 0}; }
  static Lin lnot(Lin v) { return Lin{0xFFFF'FFFFll - v.a, -v.b}; }

  void set_nz(Lin r);

  int sign_class(Lin s);
  static Lin to_signed(Lin v) { return v.a >= k31 ? Lin{v.a - k32, v.b} : v; }

  Lin add_c(Lin x, Lin y, bool carry_in, bool set_flags);
  Lin sub(Lin x, Lin y, bool set_flags) { return add_c(x, lnot(y), true, set_flags); }

  // Shift of an immediate amount; returns the carry out through `carry`.
  Lin shift(Lin x, unsigned type, unsigned amount, bool* carry);

  // Memory. Addresses must be the same in every pass.
  Cell* cell_at(std::uint32_t addr, unsigned size);
  Cell* new_cell(std::uint32_t addr, unsigned size);

  Lin load(Lin address, unsigned size, bool sign = false);
  void store(Lin address, unsigned size, Lin value);

  void branch_to(std::uint32_t target) {
    next_pc_ = target & ~1u;
    branched_ = true;
  }
  void branch_exchange(Lin target) {
    const std::uint32_t t = need_const(target);
    if (wake_ && t >= 0xF000'0000u && ok()) {  // the handler's return, followed by run_wake
      exc_return_ = t;
      end_ = End::ExcReturn;
      return;
    }
    if (!(t & 1u) || t >= 0xF000'0000u) fail();  // ARM state or an exception return
    branch_to(t);
  }
  // MSR/MRS of PRIMASK, CPSID/CPSIE i and WFI: only in a wake; false when `h` is none of them.
  bool system16(std::uint32_t h);
  bool system32(std::uint32_t h1, std::uint32_t h2);

  // Data processing shared by the 32-bit immediate and shifted-register forms (ARMv7-M A5.3.1).
  void data_op(unsigned op, bool s, int rd, int rn, Lin operand, bool shifter_carry);

  // ThumbExpandImm_C.
  Lin expand_imm(std::uint32_t imm12, bool* carry);

  Lin mul(Lin x, Lin y);

  // One instruction at pc_ (pass_eval_thumb.cpp).
  void step();
  void step16(std::uint32_t h);
  void alu16(std::uint32_t h);
  void special16(std::uint32_t h);
  void misc16(std::uint32_t h);
  void step32(std::uint32_t h1, std::uint32_t h2);
  void branch32(std::uint32_t h1, std::uint32_t h2);
  void plain_imm(std::uint32_t h1, std::uint32_t h2);
  void load_store32(std::uint32_t h1, std::uint32_t h2);

  const PassState& in_;
  const std::int64_t last_;
  PassMemory& mem_;
  std::array<Lin, 15> r_;
  Flags flags_;
  std::uint32_t pc_ = 0;
  std::uint32_t next_pc_ = 0;
  bool branched_ = false;
  std::uint8_t it_ = 0;  // ITSTATE: condition [7:4] and mask [3:0] of an IT block under way
  PassResult& out_;
  Verdict verdict_ = Verdict::Ok;
  const WakeShape* wake_ = nullptr;
  bool primask_ = false;
  End end_ = End::None;
  std::uint32_t exc_return_ = 0;
};

}  // namespace sim::ff::detail
