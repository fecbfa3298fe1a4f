// The independent watchdog as RM0394 section 32 describes it, through the bus: the keys, the
// timeout from the prescaler and reload on the LSI, the update flags, the window, and that it
// counts on in Stop and is stopped by a system reset.
#include "case_name.h"
#include "mcu_test_support.h"

namespace mcu_test {
namespace {

constexpr std::uint64_t kLsiUhz = 32'000ull * 1'000'000;

Picos lsi_cycles(std::uint64_t n) {
  return static_cast<Picos>((static_cast<unsigned __int128>(n) * 1'000'000 * sim::kPicosPerSecond + kLsiUhz - 1) /
                            kLsiUhz);
}

class IwdgTest : public Chip {
 protected:
  IwdgTest() {
    chip.iwdg().expired.connect_forever([this](const char* why) {
      expired.push_back(sched.now());
      reasons.push_back(why);
    });
  }
  // Started with the LSI already running, so that the count begins at once.
  Picos start(std::uint32_t pr, std::uint32_t rl) {
    set_bits(addr::RCC_CSR, 1u);  // LSION
    run_until([&] { return r32(addr::RCC_CSR) & 2u; });
    w32(addr::IWDG_KR, 0x5555);
    w32(addr::IWDG_PR, pr);
    w32(addr::IWDG_RLR, rl);
    run_for(lsi_cycles(sim::Iwdg::kUpdateCycles));
    w32(addr::IWDG_KR, 0xCCCC);
    return sched.now();
  }
  std::vector<Picos> expired;
  std::vector<std::string> reasons;
};

struct TimeoutCase {
  const char* name;
  std::uint32_t pr, rl;
};

class IwdgTimeout : public IwdgTest, public ::testing::WithParamInterface<TimeoutCase> {};

// The reset comes (4 << PR) x RL LSI cycles after the start (the counter counts RL down to 0).
TEST_P(IwdgTimeout, ExpiresAfterTheReloadCountedDownAtLsiOverThePrescaler) {
  const TimeoutCase c = GetParam();
  const Picos t0 = start(c.pr, c.rl);
  run_for(lsi_cycles((4ull << c.pr) * c.rl) + sim::kPicosPerMs);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_NEAR(static_cast<double>(expired[0] - t0), static_cast<double>(lsi_cycles((4ull << c.pr) * c.rl)), 2.0);
}

INSTANTIATE_TEST_SUITE_P(Settings, IwdgTimeout,
                         ::testing::Values(TimeoutCase{"Div4Reload1000", 0, 1000},
                                           TimeoutCase{"Div32Reload100", 3, 100},
                                           TimeoutCase{"Div256Reload4095", 7, 4095}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IwdgTest, RefreshesKeepItQuietAndTheKeysGuardItsRegisters) {
  w32(addr::IWDG_PR, 7);
  EXPECT_EQ(warnings("IWDG"), 1u) << "PR without the key 0x5555";
  EXPECT_EQ(r32(addr::IWDG_PR), 0u);
  const Picos t0 = start(0, 100);  // 400 LSI cycles: 12.5 ms
  EXPECT_TRUE(r32(addr::RCC_CSR) & 2u) << "the LSI runs";
  for (int i = 0; i < 10; ++i) {
    run_for(10 * sim::kPicosPerMs);
    w32(addr::IWDG_KR, 0xAAAA);
  }
  EXPECT_TRUE(expired.empty()) << "refreshed every 10 ms";
  // An update of the reload shows RVU for a few LSI cycles and counts from the next refresh.
  w32(addr::IWDG_KR, 0x5555);
  w32(addr::IWDG_RLR, 1000);
  EXPECT_TRUE(r32(addr::IWDG_SR) & 2u) << "RVU";
  run_for(lsi_cycles(sim::Iwdg::kUpdateCycles));
  EXPECT_FALSE(r32(addr::IWDG_SR) & 2u);
  w32(addr::IWDG_KR, 0xAAAA);
  const Picos refreshed = sched.now();
  run_for(lsi_cycles(4000) + sim::kPicosPerMs);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_NEAR(static_cast<double>(expired[0] - refreshed), static_cast<double>(lsi_cycles(4000)), 2.0);
  EXPECT_GT(refreshed, t0);
}

// With a window, a refresh while the counter is still above WINR resets at once; writing WINR
// refreshes.
TEST_F(IwdgTest, ARefreshAboveTheWindowResetsAtOnce) {
  start(0, 1000);
  w32(addr::IWDG_KR, 0x5555);
  w32(addr::IWDG_WINR, 500);
  run_for(lsi_cycles(4 * 400));  // the counter at about 600: above the window
  w32(addr::IWDG_KR, 0xAAAA);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(reasons[0], std::string("a refresh above the window (IWDG_WINR)"));
  EXPECT_EQ(expired[0], sched.now());
}

TEST_F(IwdgTest, CountsOnInStopAndASystemResetStopsIt) {
  start(0, 200);
  w32(addr::PWR_CR1, (r32(addr::PWR_CR1) & ~7u) | 2u);
  chip.core_sleep_changed(true, true);
  run_for(lsi_cycles(800) + sim::kPicosPerMs);
  EXPECT_EQ(expired.size(), 1u) << "the LSI runs in Stop 2";
  chip.system_reset(sim::ResetCause::IndependentWatchdog);
  EXPECT_FALSE(chip.iwdg().running());
  run_for(sim::kPicosPerSecond);
  EXPECT_EQ(expired.size(), 1u);
  enable_block_clocks([this](std::uint32_t a, std::uint32_t v) { w32(a, v); });
  EXPECT_EQ(r32(addr::RCC_CSR) >> 29 & 1u, 1u) << "IWDGRSTF";
}

}  // namespace
}  // namespace mcu_test
