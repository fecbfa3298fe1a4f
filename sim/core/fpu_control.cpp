#include "core/fpu_control.h"

#include "core/reg_field.h"

namespace sim {
namespace {

// Register map (offsets from 0xE000EF30).
namespace reg {
constexpr std::uint32_t FPCCR = 0x04;   // context control
constexpr std::uint32_t FPCAR = 0x08;   // address of the reserved FP frame area
constexpr std::uint32_t FPDSCR = 0x0C;  // FPSCR defaults for a new context
constexpr std::uint32_t MVFR0 = 0x10;   // media and FP feature 0, read-only
constexpr std::uint32_t MVFR1 = 0x14;   // media and FP feature 1, read-only
}  // namespace reg

namespace fpccr {
// Bits 0..8 (LSPACT, USER, THREAD, HFRDY, MMRDY, BFRDY, MONRDY) describe a pending lazy
// save; with eager stacking there never is one, so they read 0.
constexpr Field LSPEN = bit(30);
constexpr Field ASPEN = bit(31);
constexpr std::uint32_t kWritable = ASPEN.mask() | LSPEN.mask();
constexpr std::uint32_t kReset = ASPEN.mask() | LSPEN.mask();
}  // namespace fpccr

namespace fpdscr {
constexpr Field RMODE{22, 2};
constexpr Field FZ = bit(24);
constexpr Field DN = bit(25);
constexpr Field AHP = bit(26);
constexpr std::uint32_t kWritable = RMODE.mask() | FZ.mask() | DN.mask() | AHP.mask();
}  // namespace fpdscr

// Single precision FPv4-SP: the values a Cortex-M4F reports.
constexpr std::uint32_t kMvfr0 = 0x1011'0021;
constexpr std::uint32_t kMvfr1 = 0x1100'0011;

}  // namespace

FpuControl::FpuControl(Diagnostics& diag) : diag_(diag) { reset(); }

void FpuControl::reset() {
  fpccr_ = fpccr::kReset;
  fpcar_ = 0;
  fpdscr_ = 0;
}

bool FpuControl::automatic_save() const { return fpccr::ASPEN.in(fpccr_); }

std::optional<std::uint32_t> FpuControl::peek(std::uint32_t offset, unsigned size) {
  const std::uint32_t word = offset & ~3u;
  if (word < reg::FPCCR || word > reg::MVFR1) return std::nullopt;  // read() reports the rest
  return read(offset, size);
}

std::uint32_t FpuControl::read(std::uint32_t offset, unsigned size) {
  std::uint32_t v = 0;
  switch (offset & ~3u) {
    case reg::FPCCR: v = fpccr_; break;
    case reg::FPCAR: v = fpcar_; break;
    case reg::FPDSCR: v = fpdscr_; break;
    case reg::MVFR0: v = kMvfr0; break;
    case reg::MVFR1: v = kMvfr1; break;
    default:
      diag_.unimplemented("FPU", strprintf("unimplemented register read at 0x%08x", kBase + offset));
      return 0;
  }
  return lanes_of(v, offset, size);
}

void FpuControl::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const WordAccess w = word_access(offset, value, size);
  switch (w.word_offset) {
    case reg::FPCCR: {
      const bool had_aspen = automatic_save();
      const std::uint32_t m = w.lanes & fpccr::kWritable;
      fpccr_ = (fpccr_ & ~m) | (w.value & m);
      if (had_aspen && !automatic_save())
        diag_.info("FPU", "FPCCR.ASPEN cleared: exception entry no longer saves FP registers");
      return;
    }
    case reg::FPCAR: fpcar_ = ((fpcar_ & ~w.lanes) | w.value) & ~7u; return;
    case reg::FPDSCR: {
      const std::uint32_t m = w.lanes & fpdscr::kWritable;
      fpdscr_ = (fpdscr_ & ~m) | (w.value & m);
      return;
    }
    case reg::MVFR0:
    case reg::MVFR1:
      diag_.guest_error("FPU", strprintf("write of 0x%08x to read-only MVFR at 0x%08x ignored", value, kBase + offset));
      return;
    default:
      diag_.unimplemented("FPU", strprintf("unimplemented register write of 0x%08x at 0x%08x", value, kBase + offset));
      return;
  }
}

}  // namespace sim
