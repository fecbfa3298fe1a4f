// Floating-point context control of the Cortex-M4F (ARMv7-M architecture manual, B3.2.2x):
// FPCCR, FPCAR, FPDSCR and the read-only media feature registers, 0xE000EF30..0xE000EF47.
// Lazy stacking is not simulated: with ASPEN set the CPU always stacks the FP context.
#pragma once
#include <cstdint>

#include "kernel/diagnostics.h"
#include "kernel/mmio.h"

namespace sim {

class FpuControl final : public MmioDevice {
 public:
  static constexpr std::uint32_t kBase = 0xE000'EF30;
  static constexpr std::uint32_t kSize = 0x18;

  explicit FpuControl(Diagnostics& diag);

  std::string_view name() const override { return "FPU"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  std::optional<std::uint32_t> peek(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset();

  std::uint32_t fpccr() const { return fpccr_; }
  // ASPEN: CONTROL.FPCA is kept and exception entry saves the FP context.
  bool automatic_save() const;
  std::uint32_t fpdscr() const { return fpdscr_; }
  void set_fpcar(std::uint32_t a) { fpcar_ = a & ~7u; }  // FPCAR.ADDRESS[31:3]

 private:
  Diagnostics& diag_;
  std::uint32_t fpccr_ = 0;
  std::uint32_t fpcar_ = 0;
  std::uint32_t fpdscr_ = 0;
};

}  // namespace sim
