// System control block of the Cortex-M4 (ARMv7-M architecture manual, B3.2), mapped at
// 0xE000ED00 up to CPACR at 0xE000ED88. Exception state lives in the Nvic; ICSR, SHPR and
// SHCSR are views on it. The fault status registers are set by the CPU when it raises a fault.
#pragma once
#include <cstdint>
#include <functional>

#include "cortexm/nvic.h"
#include "kernel/diagnostics.h"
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
  static constexpr auto kFields =
      SIM_FIELDS(IACCVIOL, DACCVIOL, MUNSTKERR, MSTKERR, MLSPERR, MMARVALID, IBUSERR, PRECISERR, IMPRECISERR, UNSTKERR,
                 STKERR, LSPERR, BFARVALID, UNDEFINSTR, INVSTATE, INVPC, NOCP, UNALIGNED, DIVBYZERO);
};
// HardFault status, write 1 to clear.
struct Hfsr : Reg<Hfsr, 0x2C> {
  static constexpr char kName[] = "HFSR";
  static constexpr auto VECTTBL = bit(1, Acc::w1c), FORCED = bit(30, Acc::w1c), DEBUGEVT = bit(31, Acc::w1c);
  static constexpr auto kFields = SIM_FIELDS(VECTTBL, FORCED, DEBUGEVT);
};

class Scb final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase = 0xE000'ED00;
  static constexpr std::uint32_t kSize = 0x90;
  static constexpr std::uint32_t kCpuid = 0x410F'C241;  // Arm Cortex-M4 r0p1

  // Register map (offsets from 0xE000ED00).
  struct Cpuid : Reg<Cpuid, 0x00, Scb::kCpuid> {
    static constexpr char kName[] = "CPUID";
    static constexpr auto REVISION = bits(3, 0, Acc::ro), PARTNO = bits(15, 4, Acc::ro),
                          ARCHITECTURE = bits(19, 16, Acc::ro), VARIANT = bits(23, 20, Acc::ro),
                          IMPLEMENTER = bits(31, 24, Acc::ro);
    static constexpr auto kFields = SIM_FIELDS(REVISION, PARTNO, ARCHITECTURE, VARIANT, IMPLEMENTER);
  };
  // Interrupt control and state: a view on the Nvic.
  struct Icsr : Reg<Icsr, 0x04> {
    static constexpr char kName[] = "ICSR";
    static constexpr auto VECTACTIVE = bits(8, 0, Acc::ro), RETTOBASE = bit(11, Acc::ro),
                          VECTPENDING = bits(20, 12, Acc::ro), ISRPENDING = bit(22, Acc::ro),
                          PENDSTCLR = bit(25, Acc::wo), PENDSTSET = bit(26, Acc::w1s), PENDSVCLR = bit(27, Acc::wo),
                          PENDSVSET = bit(28, Acc::w1s), NMIPENDSET = bit(31, Acc::w1s);
    static constexpr auto kFields = SIM_FIELDS(VECTACTIVE, RETTOBASE, VECTPENDING, ISRPENDING, PENDSTCLR, PENDSTSET,
                                               PENDSVCLR, PENDSVSET, NMIPENDSET);
  };
  struct Vtor : Reg<Vtor, 0x08> {
    static constexpr char kName[] = "VTOR";
    static constexpr auto TBLOFF = bits(29, 7);
    static constexpr auto kFields = SIM_FIELDS(TBLOFF);
    // 99 vectors need the table aligned to 512 bytes.
    static constexpr std::uint32_t kAlign = 512;
  };
  // Reset control and priority grouping; a write takes effect only with VECTKEY 0x05FA.
  struct Aircr : Reg<Aircr, 0x0C> {
    static constexpr char kName[] = "AIRCR";
    static constexpr auto VECTRESET = bit(0, Acc::wo), VECTCLRACTIVE = bit(1, Acc::wo), SYSRESETREQ = bit(2, Acc::wo),
                          PRIGROUP = bits(10, 8, Acc::model), ENDIANNESS = bit(15, Acc::ro),
                          VECTKEY = bits(31, 16, Acc::model);
    static constexpr auto kFields = SIM_FIELDS(VECTRESET, VECTCLRACTIVE, SYSRESETREQ, PRIGROUP, ENDIANNESS, VECTKEY);
    static constexpr std::uint32_t kWriteKey = 0x05FA;
    static constexpr std::uint32_t kReadKey = 0xFA05;
  };
  struct Scr : Reg<Scr, 0x10> {
    static constexpr char kName[] = "SCR";
    static constexpr auto SLEEPONEXIT = bit(1), SLEEPDEEP = bit(2), SEVONPEND = bit(4);
    static constexpr auto kFields = SIM_FIELDS(SLEEPONEXIT, SLEEPDEEP, SEVONPEND);
  };
  struct Ccr : Reg<Ccr, 0x14, 0x0000'0200> {  // STKALIGN
    static constexpr char kName[] = "CCR";
    static constexpr auto NONBASETHRDENA = bit(0), USERSETMPEND = bit(1), UNALIGN_TRP = bit(3), DIV_0_TRP = bit(4),
                          BFHFNMIGN = bit(8), STKALIGN = bit(9);
    static constexpr auto kFields =
        SIM_FIELDS(NONBASETHRDENA, USERSETMPEND, UNALIGN_TRP, DIV_0_TRP, BFHFNMIGN, STKALIGN);
  };
  // System handler priorities: one byte per exception 4..15, SHPR n covering 4n+4 .. 4n+7; the
  // bytes live in the Nvic, with 4 implemented bits.
  struct Shpr1 : Reg<Shpr1, 0x18> {
    static constexpr char kName[] = "SHPR1";
    static constexpr auto PRI_4 = bits(7, 0, Acc::model), PRI_5 = bits(15, 8, Acc::model),
                          PRI_6 = bits(23, 16, Acc::model);
    static constexpr auto kFields = SIM_FIELDS(PRI_4, PRI_5, PRI_6);
  };
  struct Shpr2 : Reg<Shpr2, 0x1C> {
    static constexpr char kName[] = "SHPR2";
    static constexpr auto PRI_11 = bits(31, 24, Acc::model);
    static constexpr auto kFields = SIM_FIELDS(PRI_11);
  };
  struct Shpr3 : Reg<Shpr3, 0x20> {
    static constexpr char kName[] = "SHPR3";
    static constexpr auto PRI_12 = bits(7, 0, Acc::model), PRI_14 = bits(23, 16, Acc::model),
                          PRI_15 = bits(31, 24, Acc::model);
    static constexpr auto kFields = SIM_FIELDS(PRI_12, PRI_14, PRI_15);
  };
  // System handler control and state: active bits by exception number, pended bits, enables; a
  // view on the Nvic, from these tables.
  struct Shcsr : Reg<Shcsr, 0x24> {
    static constexpr char kName[] = "SHCSR";
    struct Bit {
      unsigned bit;
      unsigned exc;
    };
    static constexpr Bit kActive[] = {{0, exc::kMemManage}, {1, exc::kBusFault},     {3, exc::kUsageFault},
                                      {7, exc::kSVCall},    {8, exc::kDebugMonitor}, {10, exc::kPendSV},
                                      {11, exc::kSysTick}};
    static constexpr Bit kPended[] = {
        {12, exc::kUsageFault}, {13, exc::kMemManage}, {14, exc::kBusFault}, {15, exc::kSVCall}};
    static constexpr Bit kEnable[] = {{16, exc::kMemManage}, {17, exc::kBusFault}, {18, exc::kUsageFault}};
    static const FieldSet kFields;
  };

  struct Mmfar : Reg<Mmfar, 0x34> {
    static constexpr char kName[] = "MMFAR";
    static constexpr auto ADDRESS = bits(31, 0);
    static constexpr auto kFields = SIM_FIELDS(ADDRESS);
  };
  struct Bfar : Reg<Bfar, 0x38> {
    static constexpr char kName[] = "BFAR";
    static constexpr auto ADDRESS = bits(31, 0);
    static constexpr auto kFields = SIM_FIELDS(ADDRESS);
  };
  struct Afsr : Reg<Afsr, 0x3C> {  // auxiliary fault status: nothing implemented, reads 0
    static constexpr char kName[] = "AFSR";
    static constexpr auto IMPDEF = bits(31, 0, Acc::ro);
    static constexpr auto kFields = SIM_FIELDS(IMPDEF);
  };
  struct Cpacr : Reg<Cpacr, 0x88> {
    static constexpr char kName[] = "CPACR";
    static constexpr auto CP10 = bits(21, 20), CP11 = bits(23, 22);
    static constexpr auto kFields = SIM_FIELDS(CP10, CP11);
    static constexpr std::uint32_t kFull = 3, kPrivileged = 1;
  };

  // One slot each: the one core the block belongs to answers and acts on them.
  struct Hooks {
    std::function<unsigned()> current_exception;  // IPSR
    std::function<void(bool fpu_accessible)> cpacr_changed;
    std::function<void()> system_reset;  // AIRCR.SYSRESETREQ
  };

  // Its whole state is its register values (RegisterFile::values()): ICSR, AIRCR's PRIGROUP,
  // SHPR and SHCSR are views on the Nvic's state.
  Scb(Nvic& nvic, Diagnostics& diag, Hooks hooks);
  void reset() override;
  // The registers; the core hears of CPACR as after a write.
  void snapshot(StateIo& io) override;

  std::uint32_t vtor() const { return reg<Vtor>(); }
  std::uint32_t aircr() const;
  unsigned priority_grouping() const { return nvic_.priority_grouping(); }
  std::uint32_t scr() const { return reg<Scr>(); }
  bool sleep_on_exit() const { return is_set(Scr::SLEEPONEXIT); }
  bool sev_on_pend() const { return is_set(Scr::SEVONPEND); }
  bool sleep_deep() const { return is_set(Scr::SLEEPDEEP); }  // SCR.SLEEPDEEP: WFI enters the chip's Stop mode
  std::uint32_t ccr() const { return reg<Ccr>(); }
  bool stack_align_8() const { return is_set(Ccr::STKALIGN); }
  bool nonbase_thread_enable() const { return is_set(Ccr::NONBASETHRDENA); }
  // UsageFaults on an unaligned LDR/STR of a word or halfword, and on SDIV/UDIV by 0.
  bool unaligned_trap() const { return is_set(Ccr::UNALIGN_TRP); }
  bool div0_trap() const { return is_set(Ccr::DIV_0_TRP); }
  std::uint32_t cpacr() const { return reg<Cpacr>(); }
  // CP10 and CP11 allow this (privileged) code to use the FPU.
  bool fpu_accessible() const;
  std::uint32_t cfsr() const { return reg<Cfsr>(); }
  std::uint32_t hfsr() const { return reg<Hfsr>(); }
  std::uint32_t mmfar() const { return reg<Mmfar>(); }
  std::uint32_t bfar() const { return reg<Bfar>(); }
  std::uint32_t icsr() const;

  // Called by the CPU when it raises a fault.
  void record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits);
  void set_bfar(std::uint32_t a) { reg<Bfar>() = a; }
  void set_mmfar(std::uint32_t a) { reg<Mmfar>() = a; }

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
