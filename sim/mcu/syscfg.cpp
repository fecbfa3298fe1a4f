/*
 * Models a register block named SYSCFG as a table of declared registers plus the handling that the
 * declarations do not cover. Its main work is routing: four EXTICR registers hold a port code for
 * each of 16 EXTI lines, exti_port() decodes a code from storage on demand, and a write or reset
 * that alters one ends in exti_route_changed() for that line. No second copy of the routing is
 * kept, so both paths must note the old codes before they touch the registers. The other special
 * cases in write_reg() are mostly bits that software can only clear or only set.
 */
#include "mcu/syscfg.h"

namespace sim {
namespace {

// ---- Register map (RM0394 section 9.2) -------------------------------------------------------
struct Memrmp : Reg<Memrmp, 0x00> {  // booted from main flash
  static constexpr char kName[] = "MEMRMP";
  static constexpr auto MEM_MODE = bits(2, 0);
  static constexpr auto kFields = SIM_FIELDS(MEM_MODE);
};
// The reset value sets FWDIS and bits 30 to 26, the lower five of the six FPU_IE bits.
struct Cfgr1 : Reg<Cfgr1, 0x04, 0x7C00'0001> {  // FPU interrupt enables, FWDIS
  static constexpr char kName[] = "CFGR1";
  static constexpr auto FWDIS = bit(0, Acc::w0c), BOOSTEN = bit(8), I2C_PB6_FMP = bit(16), I2C_PB7_FMP = bit(17),
                        I2C_PB8_FMP = bit(18), I2C_PB9_FMP = bit(19), I2C1_FMP = bit(20), I2C3_FMP = bit(22),
                        FPU_IE = bits(31, 26);
  static constexpr auto kFields =
      SIM_FIELDS(FWDIS, BOOSTEN, I2C_PB6_FMP, I2C_PB7_FMP, I2C_PB8_FMP, I2C_PB9_FMP, I2C1_FMP, I2C3_FMP, FPU_IE);
};
// EXTICR1..4 share one layout: the port code of EXTI line 4n + i in bits [4i+2:4i].
struct Exticr {
  static constexpr auto EXTI0 = bits<Exticr>(2, 0), EXTI1 = bits<Exticr>(6, 4), EXTI2 = bits<Exticr>(10, 8),
                        EXTI3 = bits<Exticr>(14, 12);
  // Indexed by line % 4 in exti_port(), so the order must follow the bit positions.
  static constexpr Field<Exticr> kLine[4] = {EXTI0, EXTI1, EXTI2, EXTI3};
  static constexpr auto kFields = SIM_FIELDS(EXTI0, EXTI1, EXTI2, EXTI3);
};
struct Exticr1 : Reg<Exticr1, 0x08> {
  static constexpr char kName[] = "EXTICR1";
  static constexpr auto kFields = Exticr::kFields;
};
struct Exticr2 : Reg<Exticr2, 0x0C> {
  static constexpr char kName[] = "EXTICR2";
  static constexpr auto kFields = Exticr::kFields;
};
struct Exticr3 : Reg<Exticr3, 0x10> {
  static constexpr char kName[] = "EXTICR3";
  static constexpr auto kFields = Exticr::kFields;
};
struct Exticr4 : Reg<Exticr4, 0x14> {
  static constexpr char kName[] = "EXTICR4";
  static constexpr auto kFields = Exticr::kFields;
};
struct Scsr : Reg<Scsr, 0x18> {
  static constexpr char kName[] = "SCSR";
  static constexpr auto SRAM2ER = bit(0, Acc::unimp, "SRAM2ER"), SRAM2BSY = bit(1, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(SRAM2ER, SRAM2BSY);
};
struct Cfgr2 : Reg<Cfgr2, 0x1C> {  // lock bits: set-only; no SRAM2 parity error ever occurs
  static constexpr char kName[] = "CFGR2";
  static constexpr auto CLL = bit(0, Acc::w1s), SPL = bit(1, Acc::w1s), PVDL = bit(2, Acc::w1s),
                        ECCL = bit(3, Acc::w1s), SPF = bit(8, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(CLL, SPL, PVDL, ECCL, SPF);
};
struct Swpr : Reg<Swpr, 0x20> {  // SRAM2 page write protection: set-only, kept but not enforced
  static constexpr char kName[] = "SWPR";
  static constexpr auto PWP = bits(31, 0, Acc::unimp, "PWP");
  static constexpr auto kFields = SIM_FIELDS(PWP);
};
struct Skr : Reg<Skr, 0x24> {
  static constexpr char kName[] = "SKR";
  static constexpr auto KEY = bits(7, 0, Acc::wo);
  static constexpr auto kFields = SIM_FIELDS(KEY);
};

constexpr auto kRegs = table<Memrmp, Cfgr1, Exticr1, Exticr2, Exticr3, Exticr4, Scsr, Cfgr2, Swpr, Skr>();

}  // namespace

Syscfg::Syscfg(Diagnostics& diag) : RegisterBlock("SYSCFG", diag, kRegs) { reset(); }

// Listeners are told only after the whole table is back at its reset values, so a handler that
// calls exti_port() sees the final routing for each line.
void Syscfg::reset() {
  std::uint32_t before[16];
  for (unsigned l = 0; l < 16; ++l) before[l] = exti_port(l);
  reset_table();
  for (unsigned l = 0; l < 16; ++l)
    if (before[l] != exti_port(l)) exti_route_changed(l);
}

unsigned Syscfg::exti_port(unsigned line) const {
  if (line > 15) return 0;
  return Exticr::kLine[line % 4].get(reg(Exticr1::kOffset + 4 * (line / 4)));
}

char Syscfg::port_letter(unsigned code) {
  static constexpr char kLetters[] = "ABCDEFGH";
  return code < 8 ? kLetters[code] : '?';
}

std::uint32_t Syscfg::read_reg(std::uint32_t offset, const Access&) { return offset == Skr::kOffset ? 0 : reg(offset); }

void Syscfg::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  switch (offset) {
    case Exticr1::kOffset:
    case Exticr2::kOffset:
    case Exticr3::kOffset:
    case Exticr4::kOffset: {
      const unsigned first = 4 * ((offset - Exticr1::kOffset) / 4);
      unsigned before[4];
      for (unsigned i = 0; i < 4; ++i) before[i] = exti_port(first + i);
      store(offset, value, a);
      for (unsigned i = 0; i < 4; ++i) {
        const unsigned code = exti_port(first + i);
        if (code == before[i]) continue;
        // Codes 0, 1, 2 and 7 are ports A, B, C and H. Another code is reported, yet it stays
        // stored and the route change is still announced.
        if (code != 0 && code != 1 && code != 2 && code != 7)
          guest_error(
              strprintf("EXTI%u routed to port %c, which this package does not have", first + i, port_letter(code)));
        exti_route_changed(first + i);
      }
      break;
    }
    case Cfgr1::kOffset: {
      // A clear-on-0 bit survives only if it was set and the write either puts 1 there or does not
      // cover it (~a.mask). Once FWDIS is 0, writing 1 leaves it 0. It is worked out before
      // store() and put back afterwards, so the result does not depend on how store() treats the
      // bit.
      const std::uint32_t keep_fwdis = reg<Cfgr1>() & Cfgr1::kFields.clear_on_0 & (value | ~a.mask);
      store(Cfgr1::kOffset, value, a);
      reg<Cfgr1>() = (reg<Cfgr1>() & ~Cfgr1::kFields.clear_on_0) | keep_fwdis;
      break;
    }
    case Scsr::kOffset: break;  // SRAM2ER starts an erase that is not modelled; it reads 0
    // ORing means a written 0 changes nothing, and set_on_1 keeps the read-only SPF out of reach.
    case Cfgr2::kOffset: reg<Cfgr2>() |= value & a.mask & Cfgr2::kFields.set_on_1; break;
    case Swpr::kOffset:
      reg<Swpr>() |= value & a.mask & Swpr::PWP.mask();  // set-only
      break;
    case Skr::kOffset: break;
    default: store(offset, value, a); break;
  }
}

}  // namespace sim
