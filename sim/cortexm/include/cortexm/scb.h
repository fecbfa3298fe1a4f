// System control block of the Cortex-M4 (ARMv7-M architecture manual, B3.2), mapped at
// 0xE000ED00 up to CPACR at 0xE000ED88. Exception state lives in the Nvic; ICSR, SHPR and
// SHCSR are views on it. The fault status registers are set by the CPU when it raises a fault.
#pragma once
#include <cstdint>
#include <functional>

#include "kernel/diagnostics.h"
#include "cortexm/nvic.h"
#include "kernel/register_block.h"
#include "kernel/registers.h"

namespace sim {

// Configurable fault status (MemManage byte, BusFault byte, UsageFault half), write 1 to
// clear; the CPU sets the bits when it raises a fault. The bits between the named ones are
// reserved: they read 0 and a write of them is ignored.
struct Cfsr : Reg<Cfsr, 0x28> {
  static constexpr char kName[] = "CFSR";
  static constexpr auto IACCVIOL = bit(0, Acc::w1c), DACCVIOL = bit(1, Acc::w1c), MUNSTKERR = bit(3, Acc::w1c),
                        MSTKERR = bit(4, Acc::w1c), MLSPERR = bit(5, Acc::w1c), MMARVALID = bit(7, Acc::w1c);
  static constexpr auto IBUSERR = bit(8, Acc::w1c), PRECISERR = bit(9, Acc::w1c), IMPRECISERR = bit(10, Acc::w1c),
                        UNSTKERR = bit(11, Acc::w1c), STKERR = bit(12, Acc::w1c), LSPERR = bit(13, Acc::w1c),
                        BFARVALID = bit(15, Acc::w1c);
  static constexpr auto UNDEFINSTR = bit(16, Acc::w1c), INVSTATE = bit(17, Acc::w1c), INVPC = bit(18, Acc::w1c),
                        NOCP = bit(19, Acc::w1c), UNALIGNED = bit(24, Acc::w1c), DIVBYZERO = bit(25, Acc::w1c);
  static constexpr auto kFields = fields(IACCVIOL, DACCVIOL, MUNSTKERR, MSTKERR, MLSPERR, MMARVALID, IBUSERR,
                                         PRECISERR, IMPRECISERR, UNSTKERR, STKERR, LSPERR, BFARVALID, UNDEFINSTR,
                                         INVSTATE, INVPC, NOCP, UNALIGNED, DIVBYZERO);
};
// HardFault status, write 1 to clear.
struct Hfsr : Reg<Hfsr, 0x2C> {
  static constexpr char kName[] = "HFSR";
  static constexpr auto VECTTBL = bit(1, Acc::w1c), FORCED = bit(30, Acc::w1c), DEBUGEVT = bit(31, Acc::w1c);
  static constexpr auto kFields = fields(VECTTBL, FORCED, DEBUGEVT);
};

class Scb final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase = 0xE000'ED00;
  static constexpr std::uint32_t kSize = 0x90;
  static constexpr std::uint32_t kCpuid = 0x410F'C241;  // Arm Cortex-M4 r0p1

  // One slot each: the one core the block belongs to answers and acts on them.
  struct Hooks {
    std::function<unsigned()> current_exception;  // IPSR
    std::function<void(bool fpu_accessible)> cpacr_changed;
    std::function<void()> system_reset;           // AIRCR.SYSRESETREQ
  };

  // Its whole state is its register values (RegisterFile::values()): ICSR, AIRCR's PRIGROUP,
  // SHPR and SHCSR are views on the Nvic's state.
  Scb(Nvic& nvic, Diagnostics& diag, Hooks hooks);
  void reset() override;

  std::uint32_t vtor() const;
  std::uint32_t aircr() const;
  unsigned priority_grouping() const { return nvic_.priority_grouping(); }
  std::uint32_t scr() const;
  bool sleep_on_exit() const;
  bool sleep_deep() const;  // SCR.SLEEPDEEP: WFI enters the chip's Stop mode
  std::uint32_t ccr() const;
  bool stack_align_8() const;
  bool nonbase_thread_enable() const;
  std::uint32_t cpacr() const;
  // CP10 and CP11 allow this (privileged) code to use the FPU.
  bool fpu_accessible() const;
  std::uint32_t cfsr() const { return reg<Cfsr>(); }
  std::uint32_t hfsr() const { return reg<Hfsr>(); }
  std::uint32_t mmfar() const;
  std::uint32_t bfar() const;
  std::uint32_t icsr() const;

  // Called by the CPU when it raises a fault.
  void record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits);
  void set_bfar(std::uint32_t a);
  void set_mmfar(std::uint32_t a);

 protected:
  std::uint32_t read_reg(std::uint32_t offset, const Access& a) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;
  std::uint32_t unmapped_read(std::uint32_t offset, unsigned size) override;
  void unmapped_write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

 private:
  std::uint32_t shpr(unsigned index) const;
  std::uint32_t shcsr() const;
  void write_shcsr(std::uint32_t value);

  Nvic& nvic_;
  Hooks hooks_;
};

}  // namespace sim
