// The STM32L432KC's peripherals as one part: owns every model, maps each at its base address with
// its RCC clock gate, and wires them as the silicon does (GPIO pads -> SYSCFG mux -> EXTI lines,
// RCC block resets, PWR backup-domain protection -> RCC, clocks and voltage range -> FLASH).
#pragma once
#include <array>
#include <vector>

#include "mcu/adc.h"
#include "mcu/exti.h"
#include "mcu/flash.h"
#include "mcu/gpio.h"
#include "mcu/iwdg.h"
#include "mcu/lptim.h"
#include "mcu/pwr.h"
#include "mcu/rcc.h"
#include "mcu/rtc.h"
#include "mcu/spi.h"
#include "mcu/syscfg.h"
#include "mcu/tim.h"
#include "mcu/usart.h"

namespace sim {

class Stm32l432 {
 public:
  Stm32l432(Scheduler& sched, Diagnostics& diag, IrqLines& irq);
  Stm32l432(const Stm32l432&) = delete;
  Stm32l432& operator=(const Stm32l432&) = delete;

  // Maps every block (0x400 bytes each) at its base, gated by its RCC enable.
  void map(MmioBus& bus);
  // Power-on reset of every block, the backup domain too (external pad drives and attached
  // devices stay).
  void reset();
  // A system reset (a watchdog, a software reset, the pin, leaving Standby): every block but the
  // backup domain (the RTC, its backup registers, the LSE and RCC_BDCR); RCC_CSR tells the cause,
  // PWR_SR1 that Standby was left.
  void system_reset(ResetCause cause);
  // The core went to sleep or woke (SCR.SLEEPDEEP with it): Stop, Standby and Shutdown stop the
  // clocks; a wake-up request from EXTI (or, in Standby, a wake-up pin or the RTC) ends them.
  void core_sleep_changed(bool sleeping, bool deep);

  // Wait states of one access of the core to each peripheral bus, at the prescalers the RCC has
  // now: APB1 and APB2 sit behind the AHB-to-APB bridges, whose transfer takes the bus's setup
  // and access phases, two PCLK cycles (RM0394 gives no figure; the APB protocol's minimum);
  // the AHB peripherals answer with none.
  struct BusWait {
    std::uint32_t first = 0, last = 0;
    unsigned cycles = 0;
  };
  std::vector<BusWait> bus_waits() const;

  Rcc& rcc() { return rcc_; }
  FlashInterface& flash() { return flash_; }
  Pwr& pwr() { return pwr_; }
  GpioPort& gpio(char port);  // 'A' or 'B'
  Syscfg& syscfg() { return syscfg_; }
  Exti& exti() { return exti_; }
  Adc& adc1() { return adc1_; }
  Spi& spi1() { return spi1_; }
  Usart& usart2() { return usart2_; }
  Rtc& rtc() { return rtc_; }
  Lptim& lptim(unsigned which) { return which == 2 ? lptim2_ : lptim1_; }
  Iwdg& iwdg() { return iwdg_; }
  // TIM2, TIM6, TIM7, TIM15 or TIM16 (any other number: TIM2).
  Tim& tim(unsigned n);
  // Every block, in a fixed order (a snapshot saves them so).
  std::array<RegisterBlock*, 19> blocks() {
    return {&rcc_, &pwr_,    &flash_,  &gpioa_, &gpiob_, &syscfg_, &exti_, &adc1_,  &spi1_, &usart2_,
            &rtc_, &lptim1_, &lptim2_, &iwdg_,  &tim2_,  &tim6_,   &tim7_, &tim15_, &tim16_};
  }

 private:
  void route_exti_line(unsigned line);
  void lptims_clocks_changed();
  void timers_clocks_changed();
  void reset_blocks();

  Rcc rcc_;
  Pwr pwr_;
  FlashInterface flash_;
  GpioPort gpioa_;
  GpioPort gpiob_;
  Syscfg syscfg_;
  Exti exti_;
  Adc adc1_;
  Spi spi1_;
  Usart usart2_;
  Rtc rtc_;
  Lptim lptim1_, lptim2_;
  Iwdg iwdg_;
  Tim tim2_, tim6_, tim7_, tim15_, tim16_;
};

}  // namespace sim
