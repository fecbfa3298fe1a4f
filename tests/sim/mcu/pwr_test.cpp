// The power controller's modes as RM0394 section 5 describes them, on the part without a core:
// LPMS chooses what a deep sleep enters, Stop stops the high-speed clocks until a request of EXTI
// (an interrupt or an event line) ends it after the mode's wake-up time, on MSI or HSI16 as
// STOPWUCK says; low-power run's limits; Standby's wake-up pins and flags, and what leaving it
// keeps.
#include "case_name.h"
#include "mcu_test_support.h"

namespace mcu_test {
namespace {

using sim::PowerMode;

constexpr std::uint32_t kPwrEn = 1u << 28;

class PwrTest : public Chip {
 protected:
  PwrTest() { set_bits(addr::RCC_APB1ENR1, kPwrEn); }
  void lpms(std::uint32_t m) { w32(addr::PWR_CR1, (r32(addr::PWR_CR1) & ~7u) | m); }
  sim::Pwr& pwr() { return chip.pwr(); }
  sim::Rcc& rcc() { return chip.rcc(); }
};

struct StopCase {
  const char* name;
  std::uint32_t lpms;
  bool hsi;
  PowerMode mode;
  Picos wakeup;
};

class StopEntry : public PwrTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopEntry, StopsTheClocksUntilAnExtiRequestAndWakesOnTheChosenClock) {
  const StopCase c = GetParam();
  clock_80mhz();
  ASSERT_EQ(rcc().hclk_hz(), 80'000'000u);
  lpms(c.lpms);
  if (c.hsi) set_bits(addr::RCC_CFGR, 1u << 15);  // STOPWUCK
  chip.core_sleep_changed(true, true);
  EXPECT_EQ(pwr().mode(), c.mode);
  EXPECT_TRUE(rcc().stopped());
  EXPECT_EQ(rcc().hclk_hz(), 0u);
  EXPECT_FALSE(rcc().pll_on());
  run_for(5 * sim::kPicosPerMs);
  EXPECT_EQ(rcc().hclk_hz(), 0u) << "nothing wakes it";
  // EXTI line 9 by software (SWIER): an interrupt request ends Stop.
  set_bits(addr::EXTI_IMR1, 1u << 9);
  w32(addr::EXTI_SWIER1, 1u << 9);
  EXPECT_TRUE(rcc().waking());
  run_for(c.wakeup - 1);
  EXPECT_EQ(rcc().hclk_hz(), 0u) << "still waking";
  run_for(1);
  EXPECT_EQ(rcc().hclk_hz(), c.hsi ? 16'000'000u : 4'000'000u);
  EXPECT_EQ((r32(addr::RCC_CFGR) >> 2) & 3u, c.hsi ? 1u : 0u) << "SWS";
  EXPECT_EQ(r32(addr::RCC_CR) & ((1u << 24) | (1u << 26)), 0u) << "the PLLs are off after Stop";
  EXPECT_EQ(pwr().mode(), PowerMode::Sleep) << "the clock runs; the core wakes when it takes the interrupt";
  chip.core_sleep_changed(false, false);
  EXPECT_EQ(pwr().mode(), PowerMode::Run);
}

INSTANTIATE_TEST_SUITE_P(Lpms, StopEntry,
                         ::testing::Values(StopCase{"Stop0", 0, false, PowerMode::Stop0, sim::Pwr::kWakeStop0},
                                           StopCase{"Stop1", 1, false, PowerMode::Stop1, sim::Pwr::kWakeStop1},
                                           StopCase{"Stop2", 2, false, PowerMode::Stop2, sim::Pwr::kWakeStop2},
                                           StopCase{"Stop2Hsi16", 2, true, PowerMode::Stop2,
                                                    sim::Pwr::kWakeStop2 + sim::Pwr::kWakeHsiExtra}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PwrTest, LpmsSelectsTheModeAndSleepWithoutSleepdeepIsSleep) {
  const struct {
    std::uint32_t lpms;
    PowerMode mode;
  } cases[] = {{0, PowerMode::Stop0},   {1, PowerMode::Stop1},    {2, PowerMode::Stop2},
               {3, PowerMode::Standby}, {4, PowerMode::Shutdown}, {7, PowerMode::Shutdown}};
  for (const auto& c : cases) {
    lpms(c.lpms);
    chip.core_sleep_changed(true, true);
    EXPECT_EQ(pwr().mode(), c.mode) << "LPMS " << c.lpms;
    chip.system_reset(sim::ResetCause::Pin);
    set_bits(addr::RCC_APB1ENR1, kPwrEn);
  }
  chip.core_sleep_changed(true, false);
  EXPECT_EQ(pwr().mode(), PowerMode::Sleep);
  EXPECT_EQ(rcc().hclk_hz(), 4'000'000u) << "Sleep keeps the clocks";
}

// An event line (EMR) ends Stop too, and is the core's RXEV; it sets no pending bit.
TEST_F(PwrTest, AnEventLineEndsStopWithoutAPendingInterrupt) {
  std::vector<unsigned> events;
  chip.exti().event.connect_forever([&](unsigned line) { events.push_back(line); });
  lpms(2);
  chip.core_sleep_changed(true, true);
  set_bits(addr::EXTI_EMR1, 1u << 9);
  w32(addr::EXTI_SWIER1, 1u << 9);
  EXPECT_EQ(events, std::vector<unsigned>{9});
  EXPECT_EQ(r32(addr::EXTI_PR1), 0u);
  EXPECT_TRUE(rcc().waking());
}

TEST_F(PwrTest, LowPowerRunNeedsTwoMegahertzAndRangeTwoAndSettlesBack) {
  w32(addr::PWR_CR1, (2u << 9) | (1u << 14));  // range 2, LPR at 4 MHz
  EXPECT_EQ(warnings("PWR"), 1u) << "4 MHz is above low-power run's 2 MHz";
  EXPECT_TRUE(r32(addr::PWR_SR2) & (1u << 9)) << "REGLPF";
  EXPECT_TRUE(pwr().low_power_run());
  w32(addr::PWR_CR1, 2u << 9);
  run_for(sim::Pwr::kRegulatorSettle - 1);
  EXPECT_TRUE(r32(addr::PWR_SR2) & (1u << 9)) << "the main regulator is not ready yet";
  run_for(1);
  EXPECT_FALSE(r32(addr::PWR_SR2) & (1u << 9));
  // MSI at 2 MHz: allowed.
  set_bits(addr::RCC_CR, 1u << 3);
  w32(addr::RCC_CR, (r32(addr::RCC_CR) & ~(0xFu << 4)) | (5u << 4));
  EXPECT_EQ(rcc().sysclk_hz(), 2'000'000u);
  set_bits(addr::PWR_CR1, 1u << 14);
  EXPECT_EQ(warnings("PWR"), 1u);
}

// In Standby the enabled wake-up pins wake the chip on their edge (CR4.WP: 1 falling); SR1 says
// which, with SBF; leaving keeps CR3, CR4 and SR1. A flag left set wakes it at once.
TEST_F(PwrTest, StandbyWakeUpPinsTheirPolarityAndWhatLeavingKeeps) {
  std::vector<std::pair<PowerMode, Picos>> left;
  pwr().leaving.connect_forever([&](PowerMode m, Picos t) { left.emplace_back(m, t); });
  w32(addr::PWR_CR3, (1u << 15) | (1u << 3) | (1u << 8));  // EIWUL, EWUP4, RRS
  w32(addr::PWR_CR4, 1u << 3);                             // WKUP4 on a falling edge
  lpms(3);
  chip.core_sleep_changed(true, true);
  ASSERT_EQ(pwr().mode(), PowerMode::Standby);
  chip.gpio('A').drive_pin(2, sim::PinDrive::High);
  EXPECT_TRUE(left.empty()) << "a rising edge, the pin wants falling";
  chip.gpio('A').drive_pin(0, sim::PinDrive::High);
  chip.gpio('A').drive_pin(0, sim::PinDrive::Low);
  EXPECT_TRUE(left.empty()) << "WKUP1 is not enabled";
  chip.gpio('A').drive_pin(2, sim::PinDrive::Low);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].first, PowerMode::Standby);
  EXPECT_EQ(left[0].second, sim::Pwr::kWakeStandby);
  EXPECT_EQ(r32(addr::PWR_SR1), (1u << 8) | (1u << 3)) << "SBF, WUF4";
  EXPECT_TRUE(pwr().sram2_retained());
  chip.system_reset(sim::ResetCause::StandbyExit);
  set_bits(addr::RCC_APB1ENR1, kPwrEn);
  EXPECT_EQ(r32(addr::PWR_SR1), (1u << 8) | (1u << 3)) << "kept over the reset";
  EXPECT_EQ(r32(addr::PWR_CR3), (1u << 15) | (1u << 3) | (1u << 8));
  EXPECT_EQ(r32(addr::PWR_CR4), 1u << 3);
  EXPECT_EQ(r32(addr::PWR_CR1), sheet::reset_value(addr::PWR_CR1)) << "CR1 is reset";
  EXPECT_EQ(r32(addr::RCC_CSR) >> 24, (1u << 3) | (1u << 2)) << "no new RCC flag: SBF tells it";
  // Into Standby again with WUF4 still set: left at once.
  lpms(3);
  chip.core_sleep_changed(true, true);
  EXPECT_EQ(left.size(), 2u);
  w32(addr::PWR_SCR, (1u << 8) | 0x1Fu);
  EXPECT_EQ(r32(addr::PWR_SR1), 0u);
}

}  // namespace
}  // namespace mcu_test
