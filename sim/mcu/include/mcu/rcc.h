// Reset and clock control: oscillators with their start-up times, the main PLL and PLLSAI1, the
// system clock switch and bus prescalers, kernel clock selection, peripheral clock enables and
// resets. Every other model asks this one for its clock at the moment it needs it.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kernel/register_block.h"
#include "kernel/scheduler.h"
#include "kernel/signal.h"

namespace sim {

// Blocks with an enable bit in RCC (those present on the STM32L432KC).
enum class Peripheral {
  DMA1,
  DMA2,
  FLASH,
  CRC,
  TSC,  // AHB1
  GPIOA,
  GPIOB,
  GPIOC,
  GPIOH,
  ADC,
  RNG,   // AHB2
  QSPI,  // AHB3
  TIM2,
  TIM6,
  TIM7,
  RTCAPB,
  WWDG,
  SPI3,
  USART2,
  I2C1,
  I2C3,
  CRS,  // APB1 word 1
  CAN1,
  USBFS,
  PWR,
  DAC1,
  OPAMP,
  LPTIM1,
  LPUART1,
  SWPMI1,
  LPTIM2,  // APB1 word 2
  SYSCFG,
  TIM1,
  SPI1,
  USART1,
  TIM15,
  TIM16,
  SAI1,  // APB2
  Count
};

enum class SysclkSource { MSI = 0, HSI16 = 1, HSE = 2, PLL = 3 };

// What reset the chip, as RCC_CSR's flags tell the firmware.
enum class ResetCause {
  PowerOn,
  Pin,
  Software,
  IndependentWatchdog,
  WindowWatchdog,
  LowPower,
  StandbyExit,
  ShutdownExit,
};

class Rcc final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase = 0x4002'1000;
  static constexpr unsigned kIrq = 5;

  // Start-up and lock times: data sheet orders of magnitude. The LSE crystal's is DS11451's
  // typical tSU(LSE) of 2 s (memory); a board may fit a faster crystal (set_lse_crystal).
  static constexpr Picos kMsiStartup = 6 * kPicosPerUs;
  static constexpr Picos kHsiStartup = 4 * kPicosPerUs;
  static constexpr Picos kHseStartup = 2 * kPicosPerMs;
  static constexpr Picos kPllLock = 40 * kPicosPerUs;
  static constexpr Picos kLsiStartup = 80 * kPicosPerUs;
  static constexpr Picos kLseStartup = 2 * kPicosPerSecond;
  static constexpr Picos kHsi48Startup = 6 * kPicosPerUs;
  static constexpr std::uint64_t kLseNominalHz = 32'768, kLsiNominalHz = 32'000;

  Rcc(Scheduler& sched, Diagnostics& diag, IrqLines& irq);
  // Power-on reset: the backup domain (BDCR, the LSE) too.
  void reset() override;
  // A system reset: everything but the backup domain (BDCR and the LSE keep running); CSR's reset
  // flags keep what they had and add the cause's.
  void system_reset(ResetCause cause);
  // BDCR.BDRST or a power-on: BDCR to its reset value, the LSE off (emits backup_domain_reset).
  Signal<> backup_domain_reset;

  std::uint64_t msi_hz() const;
  std::uint64_t hsi16_hz() const;
  std::uint64_t hse_hz() const;
  std::uint64_t lse_hz() const;
  std::uint64_t lsi_hz() const;
  // The low-speed clocks exactly, in microhertz (the crystal's error included), 0 when not running:
  // the LSE, the LSI, and the RTC's clock as BDCR selects and enables it.
  std::uint64_t lse_microhertz() const;
  std::uint64_t lsi_microhertz() const;
  std::uint64_t rtc_microhertz() const;
  // LPTIM1's or LPTIM2's kernel clock (CCIPR.LPTIMxSEL: PCLK1, LSI, HSI16, LSE) in microhertz.
  std::uint64_t lptim_kernel_microhertz(unsigned which) const;
  // The LSE's drive level (BDCR.LSEDRV: 0 low .. 3 high), for its current.
  unsigned lse_drive() const;
  // Emitted when the LSE or LSI starts or stops, or the RTC's clock selection changes.
  Signal<> low_speed_changed;
  std::uint64_t pll_r_hz() const;
  std::uint64_t pllsai1_r_hz() const;
  std::uint64_t sysclk_hz() const;
  std::uint64_t hclk_hz() const;
  std::uint64_t pclk1_hz() const;
  std::uint64_t pclk2_hz() const;
  // The timers' clock on APB1 or APB2: the bus clock, twice it when the bus prescaler divides.
  std::uint64_t timer_clock_hz(bool apb2) const;
  // Asynchronous ADC clock chosen by CCIPR.ADCSEL (before the ADC's own prescaler).
  std::uint64_t adc_kernel_hz() const;
  std::uint64_t usart2_kernel_hz() const;
  unsigned ahb_divider() const;
  SysclkSource sysclk_source() const;

  bool clock_enabled(Peripheral p) const;
  bool in_reset(Peripheral p) const;
  // Predicate for MmioBus::map: the block's bus clock is on and it is not held in reset.
  std::function<bool()> clock_gate(Peripheral p) const;

  // Emitted after any change of a clock computed above.
  Signal<> clock_changed;
  // Called after any change of a clock above, an oscillator or PLL switched on or off, or a
  // peripheral clock enable: what the block's supply current depends on.
  Signal<> power_changed;
  bool pll_on() const { return s_.on[kPll]; }
  bool pllsai1_on() const { return s_.on[kPllSai1]; }
  // VCO frequencies (0 while the PLL is off).
  std::uint64_t main_pll_vco_hz() const;
  std::uint64_t pllsai1_vco_hz() const;
  // Emitted when software sets the block's bit in its *RSTR register.
  Signal<>& peripheral_reset(Peripheral p) { return reset_signals_[static_cast<std::size_t>(p)]; }

  // Board: frequency of the HSE crystal or bypass clock (0 = none fitted, the default), LSE fitted.
  void set_hse_hz(std::uint64_t hz) { hse_fitted_hz_ = hz; }
  void set_lse_fitted(bool fitted) { lse_fitted_ = fitted; }
  // The board's 32.768 kHz crystal: its frequency error, the drive level (LSEDRV) it needs to
  // start, and its start-up time.
  void set_lse_crystal(std::int32_t error_ppm, unsigned min_drive, Picos startup) {
    lse_error_ppm_ = error_ppm;
    lse_min_drive_ = min_drive;
    lse_startup_ = startup;
  }
  // The LSI's frequency error (the data sheet allows +-5 %).
  void set_lsi_error_ppm(std::int32_t ppm) { lsi_error_ppm_ = ppm; }
  // The low-power modes: Stop stops every oscillator but the LSE and LSI (and HSI16 for a kernel
  // that asks with HSIKERON), Standby and Shutdown the same; on the wake-up from Stop the system
  // clock is MSI or HSI16 as CFGR.STOPWUCK says, ready after `wakeup` (the PLLs stay off).
  void enter_stop();
  void exit_stop(Picos wakeup);
  bool stopped() const { return s_.stopped; }
  bool stop_wakeup_hsi() const;  // CFGR.STOPWUCK: HSI16 after a Stop wake-up, else MSI
  bool waking() const { return s_.wake_due.has_value(); }
  std::uint64_t wake_clock_hz() const;  // the clock the system runs on after a Stop wake-up
  // Emitted when the clock after a Stop wake-up is ready.
  Signal<> woke;
  // The independent watchdog, once started, keeps the LSI on whatever CSR.LSION says.
  void force_lsi(bool on);
  // Injected fault: the main PLL does not lock while blocked; it locks when unblocked if still on.
  void set_pll_lock_blocked(bool blocked);
  // Board: the MSI's frequency error in ppm (untrimmed RC oscillator); every clock taken from the
  // MSI follows it. The range checks stay on the nominal frequencies the firmware programmed.
  void set_msi_error_ppm(std::int32_t ppm) { msi_error_ppm_ = ppm; }
  // The clocks as the error now makes them, told to their listeners if they changed (a state
  // restored from a board with another error runs on at this one's from here).
  void apply_msi_error() { update(); }
  std::int32_t msi_error_ppm() const { return msi_error_ppm_; }
  // HCLK as the firmware programmed it, the MSI at its nominal frequency: for the limits the
  // datasheet gives per configuration (flash wait states, voltage range).
  std::uint64_t hclk_nominal_hz() const;
  // PWR_CR1.DBP: BDCR ignores writes while this says no.
  void set_backup_write_enabled(std::function<bool()> fn) { backup_writable_ = std::move(fn); }

 protected:
  std::uint32_t read_reg(std::uint32_t offset, const Access& a) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;

 private:
  void reset_clocks();
  enum Osc { kMsi, kHsi, kHse, kPll, kPllSai1, kLse, kLsi, kHsi48, kOscCount };
  struct Clocks {
    std::uint64_t v[12];
    bool operator==(const Clocks&) const = default;
    friend void state_io(StateIo& io, Clocks& c) { io(c.v); }
  };

 public:
  // Besides the registers (values()): each oscillator on and ready, when one starting up is due
  // ready, SWS, an injected PLL lock fault. last, last_enables and last_on are derived (the
  // clocks and enables as last told to the listeners) and kept to notify changes only.
  struct ModelState {
    std::array<bool, kOscCount> on{};
    std::array<bool, kOscCount> ready{};
    std::array<std::optional<Picos>, kOscCount> ready_due{};
    unsigned sws = 0;
    bool irq_level = false;
    bool pll_lock_blocked = false;
    bool pll_lock_held = false;     // the PLL would have locked: it does when the fault ends
    bool stopped = false;           // in Stop, Standby or Shutdown: the high-speed clocks are off
    bool lsi_forced = false;        // the independent watchdog runs: the LSI stays on
    std::optional<Picos> wake_due;  // the clock after a Stop wake-up is ready then
    std::uint64_t last_rtc_uhz = 0, last_lse_uhz = 0, last_lsi_uhz = 0;  // as last told (derived)
    Clocks last{};
    std::array<std::uint32_t, 6> last_enables{};
    std::array<bool, kOscCount> last_on{};
  };
  const ModelState& model_state() const { return s_; }
  void snapshot(StateIo& io) override;

 private:
  void write_cr(std::uint32_t value, const Access& a);
  void write_cfgr(std::uint32_t value, const Access& a);
  void write_pll_cfg(std::uint32_t offset, std::uint32_t value, const Access& a);
  void write_enable_or_reset(std::uint32_t offset, std::uint32_t value, const Access& a);
  void write_bdcr(std::uint32_t value, const Access& a);
  void start_lse();
  void wake_ready();
  void update_low_speed();
  void write_csr(std::uint32_t value, const Access& a);

  void osc_on(Osc o, Picos delay);
  void osc_off(Osc o);
  void ready_event(Osc o);
  void osc_ready(Osc o);
  bool osc_feeds_system(Osc o) const;
  bool source_ready(SysclkSource s) const;
  void try_switch();
  void check_pll(Osc o);
  std::uint64_t pll_input_hz(bool nominal = false) const;
  std::uint64_t pll_vco_hz(unsigned n) const;
  void update();
  Clocks clocks() const;

  Scheduler& sched_;
  IrqLines& irq_;
  ModelState s_;
  // The hardware fitted (set when the board is built) and the listeners are not state.
  std::array<Scheduler::EventId, kOscCount> event_{};  // rebuilt from s_.ready_due
  std::uint64_t hse_fitted_hz_ = 0;
  bool lse_fitted_ = true;
  std::int32_t lse_error_ppm_ = 0, lsi_error_ppm_ = 0;
  unsigned lse_min_drive_ = 0;
  Picos lse_startup_ = kLseStartup;
  Scheduler::EventId wake_event_ = 0;  // rebuilt from s_.wake_due
  std::int32_t msi_error_ppm_ = 0;
  std::function<bool()> backup_writable_;
  std::array<Signal<>, static_cast<std::size_t>(Peripheral::Count)> reset_signals_;
};

}  // namespace sim
