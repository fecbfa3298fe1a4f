#include "mcu/syscfg.h"

namespace sim {
namespace {

// ---- Register map (RM0394 section 9.2) -------------------------------------------------------
enum : std::uint32_t {
  MEMRMP = 0x00, CFGR1 = 0x04, EXTICR1 = 0x08, EXTICR2 = 0x0C, EXTICR3 = 0x10, EXTICR4 = 0x14,
  SCSR = 0x18, CFGR2 = 0x1C, SWPR = 0x20, SKR = 0x24,
};

constexpr RegDef kRegs[] = {
    {MEMRMP, "MEMRMP", 0x0000'0000, 0x0000'0007},  // booted from main flash
    {CFGR1, "CFGR1", 0x7C00'0001, 0xFC5F'0100},    // FPU interrupt enables, FWDIS
    {EXTICR1, "EXTICR1", 0, 0x7777},
    {EXTICR2, "EXTICR2", 0, 0x7777},
    {EXTICR3, "EXTICR3", 0, 0x7777},
    {EXTICR4, "EXTICR4", 0, 0x7777},
    {SCSR, "SCSR", 0, 0},
    {CFGR2, "CFGR2", 0, 0},
    {SWPR, "SWPR", 0, 0},
    {SKR, "SKR", 0, 0},
};

constexpr Field FWDIS = bit(0);  // CFGR1: cleared by writing 0, cannot be set again
constexpr Field SRAM2ER = bit(0);  // SCSR

constexpr Field exti_field(unsigned line) { return Field{4 * (line % 4), 3}; }

}  // namespace

Syscfg::Syscfg(Diagnostics& diag) : RegisterBlock("SYSCFG", diag, kRegs) { reset(); }

void Syscfg::reset() {
  std::uint32_t before[16];
  for (unsigned l = 0; l < 16; ++l) before[l] = exti_port(l);
  reset_table();
  for (unsigned l = 0; l < 16; ++l)
    if (before[l] != exti_port(l))
      for (auto& fn : route_listeners_) fn(l);
}

unsigned Syscfg::exti_port(unsigned line) const {
  if (line > 15) return 0;
  return exti_field(line).get(reg(EXTICR1 + 4 * (line / 4)));
}

char Syscfg::port_letter(unsigned code) {
  static constexpr char kLetters[] = "ABCDEFGH";
  return code < 8 ? kLetters[code] : '?';
}

std::uint32_t Syscfg::read_reg(std::uint32_t offset, const Access&) {
  return offset == SKR ? 0 : reg(offset);
}

void Syscfg::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  switch (offset) {
    case EXTICR1: case EXTICR2: case EXTICR3: case EXTICR4: {
      const unsigned first = 4 * ((offset - EXTICR1) / 4);
      unsigned before[4];
      for (unsigned i = 0; i < 4; ++i) before[i] = exti_port(first + i);
      store(offset, value, a);
      for (unsigned i = 0; i < 4; ++i) {
        const unsigned code = exti_port(first + i);
        if (code == before[i]) continue;
        if (code != 0 && code != 1 && code != 2 && code != 7)
          guest_error(strprintf("EXTI%u routed to port %c, which this package does not have", first + i,
                                port_letter(code)));
        for (auto& fn : route_listeners_) fn(first + i);
      }
      break;
    }
    case CFGR1: {
      const std::uint32_t keep_fwdis = reg(CFGR1) & FWDIS.mask() & (value | ~a.mask);
      store(CFGR1, value, a);
      reg(CFGR1) = (reg(CFGR1) & ~FWDIS.mask()) | keep_fwdis;
      break;
    }
    case SCSR:
      if (SRAM2ER.in(value & a.mask)) unimplemented("SRAM2 erase (SCSR.SRAM2ER)");
      break;
    case CFGR2: reg(CFGR2) |= value & a.mask & 0xFu; break;  // lock bits: set-only
    case SWPR:
      reg(SWPR) |= value & a.mask;
      if (value & a.mask) unimplemented("SRAM2 write protection (SWPR)");
      break;
    case SKR: break;
    default: store(offset, value, a); break;
  }
}

}  // namespace sim
