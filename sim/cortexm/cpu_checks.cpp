#include "cortexm/cpu.h"

#include "core_memory.h"
#include "cortexm/fpu_control.h"
#include "cortexm/scb.h"
#include "cpu_internal.h"
#include "insn_timing.h"

#include <unicorn/unicorn.h>

namespace sim {

using namespace cpu_detail;
using thumb::halfword;

// What the engine does not do by itself at an instruction, worked out as its block starts: a
// new FP context from FPDSCR, the divide-by-zero and unaligned-access traps, a divide's early
// termination. Each needs the registers the instruction sees; where an instruction before it
// in the block may have changed them, the block is cut there (the slice stops at it and the
// next block starts with it), so that the decision is made on the instruction's own inputs.
// A cut makes the engine translate the block again each time it runs, so it is made only where
// the outcome changes what runs (a new FP context, a divide by zero that traps).

namespace {

// The alignment an access needs without UNALIGN_TRP (0: none) and with it.
struct Alignment {
  unsigned always = 0, trapped = 0;
};

Alignment alignment_of(const thumb::MemOp& op) {
  using Kind = thumb::MemOp::Kind;
  switch (op.kind) {
    case Kind::Single: return {0, op.size > 1 ? op.size : 0u};
    case Kind::Exclusive: return {op.size, op.size};
    case Kind::Table: return {};
    default: return {4, 4};  // LDRD/STRD, LDM/STM, VLDR/VSTR, VLDM/VSTM: word-aligned
  }
}

// SP is word-aligned, and so is the PC-relative base: these forms on them always are.
bool always_aligned_base(const thumb::MemOp& op) {
  return (op.rn == 13 || op.rn == 15) && op.rm == thumb::MemOp::kNoReg && op.offset % 4 == 0;
}

bool condition_passes(unsigned cond, std::uint32_t nzcv) {
  const bool n = nzcv >> 31 & 1, z = nzcv >> 30 & 1, c = nzcv >> 29 & 1, v = nzcv >> 28 & 1;
  bool r = true;
  switch (cond >> 1) {
    case 0: r = z; break;
    case 1: r = c; break;
    case 2: r = n; break;
    case 3: r = v; break;
    case 4: r = c && !z; break;
    case 5: r = n == v; break;
    case 6: r = n == v && !z; break;
    default: return true;
  }
  return (cond & 1) ? !r : r;
}

}  // namespace

std::uint8_t Cpu::block_checks(const std::uint8_t* p, std::uint32_t size) {
  std::uint8_t checks = 0;
  for (std::uint32_t off = 0; off + 2 <= size;) {
    const std::uint16_t hw1 = halfword(p + off);
    const bool wide = thumb::is_32bit(hw1) && off + 4 <= size;
    const std::uint16_t hw2 = wide ? halfword(p + off + 2) : 0;
    if (wide && thumb::is_fp(hw1, hw2)) checks |= kCheckFp;
    if (wide && timing::decode(hw1, hw2, false).divide) checks |= kCheckDivide;
    if (const auto op = thumb::decode_memop(hw1, hw2)) {
      const Alignment a = alignment_of(*op);
      if (a.always && !always_aligned_base(*op)) checks |= kCheckAligned;
      if (a.trapped && !always_aligned_base(*op)) checks |= kCheckTrapped;
    }
    off += wide ? 4 : 2;
  }
  return checks;
}

void Cpu::new_fp_context() {
  constexpr std::uint32_t kDefaults = 0x07C0'0000;  // AHP, DN, FZ, RMode
  std::uint32_t fpscr = 0, control = 0;
  RegReads rd;
  rd.add(UC_ARM_REG_FPSCR, fpscr).add(UC_ARM_REG_CONTROL, control).commit(uc_);
  RegWrites wr;
  wr.add(UC_ARM_REG_FPSCR, (fpscr & ~kDefaults) | (fpu_->fpdscr() & kDefaults));
  wr.add(UC_ARM_REG_CONTROL, control | kControlFpca);
  wr.commit(uc_);
}

bool Cpu::check_block(std::uint32_t addr, std::uint32_t size, std::uint8_t checks) {
  const bool divides = (checks & kCheckDivide) && (cycle_timed() || scb_->div0_trap());
  const bool trapped = (checks & kCheckTrapped) && scb_->unaligned_trap();
  const bool aligned = (checks & kCheckAligned) || trapped;
  // The engine makes a new FP context by itself, with FPSCR = 0, whenever CONTROL.FPCA is clear
  // as a block is looked up: the core's is made before, so that the engine sees FPCA set.
  const bool fp_new = (checks & kCheckFp) && fpu_->automatic_save() && !(reg(UC_ARM_REG_CONTROL) & kControlFpca);
  if (!divides && !aligned && !fp_new) return false;
  return scan_block(addr, size, divides, aligned, fp_new);
}

bool Cpu::scan_block(std::uint32_t addr, std::uint32_t size, bool divides, bool aligned, bool fp_new) {
  const std::uint8_t* p = mem_->at(addr, size);
  if (!p) return false;

  std::uint32_t r[15];
  std::uint16_t have = 0;
  const auto get = [&](unsigned n) {
    if (!(have & (1u << n))) {
      r[n] = reg(n == 13 ? UC_ARM_REG_SP : n == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + static_cast<int>(n));
      have = static_cast<std::uint16_t>(have | (1u << n));
    }
    return r[n];
  };
  const auto cut = [&](std::uint32_t at) {
    slice_.split_at = at;
    slice_.flush = true;
    slice_.flush_block = addr;
    slice_.flush_size = size;
    slice_.divide_count = 0;
    return true;
  };
  const auto fault = [&](const char* kind, std::uint32_t at, std::uint32_t address, std::uint32_t cfsr) {
    slice_.fault = RaisedFault{kind, at, address, exc::kUsageFault, cfsr, 0, at};
    slice_.divide_count = 0;
    return true;
  };

  std::uint8_t it = slice_.it_open ? xpsr_it(reg(UC_ARM_REG_XPSR)) : 0;
  std::uint16_t written = 0;
  unsigned index = 0;
  for (std::uint32_t off = 0; off + 2 <= size; ++index) {
    const std::uint32_t at = addr + off;
    const std::uint16_t hw1 = halfword(p + off);
    const bool wide = thumb::is_32bit(hw1) && off + 4 <= size;
    const std::uint16_t hw2 = wide ? halfword(p + off + 2) : 0;
    // Whether it runs: outside an IT block it does; inside, the flags say, known at the start.
    const bool conditional = thumb::in_it_block(it);
    const bool known = !conditional || off == 0;
    const bool runs = !conditional || (off == 0 && condition_passes(it >> 4, reg(UC_ARM_REG_APSR_NZCV)));
    if (fp_new && wide && thumb::is_fp(hw1, hw2)) {
      if (!known) return cut(at);
      if (runs) {
        if (off != 0) return cut(at);
        new_fp_context();
        return true;  // looked up again with FPCA set
      }
    }
    if (divides && wide) {
      const timing::Insn in = timing::decode(hw1, hw2, false);
      if (in.divide && (in.div_rn < 15 && in.div_rm < 15)) {
        const std::uint16_t inputs = static_cast<std::uint16_t>((1u << in.div_rn) | (1u << in.div_rm));
        // A cut costs the engine a new translation of the block every time it runs: only the
        // trap is worth it. The time of a divide whose operands the block computes is its best.
        const bool computed = !known || (inputs & written);
        if (computed && scb_->div0_trap()) return cut(at);
        if (!computed && runs) {
          const std::uint32_t divisor = get(in.div_rm);
          if (divisor == 0 && scb_->div0_trap())
            return off == 0 ? fault(fault_kind::kDivideByZero, at, at, Cfsr::DIVBYZERO.mask()) : cut(at);
          const unsigned extra = timing::divide_cycles(get(in.div_rn), divisor, in.is_signed) - in.cycles;
          if (cycle_timed() && extra > 0) {
            auto& d = slice_.divides[std::min<unsigned>(slice_.divide_count, slice_.divides.size() - 1)];
            if (slice_.divide_count < slice_.divides.size()) d = {static_cast<std::uint16_t>(index), 0};
            d.second = static_cast<std::uint16_t>(d.second + extra);
            slice_.divide_count =
                static_cast<std::uint8_t>(std::min<std::size_t>(slice_.divide_count + 1u, slice_.divides.size()));
          }
        }
      }
    }
    if (aligned) {
      if (const auto op = thumb::decode_memop(hw1, hw2)) {
        const Alignment a = alignment_of(*op);
        const unsigned need = scb_->unaligned_trap() ? a.trapped : a.always;
        // An address worked out earlier in the block is not followed (cutting there would stop
        // the run at nearly every load): only a block's own inputs are checked.
        if (need > 1 && !always_aligned_base(*op) && known && runs && !(op->address_registers() & written)) {
          const std::uint32_t address = thumb::first_address(*op, at, get);
          if (address & (need - 1))
            return off == 0 ? fault(fault_kind::kUnaligned, at, address, Cfsr::UNALIGNED.mask()) : cut(at);
        }
      }
    }
    written = static_cast<std::uint16_t>(written | thumb::written_registers(hw1, hw2));
    if (thumb::in_it_block(it))
      it = thumb::it_advance(it);
    else if (thumb::is_it(hw1))
      it = static_cast<std::uint8_t>(hw1 & 0xFF);
    off += wide ? 4 : 2;
  }
  return false;
}

unsigned Cpu::divides_before(unsigned index) const {
  unsigned n = 0;
  for (unsigned i = 0; i < slice_.divide_count; ++i)
    if (slice_.divides[i].first < index) n += slice_.divides[i].second;
  return n;
}

}  // namespace sim
