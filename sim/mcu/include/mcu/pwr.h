// Power control (RM0394 rev. 4, section 5): the core voltage range (VOS) with its settling flag,
// the backup-domain write protection, low-power run (LPR, at 2 MHz at most), and the low-power
// modes the core enters with SLEEPDEEP and WFI or WFE: Stop 0, 1 and 2, Standby (SRAM2 kept with
// RRS, wake-up pins WKUP1 PA0 and WKUP4 PA2 with their polarity, the RTC's events; the chip
// restarts through a reset with SBF and the wake-up flags set) and Shutdown. The part (Stm32l432)
// stops and restarts the clocks and resets the chip as this model says.
#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "kernel/register_block.h"
#include "kernel/scheduler.h"
#include "kernel/signal.h"

namespace sim {

enum class PowerMode { Run, Sleep, Stop0, Stop1, Stop2, Standby, Shutdown };
std::string_view power_mode_name(PowerMode m);

class Pwr final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase = 0x4000'7000;
  // SR2.VOSF stays set this long after a change of CR1.VOS, REGLPF after LPR is cleared
  // (regulator settling; data sheet orders, estimates).
  static constexpr Picos kVosSettle = 20 * kPicosPerUs;
  static constexpr Picos kRegulatorSettle = 20 * kPicosPerUs;
  // Low-power run allows a system clock of 2 MHz at most.
  static constexpr std::uint64_t kLowPowerRunMaxHz = 2'000'000;
  // Wake-up times to the first instruction: the 4 us of Stop 1 is DS11453 page 1's (verified);
  // Stop 0 and 2, HSI16's extra, Standby and Shutdown are estimates of DS11451's table.
  static constexpr Picos kWakeStop0 = 1 * kPicosPerUs;
  static constexpr Picos kWakeStop1 = 4 * kPicosPerUs;
  static constexpr Picos kWakeStop2 = 5 * kPicosPerUs;
  static constexpr Picos kWakeHsiExtra = 1 * kPicosPerUs;
  static constexpr Picos kWakeStandby = 14 * kPicosPerUs;
  static constexpr Picos kWakeShutdown = 256 * kPicosPerUs;
  // The wake-up pins on the 32-pin package: WKUP1 (PA0) and WKUP4 (PA2).
  static constexpr unsigned kWakeupPins[] = {1, 4};

  Pwr(Scheduler& sched, Diagnostics& diag);
  // A reset of the chip: every register, the mode back to Run.
  void reset() override;
  // Leaving Standby: CR3, CR4 and the pull registers keep their values, SR1 its flags.
  void standby_exit_reset();

  unsigned vos_range() const;    // 1 or 2
  bool backup_writable() const;  // CR1.DBP
  bool low_power_run() const;    // CR1.LPR
  bool sram2_retained() const;   // CR3.RRS: SRAM2 kept in Standby
  PowerMode mode() const { return s_.mode; }
  // Emitted when CR1.VOS or LPR changes.
  Signal<> vos_changed;
  // Emitted after the mode changes.
  Signal<PowerMode> mode_changed;

  // The core went to sleep or woke (`deep`: SCR.SLEEPDEEP): Sleep, or the mode LPMS selects.
  void core_sleep(bool sleeping, bool deep);
  // A wake-up request from EXTI (an interrupt or event line): it ends Stop. Returns the wake-up
  // time (with `hsi`, CFGR.STOPWUCK's HSI16) when it does.
  std::optional<Picos> exti_wakeup(bool hsi);
  // The clock after a Stop wake-up is ready: the core sleeps on in Sleep or runs.
  void stop_left();
  // The level of the pad of WKUPn (1..5) and an event of the RTC (alarm, wake-up, tamper, time
  // stamp with its interrupt enabled): in Standby or Shutdown they wake the chip.
  void wakeup_pin(unsigned n, bool level);
  void rtc_event();
  // Emitted when Standby or Shutdown ends: the chip restarts after `wakeup` through a reset.
  Signal<PowerMode, Picos> leaving;
  // The clock of the system for the low-power run check.
  void set_system_clock(std::function<std::uint64_t()> hz) { system_hz_ = std::move(hz); }

 protected:
  std::uint32_t read_reg(std::uint32_t offset, const Access& a) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;

 public:
  // Besides the registers (values()): SR2.VOSF and REGLPF with when they clear, the mode, and the
  // wake-up pins' levels (an edge to the active level wakes).
  struct ModelState {
    bool vosf = false;
    std::optional<Picos> vos_due;  // VOSF clears then
    std::optional<Picos> reglpf_due;
    bool reglpf = false;
    PowerMode mode = PowerMode::Run;
    std::array<bool, 5> wkup_level{};
  };
  const ModelState& model_state() const { return s_; }
  void snapshot(StateIo& io) override;

 private:
  void vos_settled() {
    s_.vosf = false;
    s_.vos_due.reset();
  }
  void regulator_settled() {
    s_.reglpf = false;
    s_.reglpf_due.reset();
  }
  void set_mode(PowerMode m);
  void wake_standby(std::uint32_t flags);
  Picos wake_time(PowerMode m, bool hsi) const;

  Scheduler& sched_;
  ModelState s_;
  Scheduler::EventId vos_event_ = 0, reglpf_event_ = 0;
  std::function<std::uint64_t()> system_hz_;
};

}  // namespace sim
