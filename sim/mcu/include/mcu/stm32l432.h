// The STM32L432KC's peripherals as one part: owns every model, maps each at its base address with
// its RCC clock gate, and wires them as the silicon does (GPIO pads -> SYSCFG mux -> EXTI lines,
// RCC block resets, PWR backup-domain protection -> RCC, clocks and voltage range -> FLASH).
#pragma once
#include <vector>

#include "mcu/adc.h"
#include "mcu/exti.h"
#include "mcu/flash.h"
#include "mcu/gpio.h"
#include "mcu/pwr.h"
#include "mcu/rcc.h"
#include "mcu/spi.h"
#include "mcu/syscfg.h"
#include "mcu/usart.h"

namespace sim {

class Stm32l432 {
 public:
  Stm32l432(Scheduler& sched, Diagnostics& diag, IrqLines& irq);
  Stm32l432(const Stm32l432&) = delete;
  Stm32l432& operator=(const Stm32l432&) = delete;

  // Maps every block (0x400 bytes each) at its base, gated by its RCC enable.
  void map(MmioBus& bus);
  // System reset of every block (external pad drives and attached devices stay).
  void reset();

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

 private:
  void route_exti_line(unsigned line);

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
};

}  // namespace sim
