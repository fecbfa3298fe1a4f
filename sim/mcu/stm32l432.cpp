#include "mcu/stm32l432.h"

namespace sim {

Stm32l432::Stm32l432(Scheduler& sched, Diagnostics& diag, IrqLines& irq)
    : rcc_(sched, diag, irq),
      pwr_(sched, diag),
      flash_(diag, rcc_, pwr_),
      gpioa_('A', diag),
      gpiob_('B', diag),
      syscfg_(diag),
      exti_(diag, irq),
      adc1_(sched, diag, irq, rcc_),
      spi1_(sched, diag, irq, rcc_),
      usart2_(sched, diag, irq, rcc_) {
  rcc_.set_backup_write_enabled([this] { return pwr_.backup_writable(); });
  rcc_.clock_changed.connect_forever([this] {
    usart2_.clock_changed();
    spi1_.clock_changed();
    adc1_.clock_changed();
  });

  // EXTI line n follows the input stage of pin n of the port SYSCFG selects for it.
  for (int pin = 0; pin < GpioPort::kPins; ++pin) {
    const auto line = static_cast<unsigned>(pin);
    gpioa_.input_changed(pin).connect_forever([this, line](bool level) {
      if (syscfg_.exti_port(line) == 0) exti_.line_input(line, level);
    });
    gpiob_.input_changed(pin).connect_forever([this, line](bool level) {
      if (syscfg_.exti_port(line) == 1) exti_.line_input(line, level);
    });
  }
  syscfg_.exti_route_changed.connect_forever([this](unsigned line) { route_exti_line(line); });
  for (unsigned line = 0; line < 16; ++line) route_exti_line(line);

  rcc_.peripheral_reset(Peripheral::FLASH).connect_forever([this] { flash_.reset(); });
  rcc_.peripheral_reset(Peripheral::PWR).connect_forever([this] { pwr_.reset(); });
  rcc_.peripheral_reset(Peripheral::GPIOA).connect_forever([this] { gpioa_.reset(); });
  rcc_.peripheral_reset(Peripheral::GPIOB).connect_forever([this] { gpiob_.reset(); });
  rcc_.peripheral_reset(Peripheral::SYSCFG).connect_forever([this] { syscfg_.reset(); });
  rcc_.peripheral_reset(Peripheral::ADC).connect_forever([this] { adc1_.reset(); });
  rcc_.peripheral_reset(Peripheral::SPI1).connect_forever([this] { spi1_.reset(); });
  rcc_.peripheral_reset(Peripheral::USART2).connect_forever([this] { usart2_.reset(); });
}

void Stm32l432::route_exti_line(unsigned line) {
  const unsigned port = syscfg_.exti_port(line);
  const int pin = static_cast<int>(line);
  // Ports C and H have no model; their inputs read low.
  const bool level = port == 0 ? gpioa_.input_level(pin) : port == 1 ? gpiob_.input_level(pin) : false;
  exti_.line_input(line, level);
}

GpioPort& Stm32l432::gpio(char port) { return port == 'B' || port == 'b' ? gpiob_ : gpioa_; }

std::vector<Stm32l432::BusWait> Stm32l432::bus_waits() const {
  const std::uint64_t hclk = rcc_.hclk_hz();
  const auto apb = [&](std::uint64_t pclk) {
    return pclk == 0 || hclk == 0 ? 0u : static_cast<unsigned>(2 * ((hclk + pclk - 1) / pclk));
  };
  return {{0x4000'0000, 0x4000'FFFF, apb(rcc_.pclk1_hz())}, {0x4001'0000, 0x4001'FFFF, apb(rcc_.pclk2_hz())}};
}

void Stm32l432::map(MmioBus& bus) {
  constexpr std::uint32_t kBlock = 0x400;
  bus.map(Rcc::kBase, kBlock, rcc_);
  bus.map(FlashInterface::kBase, kBlock, flash_, rcc_.clock_gate(Peripheral::FLASH));
  bus.map(Pwr::kBase, kBlock, pwr_, rcc_.clock_gate(Peripheral::PWR));
  bus.map(GpioPort::kBaseA, kBlock, gpioa_, rcc_.clock_gate(Peripheral::GPIOA));
  bus.map(GpioPort::kBaseB, kBlock, gpiob_, rcc_.clock_gate(Peripheral::GPIOB));
  bus.map(Syscfg::kBase, kBlock, syscfg_, rcc_.clock_gate(Peripheral::SYSCFG));
  bus.map(Exti::kBase, kBlock, exti_);
  bus.map(Adc::kBase, Adc::kSize, adc1_, rcc_.clock_gate(Peripheral::ADC));
  bus.map(Spi::kBase, kBlock, spi1_, rcc_.clock_gate(Peripheral::SPI1));
  bus.map(Usart::kBase, kBlock, usart2_, rcc_.clock_gate(Peripheral::USART2));
}

void Stm32l432::reset() {
  rcc_.reset();
  pwr_.reset();
  flash_.reset();
  gpioa_.reset();
  gpiob_.reset();
  syscfg_.reset();
  exti_.reset();
  adc1_.reset();
  spi1_.reset();
  usart2_.reset();
  for (unsigned line = 0; line < 16; ++line) route_exti_line(line);
}

}  // namespace sim
