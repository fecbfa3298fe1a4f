// Nested vectored interrupt controller of the Cortex-M4 (ARMv7-M architecture manual, B3.4),
// sized for the STM32L432: 83 device interrupts, 4 implemented priority bits.
//
// Besides the NVIC register block it holds the pending/active/priority state of every
// exception number, which the SCB registers (ICSR, SHPR, SHCSR) and the CPU's exception
// entry and return read and change. Priorities are kept as the raw byte (0x00..0xF0); the
// fixed ones are Reset -3, NMI -2, HardFault -1.
#pragma once
#include <array>
#include <cstdint>
#include <functional>

#include "kernel/diagnostics.h"
#include "kernel/mmio.h"
#include "kernel/register_block.h"
#include "kernel/signal.h"

namespace sim {

constexpr unsigned kDeviceIrqs = 83;
constexpr unsigned kExceptions = 16 + kDeviceIrqs;
constexpr int kNoActivePriority = 256;  // execution priority of thread mode with no mask

namespace exc {
constexpr unsigned kReset = 1, kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6, kSVCall = 11,
                   kDebugMonitor = 12, kPendSV = 14, kSysTick = 15;
constexpr unsigned irq(unsigned n) { return 16 + n; }
}  // namespace exc

class Nvic final : public RegisterBlock, public IrqLines {
 public:
  static constexpr std::uint32_t kBase = 0xE000'E100;
  static constexpr std::uint32_t kSize = 0x4F0;  // ISER .. IPR123
  static constexpr std::uint32_t kStirAddress = 0xE000'EF00;
  static constexpr std::uint8_t kPriorityMask = 0xF0;  // 4 implemented bits

  // The exception state, by exception number; the registers (ISER .. IPR) are views on it.
  struct ModelState {
    std::array<bool, kExceptions> pending{};
    std::array<bool, kExceptions> active{};
    std::array<std::uint8_t, kExceptions> prio{};
    std::array<bool, kDeviceIrqs> enabled{};
    std::array<bool, kDeviceIrqs> level{};  // the devices' lines: inputs, kept over a reset
    std::array<bool, 7> fault_enabled{};    // by exception number 4..6
    unsigned prigroup = 0;
  };

  explicit Nvic(Diagnostics& diag);

  // The software trigger interrupt register, a one-word block of its own at 0xE000EF00.
  RegisterBlock& stir() { return stir_; }

  void set_irq_level(unsigned irq, bool asserted) override;
  bool irq_level(unsigned irq) const { return irq < kDeviceIrqs && s_.level[irq]; }

  void reset() override;

  // Exception state, by exception number.
  bool pending(unsigned exc) const { return exc < kExceptions && s_.pending[exc]; }
  void set_pending(unsigned exc, bool on);
  bool active(unsigned exc) const { return exc < kExceptions && s_.active[exc]; }
  void set_active(unsigned exc, bool on);
  unsigned active_count() const;
  // Entry: pending -> active. Return: not active, and a level line still high pends again.
  void activate(unsigned exc);
  void deactivate(unsigned exc);

  bool enabled(unsigned irq) const { return irq < kDeviceIrqs && s_.enabled[irq]; }
  void set_enabled(unsigned irq, bool on);
  // Whether a pending `exc` may be taken at all (device IRQs by ISER, the three configurable
  // faults by their SHCSR enable, the rest always).
  bool exception_enabled(unsigned exc) const;
  void set_fault_enabled(unsigned exc, bool on);

  std::uint8_t priority_byte(unsigned exc) const { return exc < kExceptions ? s_.prio[exc] : 0; }
  void set_priority_byte(unsigned exc, std::uint8_t value);
  int priority(unsigned exc) const;
  // The pre-emption (group) part of a priority under the current PRIGROUP.
  int group_priority(int prio) const;
  unsigned priority_grouping() const { return s_.prigroup; }
  void set_priority_grouping(unsigned g);

  // Most urgent pending and enabled exception (0 when none): lowest priority value, then
  // lowest exception number.
  unsigned best_pending() const { return best_pending_; }
  // Group priority of the most urgent active exception, kNoActivePriority when none.
  int active_priority() const { return active_priority_; }
  bool any_device_irq_pending() const;

  const ModelState& model_state() const { return s_; }
  void snapshot(StateIo& io) override;

  // After every change of pending/active/enable/priority state.
  Signal<> changed;

 protected:
  std::uint32_t read_reg(std::uint32_t offset, const Access& a) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;
  std::uint32_t unmapped_read(std::uint32_t offset, unsigned size) override;
  void unmapped_write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek_reg(std::uint32_t offset, const Access& a) override;

 private:
  class Stir final : public RegisterBlock {
   public:
    Stir(Nvic& n, Diagnostics& diag);
    void reset() override {}

   protected:
    std::uint32_t read_reg(std::uint32_t offset, const Access& a) override;
    void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;
    std::uint32_t peek_reg(std::uint32_t, const Access&) override { return 0; }  // write-only

   private:
    Nvic& nvic_;
  };

  std::uint32_t read_word(std::uint32_t offset);
  void write_word(std::uint32_t offset, std::uint32_t value);
  std::uint32_t read_priorities(std::uint32_t offset, unsigned size, bool report);
  void write_priorities(std::uint32_t offset, std::uint32_t value, unsigned size);
  std::uint32_t bits_of(const std::array<bool, kExceptions>& v, unsigned word) const;
  void update();

  Stir stir_;
  ModelState s_;
  // Derived from s_ (update()).
  unsigned best_pending_ = 0;
  int active_priority_ = kNoActivePriority;
};

}  // namespace sim
