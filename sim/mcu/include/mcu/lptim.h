// Low-power timers LPTIM1 and LPTIM2 (RM0394 rev. 4, section 30): a 16-bit up-counter on the
// kernel clock RCC_CCIPR.LPTIMxSEL chooses (PCLK1, LSI, HSI16 or LSE) through a prescaler of 1 to
// 128, started continuously or for one period by software, with its compare and auto-reload
// matches, the write synchronisation flags CMPOK and ARROK, the preload of CMP and ARR, and the
// interrupt to the NVIC beside the EXTI line (32, 33) that wakes the chip. On the LSE or LSI it
// counts on in Stop (LPTIM1 in Stop 0, 1 and 2; LPTIM2 in Stop 0 and 1). Nothing is counted per
// tick: the counter is computed from the time, and only its matches are scheduled.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kernel/due_events.h"
#include "kernel/register_block.h"
#include "kernel/signal.h"
#include "kernel/state_io.h"
#include "mcu/rcc.h"

namespace sim {

class Lptim final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase1 = 0x4000'7C00, kBase2 = 0x4000'9400;
  static constexpr unsigned kIrq1 = 65, kIrq2 = 66;
  static constexpr unsigned kExtiLine1 = 32, kExtiLine2 = 33;
  // A write of CMP or ARR reaches the counter's domain after this many kernel clock cycles.
  static constexpr unsigned kSyncCycles = 2;

  // `which` is 1 or 2.
  Lptim(unsigned which, Scheduler& sched, Diagnostics& diag, IrqLines& irq, const Rcc& rcc);
  void reset() override;

  // The clocks changed or the chip entered or left Stop 2 (`stop2`: LPTIM2 holds still there).
  void clocks_changed(bool stop2);
  // The interrupt request (ISR & IER), also the EXTI direct line's level.
  Signal<bool> request_changed;
  unsigned counter() const;
  // The kernel clock in microhertz after the prescaler's input (0: none).
  std::uint64_t kernel_microhertz() const;

  enum class Step : std::uint8_t { Compare, Reload, CmpOk, ArrOk };
  // Besides the registers (values()): whether it counts (and once or on), the counter as an
  // anchor (the count at a time, at a rate), the values waiting in the preload, the matches and
  // the synchronisations to come as due times.
  struct ModelState {
    bool counting = false, single = false;
    Picos anchor_time = 0;
    std::uint32_t anchor_count = 0;
    std::uint64_t uhz = 0;  // counting clock: kernel / prescaler
    std::optional<std::uint32_t> arr_pending, cmp_pending;
    bool request = false;
    std::vector<Due<Step>> due;
  };
  const ModelState& model_state() const { return s_; }
  void snapshot(StateIo& io) override;

 protected:
  std::uint32_t read_reg(std::uint32_t offset, const Access& a) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;

 private:
  std::uint64_t elapsed(Picos t) const;  // counting clock ticks since the anchor
  std::optional<Picos> time_of(std::uint64_t ticks) const;
  void anchor();
  void rebase(std::uint64_t at, std::uint32_t count);
  void plan();
  void step(Step s);
  void update_irq();

  unsigned which_;
  Scheduler& sched_;
  IrqLines& irq_;
  const Rcc& rcc_;
  bool stop2_ = false;  // the chip is in Stop 2 (a fact of the PWR, told here)
  ModelState s_;
  DueEvents<Step> events_{sched_, s_.due, [this](const Step& s) { step(s); }};
};

}  // namespace sim
