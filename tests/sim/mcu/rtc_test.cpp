// The RTC as the reference manual describes it (RM0394 section 38), driven through the bus: the
// backup domain's and the key sequence's write protection, init mode and the calendar, the
// shadow registers with RSF and their lock, the wake-up timer's clock choices timed to the
// picosecond on the LSE, the alarms' masks and sub-second compare, the EXTI lines, and what a
// system reset and a backup domain reset do.
#include "case_name.h"
#include "mcu_test_support.h"

namespace mcu_test {
namespace {

constexpr std::uint32_t kDbp = 1u << 8, kRtcApbEn = 1u << 10, kPwrEn = 1u << 28;
constexpr std::uint32_t kLseOn = 1u << 0, kLseRdy = 1u << 1, kRtcSelLse = 1u << 8, kRtcEn = 1u << 15, kBdrst = 1u << 16;
// RTC_ISR
constexpr std::uint32_t kWutwf = 1u << 2, kInits = 1u << 4, kRsf = 1u << 5, kInitf = 1u << 6, kInit = 1u << 7,
                        kAlraf = 1u << 8, kAlrbf = 1u << 9, kWutf = 1u << 10;
// RTC_CR
constexpr std::uint32_t kBypshad = 1u << 5, kFmt = 1u << 6, kAlrae = 1u << 8, kAlrbe = 1u << 9, kWute = 1u << 10,
                        kAlraie = 1u << 12, kWutie = 1u << 14, kAdd1h = 1u << 16;
constexpr unsigned kRtcWkupIrq = 3, kRtcAlarmIrq = 41;
// One LSE tick, rounded up: 30517578.125 ps.
constexpr Picos kTick = 30'517'579;

class RtcTest : public Chip {
 protected:
  // The RTC on the LSE with its interface clocked and the backup domain writable.
  void rtc_on_lse() {
    set_bits(addr::RCC_APB1ENR1, kPwrEn | kRtcApbEn);
    set_bits(addr::PWR_CR1, kDbp);
    w32(addr::RCC_BDCR, kLseOn);
    run_until([&] { return r32(addr::RCC_BDCR) & kLseRdy; }, 3 * sim::kPicosPerSecond);
    w32(addr::RCC_BDCR, kLseOn | kRtcSelLse | kRtcEn);
    started = sched.now();
  }
  void unlock() {
    w32(addr::RTC_WPR, 0xCA);
    w32(addr::RTC_WPR, 0x53);
  }
  // Lets time pass in steps of a microsecond until `done` (for what the RTC works out from the
  // time of a read rather than in an event), failing after `limit`.
  Picos poll(const std::function<bool()>& done, Picos limit = 2 * sim::kPicosPerMs) {
    const Picos start = sched.now();
    while (!done()) {
      if (sched.now() - start > limit) {
        ADD_FAILURE() << "condition not reached";
        return 0;
      }
      run_for(kPicosPerUs);
    }
    return sched.now() - start;
  }
  // Init mode entered and the time and date written, then left.
  void set_calendar(std::uint32_t tr, std::uint32_t dr) {
    unlock();
    set_bits(addr::RTC_ISR, kInit);
    poll([&] { return r32(addr::RTC_ISR) & kInitf; });
    w32(addr::RTC_TR, tr);
    w32(addr::RTC_DR, dr);
    clear_bits(addr::RTC_ISR, kInit);
  }
  // Counter values straight (BYPSHAD), no shadow in between.
  std::uint32_t tr_now() {
    set_bits(addr::RTC_CR, kBypshad);
    const std::uint32_t v = r32(addr::RTC_TR);
    clear_bits(addr::RTC_CR, kBypshad);
    return v;
  }
  Picos started = 0;
};

TEST_F(RtcTest, WritesNeedTheBackupDomainUnlockedAndTheKeySequence) {
  set_bits(addr::RCC_APB1ENR1, kPwrEn | kRtcApbEn);
  w32(addr::RTC_BKP0R + 4 * 5, 0x1234);
  EXPECT_EQ(r32(addr::RTC_BKP0R + 4 * 5), 0u) << "DBP = 0: the backup domain ignores writes";
  EXPECT_EQ(warnings("RTC"), 1u);
  set_bits(addr::PWR_CR1, kDbp);
  w32(addr::RTC_BKP0R + 4 * 5, 0x1234);
  EXPECT_EQ(r32(addr::RTC_BKP0R + 4 * 5), 0x1234u) << "the backup registers need no key";
  w32(addr::RTC_CR, kFmt);
  EXPECT_EQ(r32(addr::RTC_CR), 0u) << "locked";
  struct Keys {
    std::vector<std::uint32_t> keys;
    bool unlocked;
  };
  const Keys cases[] = {{{0xCA}, false},       {{0xCA, 0x53}, true},        {{0x53}, false},
                        {{0x53, 0xCA}, false}, {{0xCA, 0x00, 0x53}, false}, {{0xCA, 0x53, 0xFF}, false}};
  for (const auto& c : cases) {
    w32(addr::RTC_WPR, 0xFF);  // locked to begin with
    for (const auto k : c.keys) w32(addr::RTC_WPR, k);
    w32(addr::RTC_CR, kFmt);
    EXPECT_EQ(r32(addr::RTC_CR) == kFmt, c.unlocked) << c.keys.size() << " keys, the first 0x" << std::hex << c.keys[0];
    unlock();
    w32(addr::RTC_CR, 0);
  }
  // Flags clear without the keys; INIT does not set.
  w32(addr::RTC_WPR, 0xFF);
  w32(addr::RTC_ISR, kInit);
  EXPECT_FALSE(r32(addr::RTC_ISR) & kInit);
  EXPECT_EQ(r32(addr::RTC_WPR), 0u) << "write-only";
}

TEST_F(RtcTest, InitModeSetsTheCalendarWhichThenCountsThroughALeapDay) {
  rtc_on_lse();
  unlock();
  w32(addr::RTC_TR, 0x0012'0000);
  EXPECT_EQ(warnings("RTC"), 1u) << "TR outside init mode";
  set_bits(addr::RTC_ISR, kInit);
  EXPECT_FALSE(r32(addr::RTC_ISR) & kInitf);
  EXPECT_LE(poll([&] { return r32(addr::RTC_ISR) & kInitf; }), 2 * kTick + kPicosPerUs)
      << "INITF within two RTCCLK cycles";
  // 23:59:58 on Wednesday 28 February 2024.
  w32(addr::RTC_TR, 0x0023'5958);
  w32(addr::RTC_DR, 0x0024'6228);
  run_for(5 * sim::kPicosPerSecond);
  EXPECT_EQ(r32(addr::RTC_TR), 0x0023'5958u) << "init mode holds the calendar";
  clear_bits(addr::RTC_ISR, kInit);
  EXPECT_TRUE(r32(addr::RTC_ISR) & kInits) << "a year other than 0";
  run_for(3 * sim::kPicosPerSecond + 5 * kTick);
  set_bits(addr::RTC_CR, kBypshad);
  EXPECT_EQ(r32(addr::RTC_TR), 0x0000'0001u);
  EXPECT_EQ(r32(addr::RTC_DR), 0x0024'8229u) << "Thursday 29 February: 2024 is a leap year";
  // The last second of the century.
  clear_bits(addr::RTC_CR, kBypshad);
  set_calendar(0x0023'5959, 0x0099'B231);  // Friday 31 December (20)99
  run_for(1 * sim::kPicosPerSecond + 5 * kTick);
  set_bits(addr::RTC_CR, kBypshad);
  EXPECT_EQ(r32(addr::RTC_DR), 0x0000'C101u) << "Saturday 1 January 00";
  EXPECT_FALSE(r32(addr::RTC_ISR) & kInits) << "year 0 again";
  // Out-of-range values are refused.
  const std::size_t before = warnings("RTC");
  unlock();
  set_bits(addr::RTC_ISR, kInit);
  poll([&] { return r32(addr::RTC_ISR) & kInitf; });
  w32(addr::RTC_TR, 0x0024'0000);
  w32(addr::RTC_DR, 0x0024'2230);  // 30 February
  EXPECT_EQ(warnings("RTC"), before + 2);
}

TEST_F(RtcTest, TwelveHourFormatAndDaylightSavingHour) {
  rtc_on_lse();
  unlock();
  w32(addr::RTC_CR, kFmt);
  set_calendar(0x0051'1500, 0x0024'2101);  // 11:15:00 PM
  run_for(10 * kTick);
  EXPECT_EQ(tr_now(), 0x0051'1500u);
  unlock();
  set_bits(addr::RTC_CR, kFmt);
  clear_bits(addr::RTC_CR, kFmt);
  EXPECT_EQ(tr_now(), 0x0023'1500u) << "the same time in 24-hour format";
  set_bits(addr::RTC_CR, kAdd1h);
  EXPECT_EQ(tr_now(), 0x0000'1500u) << "an hour added runs into the next day";
  EXPECT_EQ(r32(addr::RTC_CR) & kAdd1h, 0u) << "write-only";
}

// The shadow registers are copies made every two RTCCLK cycles: RSF, cleared, comes back with
// the next copy; reading SSR locks TR and DR, reading TR locks DR, until DR is read.
TEST_F(RtcTest, ShadowRegistersFollowTheCountersAndLockWhileRead) {
  rtc_on_lse();
  run_for(10 * kTick);
  EXPECT_TRUE(r32(addr::RTC_ISR) & kRsf);
  unlock();
  clear_bits(addr::RTC_ISR, kRsf);
  EXPECT_FALSE(r32(addr::RTC_ISR) & kRsf);
  EXPECT_LE(poll([&] { return r32(addr::RTC_ISR) & kRsf; }), 2 * kTick + kPicosPerUs);
  // 0.99 s in a second: read SSR, let the second pass, then TR gives the locked second.
  set_calendar(0x0010'0000, 0x0024'2101);
  run_for(sim::kPicosPerSecond - 20 * kTick);
  const std::uint32_t ss = r32(addr::RTC_SSR);
  EXPECT_LT(ss, 3u) << "SSR counts down from PREDIV_S (255) at 256 Hz";
  run_for(40 * kTick);
  EXPECT_EQ(r32(addr::RTC_TR), 0x0010'0000u) << "locked by the SSR read";
  EXPECT_EQ(tr_now(), 0x0010'0001u) << "the counter has moved on";
  r32(addr::RTC_DR);
  EXPECT_EQ(r32(addr::RTC_TR), 0x0010'0001u) << "unlocked by the DR read";
  r32(addr::RTC_DR);
}

// With the interface's clock off (as in Stop) the shadows keep the last copy: read at once after,
// they show the old time; RSF cleared and waited for, the new one.
TEST_F(RtcTest, AfterTheApbClockStopsTheShadowsAreStaleUntilRsfComesBack) {
  rtc_on_lse();
  set_calendar(0x0008'0000, 0x0024'2101);
  run_for(100 * kTick);
  EXPECT_EQ(r32(addr::RTC_TR), 0x0008'0000u);
  r32(addr::RTC_DR);
  clear_bits(addr::RCC_APB1ENR1, kRtcApbEn);
  run_for(3 * sim::kPicosPerSecond);
  set_bits(addr::RCC_APB1ENR1, kRtcApbEn);
  EXPECT_EQ(r32(addr::RTC_TR), 0x0008'0000u) << "the copy from before";
  r32(addr::RTC_DR);
  unlock();
  clear_bits(addr::RTC_ISR, kRsf);
  poll([&] { return r32(addr::RTC_ISR) & kRsf; });
  EXPECT_EQ(r32(addr::RTC_TR), 0x0008'0003u);
  r32(addr::RTC_DR);
}

struct WakeupCase {
  const char* name;
  std::uint32_t wucksel, wut;
  std::uint64_t period_ticks;
  std::int32_t ppm;
};

class RtcWakeup : public RtcTest, public ::testing::WithParamInterface<WakeupCase> {};

// WUTF every (WUT + 1) cycles of the chosen clock, each on the picosecond of its LSE tick; the
// line to EXTI 20 raises RTC_WKUP (IRQ 3).
TEST_P(RtcWakeup, SetsWutfEveryPeriodExactly) {
  const WakeupCase c = GetParam();
  chip.rcc().set_lse_crystal(c.ppm, 0, sim::Rcc::kLseStartup);
  rtc_on_lse();
  set_bits(addr::EXTI_IMR1, 1u << 20);
  set_bits(addr::EXTI_RTSR1, 1u << 20);
  unlock();
  w32(addr::RTC_CR, 0);
  ASSERT_TRUE(r32(addr::RTC_ISR) & kWutwf);
  w32(addr::RTC_WUTR, c.wut);
  w32(addr::RTC_CR, c.wucksel | kWute | kWutie);
  w32(addr::RTC_WUTR, 1);
  EXPECT_EQ(warnings("RTC"), 1u) << "WUTR while the timer runs";
  std::vector<Picos> flags;
  chip.rtc().line_changed.connect_forever([&](unsigned line, bool level) {
    if (line == 20 && level) flags.push_back(sched.now());
  });
  const std::uint64_t uhz = 32'768ull * static_cast<std::uint64_t>(1'000'000 + c.ppm);
  for (int n = 0; n < 3; ++n) {
    run_until([&] { return r32(addr::RTC_ISR) & kWutf; }, 5 * c.period_ticks * kTick + sim::kPicosPerSecond);
    EXPECT_TRUE(irq.asserted(kRtcWkupIrq));
    clear_bits(addr::RTC_ISR, kWutf);
    w32(addr::EXTI_PR1, 1u << 20);
    EXPECT_FALSE(irq.asserted(kRtcWkupIrq));
  }
  ASSERT_EQ(flags.size(), 3u);
  const auto at_tick = [&](std::uint64_t ticks) {
    return static_cast<Picos>((static_cast<unsigned __int128>(ticks) * 1'000'000 * sim::kPicosPerSecond + uhz - 1) /
                              uhz);
  };
  for (std::size_t i = 1; i < flags.size(); ++i) {
    // Both ends on their ticks from the RTC clock's start: the period is exact, rounding apart.
    const Picos d = flags[i] - flags[i - 1];
    EXPECT_LE(d > at_tick(c.period_ticks) ? d - at_tick(c.period_ticks) : at_tick(c.period_ticks) - d, 1u) << i;
  }
  EXPECT_GT(flags[0] - started, 0u);
  // WUTWF comes back two RTCCLK cycles after the timer is switched off.
  clear_bits(addr::RTC_CR, kWute);
  EXPECT_FALSE(r32(addr::RTC_ISR) & kWutwf);
  EXPECT_LE(poll([&] { return r32(addr::RTC_ISR) & kWutwf; }), 2 * kTick + kPicosPerUs);
}

INSTANTIATE_TEST_SUITE_P(ClockChoices, RtcWakeup,
                         ::testing::Values(WakeupCase{"RtcclkBy16OneSecond", 0, 2047, 32768, 0},
                                           WakeupCase{"RtcclkBy16LseFast20ppm", 0, 2047, 32768, 20},
                                           WakeupCase{"RtcclkBy8HalfSecond", 1, 2047, 16384, 0},
                                           WakeupCase{"RtcclkBy4", 2, 99, 400, 0}, WakeupCase{"RtcclkBy2", 3, 9, 20, 0},
                                           WakeupCase{"CkSpreTwoSeconds", 4, 1, 65536, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AlarmCase {
  const char* name;
  std::uint32_t alrmar, alrmassr;
  Picos first, second;  // from 12:00:00.000 on Monday 1 January 2024
};

class RtcAlarm : public RtcTest, public ::testing::WithParamInterface<AlarmCase> {};

TEST_P(RtcAlarm, FiresWhereItsUnmaskedFieldsMatch) {
  const AlarmCase c = GetParam();
  rtc_on_lse();
  set_bits(addr::EXTI_IMR1, 1u << 18);
  set_bits(addr::EXTI_RTSR1, 1u << 18);
  set_calendar(0x0012'0000, 0x0024'2101);
  const Picos t0 = sched.now() + 4 * kTick;  // the counters restart four RTCCLK cycles after init
  unlock();
  w32(addr::RTC_ALRMAR, c.alrmar);
  w32(addr::RTC_ALRMASSR, c.alrmassr);
  w32(addr::RTC_CR, kAlrae | kAlraie);
  w32(addr::RTC_ALRMAR, 0);
  EXPECT_EQ(warnings("RTC"), 1u) << "ALRMAR while the alarm is on";
  std::vector<Picos> at;
  for (int n = 0; n < 2; ++n) {
    run_until([&] { return r32(addr::RTC_ISR) & kAlraf; }, 40 * 86'400 * sim::kPicosPerSecond);
    at.push_back(sched.now() - t0);
    EXPECT_TRUE(irq.asserted(kRtcAlarmIrq));
    clear_bits(addr::RTC_ISR, kAlraf);
    w32(addr::EXTI_PR1, 1u << 18);
  }
  EXPECT_NEAR(static_cast<double>(at[0]), static_cast<double>(c.first), 2.0 * kTick) << "first";
  EXPECT_NEAR(static_cast<double>(at[1]), static_cast<double>(c.second), 2.0 * kTick) << "second";
  EXPECT_FALSE(r32(addr::RTC_ISR) & kAlrbf) << "alarm B was not set";
}

constexpr std::uint32_t kMsk1 = 1u << 7, kMsk2 = 1u << 15, kMsk3 = 1u << 23, kMsk4 = 1u << 31, kWdsel = 1u << 30;
constexpr Picos kS = sim::kPicosPerSecond;
INSTANTIATE_TEST_SUITE_P(
    Masks, RtcAlarm,
    ::testing::Values(AlarmCase{"EveryMinuteAtSecond5", kMsk4 | kMsk3 | kMsk2 | 0x05, 0, 5 * kS, 65 * kS},
                      AlarmCase{"EverySecond", kMsk4 | kMsk3 | kMsk2 | kMsk1, 0, 1 * kS, 2 * kS},
                      // SS counts down from 255 at 256 Hz: 128 is reached 127/256 s into each second.
                      AlarmCase{"EverySecondAtSs128", kMsk4 | kMsk3 | kMsk2 | kMsk1, (15u << 24) | 128, kS * 127 / 256,
                                kS + kS * 127 / 256},
                      AlarmCase{"DailyAt12h00m10s", kMsk4 | 0x0012'0010, 0, 10 * kS, (86'400 + 10) * kS},
                      AlarmCase{"TuesdaysAtNoon", kWdsel | (2u << 24) | 0x0012'0000, 0, 86'400 * kS,
                                (7 + 1) * 86'400 * kS},
                      AlarmCase{"TheSecondOfTheMonthAt12h00m01s", (0x02u << 24) | 0x0012'0001, 0, (86'400 + 1) * kS,
                                (31 * 86'400 + 86'400 + 1) * kS}),
    [](const auto& info) { return std::string(info.param.name); });

// The backup domain outlives a system reset: the calendar counts on, the backup registers and
// BDCR (the LSE still running) keep their values, and RCC_CSR tells what reset the chip; a
// backup domain reset clears it all.
TEST_F(RtcTest, ASystemResetLeavesTheBackupDomainABackupDomainResetClearsIt) {
  rtc_on_lse();
  set_calendar(0x0007'3000, 0x0024'2101);
  w32(addr::RTC_BKP31R, 0xCAFE'F00D);
  run_for(2 * kS + 5 * kTick);
  chip.system_reset(sim::ResetCause::IndependentWatchdog);
  set_bits(addr::RCC_APB1ENR1, kPwrEn | kRtcApbEn);
  EXPECT_EQ(r32(addr::RCC_BDCR) & (kLseOn | kLseRdy | kRtcEn | (3u << 8)), kLseOn | kLseRdy | kRtcEn | kRtcSelLse);
  EXPECT_EQ(r32(addr::RTC_BKP31R), 0xCAFE'F00Du);
  EXPECT_EQ(tr_now(), 0x0007'3002u) << "it counted on";
  const std::uint32_t flags = r32(addr::RCC_CSR) >> 24;
  EXPECT_EQ(flags, (1u << 5) | (1u << 3) | (1u << 2)) << "IWDGRSTF, PINRSTF and the power-on BORRSTF kept";
  set_bits(addr::RCC_CSR, 1u << 23);  // RMVF
  EXPECT_EQ(r32(addr::RCC_CSR) >> 24, 0u);
  chip.system_reset(sim::ResetCause::Software);
  EXPECT_EQ(r32(addr::RCC_CSR) >> 24, (1u << 4) | (1u << 2)) << "SFTRSTF and PINRSTF";

  set_bits(addr::RCC_APB1ENR1, kPwrEn | kRtcApbEn);
  set_bits(addr::PWR_CR1, kDbp);
  w32(addr::RCC_BDCR, kBdrst);
  EXPECT_EQ(r32(addr::RTC_BKP31R), 0u);
  EXPECT_EQ(r32(addr::RTC_DR), sheet::reset_value(addr::RTC_DR));
  w32(addr::RCC_BDCR, 0);
  EXPECT_EQ(r32(addr::RCC_BDCR), 0u) << "the LSE stopped with the reset";
}

// Smooth calibration, tamper detection and time stamps are not modelled: said once when first set.
TEST_F(RtcTest, UnmodelledFeaturesAreReportedWhenFirstSet) {
  rtc_on_lse();
  unlock();
  w32(addr::RTC_CALR, 1u << 15);
  w32(addr::RTC_TAMPCR, 1u << 0);
  w32(addr::RTC_CR, 1u << 11);  // TSE
  w32(addr::RTC_CALR, 1u << 15);
  EXPECT_EQ(diag.count_from("RTC", sim::Category::Unimplemented), 3u) << log();
  EXPECT_EQ(warnings("RTC"), 0u) << log();
}

// The board's crystal may need more than the lowest drive: below it the LSE never gets ready;
// raised, it starts and is ready a start-up time later.
TEST_F(RtcTest, TheLseStartsOnlyWithTheDriveItsCrystalNeeds) {
  chip.rcc().set_lse_crystal(0, 2, 500 * sim::kPicosPerMs);
  set_bits(addr::RCC_APB1ENR1, kPwrEn);
  set_bits(addr::PWR_CR1, kDbp);
  w32(addr::RCC_BDCR, kLseOn);  // LSEDRV 00: low drive
  EXPECT_EQ(warnings("RCC"), 1u);
  run_for(3 * kS);
  EXPECT_FALSE(r32(addr::RCC_BDCR) & kLseRdy);
  w32(addr::RCC_BDCR, kLseOn | (2u << 3));  // medium-high
  EXPECT_EQ(run_until([&] { return r32(addr::RCC_BDCR) & kLseRdy; }, 3 * kS), 500 * sim::kPicosPerMs);
  EXPECT_EQ(chip.rcc().lse_drive(), 2u);
}

}  // namespace
}  // namespace mcu_test
