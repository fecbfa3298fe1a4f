// Floating-point context control of the Cortex-M4F (ARMv7-M architecture manual, B3.2.2x):
// FPCCR, FPCAR, FPDSCR and the read-only media feature registers, 0xE000EF30..0xE000EF47.
// Lazy stacking is not simulated: with ASPEN set the CPU always stacks the FP context.
// Its whole state is its register values (RegisterFile::values()).
#pragma once
#include <cstdint>

#include "kernel/diagnostics.h"
#include "kernel/register_block.h"

namespace sim {

class FpuControl final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase = 0xE000'EF30;
  static constexpr std::uint32_t kSize = 0x18;

  explicit FpuControl(Diagnostics& diag);
  void reset() override;

  std::uint32_t fpccr() const;
  // ASPEN: CONTROL.FPCA is kept and exception entry saves the FP context.
  bool automatic_save() const;
  std::uint32_t fpdscr() const;
  void set_fpcar(std::uint32_t a);  // FPCAR.ADDRESS[31:3]
  // LSPEN: an extended frame leaves its FP part to the handler's first FP instruction (the
  // registers themselves are saved at entry, so only LSPACT and the time show it).
  bool lazy_save() const;
  // LSPACT: a frame's FP part is still to be saved.
  bool lazy_pending() const;
  void set_lazy_pending(bool on);

 protected:
  std::uint32_t read_reg(std::uint32_t offset, const Access& a) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;
  std::uint32_t unmapped_read(std::uint32_t offset, unsigned size) override;
  void unmapped_write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
};

}  // namespace sim
