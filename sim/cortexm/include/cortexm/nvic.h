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
#include "kernel/signal.h"

namespace sim {

constexpr unsigned kDeviceIrqs = 83;
constexpr unsigned kExceptions = 16 + kDeviceIrqs;
constexpr int kNoActivePriority = 256;  // execution priority of thread mode with no mask

namespace exc {
constexpr unsigned kReset = 1, kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6,
                   kSVCall = 11, kDebugMonitor = 12, kPendSV = 14, kSysTick = 15;
constexpr unsigned irq(unsigned n) { return 16 + n; }
}  // namespace exc

class Nvic final : public MmioDevice, public IrqLines {
 public:
  static constexpr std::uint32_t kBase = 0xE000'E100;
  static constexpr std::uint32_t kSize = 0x4F0;            // ISER .. IPR123
  static constexpr std::uint32_t kStirAddress = 0xE000'EF00;
  static constexpr std::uint8_t kPriorityMask = 0xF0;      // 4 implemented bits

  explicit Nvic(Diagnostics& diag);

  std::string_view name() const override { return "NVIC"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  std::optional<std::uint32_t> peek(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  // The software trigger interrupt register, a one-word block of its own at 0xE000EF00.
  MmioDevice& stir() { return stir_; }

  void set_irq_level(unsigned irq, bool asserted) override;
  bool irq_level(unsigned irq) const { return irq < kDeviceIrqs && level_[irq]; }

  void reset();

  // Exception state, by exception number.
  bool pending(unsigned exc) const { return exc < kExceptions && pending_[exc]; }
  void set_pending(unsigned exc, bool on);
  bool active(unsigned exc) const { return exc < kExceptions && active_[exc]; }
  void set_active(unsigned exc, bool on);
  unsigned active_count() const;
  // Entry: pending -> active. Return: not active, and a level line still high pends again.
  void activate(unsigned exc);
  void deactivate(unsigned exc);

  bool enabled(unsigned irq) const { return irq < kDeviceIrqs && enabled_[irq]; }
  void set_enabled(unsigned irq, bool on);
  // Whether a pending `exc` may be taken at all (device IRQs by ISER, the three configurable
  // faults by their SHCSR enable, the rest always).
  bool exception_enabled(unsigned exc) const;
  void set_fault_enabled(unsigned exc, bool on);

  std::uint8_t priority_byte(unsigned exc) const { return exc < kExceptions ? prio_[exc] : 0; }
  void set_priority_byte(unsigned exc, std::uint8_t value);
  int priority(unsigned exc) const;
  // The pre-emption (group) part of a priority under the current PRIGROUP.
  int group_priority(int prio) const;
  unsigned priority_grouping() const { return prigroup_; }
  void set_priority_grouping(unsigned g);

  // Most urgent pending and enabled exception (0 when none): lowest priority value, then
  // lowest exception number.
  unsigned best_pending() const { return best_pending_; }
  // Group priority of the most urgent active exception, kNoActivePriority when none.
  int active_priority() const { return active_priority_; }
  bool any_device_irq_pending() const;

  // After every change of pending/active/enable/priority state.
  Signal<> changed;

 private:
  class Stir final : public MmioDevice {
   public:
    explicit Stir(Nvic& n) : nvic_(n) {}
    std::string_view name() const override { return "NVIC"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

   private:
    Nvic& nvic_;
  };

  std::uint32_t read_word(std::uint32_t offset);
  void write_word(std::uint32_t offset, std::uint32_t value);
  std::uint32_t bits_of(const std::array<bool, kExceptions>& v, unsigned word) const;
  void update();

  Diagnostics& diag_;
  Stir stir_;
  std::array<bool, kExceptions> pending_{};
  std::array<bool, kExceptions> active_{};
  std::array<std::uint8_t, kExceptions> prio_{};
  std::array<bool, kDeviceIrqs> enabled_{};
  std::array<bool, kDeviceIrqs> level_{};
  std::array<bool, 7> fault_enabled_{};  // by exception number 4..6
  unsigned prigroup_ = 0;
  unsigned best_pending_ = 0;
  int active_priority_ = kNoActivePriority;
};

}  // namespace sim
