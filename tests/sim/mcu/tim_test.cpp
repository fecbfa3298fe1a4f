// The timers TIM2, TIM6, TIM7, TIM15 and TIM16 as RM0394 sections 27 to 29 describe them, through
// the bus, on the 4 MHz MSI after reset: the update event each period to the picosecond with the
// prescaler and auto-reload and their preloads (PSC always, ARR with ARPE, CCR with OCxPE, RCR),
// UG with URS, UDIS, one-pulse mode, UIFREMAP, the compare flags, the output compare modes and
// PWM on the pins as alternate functions, TIM15/16's main output enable and repetition counter,
// the timer clock at twice a divided bus, and what the model does not do, reported.
#include "mcu_test_support.h"

namespace mcu_test {
namespace {

using sim::kPicosPerMs;

constexpr std::uint32_t kTim2En = 1u << 0, kTim6En = 1u << 4, kTim7En = 1u << 5;  // APB1ENR1
constexpr std::uint32_t kTim15En = 1u << 16, kTim16En = 1u << 17;                 // APB2ENR
constexpr std::uint32_t kGpioaEn = 1u << 0, kGpiobEn = 1u << 1;                   // AHB2ENR
// CR1
constexpr std::uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3, kDir = 1u << 4,
                        kArpe = 1u << 7, kUifRemap = 1u << 11;
// SR / DIER / EGR
constexpr std::uint32_t kUif = 1u << 0, kCc1if = 1u << 1, kCc2if = 1u << 2, kUg = 1u << 0;
// CCMR: OC1M at 6:4, OC1PE bit 3; OC2M at 14:12
constexpr std::uint32_t oc1m(std::uint32_t m) { return m << 4; }
constexpr std::uint32_t oc2m(std::uint32_t m) { return m << 12; }
constexpr std::uint32_t kOc1pe = 1u << 3;
constexpr std::uint32_t kPwm1 = 6, kPwm2 = 7, kToggle = 3, kActive = 1;
// CCER, BDTR
constexpr std::uint32_t kCc1e = 1u << 0, kCc1p = 1u << 1, kCc2e = 1u << 4, kMoe = 1u << 15;

constexpr Picos kUs = kPicosPerUs;

class TimTest : public Chip {
 protected:
  TimTest() {
    set_bits(addr::RCC_APB1ENR1, kTim2En | kTim6En | kTim7En);
    set_bits(addr::RCC_APB2ENR, kTim15En | kTim16En);
    set_bits(addr::RCC_AHB2ENR, kGpioaEn | kGpiobEn);
  }
  // A 1 µs tick (4 MHz / 4), ARR and the DIER bits; PSC loaded by UG, its UIF cleared; counting
  // from now.
  Picos start(std::uint32_t base, std::uint32_t arr, std::uint32_t dier = 0, std::uint32_t cr1 = 0) {
    w32(base + addr::TIM_PSC, 3);
    w32(base + addr::TIM_ARR, arr);
    w32(base + addr::TIM_EGR, kUg);
    w32(base + addr::TIM_SR, 0);
    w32(base + addr::TIM_DIER, dier);
    w32(base + addr::TIM_CR1, cr1 | kCen);
    return sched.now();
  }
  // Times at which `flag` of `base`'s SR is set, `n` of them, each cleared at once.
  std::vector<Picos> flag_times(std::uint32_t base, std::uint32_t flag, unsigned n) {
    std::vector<Picos> at;
    while (at.size() < n) {
      run_until([&] { return r32(base + addr::TIM_SR) & flag; }, 100 * kPicosPerMs);
      at.push_back(sched.now());
      w32(base + addr::TIM_SR, ~flag);
    }
    return at;
  }
  // Pin `pin` of port A as alternate function `af`, recording its changes (time, level).
  void watch_pin(int pin, unsigned af) {
    const std::uint32_t moder = r32(addr::GPIOA + addr::MODER);
    w32(addr::GPIOA + addr::MODER, (moder & ~(3u << (2 * pin))) | (2u << (2 * pin)));
    const std::uint32_t afr = pin < 8 ? addr::GPIOA + addr::AFRL : addr::GPIOA + addr::AFRH;
    const unsigned shift = 4 * static_cast<unsigned>(pin % 8);
    w32(afr, (r32(afr) & ~(0xFu << shift)) | (af << shift));
    chip.gpio('A').pin_changed(pin).connect_forever([this](bool level) { edges.push_back({sched.now(), level}); });
  }
  std::vector<std::pair<Picos, bool>> edges;
};

TEST_F(TimTest, TheUpdateEventComesEveryPeriodOfThePrescaledClockExactly) {
  const Picos t0 = start(addr::TIM6, 999, kUif);
  EXPECT_FALSE(irq.asserted(sim::Tim::kTim6.irq));
  run_for(250 * kUs);
  EXPECT_EQ(r32(addr::TIM6 + addr::TIM_CNT), 250u);
  const auto at = flag_times(addr::TIM6, kUif, 3);
  for (std::size_t i = 0; i < at.size(); ++i)
    EXPECT_EQ(at[i] - t0, static_cast<Picos>(i + 1) * kPicosPerMs) << "ARR + 1 ticks of 1 µs";
  run_until([&] { return irq.asserted(sim::Tim::kTim6.irq); });
  EXPECT_EQ(sched.now() - t0, 4 * kPicosPerMs) << "UIE: the TIM6_DACUNDER line";
  w32(addr::TIM6 + addr::TIM_SR, 0);
  EXPECT_FALSE(irq.asserted(sim::Tim::kTim6.irq));
  EXPECT_EQ(all_warnings(), 0u) << log();
}

TEST_F(TimTest, ThePrescalerWaitsForTheUpdateEventAndArrForItOnlyWithArpe) {
  const Picos t0 = start(addr::TIM7, 99);
  run_for(50 * kUs);
  w32(addr::TIM7 + addr::TIM_PSC, 7);   // 2 µs ticks from the next update on
  w32(addr::TIM7 + addr::TIM_ARR, 59);  // ARPE = 0: at once
  auto at = flag_times(addr::TIM7, kUif, 2);
  EXPECT_EQ(at[0] - t0, 60 * kUs) << "the new ARR, on the old prescaler";
  EXPECT_EQ(at[1] - at[0], 60 * 2 * kUs) << "then 60 ticks of the new 2 µs";
  w32(addr::TIM7 + addr::TIM_CR1, kArpe | kCen);
  w32(addr::TIM7 + addr::TIM_ARR, 9);  // ARPE = 1: from the next update
  const Picos last = at[1];
  at = flag_times(addr::TIM7, kUif, 2);
  EXPECT_EQ(at[0] - last, 60 * 2 * kUs) << "this period still on ARR 59";
  EXPECT_EQ(at[1] - at[0], 10 * 2 * kUs);
}

TEST_F(TimTest, ACounterWrittenAboveArrRunsToItsMaximumBeforeWrapping) {
  const Picos t0 = start(addr::TIM6, 99);
  w32(addr::TIM6 + addr::TIM_CNT, 0xFFF0);
  const auto at = flag_times(addr::TIM6, kUif, 2);
  EXPECT_EQ(at[0] - t0, (16 + 100) * kUs) << "to 0xFFFF, wraps without an update, then up to ARR";
  EXPECT_EQ(at[1] - at[0], 100 * kUs);
}

TEST_F(TimTest, UgWithUrsLoadsThePreloadsWithoutAFlagAndUdisHoldsThem) {
  w32(addr::TIM6 + addr::TIM_PSC, 3);
  w32(addr::TIM6 + addr::TIM_CR1, kUrs);
  w32(addr::TIM6 + addr::TIM_EGR, kUg);
  EXPECT_EQ(r32(addr::TIM6 + addr::TIM_SR), 0u) << "URS: only an overflow sets UIF";
  w32(addr::TIM6 + addr::TIM_CR1, 0);
  w32(addr::TIM6 + addr::TIM_EGR, kUg);
  EXPECT_EQ(r32(addr::TIM6 + addr::TIM_SR), kUif);
  w32(addr::TIM6 + addr::TIM_SR, 0);
  // UDIS: overflows make no update event: no flag, and PSC stays out of force.
  w32(addr::TIM6 + addr::TIM_ARR, 9);
  w32(addr::TIM6 + addr::TIM_CR1, kUdis | kCen);
  w32(addr::TIM6 + addr::TIM_PSC, 0);
  run_for(25 * kUs);
  EXPECT_EQ(r32(addr::TIM6 + addr::TIM_SR), 0u);
  EXPECT_EQ(r32(addr::TIM6 + addr::TIM_CNT), 5u) << "25 ticks of 1 µs on an ARR of 9: the old prescaler";
  w32(addr::TIM6 + addr::TIM_CR1, kCen);
  const Picos t0 = sched.now();
  const auto at = flag_times(addr::TIM6, kUif, 2);
  EXPECT_EQ(at[0] - t0, 5 * kUs);
  EXPECT_EQ(at[1] - at[0], 10 * 250 * sim::kPicosPerNs) << "the update loaded PSC = 0: 250 ns ticks";
}

TEST_F(TimTest, OnePulseModeStopsAtTheUpdateEvent) {
  const Picos t0 = start(addr::TIM6, 99, 0, kOpm);
  const auto at = flag_times(addr::TIM6, kUif, 1);
  EXPECT_EQ(at[0] - t0, 100 * kUs);
  EXPECT_EQ(r32(addr::TIM6 + addr::TIM_CR1) & kCen, 0u) << "CEN cleared";
  run_for(kPicosPerMs);
  EXPECT_EQ(r32(addr::TIM6 + addr::TIM_CNT), 0u);
  EXPECT_EQ(r32(addr::TIM6 + addr::TIM_SR), 0u);
}

TEST_F(TimTest, UifRemapCopiesUifIntoBit31OfCnt) {
  start(addr::TIM6, 9, 0, kUifRemap);
  run_for(12 * kUs);
  EXPECT_EQ(r32(addr::TIM6 + addr::TIM_CNT), 0x8000'0002u);
  w32(addr::TIM6 + addr::TIM_SR, 0);
  EXPECT_EQ(r32(addr::TIM6 + addr::TIM_CNT), 2u);
}

TEST_F(TimTest, Tim2Counts32BitsAndFlagsEachCompareMatch) {
  EXPECT_EQ(r32(addr::TIM2 + addr::TIM_ARR), 0xFFFF'FFFFu);
  w32(addr::TIM2 + addr::TIM_CCR1, 70'000);
  w32(addr::TIM2 + addr::TIM_CCR2, 10);
  const Picos t0 = start(addr::TIM2, 99'999, kCc1if);
  const auto c1 = flag_times(addr::TIM2, kCc1if, 2);
  EXPECT_EQ(c1[0] - t0, 70'000 * kUs) << "a compare value above 16 bits";
  EXPECT_EQ(c1[1] - c1[0], 100'000 * kUs);
  EXPECT_TRUE(r32(addr::TIM2 + addr::TIM_SR) & kCc2if) << "CC2IF without its interrupt";
  EXPECT_FALSE(irq.asserted(sim::Tim::kTim2.irq));
  w32(addr::TIM2 + addr::TIM_SR, 0);
  run_until([&] { return irq.asserted(sim::Tim::kTim2.irq); }, 200 * kPicosPerMs);
  EXPECT_EQ(sched.now() - t0, 270'000 * kUs);
  w32(addr::TIM2 + addr::TIM_CNT, 0x1'2345);
  EXPECT_EQ(r32(addr::TIM2 + addr::TIM_CNT), 0x1'2345u);
}

// PWM mode 1 on TIM2_CH1 (PA5, AF1): high while CNT < CCR1; CCR1 with OC1PE waits for the update.
TEST_F(TimTest, PwmOnAPinHasItsEdgesAtTheMatchAndTheOverflow) {
  watch_pin(5, 1);
  w32(addr::TIM2 + addr::TIM_CCMR1, oc1m(kPwm1) | kOc1pe);
  w32(addr::TIM2 + addr::TIM_CCR1, 250);
  w32(addr::TIM2 + addr::TIM_CCER, kCc1e);
  const Picos t0 = start(addr::TIM2, 999);
  EXPECT_TRUE(chip.gpio('A').pin_level(5)) << "CNT 0 < 250";
  run_for(2 * kPicosPerMs + 10 * kUs);
  w32(addr::TIM2 + addr::TIM_CCR1, 500);  // from the update at 3 ms
  run_for(1500 * kUs);
  std::vector<std::pair<Picos, bool>> want{{t0, true},
                                           {t0 + 250 * kUs, false},
                                           {t0 + 1000 * kUs, true},
                                           {t0 + 1250 * kUs, false},
                                           {t0 + 2000 * kUs, true},
                                           {t0 + 2250 * kUs, false},
                                           {t0 + 3000 * kUs, true},
                                           {t0 + 3500 * kUs, false}};
  EXPECT_EQ(edges, want);
  // CC1P inverts the output; CC1E = 0 lets go of the pin.
  edges.clear();
  w32(addr::TIM2 + addr::TIM_CCER, kCc1e | kCc1p);
  EXPECT_TRUE(chip.gpio('A').pin_level(5)) << "CNT past 500: the reference low, inverted";
  w32(addr::TIM2 + addr::TIM_CCER, 0);
  EXPECT_TRUE(chip.gpio('A').floating(5));
  EXPECT_EQ(all_warnings(), 0u) << log();
}

// PWM mode 2 with one-pulse mode: one pulse of 30 µs after a delay of 20 µs, on TIM2_CH2 (PA1).
TEST_F(TimTest, OnePulseWithPwm2IsADelayedPulse) {
  watch_pin(1, 1);
  w32(addr::TIM2 + addr::TIM_CCMR1, oc2m(kPwm2));
  w32(addr::TIM2 + addr::TIM_CCR2, 20);
  w32(addr::TIM2 + addr::TIM_CCER, kCc2e);
  const Picos t0 = start(addr::TIM2, 49, 0, kOpm);
  run_for(kPicosPerMs);
  // Floating (read low) before CC2E, then driven low: the first edge is the pulse's.
  std::vector<std::pair<Picos, bool>> want{{t0 + 20 * kUs, true}, {t0 + 50 * kUs, false}};
  EXPECT_EQ(edges, want);
  EXPECT_EQ(r32(addr::TIM2 + addr::TIM_CR1) & kCen, 0u);
}

// TIM16_CH1 (PA6, AF14) toggles at each match, but only with BDTR.MOE set.
TEST_F(TimTest, Tim16TogglesItsPinOnlyWithTheMainOutputEnabled) {
  watch_pin(6, 14);
  w32(addr::TIM16 + addr::TIM_CCMR1, oc1m(kToggle));
  w32(addr::TIM16 + addr::TIM_CCR1, 10);
  w32(addr::TIM16 + addr::TIM_CCER, kCc1e);
  const Picos t0 = start(addr::TIM16, 99);
  run_for(150 * kUs);
  EXPECT_TRUE(chip.gpio('A').floating(6)) << "MOE = 0: not driven";
  EXPECT_TRUE(edges.empty());
  w32(addr::TIM16 + addr::TIM_BDTR, kMoe);
  run_for(200 * kUs);
  std::vector<std::pair<Picos, bool>> want{{t0 + 210 * kUs, true}, {t0 + 310 * kUs, false}};
  EXPECT_EQ(edges, want);
}

// An open-drain pin (OTYPER) lets go at the output's high level: the pull-up makes it high.
TEST_F(TimTest, AnOpenDrainPinReleasesTheHighLevel) {
  watch_pin(6, 14);
  set_bits(addr::GPIOA + addr::OTYPER, 1u << 6);
  w32(addr::TIM16 + addr::TIM_CCMR1, oc1m(5));  // forced active
  w32(addr::TIM16 + addr::TIM_CCER, kCc1e);
  w32(addr::TIM16 + addr::TIM_BDTR, kMoe);
  EXPECT_TRUE(chip.gpio('A').floating(6)) << "high: released, no pull";
  set_bits(addr::GPIOA + addr::PUPDR, 1u << 12);
  EXPECT_TRUE(chip.gpio('A').pin_level(6));
  w32(addr::TIM16 + addr::TIM_CCMR1, oc1m(4));  // forced inactive
  EXPECT_FALSE(chip.gpio('A').pin_level(6));
  EXPECT_FALSE(chip.gpio('A').floating(6));
}

// Active on match sets the reference once; the flag is set each period.
TEST_F(TimTest, ActiveOnMatchSetsTheOutputOnce) {
  watch_pin(3, 14);  // TIM15_CH2
  w32(addr::TIM15 + addr::TIM_CCMR1, oc2m(kActive));
  w32(addr::TIM15 + addr::TIM_CCR2, 5);
  w32(addr::TIM15 + addr::TIM_CCER, kCc2e);
  w32(addr::TIM15 + addr::TIM_BDTR, kMoe);
  const Picos t0 = start(addr::TIM15, 9);
  run_for(100 * kUs);
  std::vector<std::pair<Picos, bool>> want{{t0 + 5 * kUs, true}};
  EXPECT_EQ(edges, want);
  EXPECT_TRUE(r32(addr::TIM15 + addr::TIM_SR) & kCc2if);
}

TEST_F(TimTest, TheRepetitionCounterMakesAnUpdateEveryRepPlusOneOverflows) {
  w32(addr::TIM15 + addr::TIM_RCR, 2);
  const Picos t0 = start(addr::TIM15, 99, kUif);  // UG loads RCR
  const auto at = flag_times(addr::TIM15, kUif, 2);
  EXPECT_EQ(at[0] - t0, 300 * kUs);
  EXPECT_EQ(at[1] - at[0], 300 * kUs);
  EXPECT_FALSE(irq.asserted(sim::Tim::kTim15.irq));
}

// The timers' clock is the bus clock, twice it when the bus prescaler divides: APB1 at /2 still
// clocks TIM6 at 4 MHz, APB2 at /4 clocks TIM15 at 2 MHz.
TEST_F(TimTest, ADividedBusClocksItsTimersAtTwiceItsRate) {
  w32(addr::RCC_CFGR, (4u << 8) | (5u << 11));  // PPRE1 /2, PPRE2 /4
  const Picos t6 = start(addr::TIM6, 99);
  const auto a6 = flag_times(addr::TIM6, kUif, 1);
  EXPECT_EQ(a6[0] - t6, 100 * kUs);
  const Picos t15 = start(addr::TIM15, 99);
  const auto a15 = flag_times(addr::TIM15, kUif, 1);
  EXPECT_EQ(a15[0] - t15, 200 * kUs);
}

TEST_F(TimTest, TheCounterHoldsWhileItsClockIsDisabled) {
  start(addr::TIM6, 999);
  run_for(100 * kUs);
  clear_bits(addr::RCC_APB1ENR1, kTim6En);
  run_for(100 * kUs);
  set_bits(addr::RCC_APB1ENR1, kTim6En);
  EXPECT_EQ(r32(addr::TIM6 + addr::TIM_CNT), 100u);
  run_for(50 * kUs);
  EXPECT_EQ(r32(addr::TIM6 + addr::TIM_CNT), 150u);
}

TEST_F(TimTest, WhatIsNotModelledIsReported) {
  w32(addr::TIM2 + addr::TIM_CR1, kDir);
  EXPECT_TRUE(said("TIM2", sim::Category::Unimplemented)) << log();
  w32(addr::TIM6 + addr::TIM_CR1, 1u << 8);  // CKD: no such field on a basic timer
  EXPECT_EQ(warnings("TIM6"), 1u) << log();
}

}  // namespace
}  // namespace mcu_test
