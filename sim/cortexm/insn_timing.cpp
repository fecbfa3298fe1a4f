#include "insn_timing.h"

#include <bit>

#include "thumb_decode.h"

namespace sim::timing {
namespace {

Insn with(Class cls, unsigned cycles, unsigned length) {
  Insn in;
  in.cls = cls;
  in.cycles = static_cast<std::uint8_t>(cycles);
  in.length = static_cast<std::uint8_t>(length);
  return in;
}

// A branch: unconditional ones cost their refill as taken, conditional ones only when taken.
void branch(Insn& in, unsigned refill, bool conditional) {
  in.kind |= kind::kBranch;
  if (conditional)
    in.taken_extra = static_cast<std::uint8_t>(refill);
  else {
    in.cycles = static_cast<std::uint8_t>(in.cycles + refill);
    in.refill = static_cast<std::uint8_t>(refill);
  }
}

// Loads and stores (table 3-1 and 3.3.2): a single access 2 cycles, 1 pipelined after a load
// (its best case here, the junction adds the other); a store with an immediate offset 1, its
// data phase overlapping the next instruction unless that accesses memory too; LDRD/STRD 3;
// LDM/STM/PUSH/POP 1+N; a load into the PC refills after it.
void memory(Insn& in, const thumb::MemOp& op, bool in_it) {
  using K = thumb::MemOp::Kind;
  in.follows |= follows::kMemory;
  in.address_regs = op.address_registers();
  switch (op.kind) {
    case K::Single:
      in.follows |= follows::kPipelines;
      if (op.load) {
        in.cls = Class::Load;
        in.cycles = 1;
        if (op.rt == 15) {
          branch(in, kRefillLoad, in_it);
        } else {
          in.kind |= kind::kPipeLoad;
          in.load_dest = op.rt;
        }
        if (op.rn == 15) {
          in.literal = true;
          in.literal_offset = static_cast<std::uint32_t>(op.offset);
          in.literal_size = op.size;
        }
      } else {
        in.cls = Class::Store;
        if (op.rm == thumb::MemOp::kNoReg) {
          in.cycles = 1;
          in.kind |= kind::kStoreImm;
          in.follows &= static_cast<std::uint8_t>(~follows::kPipelines);  // after a load it takes its one cycle
        } else {
          in.cycles = 1;
        }
      }
      return;
    case K::Exclusive:
      // Pipelined exactly as LDR (STREX too: it returns a status).
      in.cls = Class::Exclusive;
      in.cycles = 1;
      in.follows |= follows::kPipelines;
      in.kind |= kind::kPipeLoad;
      in.load_dest = op.load ? op.rt : op.rt2;
      return;
    case K::Dual:
      in.cls = Class::Dual;
      in.cycles = 3;
      return;
    case K::Multiple:
      in.cls = Class::Multiple;
      in.cycles = static_cast<std::uint8_t>(1 + op.count);
      if (op.load && (op.list & 0x8000)) branch(in, kRefillLoad, in_it);
      return;
    case K::Table:
      // Two for the load, one for the add, three for the refill (3.3.2).
      in.cls = Class::TableBranch;
      in.cycles = 3;
      branch(in, kRefillLoad, in_it);
      return;
    case K::Fp:
      in.cls = Class::FpLoadStore;
      in.cycles = op.size == 8 ? 3 : 2;
      return;
    case K::FpMultiple:
      in.cls = Class::FpMultiple;
      in.cycles = static_cast<std::uint8_t>(1 + op.count * (op.size / 4));
      return;
  }
}

Insn decode16(std::uint16_t h, bool in_it) {
  Insn in = with(Class::Alu, 1, 2);
  in.kind |= kind::kNarrow;
  if (const auto op = thumb::decode_memop(h, 0)) {
    memory(in, *op, in_it);
    return in;
  }
  if ((h & 0xFFC0) == 0x4340) {  // MULS
    in.cls = Class::Multiply;
    return in;
  }
  if ((h & 0xFC00) == 0x4400) {  // special data processing, BX, BLX
    const unsigned op = (h >> 8) & 3, rd = ((h >> 4) & 8) | (h & 7);
    if (op == 3 || (op != 1 && rd == 15)) {
      in.cls = Class::RegisterBranch;
      branch(in, kRefillRegister, in_it);
    }
    return in;
  }
  if ((h & 0xF500) == 0xB100) {  // CBZ, CBNZ
    in.cls = Class::ConditionalBranch;
    branch(in, kRefillImmediate, true);
    return in;
  }
  if (thumb::is_it(h)) {
    in.cls = Class::It;
    in.cycles = 0;  // 1 unless folded onto the 16-bit instruction before it (the junction)
    in.follows |= follows::kIt;
    return in;
  }
  if ((h & 0xF000) == 0xD000 && ((h >> 8) & 0xF) < 14) {  // B<c>
    in.cls = Class::ConditionalBranch;
    branch(in, kRefillImmediate, true);
    return in;
  }
  if ((h & 0xF800) == 0xE000) {  // B
    in.cls = Class::Branch;
    branch(in, kRefillImmediate, in_it);
    return in;
  }
  return in;
}

Insn decode32(std::uint16_t h1, std::uint16_t h2, bool in_it) {
  Insn in = with(Class::Alu, 1, 4);
  if (const auto op = thumb::decode_memop(h1, h2)) {
    memory(in, *op, in_it);
    return in;
  }
  if ((h1 & 0xEC00) == 0xEC00 && (h2 & 0x0E00) == 0x0A00) {  // FP (CP10/CP11)
    in.cls = Class::Fp;
    if ((h1 & 0xFFE0) == 0xEC40) in.cycles = 2;           // VMOV of two core registers
    if ((h1 & 0xEF00) == 0xEE00 && (h2 & 0x0010) == 0) {  // data processing
      const unsigned opc1 = ((h1 >> 5) & 4u) | ((h1 >> 4) & 3u);
      const bool sqrt = opc1 == 7 && (h1 & 0xF) == 1 && ((h2 >> 6) & 3) == 3;
      if (opc1 == 4 || sqrt) {
        in.cls = Class::FpDivideSqrt;
        in.cycles = 14;
      } else if (opc1 == 0 || opc1 == 1 || opc1 == 5 || opc1 == 6) {
        in.cls = Class::FpMultiplyAccumulate;  // VMLA, VMLS, VNMLA, VNMLS and the fused ones
        in.cycles = 3;
      }
    }
    return in;
  }
  if ((h1 & 0xF800) == 0xF000 && (h2 & 0x8000)) {              // branches and miscellaneous control
    if ((h2 & 0x5000) == 0x5000 || (h2 & 0x5000) == 0x1000) {  // BL, B.W
      in.cls = Class::Branch;
      branch(in, kRefillImmediate, in_it);
      return in;
    }
    if ((h2 & 0x5000) == 0 && ((h1 >> 6) & 0xF) < 14) {  // B<c>.W
      in.cls = Class::ConditionalBranch;
      branch(in, kRefillImmediate, true);
      return in;
    }
    if ((h1 & 0xFFF0) == 0xF3B0 && (h2 & 0xFF00) == 0x8F00) {  // DSB, DMB, ISB
      in.cls = Class::Barrier;
      if ((h2 & 0xF0) == 0x60) in.cycles = 1 + kRefillRegister;  // ISB refetches what follows
    }
    return in;
  }
  if ((h1 & 0xFF80) == 0xFB00) {  // multiply, multiply-accumulate
    const unsigned op1 = (h1 >> 4) & 7, op2 = (h2 >> 4) & 3, ra = (h2 >> 12) & 0xF;
    if (op1 == 0 && op2 == 0 && ra == 15) {
      in.cls = Class::Multiply;
    } else if (op1 == 0) {
      in.cls = Class::MultiplyAccumulate;  // MLA, MLS
      in.cycles = 2;
    } else {
      in.cls = Class::Multiply;  // the DSP multiplies and multiply-accumulates: single cycle
    }
    return in;
  }
  if ((h1 & 0xFF80) == 0xFB80) {  // long multiply, divide
    const unsigned op1 = (h1 >> 4) & 7, op2 = (h2 >> 4) & 0xF;
    if ((op1 == 1 || op1 == 3) && op2 == 0xF) {
      in.cls = Class::Divide;
      in.cycles = 2;
      in.divide = true;
      in.is_signed = op1 == 1;
      in.div_rn = static_cast<std::uint8_t>(h1 & 0xF);
      in.div_rm = static_cast<std::uint8_t>(h2 & 0xF);
    } else {
      in.cls = Class::LongMultiply;
    }
    return in;
  }
  return in;
}

}  // namespace

Insn decode(std::uint16_t hw1, std::uint16_t hw2, bool in_it) {
  return thumb::is_32bit(hw1) ? decode32(hw1, hw2, in_it) : decode16(hw1, in_it);
}

unsigned divide_cycles(std::uint32_t dividend, std::uint32_t divisor, bool is_signed) {
  if (is_signed) {
    const auto mag = [](std::uint32_t v) { return static_cast<std::int32_t>(v) < 0 ? 0u - v : v; };
    dividend = mag(dividend);
    divisor = mag(divisor);
  }
  if (divisor == 0 || dividend < divisor) return 2;
  const unsigned bits = static_cast<unsigned>(std::countl_zero(divisor) - std::countl_zero(dividend)) + 1;  // 1..32
  return 2 + (bits * 10 + 31) / 32;
}

}  // namespace sim::timing
