// The low-power timers as RM0394 section 30 describes them, through the bus: counting on the LSE
// with its matches each period to the picosecond, the prescaler, one period or continuous, the
// write rules and the synchronisation flags, the preload, and which of them counts on in Stop.
#include "case_name.h"
#include "mcu_test_support.h"

namespace mcu_test {
namespace {

constexpr std::uint32_t kPwrEn = 1u << 28, kLptim1En = 1u << 31, kLptim2En = 1u << 5;
// ISR / IER bits
constexpr std::uint32_t kCmpm = 1u << 0, kArrm = 1u << 1, kCmpok = 1u << 3, kArrok = 1u << 4;
// CR bits
constexpr std::uint32_t kEnable = 1u << 0, kSngstrt = 1u << 1, kCntstrt = 1u << 2;
constexpr std::uint64_t kLseUhz = 32'768ull * 1'000'000;

Picos lse_ticks(std::uint64_t n) {
  return static_cast<Picos>((static_cast<unsigned __int128>(n) * 1'000'000 * sim::kPicosPerSecond + kLseUhz - 1) /
                            kLseUhz);
}

class LptimTest : public Chip {
 protected:
  // Both timers clocked by the LSE (CCIPR.LPTIMxSEL = 3).
  void on_lse() {
    chip.rcc().set_lse_crystal(0, 0, sim::kPicosPerMs);
    set_bits(addr::RCC_APB1ENR1, kPwrEn | kLptim1En);
    set_bits(addr::RCC_APB1ENR2, kLptim2En);
    set_bits(addr::PWR_CR1, 1u << 8);
    w32(addr::RCC_BDCR, 1);
    run_until([&] { return r32(addr::RCC_BDCR) & 2u; }, 10 * sim::kPicosPerMs);
    set_bits(addr::RCC_CCIPR, (3u << 18) | (3u << 20));
  }
  // Starts `base` with the interrupts it asks for, CMP and ARR.
  Picos start(std::uint32_t base, std::uint32_t ier, std::uint32_t cmp, std::uint32_t arr, std::uint32_t how,
              std::uint32_t cfgr = 0) {
    w32(base + addr::LPTIM_CFGR, cfgr);
    w32(base + addr::LPTIM_IER, ier);
    w32(base + addr::LPTIM_CR, kEnable);
    w32(base + addr::LPTIM_CMP, cmp);
    w32(base + addr::LPTIM_ARR, arr);
    run_for(sim::kPicosPerMs);  // both writes synchronised
    w32(base + addr::LPTIM_ICR, 0x7F);
    w32(base + addr::LPTIM_CR, kEnable | how);
    return sched.now();
  }
  // Times at which `flag` of `base`'s ISR is set, `n` of them, each cleared at once.
  std::vector<Picos> flag_times(std::uint32_t base, std::uint32_t flag, unsigned n) {
    std::vector<Picos> at;
    while (at.size() < n) {
      run_until([&] { return r32(base + addr::LPTIM_ISR) & flag; }, 10 * sim::kPicosPerSecond);
      at.push_back(sched.now());
      w32(base + addr::LPTIM_ICR, flag);
    }
    return at;
  }
};

TEST_F(LptimTest, CountsTheLseAndMatchesCmpAndArrEveryPeriodExactly) {
  on_lse();
  const Picos t0 = start(addr::LPTIM1, kCmpm | kArrm, 10, 99, kCntstrt);
  const auto arr = flag_times(addr::LPTIM1, kArrm, 3);
  for (std::size_t i = 0; i < arr.size(); ++i)
    EXPECT_EQ(arr[i] - t0, lse_ticks(99 + 100 * i)) << "the counter reaches ARR after 99 ticks, then every 100";
  EXPECT_TRUE(irq.asserted(sim::Lptim::kIrq1)) << "CMPM (set each period at 10) with CMPMIE";
  w32(addr::LPTIM1 + addr::LPTIM_ICR, kCmpm);
  EXPECT_FALSE(irq.asserted(sim::Lptim::kIrq1));
  run_until([&] { return r32(addr::LPTIM1 + addr::LPTIM_ISR) & kCmpm; }, sim::kPicosPerSecond);
  EXPECT_EQ(sched.now() - t0, lse_ticks(310));
  EXPECT_TRUE(irq.asserted(sim::Lptim::kIrq1));
  EXPECT_EQ(r32(addr::LPTIM1 + addr::LPTIM_CNT), 10u);
  run_for(lse_ticks(315) - (sched.now() - t0));
  EXPECT_EQ(r32(addr::LPTIM1 + addr::LPTIM_CNT), 15u);
}

TEST_F(LptimTest, APrescaledSinglePeriodStopsTheCounter) {
  on_lse();
  const Picos t0 = start(addr::LPTIM1, kArrm, 0, 49, kSngstrt, 3u << 9);  // PRESC /8
  const auto arr = flag_times(addr::LPTIM1, kArrm, 1);
  EXPECT_EQ(arr[0] - t0, lse_ticks(49 * 8));
  run_for(sim::kPicosPerSecond);
  EXPECT_FALSE(r32(addr::LPTIM1 + addr::LPTIM_ISR) & kArrm) << "one period only";
  EXPECT_EQ(r32(addr::LPTIM1 + addr::LPTIM_CNT), 0u);
}

// CFGR and IER only while disabled; CMP and ARR only while enabled, each write flagged done two
// kernel cycles later; with PRELOAD a new ARR waits for the end of the period.
TEST_F(LptimTest, WriteRulesSynchronisationAndPreload) {
  on_lse();
  w32(addr::LPTIM1 + addr::LPTIM_ARR, 5);
  EXPECT_EQ(warnings("LPTIM1"), 1u) << "ARR while disabled";
  EXPECT_EQ(r32(addr::LPTIM1 + addr::LPTIM_ARR), 1u) << "its reset value stays";
  w32(addr::LPTIM1 + addr::LPTIM_CR, kEnable);
  w32(addr::LPTIM1 + addr::LPTIM_CFGR, 1u << 22);
  EXPECT_EQ(warnings("LPTIM1"), 2u) << "CFGR while enabled";
  w32(addr::LPTIM1 + addr::LPTIM_CMP, 7);
  EXPECT_FALSE(r32(addr::LPTIM1 + addr::LPTIM_ISR) & kCmpok);
  run_for(lse_ticks(2) - 1);
  EXPECT_FALSE(r32(addr::LPTIM1 + addr::LPTIM_ISR) & kCmpok);
  run_for(1);
  EXPECT_TRUE(r32(addr::LPTIM1 + addr::LPTIM_ISR) & kCmpok);
  w32(addr::LPTIM1 + addr::LPTIM_CR, 0);
  const Picos t0 = start(addr::LPTIM1, 0, 0, 99, kCntstrt, 1u << 22);  // PRELOAD
  run_for(lse_ticks(20));
  w32(addr::LPTIM1 + addr::LPTIM_ARR, 9);
  EXPECT_EQ(r32(addr::LPTIM1 + addr::LPTIM_ARR), 99u) << "held in the preload";
  const auto arr = flag_times(addr::LPTIM1, kArrm, 3);
  EXPECT_EQ(arr[0] - t0, lse_ticks(99));
  EXPECT_EQ(arr[1] - t0, lse_ticks(99 + 10));
  EXPECT_EQ(arr[2] - t0, lse_ticks(99 + 20));
  EXPECT_TRUE(r32(addr::LPTIM1 + addr::LPTIM_ISR) & kArrok);
}

struct StopCase {
  const char* name;
  std::uint32_t lpms;
  bool lptim2_counts;
};

class LptimInStop : public LptimTest, public ::testing::WithParamInterface<StopCase> {};

// On the LSE LPTIM1 counts in every Stop mode, LPTIM2 not in Stop 2; on PCLK1 neither counts in
// Stop. The request of a timer is EXTI's direct line that ends Stop.
TEST_P(LptimInStop, CountOnTheLowSpeedClockWhereTheModeAllows) {
  const StopCase c = GetParam();
  on_lse();
  set_bits(addr::EXTI_IMR2, 3u);
  std::vector<unsigned> wakeups;
  chip.exti().wakeup_requested.connect_forever([&](unsigned line) { wakeups.push_back(line); });
  start(addr::LPTIM1, kArrm, 0, 999, kCntstrt);
  start(addr::LPTIM2, kArrm, 0, 999, kCntstrt);
  w32(addr::PWR_CR1, (r32(addr::PWR_CR1) & ~7u) | c.lpms);
  const std::uint32_t before2 = r32(addr::LPTIM2 + addr::LPTIM_CNT);
  chip.core_sleep_changed(true, true);
  run_for(lse_ticks(500));
  EXPECT_TRUE(wakeups.empty());
  chip.core_sleep_changed(false, false);  // the counters read without waking the chip's clock
  const std::uint32_t now2 = chip.lptim(2).counter();
  EXPECT_GE(chip.lptim(1).counter(), 500u);
  EXPECT_EQ(now2 - before2 >= 500, c.lptim2_counts) << now2 << " from " << before2;
}

INSTANTIATE_TEST_SUITE_P(Modes, LptimInStop,
                         ::testing::Values(StopCase{"Stop0", 0, true}, StopCase{"Stop1", 1, true},
                                           StopCase{"Stop2", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LptimTest, TheRequestEndsStopThroughItsExtiLine) {
  on_lse();
  set_bits(addr::EXTI_IMR2, 1u);
  std::vector<unsigned> wakeups;
  chip.exti().wakeup_requested.connect_forever([&](unsigned line) { wakeups.push_back(line); });
  start(addr::LPTIM1, kArrm, 0, 50, kSngstrt);
  w32(addr::PWR_CR1, (r32(addr::PWR_CR1) & ~7u) | 2u);
  chip.core_sleep_changed(true, true);
  run_for(lse_ticks(50) + 10 * kPicosPerUs);
  EXPECT_EQ(wakeups, std::vector<unsigned>{sim::Lptim::kExtiLine1});
  EXPECT_EQ(chip.rcc().hclk_hz(), 4'000'000u) << "woken on MSI";
  // On PCLK1 the counter has no clock in Stop.
  w32(addr::LPTIM1 + addr::LPTIM_CR, 0);
  clear_bits(addr::RCC_CCIPR, 3u << 18);
  const Picos t0 = start(addr::LPTIM1, kArrm, 0, 1000, kCntstrt);
  (void)t0;
  const std::uint32_t before = chip.lptim(1).counter();
  chip.core_sleep_changed(true, true);
  run_for(sim::kPicosPerMs);
  EXPECT_EQ(chip.lptim(1).counter(), before);
}

}  // namespace
}  // namespace mcu_test
