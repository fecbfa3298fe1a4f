// The hooks the board's faults switch on and off: while on, the block holds; once off, it goes
// on from where it stood.
#include "cortexm/systick.h"
#include "mcu_test_support.h"

namespace mcu_test {
namespace {

// An SPI device that is permanently selected, so no chip-select pin has to be set up. It answers
// with the complement of the byte it gets and notes when each transfer began: 0x5A sent must come
// back as 0xA5.
class Selected final : public sim::SpiDevice {
 public:
  bool selected() const override { return true; }
  std::uint8_t exchange(const sim::SpiByte& b) override {
    starts.push_back(b.start);
    return static_cast<std::uint8_t>(~b.mosi);
  }
  std::vector<Picos> starts;
};

class FaultHooks : public Chip {
 protected:
  // Runs before each test body, so bit times below are computed from 80 MHz.
  FaultHooks() { clock_80mhz(); }
};

TEST_F(FaultHooks, StalledSpiStartsNoByteUntilReleased) {
  constexpr std::uint32_t MSTR = 1u << 2, SPE = 1u << 6, SSI = 1u << 8, SSM = 1u << 9, RXNE = 1u << 0, BSY = 1u << 7;
  set_bits(addr::RCC_APB2ENR, 1u << 12);
  Selected dev;
  chip.spi1().attach(dev);
  // Eight-bit frames, and bit 12 makes RXNE rise at one received byte. Without it the receiver
  // would wait for two bytes, and the wait on RXNE below would not end with the single byte sent.
  w32(addr::SPI1_CR2, 0x0700 | (1u << 12));
  w32(addr::SPI1_CR1, MSTR | SSM | SSI | SPE);
  chip.spi1().set_stalled(true);
  // The stall is set after the SPI is enabled but before this write, so the byte enters the
  // transmit FIFO and stays there, as `tx_level` shows.
  w8(addr::SPI1_DR, 0x5A);
  run_for(100 * kPicosPerUs);
  EXPECT_TRUE(dev.starts.empty());
  EXPECT_FALSE(r32(addr::SPI1_SR) & RXNE);
  EXPECT_EQ(chip.spi1().tx_level(), 1u);
  const Picos released = sched.now();
  chip.spi1().set_stalled(false);
  run_until([&] { return r32(addr::SPI1_SR) & RXNE; });
  ASSERT_EQ(dev.starts.size(), 1u);
  // The transfer starts at the very instant of release, with no extra delay.
  EXPECT_EQ(dev.starts[0], released);
  EXPECT_EQ(r8(addr::SPI1_DR), 0xA5u);
  EXPECT_FALSE(r32(addr::SPI1_SR) & BSY);
}

TEST_F(FaultHooks, StalledUsartSendsTheHeldFrameWhenReleased) {
  constexpr std::uint32_t UE = 1u << 0, TE = 1u << 3, TXE = 1u << 7;
  set_bits(addr::RCC_APB1ENR1, 1u << 17);
  std::vector<std::uint16_t> sent;
  chip.usart2().frame_sent.connect_forever([&](const sim::UartFrame& f) { sent.push_back(f.value); });
  w32(addr::USART2_BRR, 694);
  w32(addr::USART2_CR1, TE | UE);
  // One bit lasts 694 / 80 MHz = 8.675 us, or 8'675'000 ps. Twelve bit times outlast the ten-bit
  // idle frame, so the stall below catches only the 'A'.
  run_for(12 * 8'675'000);  // the idle frame
  chip.usart2().set_stalled(true);
  w32(addr::USART2_TDR, 'A');
  run_for(1 * sim::kPicosPerMs);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(r32(addr::USART2_ISR) & TXE) << "TDR stays full while nothing shifts";
  chip.usart2().set_stalled(false);
  run_until([&] { return !sent.empty(); });
  EXPECT_EQ(sent, std::vector<std::uint16_t>{'A'});
}

TEST_F(FaultHooks, BlockedAdcConversionEndsOnlyWhenReleased) {
  constexpr std::uint32_t ADEN = 1u << 0, ADSTART = 1u << 2, ADVREGEN = 1u << 28, ADCAL = 1u << 31;
  constexpr std::uint32_t ADRDY = 1u << 0, EOC = 1u << 2;
  set_bits(addr::RCC_AHB2ENR, 1u << 13);
  chip.adc1().set_channel_source(5, [] { return std::uint16_t{1234}; });
  w32(addr::ADC_CR, ADVREGEN);
  // The order matters: the regulator must have started before calibration, and calibration must be
  // over before ADEN is set.
  run_for(sim::Adc::kRegulatorStartup);
  set_bits(addr::ADC_CR, ADCAL);
  run_until([&] { return !(r32(addr::ADC_CR) & ADCAL); });
  set_bits(addr::ADC_CR, ADEN);
  run_until([&] { return r32(addr::ADC_ISR) & ADRDY; });
  // Channel 5 is placed in the first sequence slot, with the length field left at 0 for a single
  // conversion.
  w32(addr::ADC_SQR1, 5u << 6);
  chip.adc1().set_eoc_blocked(true);
  set_bits(addr::ADC_CR, ADSTART);
  run_for(1 * sim::kPicosPerMs);
  EXPECT_FALSE(r32(addr::ADC_ISR) & EOC);
  EXPECT_EQ(r32(addr::ADC_DR), 0u);
  chip.adc1().set_eoc_blocked(false);
  // No simulated time passes between the release and this read, so the held conversion completes
  // inside `set_eoc_blocked(false)` itself.
  EXPECT_TRUE(r32(addr::ADC_ISR) & EOC);
  EXPECT_EQ(r32(addr::ADC_DR), 1234u);
}

TEST_F(FaultHooks, BlockedPllLocksWhenReleasedIfStillOn) {
  sim::Scheduler s2;
  sim::Diagnostics d2(s2);
  FakeIrq i2;
  sim::Stm32l432 fresh(s2, d2, i2);  // a part at reset: the fixture's has its PLL locked already
  FakeBus b2;
  fresh.map(b2);
  constexpr std::uint32_t PLLON = 1u << 24, PLLRDY = 1u << 25;
  fresh.rcc().set_pll_lock_blocked(true);
  b2.write(addr::RCC_PLLCFGR, 0x0100'2801, 4);
  b2.write(addr::RCC_CR, b2.read(addr::RCC_CR, 4) | PLLON, 4);
  // Ten lock times go by, so a lock that was merely late would have shown up by now.
  s2.advance_to(s2.now() + 10 * sim::Rcc::kPllLock);
  s2.run_due();
  EXPECT_FALSE(b2.read(addr::RCC_CR, 4) & PLLRDY);
  fresh.rcc().set_pll_lock_blocked(false);
  // Read without advancing `s2`: the lock time had already run out, so the release sets the flag
  // at once.
  EXPECT_TRUE(b2.read(addr::RCC_CR, 4) & PLLRDY);
}

// SysTick at 8 MHz counting down from 999: held, it keeps its count and raises nothing.
TEST(SysTickStall, HoldsTheCountAndGoesOnFromIt) {
  sim::Scheduler s;
  sim::Diagnostics d(s);
  unsigned raised = 0;
  sim::SysTick tick(s, d, [&] { ++raised; });
  tick.set_core_clock([] { return std::uint64_t{8'000'000}; });
  // Reload 999 gives 1000 counts of 125 ns per wrap. The following write to 0x8 clears the current
  // count before the timer is enabled.
  tick.write(0x4, 999, 4);
  tick.write(0x8, 0, 4);
  tick.write(0x0, 0x7, 4);  // enable, interrupt, core clock: a wrap every 125 us
  // Runs each event due up to `t` in order, then moves the clock to `t` even if nothing is
  // scheduled there.
  auto run_to = [&](Picos t) {
    while (auto n = s.next_time()) {
      if (*n > t) break;
      s.run_next();
    }
    s.advance_to(t);
  };
  // Wraps fall at 125 and 250 us. The remaining 50 us are 400 counts, so `held` is about 600.
  run_to(300 * kPicosPerUs);
  EXPECT_EQ(raised, 2u);
  const std::uint32_t held = tick.current();
  tick.set_stalled(true);
  run_to(10 * sim::kPicosPerMs);
  EXPECT_EQ(raised, 2u);
  EXPECT_EQ(tick.current(), held);
  tick.set_stalled(false);
  // `held` counts of 8 MHz to the next wrap.
  run_to(10 * sim::kPicosPerMs + held * 125 * sim::kPicosPerNs + 1);
  EXPECT_EQ(raised, 3u);
}

}  // namespace
}  // namespace mcu_test
