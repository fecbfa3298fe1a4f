#include "mcu/exti.h"

namespace sim {
namespace {

// ---- Register map (RM0394 section 14.5) ------------------------------------------------------
enum : std::uint32_t {
  IMR1 = 0x00, EMR1 = 0x04, RTSR1 = 0x08, FTSR1 = 0x0C, SWIER1 = 0x10, PR1 = 0x14,
  IMR2 = 0x20, EMR2 = 0x24, RTSR2 = 0x28, FTSR2 = 0x2C, SWIER2 = 0x30, PR2 = 0x34,
};

// Configurable (edge-detecting) lines: 0..16 and 18..22 in word 1, 35..38 in word 2. The others
// are direct lines from peripherals and have no edge logic or pending bit.
constexpr std::uint32_t kConfig1 = 0x007D'FFFF;
constexpr std::uint32_t kConfig2 = 0x0000'0078;

constexpr RegDef kRegs[] = {
    {IMR1, "IMR1", 0xFF82'0000, 0xFFFF'FFFF}, {EMR1, "EMR1", 0, 0xFFFF'FFFF},
    {RTSR1, "RTSR1", 0, kConfig1},             {FTSR1, "FTSR1", 0, kConfig1},
    {SWIER1, "SWIER1", 0, 0},                  {PR1, "PR1", 0, 0},
    {IMR2, "IMR2", 0x0000'0087, 0x0000'00FF},  {EMR2, "EMR2", 0, 0x0000'00FF},
    {RTSR2, "RTSR2", 0, kConfig2},             {FTSR2, "FTSR2", 0, kConfig2},
    {SWIER2, "SWIER2", 0, 0},                  {PR2, "PR2", 0, 0},
};

struct Word {
  std::uint32_t imr, rtsr, ftsr, swier, pr, config;
};
constexpr Word kWord[2] = {{IMR1, RTSR1, FTSR1, SWIER1, PR1, kConfig1}, {IMR2, RTSR2, FTSR2, SWIER2, PR2, kConfig2}};

}  // namespace

Exti::Exti(Diagnostics& diag, IrqLines& irq) : RegisterBlock("EXTI", diag, kRegs), irq_(irq) { reset(); }

void Exti::reset() {
  reset_table();
  update_irq();
}

int Exti::irq_of(unsigned line) {
  if (line <= 4) return 6 + static_cast<int>(line);   // EXTI0..EXTI4
  if (line <= 9) return 23;                           // EXTI9_5
  if (line <= 15) return 40;                          // EXTI15_10
  switch (line) {
    case 16: case 35: case 36: case 37: case 38: return 1;  // PVD_PVM
    case 18: return 41;                                     // RTC_ALARM
    case 19: return 2;                                      // TAMP_STAMP
    case 20: return 3;                                      // RTC_WKUP
    case 21: case 22: return 64;                            // COMP
    default: return -1;
  }
}

bool Exti::pending(unsigned line) const {
  if (line >= kLines) return false;
  return (reg(kWord[line / 32].pr) >> (line % 32)) & 1u;
}

void Exti::trigger(unsigned line) {
  const Word& w = kWord[line / 32];
  const std::uint32_t b = 1u << (line % 32);
  if (reg(w.imr) & b) reg(w.pr) |= b;
  update_irq();
}

void Exti::line_input(unsigned line, bool level) {
  if (line >= kLines) return;
  const bool old = levels_[line];
  levels_[line] = level;
  if (old == level) return;
  const Word& w = kWord[line / 32];
  const std::uint32_t b = 1u << (line % 32);
  if (!(w.config & b)) return;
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
    if (level[irq] != asserted_[irq]) {
      asserted_[irq] = level[irq];
      irq_.set_irq_level(static_cast<unsigned>(irq), level[irq]);
    }
  }
}

std::uint32_t Exti::read_reg(std::uint32_t offset, const Access&) {
  // SWIER bits read back as 1 until the pending bit they raised is cleared.
  if (offset == SWIER1) return reg(PR1) & reg(SWIER1);
  if (offset == SWIER2) return reg(PR2) & reg(SWIER2);
  return reg(offset);
}

void Exti::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  const std::uint32_t v = value & a.mask;
  switch (offset) {
    case SWIER1:
    case SWIER2: {
      const unsigned word = offset == SWIER1 ? 0 : 1;
      const std::uint32_t set = v & kWord[word].config;
      if (v & ~kWord[word].config) guest_error(strprintf("%s bits 0x%08x are not configurable lines", reg_name(offset), v & ~kWord[word].config));
      for (unsigned b = 0; b < 32; ++b) {
        if (!((set >> b) & 1u)) continue;
        reg(offset) |= 1u << b;
        trigger(word * 32 + b);
      }
      break;
    }
    case PR1:
    case PR2: {
      const unsigned word = offset == PR1 ? 0 : 1;
      reg(offset) &= ~v;
      reg(kWord[word].swier) &= ~v;
      break;
    }
    default: {
      const std::uint32_t old = reg(offset);
      store(offset, value, a);
      if ((offset == RTSR1 || offset == FTSR1 || offset == RTSR2 || offset == FTSR2) && (v & ~find(offset)->writable & a.mask))
        guest_error(strprintf("%s bits 0x%08x are not configurable lines; ignored", reg_name(offset),
                              v & ~find(offset)->writable));
      if ((offset == EMR1 || offset == EMR2) && reg(offset) != old && reg(offset) != 0)
        unimplemented("EXTI events (EMR) for WFE wake-up");
      break;
    }
  }
  update_irq();
}

}  // namespace sim
