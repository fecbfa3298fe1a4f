// System control block of the Cortex-M4 (ARMv7-M architecture manual, B3.2), mapped at
// 0xE000ED00 up to CPACR at 0xE000ED88. Exception state lives in the Nvic; ICSR, SHPR and
// SHCSR are views on it. The fault status registers are set by the CPU when it raises a fault.
#pragma once
#include <cstdint>
#include <functional>

#include "kernel/diagnostics.h"
#include "kernel/mmio.h"
#include "cortexm/nvic.h"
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

class Scb final : public MmioDevice {
 public:
  static constexpr std::uint32_t kBase = 0xE000'ED00;
  static constexpr std::uint32_t kSize = 0x90;
  static constexpr std::uint32_t kCpuid = 0x410F'C241;  // Arm Cortex-M4 r0p1

  struct Hooks {
    std::function<unsigned()> current_exception;  // IPSR
    std::function<void(bool fpu_accessible)> cpacr_changed;
    std::function<void()> system_reset;           // AIRCR.SYSRESETREQ
  };

  Scb(Nvic& nvic, Diagnostics& diag, Hooks hooks);

  std::string_view name() const override { return "SCB"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  std::optional<std::uint32_t> peek(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset();

  std::uint32_t vtor() const { return vtor_; }
  std::uint32_t aircr() const;
  unsigned priority_grouping() const { return nvic_.priority_grouping(); }
  std::uint32_t scr() const { return scr_; }
  bool sleep_on_exit() const;
  bool sleep_deep() const;  // SCR.SLEEPDEEP: WFI enters the chip's Stop mode
  std::uint32_t ccr() const { return ccr_; }
  bool stack_align_8() const;
  bool nonbase_thread_enable() const;
  std::uint32_t cpacr() const { return cpacr_; }
  // CP10 and CP11 allow this (privileged) code to use the FPU.
  bool fpu_accessible() const;
  std::uint32_t cfsr() const { return cfsr_; }
  std::uint32_t hfsr() const { return hfsr_; }
  std::uint32_t mmfar() const { return mmfar_; }
  std::uint32_t bfar() const { return bfar_; }
  std::uint32_t icsr() const;

  // Called by the CPU when it raises a fault.
  void record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits);
  void set_bfar(std::uint32_t a) { bfar_ = a; }
  void set_mmfar(std::uint32_t a) { mmfar_ = a; }

 private:
  std::uint32_t read_word(std::uint32_t offset);
  void write_word(std::uint32_t offset, std::uint32_t value, const Access& a);
  std::uint32_t shpr(unsigned index) const;
  std::uint32_t shcsr() const;
  void write_shcsr(std::uint32_t value);

  Nvic& nvic_;
  Diagnostics& diag_;
  Hooks hooks_;
  std::uint32_t vtor_ = 0;
  std::uint32_t scr_ = 0;
  std::uint32_t ccr_ = 0;
  std::uint32_t cfsr_ = 0;
  std::uint32_t hfsr_ = 0;
  std::uint32_t mmfar_ = 0;
  std::uint32_t bfar_ = 0;
  std::uint32_t cpacr_ = 0;
};

}  // namespace sim
