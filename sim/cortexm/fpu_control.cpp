#include "cortexm/fpu_control.h"

#include "kernel/registers.h"

namespace sim {
namespace {

// Register map (offsets from 0xE000EF30).
struct Fpccr : Reg<Fpccr, 0x04, 0xC000'0000> {  // context control; ASPEN | LSPEN
  static constexpr char kName[] = "FPCCR";
  // LSPACT, USER, THREAD, HFRDY, MMRDY, BFRDY, MONRDY describe a pending lazy save; the core
  // keeps LSPACT, the others read 0.
  static constexpr auto LSPACT = bit(0, Acc::ro), USER = bit(1, Acc::ro), THREAD = bit(3, Acc::ro),
                        HFRDY = bit(4, Acc::ro), MMRDY = bit(5, Acc::ro), BFRDY = bit(6, Acc::ro),
                        MONRDY = bit(8, Acc::ro), LSPEN = bit(30), ASPEN = bit(31);
  static constexpr auto kFields = SIM_FIELDS(LSPACT, USER, THREAD, HFRDY, MMRDY, BFRDY, MONRDY, LSPEN, ASPEN);
};
struct Fpcar : Reg<Fpcar, 0x08> {  // address of the reserved FP frame area
  static constexpr char kName[] = "FPCAR";
  static constexpr auto ADDRESS = bits(31, 3);
  static constexpr auto kFields = SIM_FIELDS(ADDRESS);
};
struct Fpdscr : Reg<Fpdscr, 0x0C> {  // FPSCR defaults for a new context
  static constexpr char kName[] = "FPDSCR";
  static constexpr auto RMODE = bits(23, 22), FZ = bit(24), DN = bit(25), AHP = bit(26);
  static constexpr auto kFields = SIM_FIELDS(RMODE, FZ, DN, AHP);
};
// Media and FP features of single precision FPv4-SP: the values a Cortex-M4F reports.
struct Mvfr0 : Reg<Mvfr0, 0x10, 0x1011'0021> {
  static constexpr char kName[] = "MVFR0";
  static constexpr auto FEATURES = bits(31, 0, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(FEATURES);
};
struct Mvfr1 : Reg<Mvfr1, 0x14, 0x1100'0011> {
  static constexpr char kName[] = "MVFR1";
  static constexpr auto FEATURES = bits(31, 0, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(FEATURES);
};
constexpr auto kTable = table<Fpccr, Fpcar, Fpdscr, Mvfr0, Mvfr1>();

}  // namespace

FpuControl::FpuControl(Diagnostics& diag) : RegisterBlock("FPU", diag, kTable) {}

void FpuControl::reset() { reset_table(); }

std::uint32_t FpuControl::fpccr() const { return reg<Fpccr>(); }
bool FpuControl::automatic_save() const { return is_set(Fpccr::ASPEN); }
std::uint32_t FpuControl::fpdscr() const { return reg<Fpdscr>(); }
void FpuControl::set_fpcar(std::uint32_t a) { reg<Fpcar>() = a & Fpcar::ADDRESS.mask(); }
bool FpuControl::lazy_save() const { return is_set(Fpccr::LSPEN); }
bool FpuControl::lazy_pending() const { return is_set(Fpccr::LSPACT); }
void FpuControl::set_lazy_pending(bool on) {
  if (on)
    reg<Fpccr>() |= Fpccr::LSPACT.mask();
  else
    reg<Fpccr>() &= ~Fpccr::LSPACT.mask();
}

std::uint32_t FpuControl::read_reg(std::uint32_t offset, const Access&) { return reg(offset); }

void FpuControl::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  switch (offset) {
    case Fpccr::kOffset: {
      const bool had_aspen = automatic_save();
      reg<Fpccr>() = merged<Fpccr>(value, a);
      if (had_aspen && !automatic_save())
        diag_.info("FPU", "FPCCR.ASPEN cleared: exception entry no longer saves FP registers");
      return;
    }
    case Fpcar::kOffset:
    case Fpdscr::kOffset: store(offset, value, a); return;
    case Mvfr0::kOffset:
    case Mvfr1::kOffset:
      diag_.guest_error("FPU", strprintf("write of 0x%08x to read-only MVFR at 0x%08x ignored", a.extract(value),
                                         kBase + a.word + a.lane));
      return;
  }
}

// Below FPCCR sits the coprocessor's own space of the chip, which is not modelled.
std::uint32_t FpuControl::unmapped_read(std::uint32_t offset, unsigned) {
  diag_.unimplemented("FPU", strprintf("unimplemented register read at 0x%08x", kBase + offset));
  return 0;
}

void FpuControl::unmapped_write(std::uint32_t offset, std::uint32_t value, unsigned) {
  diag_.unimplemented("FPU", strprintf("unimplemented register write of 0x%08x at 0x%08x", value, kBase + offset));
}

}  // namespace sim
