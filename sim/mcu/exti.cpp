/*
 * Turns level changes on numbered lines and software writes into pending bits, NVIC levels, events
 * and wake-ups. line_input() compares a new level with the stored one and hands a selected edge to
 * trigger(), which a SWIER write also reaches. Pending bits and masks live in the register table,
 * and update_irq() derives the NVIC levels from them. Any path that changes a pending bit or a
 * mask therefore has to end in update_irq().
 */
#include "mcu/exti.h"

namespace sim {
namespace {

// ---- Register map (RM0394 section 14.5) ------------------------------------------------------
// Configurable (edge-detecting) lines: 0..16 and 18..22 in word 1, 35..38 in word 2. The others
// are direct lines from peripherals and have no edge logic or pending bit. The trigger, software
// interrupt and pending registers of a word share that layout, each with its own access.
template <class Self, std::uint32_t Offset, Acc A>
struct Configurable1 : Reg<Self, Offset> {
  static constexpr auto LINES_0_16 = Reg<Self, Offset>::bits(16, 0, A),
                        LINES_18_22 = Reg<Self, Offset>::bits(22, 18, A);
  static constexpr auto kFields = SIM_FIELDS(LINES_0_16, LINES_18_22);
};
template <class Self, std::uint32_t Offset, Acc A>
struct Configurable2 : Reg<Self, Offset> {
  static constexpr auto LINES_35_38 = Reg<Self, Offset>::bits(6, 3, A);
  static constexpr auto kFields = SIM_FIELDS(LINES_35_38);
};

struct Imr1 : Reg<Imr1, 0x00, 0xFF82'0000> {  // direct lines unmasked
  static constexpr char kName[] = "IMR1";
  static constexpr auto IM = bits(31, 0);
  static constexpr auto kFields = SIM_FIELDS(IM);
};
struct Emr1 : Reg<Emr1, 0x04> {
  static constexpr char kName[] = "EMR1";
  static constexpr auto EM = bits(31, 0);  // events: they end WFE and Stop
  static constexpr auto kFields = SIM_FIELDS(EM);
};
struct Rtsr1 : Configurable1<Rtsr1, 0x08, Acc::rw> {
  static constexpr char kName[] = "RTSR1";
};
struct Ftsr1 : Configurable1<Ftsr1, 0x0C, Acc::rw> {
  static constexpr char kName[] = "FTSR1";
};
struct Swier1 : Configurable1<Swier1, 0x10, Acc::w1s> {
  static constexpr char kName[] = "SWIER1";
};
struct Pr1 : Configurable1<Pr1, 0x14, Acc::w1c> {
  static constexpr char kName[] = "PR1";
};
struct Imr2 : Reg<Imr2, 0x20, 0x0000'0087> {
  static constexpr char kName[] = "IMR2";
  static constexpr auto IM = bits(7, 0);
  static constexpr auto kFields = SIM_FIELDS(IM);
};
struct Emr2 : Reg<Emr2, 0x24> {
  static constexpr char kName[] = "EMR2";
  static constexpr auto EM = bits(7, 0);
  static constexpr auto kFields = SIM_FIELDS(EM);
};
struct Rtsr2 : Configurable2<Rtsr2, 0x28, Acc::rw> {
  static constexpr char kName[] = "RTSR2";
};
struct Ftsr2 : Configurable2<Ftsr2, 0x2C, Acc::rw> {
  static constexpr char kName[] = "FTSR2";
};
struct Swier2 : Configurable2<Swier2, 0x30, Acc::w1s> {
  static constexpr char kName[] = "SWIER2";
};
struct Pr2 : Configurable2<Pr2, 0x34, Acc::w1c> {
  static constexpr char kName[] = "PR2";
};

constexpr auto kRegs = table<Imr1, Emr1, Rtsr1, Ftsr1, Swier1, Pr1, Imr2, Emr2, Rtsr2, Ftsr2, Swier2, Pr2>();

// Holds register offsets, to be passed to reg(), except config, which is the mask of configurable
// lines in that word. The table is indexed by line / 32.
struct Word {
  std::uint32_t imr, rtsr, ftsr, swier, pr, config;
};
constexpr Word kWord[2] = {
    {Imr1::kOffset, Rtsr1::kOffset, Ftsr1::kOffset, Swier1::kOffset, Pr1::kOffset, Pr1::kFields.all},
    {Imr2::kOffset, Rtsr2::kOffset, Ftsr2::kOffset, Swier2::kOffset, Pr2::kOffset, Pr2::kFields.all}};

}  // namespace

Exti::Exti(Diagnostics& diag, IrqLines& irq) : RegisterBlock("EXTI", diag, kRegs), irq_(irq) { reset(); }

// The input levels in s_ are kept, because the outside signals do not change with a register reset
// and the next edge must be judged against them. update_irq() then drops NVIC lines that were
// still asserted.
void Exti::reset() {
  reset_table();
  update_irq();
}

int Exti::irq_of(unsigned line) {
  if (line <= 4) return 6 + static_cast<int>(line);  // EXTI0..EXTI4
  if (line <= 9) return 23;                          // EXTI9_5
  if (line <= 15) return 40;                         // EXTI15_10
  switch (line) {
    case 16:
    case 35:
    case 36:
    case 37:
    case 38: return 1;   // PVD_PVM
    case 18: return 41;  // RTC_ALARM
    case 19: return 2;   // TAMP_STAMP
    case 20: return 3;   // RTC_WKUP
    case 21:
    case 22: return 64;  // COMP
    default: return -1;
  }
}

bool Exti::pending(unsigned line) const {
  if (line >= kLines) return false;
  return (reg(kWord[line / 32].pr) >> (line % 32)) & 1u;
}

constexpr std::uint32_t kEmr[2] = {Emr1::kOffset, Emr2::kOffset};

// Needs line < kLines, since it indexes kWord unchecked. An edge on a line masked in IMR leaves no
// pending bit, yet it can still produce an event through EMR. The NVIC level is updated before the
// event and wake-up go out, so whoever handles those already sees the interrupt.
void Exti::trigger(unsigned line) {
  const Word& w = kWord[line / 32];
  const std::uint32_t b = 1u << (line % 32);
  const bool interrupt = reg(w.imr) & b, ev = reg(kEmr[line / 32]) & b;
  if (interrupt) reg(w.pr) |= b;
  update_irq();
  if (ev) event(line);
  if (interrupt || ev) wakeup_requested(line);
}

void Exti::line_input(unsigned line, bool level) {
  if (line >= kLines) return;
  const bool old = s_.levels[line];
  // Stored before any return, so that edges are also tracked while the line's triggers are off.
  s_.levels[line] = level;
  if (old == level) return;
  const Word& w = kWord[line / 32];
  const std::uint32_t b = 1u << (line % 32);
  if (!(w.config & b)) {
    // A direct line: the peripheral's own interrupt goes to the NVIC; here only its wake-up.
    if (level && (reg(w.imr) & b)) wakeup_requested(line);
    return;
  }
  // With both trigger bits set, each change of level counts; with neither, none does.
  if ((level && (reg(w.rtsr) & b)) || (!level && (reg(w.ftsr) & b))) trigger(line);
}

void Exti::update_irq() {
  std::array<bool, 83> level{};
  for (unsigned line = 0; line < kLines; ++line) {
    const int irq = irq_of(line);
    const Word& w = kWord[line / 32];
    const std::uint32_t b = 1u << (line % 32);
    if (irq >= 0 && (reg(w.pr) & reg(w.imr) & b)) level[static_cast<std::size_t>(irq)] = true;
  }
  for (std::size_t irq = 0; irq < level.size(); ++irq) {
    if (level[irq] != s_.asserted[irq]) {
      s_.asserted[irq] = level[irq];
      irq_.set_irq_level(static_cast<unsigned>(irq), level[irq]);
    }
  }
}

std::uint32_t Exti::read_reg(std::uint32_t offset, const Access&) {
  // SWIER bits read back as 1 until the pending bit they raised is cleared.
  if (offset == Swier1::kOffset) return reg<Pr1>() & reg<Swier1>();
  // A bit written while its line was masked is stored but raised no pending bit, so it reads 0.
  if (offset == Swier2::kOffset) return reg<Pr2>() & reg<Swier2>();
  return reg(offset);
}

void Exti::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  const std::uint32_t v = value & a.mask;
  switch (offset) {
    case Swier1::kOffset:
    case Swier2::kOffset: {
      const unsigned word = offset == Swier1::kOffset ? 0 : 1;
      const std::uint32_t set = v & kWord[word].config;
      if (v & ~kWord[word].config)
        guest_error(strprintf("%s bits 0x%08x are not configurable lines", reg_name(offset), v & ~kWord[word].config));
      for (unsigned b = 0; b < 32; ++b) {
        if (!((set >> b) & 1u)) continue;
        reg(offset) |= 1u << b;
        trigger(word * 32 + b);
      }
      break;
    }
    case Pr1::kOffset:
    case Pr2::kOffset: {
      const unsigned word = offset == Pr1::kOffset ? 0 : 1;
      reg(offset) &= ~v;
      // Clearing a pending bit also clears the software request behind it; otherwise a later
      // hardware edge would make the old SWIER bit read 1 again.
      reg(kWord[word].swier) &= ~v;
      break;
    }
    default: {
      store(offset, value, a);
      if ((offset == Rtsr1::kOffset || offset == Ftsr1::kOffset || offset == Rtsr2::kOffset ||
           offset == Ftsr2::kOffset) &&
          (v & ~find(offset)->writable & a.mask))
        guest_error(strprintf("%s bits 0x%08x are not configurable lines; ignored", reg_name(offset),
                              v & ~find(offset)->writable));
      break;
    }
  }
  // Covers the paths that do not go through trigger(): clearing PR bits can lower an interrupt,
  // and unmasking a pending line in IMR raises one.
  update_irq();
}

// levels and asserted go with the registers: without them the first input after a restore could
// look like an edge, or an NVIC change could be missed.
void Exti::snapshot(StateIo& io) {
  state_io_registers(io, *this);
  SIM_STATE_FIELDS(io, s_, levels, asserted);
}

}  // namespace sim
