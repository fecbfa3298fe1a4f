/*
 * Assembles the microcontroller from its peripheral models and carries signals between them. The
 * constructor makes nearly all the connections: clock changes from RCC to the clocked blocks, pins
 * and RTC lines to EXTI, EXTI wake-ups to PWR and RCC, and timer outputs to pins. After that the
 * blocks react to each other through these handlers, while map puts them on the bus and
 * core_sleep_changed brings in the core's sleep state. The reset paths differ in what they do to
 * PWR and in which lines they feed to EXTI again.
 */
#include "mcu/stm32l432.h"

namespace sim {

// rcc_ is handed to most other blocks, and pwr_ to flash_. The handlers below capture this and are
// connected for good, so the object must stay at one address for as long as its blocks can signal.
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
      usart2_(sched, diag, irq, rcc_),
      rtc_(sched, diag, rcc_),
      lptim1_(1, sched, diag, irq, rcc_),
      lptim2_(2, sched, diag, irq, rcc_),
      iwdg_(sched, diag, rcc_),
      tim2_(Tim::kTim2, sched, diag, irq, rcc_),
      tim6_(Tim::kTim6, sched, diag, irq, rcc_),
      tim7_(Tim::kTim7, sched, diag, irq, rcc_),
      tim15_(Tim::kTim15, sched, diag, irq, rcc_),
      tim16_(Tim::kTim16, sched, diag, irq, rcc_) {
  // Both blocks ask PWR at the time of need instead of keeping a copy of the write enable, so a
  // change in PWR needs no signal to them.
  rcc_.set_backup_write_enabled([this] { return pwr_.backup_writable(); });
  rtc_.set_backup_write_enabled([this] { return pwr_.backup_writable(); });
  rcc_.clock_changed.connect_forever([this] {
    usart2_.clock_changed();
    spi1_.clock_changed();
    adc1_.clock_changed();
    rtc_.clocks_changed();
    lptims_clocks_changed();
    timers_clocks_changed();
  });
  rcc_.low_speed_changed.connect_forever([this] {
    rtc_.clocks_changed();
    lptims_clocks_changed();
    iwdg_.clocks_changed();
  });
  // The mode argument is ignored because lptims_clocks_changed reads the mode from pwr_ itself.
  pwr_.mode_changed.connect_forever([this](PowerMode) { lptims_clocks_changed(); });
  // A low-power timer's request goes to the NVIC itself and, as EXTI's direct line, ends Stop.
  lptim1_.request_changed.connect_forever([this](bool level) { exti_.line_input(Lptim::kExtiLine1, level); });
  lptim2_.request_changed.connect_forever([this](bool level) { exti_.line_input(Lptim::kExtiLine2, level); });
  rcc_.power_changed.connect_forever([this] {  // the enables: RTCAPBEN, the timers'
    rtc_.clocks_changed();
    timers_clocks_changed();
  });
  rcc_.backup_domain_reset.connect_forever([this] { rtc_.reset(); });
  rtc_.line_changed.connect_forever([this](unsigned line, bool level) {
    exti_.line_input(line, level);
    if (level) pwr_.rtc_event();  // Standby and Shutdown: the RTC's events wake the chip
  });
  // Signals raised before the handlers above were connected could not reach the RTC, so it is
  // brought up to date once by hand.
  rtc_.clocks_changed();

  // Low-power modes: Stop ends on a wake-up request of EXTI, after the wake-up time of the mode
  // and the clock STOPWUCK selects.
  pwr_.set_system_clock([this] { return rcc_.sysclk_hz(); });
  exti_.wakeup_requested.connect_forever([this](unsigned) {
    // PWR decides whether the request ends a Stop mode and how long that takes. Without a time,
    // RCC is left as it is.
    if (const auto t = pwr_.exti_wakeup(rcc_.stop_wakeup_hsi())) rcc_.exit_stop(*t);
  });
  // Leaving Stop has two steps: exit_stop above starts it in RCC, and PWR is told that it is over
  // only when RCC signals woke.
  rcc_.woke.connect_forever([this] { pwr_.stop_left(); });
  gpioa_.pin_changed(0).connect_forever([this](bool level) { pwr_.wakeup_pin(1, level); });  // WKUP1
  gpioa_.pin_changed(2).connect_forever([this](bool level) { pwr_.wakeup_pin(4, level); });  // WKUP4

  // The timers' channels on the pins as alternate functions (the data sheet's table for the
  // 32-pin package): TIM2 CH1 on PA0, PA5, PA15, CH2 on PA1, PB3, CH3 on PA2, CH4 on PA3 (AF1);
  // TIM15 CH1 on PA2, CH2 on PA3, TIM16 CH1 on PA6 (AF14).
  struct TimPin {
    Tim* tim;
    unsigned ch;
    GpioPort* port;
    int pin;
    unsigned af;
  };
  // One row per pin, so a channel can appear several times: TIM2 CH1 has three rows and a change
  // of it updates PA0, PA5 and PA15.
  const TimPin pins[] = {{&tim2_, 1, &gpioa_, 0, 1},  {&tim2_, 1, &gpioa_, 5, 1},   {&tim2_, 1, &gpioa_, 15, 1},
                         {&tim2_, 2, &gpioa_, 1, 1},  {&tim2_, 2, &gpiob_, 3, 1},   {&tim2_, 3, &gpioa_, 2, 1},
                         {&tim2_, 4, &gpioa_, 3, 1},  {&tim15_, 1, &gpioa_, 2, 14}, {&tim15_, 2, &gpioa_, 3, 14},
                         {&tim16_, 1, &gpioa_, 6, 14}};
  for (const TimPin& p : pins)
    p.tim->output_changed.connect_forever([p](unsigned ch) {
      // A timer's signal reaches the handlers of all its rows, so each one drops the other
      // channels. p is captured by value because the pins array is gone once the constructor
      // returns.
      if (ch != p.ch) return;
      const Tim::Output o = p.tim->output(ch);
      // An undriven output is passed as nullopt, which keeps it distinct from an output driven
      // low.
      p.port->drive_alternate(p.pin, p.af, o.driven ? std::optional<bool>(o.level) : std::nullopt);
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
  // A new selection may bring a different level without any pin edge, so the line is sampled again
  // at once.
  syscfg_.exti_route_changed.connect_forever([this](unsigned line) { route_exti_line(line); });
  for (unsigned line = 0; line < 16; ++line) route_exti_line(line);

  // Each RCC reset bit resets just its own block. The RTC is absent here because its reset follows
  // the backup domain, connected above.
  rcc_.peripheral_reset(Peripheral::FLASH).connect_forever([this] { flash_.reset(); });
  rcc_.peripheral_reset(Peripheral::PWR).connect_forever([this] { pwr_.reset(); });
  rcc_.peripheral_reset(Peripheral::GPIOA).connect_forever([this] { gpioa_.reset(); });
  rcc_.peripheral_reset(Peripheral::GPIOB).connect_forever([this] { gpiob_.reset(); });
  rcc_.peripheral_reset(Peripheral::SYSCFG).connect_forever([this] { syscfg_.reset(); });
  rcc_.peripheral_reset(Peripheral::ADC).connect_forever([this] { adc1_.reset(); });
  rcc_.peripheral_reset(Peripheral::SPI1).connect_forever([this] { spi1_.reset(); });
  rcc_.peripheral_reset(Peripheral::USART2).connect_forever([this] { usart2_.reset(); });
  rcc_.peripheral_reset(Peripheral::LPTIM1).connect_forever([this] { lptim1_.reset(); });
  rcc_.peripheral_reset(Peripheral::LPTIM2).connect_forever([this] { lptim2_.reset(); });
  rcc_.peripheral_reset(Peripheral::TIM2).connect_forever([this] { tim2_.reset(); });
  rcc_.peripheral_reset(Peripheral::TIM6).connect_forever([this] { tim6_.reset(); });
  rcc_.peripheral_reset(Peripheral::TIM7).connect_forever([this] { tim7_.reset(); });
  rcc_.peripheral_reset(Peripheral::TIM15).connect_forever([this] { tim15_.reset(); });
  rcc_.peripheral_reset(Peripheral::TIM16).connect_forever([this] { tim16_.reset(); });
}

// Any number without its own case, 2 included, gives TIM2, so a wrong number is not detected.
Tim& Stm32l432::tim(unsigned n) {
  switch (n) {
    case 6: return tim6_;
    case 7: return tim7_;
    case 15: return tim15_;
    case 16: return tim16_;
    default: return tim2_;
  }
}

void Stm32l432::timers_clocks_changed() {
  for (Tim* t : {&tim2_, &tim6_, &tim7_, &tim15_, &tim16_}) t->clocks_changed();
}

// The blocks outside the backup domain that neither RCC nor PWR are, and the EXTI routing.
void Stm32l432::reset_blocks() {
  flash_.reset();
  gpioa_.reset();
  gpiob_.reset();
  syscfg_.reset();
  exti_.reset();
  adc1_.reset();
  spi1_.reset();
  usart2_.reset();
  lptim1_.reset();
  lptim2_.reset();
  iwdg_.reset();
  for (Tim* t : {&tim2_, &tim6_, &tim7_, &tim15_, &tim16_}) t->reset();
  // Comes last: exti_ was reset after the ports, so the levels it now needs are those of the reset
  // pins under the reset SYSCFG selection.
  for (unsigned line = 0; line < 16; ++line) route_exti_line(line);
}

// Feeds EXTI the present level of the selected pin, where port 0 is A and 1 is B. The
// input_changed handlers cover later edges.
void Stm32l432::route_exti_line(unsigned line) {
  const unsigned port = syscfg_.exti_port(line);
  const int pin = static_cast<int>(line);
  // Ports C and H have no model; their inputs read low.
  const bool level = port == 0 ? gpioa_.input_level(pin) : port == 1 ? gpiob_.input_level(pin) : false;
  exti_.line_input(line, level);
}

// Any letter other than B or b gives port A.
GpioPort& Stm32l432::gpio(char port) { return port == 'B' || port == 'b' ? gpiob_ : gpioa_; }

std::vector<Stm32l432::BusWait> Stm32l432::bus_waits() const {
  const std::uint64_t hclk = rcc_.hclk_hz();
  const auto apb = [&](std::uint64_t pclk) {
    // Twice the HCLK cycles per PCLK cycle, rounded up: with HCLK at 80 MHz, a PCLK of 40 MHz
    // gives 2 * 2 = 4 and one of 80 MHz gives 2. A stopped clock gives 0, which also avoids
    // dividing by zero.
    return pclk == 0 || hclk == 0 ? 0u : static_cast<unsigned>(2 * ((hclk + pclk - 1) / pclk));
  };
  // The first range is APB1 and the second APB2; both end addresses are the last byte of the
  // range.
  return {{0x4000'0000, 0x4000'FFFF, apb(rcc_.pclk1_hz())}, {0x4001'0000, 0x4001'FFFF, apb(rcc_.pclk2_hz())}};
}

// Blocks get the clock gate of their RCC enable bit, except RCC, EXTI and IWDG, which are mapped
// without one. The timers take base and clock from their unit description, so a new timer has to
// join this list and the ones in reset_blocks and timers_clocks_changed.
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
  bus.map(Rtc::kBase, kBlock, rtc_, rcc_.clock_gate(Peripheral::RTCAPB));
  bus.map(Lptim::kBase1, kBlock, lptim1_, rcc_.clock_gate(Peripheral::LPTIM1));
  bus.map(Lptim::kBase2, kBlock, lptim2_, rcc_.clock_gate(Peripheral::LPTIM2));
  bus.map(Iwdg::kBase, kBlock, iwdg_);
  for (Tim* t : {&tim2_, &tim6_, &tim7_, &tim15_, &tim16_})
    bus.map(t->unit().base, kBlock, *t, rcc_.clock_gate(t->unit().clock));
}

// RCC and PWR go first, so the blocks that refer to them are reset when those are already in their
// reset state. rtc_ is not reset directly here; that happens through RCC's backup_domain_reset
// signal.
void Stm32l432::reset() {
  rcc_.reset();
  pwr_.reset();
  reset_blocks();
}

// Both timers are told whether the chip is in Stop 2, so this has to run on changes of power mode
// as well as of clocks.
void Stm32l432::lptims_clocks_changed() {
  const bool stop2 = pwr_.mode() == PowerMode::Stop2;
  lptim1_.clocks_changed(stop2);
  lptim2_.clocks_changed(stop2);
}

void Stm32l432::core_sleep_changed(bool sleeping, bool deep) {
  // PWR must hear of the change first, because it works out the mode that the switch below tests.
  pwr_.core_sleep(sleeping, deep);
  switch (pwr_.mode()) {
    case PowerMode::Stop0:
    case PowerMode::Stop1:
    case PowerMode::Stop2:
    case PowerMode::Standby:
    // Standby and Shutdown stop the clocks in the same way as the Stop modes. In the other modes
    // RCC is left alone.
    case PowerMode::Shutdown: rcc_.enter_stop(); break;
    default: break;
  }
}

void Stm32l432::system_reset(ResetCause cause) {
  rcc_.system_reset(cause);
  // Leaving Standby or Shutdown takes PWR's own reset path instead of the full reset used for the
  // other causes.
  if (cause == ResetCause::StandbyExit || cause == ResetCause::ShutdownExit)
    pwr_.standby_exit_reset();
  else
    pwr_.reset();
  reset_blocks();
  // The RTC's lines into the (reset) EXTI keep their levels.
  for (unsigned line : {Rtc::kAlarmLine, Rtc::kTamperLine, Rtc::kWakeupLine})
    exti_.line_input(line, rtc_.line_level(line));
}

}  // namespace sim
