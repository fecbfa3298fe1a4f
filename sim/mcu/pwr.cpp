#include "mcu/pwr.h"

namespace sim {
namespace {

// ---- Register map (RM0394 section 5.4) -------------------------------------------------------
enum : std::uint32_t {
  CR1 = 0x00, CR2 = 0x04, CR3 = 0x08, CR4 = 0x0C, SR1 = 0x10, SR2 = 0x14, SCR = 0x18,
  PUCRA = 0x20, PDCRA = 0x24, PUCRB = 0x28, PDCRB = 0x2C, PUCRC = 0x30, PDCRC = 0x34, PUCRH = 0x48, PDCRH = 0x4C,
};

constexpr RegDef kRegs[] = {
    {CR1, "CR1", 0x0000'0200, 0x0000'4707},  // VOS = range 1
    {CR2, "CR2", 0, 0x0000'04FF},
    {CR3, "CR3", 0x0000'8000, 0x0000'851F},  // EIWUL
    {CR4, "CR4", 0, 0x0000'031F},
    {SR1, "SR1", 0, 0},
    {SR2, "SR2", 0, 0},
    {SCR, "SCR", 0, 0},
    {PUCRA, "PUCRA", 0, 0xFFFF}, {PDCRA, "PDCRA", 0, 0xFFFF}, {PUCRB, "PUCRB", 0, 0xFFFF},
    {PDCRB, "PDCRB", 0, 0xFFFF}, {PUCRC, "PUCRC", 0, 0xFFFF}, {PDCRC, "PDCRC", 0, 0xFFFF},
    {PUCRH, "PUCRH", 0, 0x000B}, {PDCRH, "PDCRH", 0, 0x000B},
};

constexpr Field LPMS{0, 3}, DBP = bit(8), VOS{9, 2}, LPR = bit(14);  // CR1
constexpr Field APC = bit(10);                                      // CR3
constexpr Field REGLPF = bit(9), VOSF = bit(10);                    // SR2
constexpr Field CWUF{0, 5}, CSBF = bit(8);                          // SCR

}  // namespace

Pwr::Pwr(Scheduler& sched, Diagnostics& diag) : RegisterBlock("PWR", diag, kRegs), sched_(sched) { reset(); }

void Pwr::reset() {
  sched_.cancel(vos_event_);
  vosf_ = false;
  const unsigned before = VOS.get(reg(CR1));
  reset_table();
  if (before != VOS.get(reg(CR1)))
    for (auto& fn : vos_listeners_) fn();
}

unsigned Pwr::vos_range() const { return VOS.get(reg(CR1)); }
bool Pwr::backup_writable() const { return DBP.in(reg(CR1)); }

std::uint32_t Pwr::read_reg(std::uint32_t offset, const Access&) {
  switch (offset) {
    case SR2: return VOSF.put(vosf_) | REGLPF.put(LPR.in(reg(CR1)));
    case SCR: return 0;
    default: return reg(offset);
  }
}

void Pwr::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  switch (offset) {
    case CR1: {
      const std::uint32_t old = reg(CR1);
      std::uint32_t v = a.merge(old, value, find(CR1)->writable);
      const unsigned vos = VOS.get(v);
      if (vos == 0 || vos == 3) {
        guest_error(strprintf("CR1.VOS = %u is not allowed; write to VOS ignored", vos));
        v = VOS.with(v, VOS.get(old));
      }
      reg(CR1) = v;
      if (LPR.in(v) && !LPR.in(old)) unimplemented("low-power run (CR1.LPR): the clock limit of 2 MHz is not checked");
      if (LPMS.get(v) != LPMS.get(old)) unimplemented("low-power modes (CR1.LPMS): WFI with SLEEPDEEP does not stop");
      if (VOS.get(v) != VOS.get(old)) {
        vosf_ = true;
        sched_.cancel(vos_event_);
        vos_event_ = sched_.after(kVosSettle, [this] { vosf_ = false; });
        for (auto& fn : vos_listeners_) fn();
      }
      break;
    }
    case CR3:
      store(CR3, value, a);
      if (APC.in(reg(CR3))) unimplemented("Standby pull configuration (CR3.APC)");
      break;
    case SR1:
    case SR2: warn_once("ro", strprintf("write to read-only %s", reg_name(offset))); break;
    case SCR: reg(SR1) &= ~((value & a.mask) & (CWUF.mask() | CSBF.mask())); break;
    default: store(offset, value, a); break;
  }
}

}  // namespace sim
