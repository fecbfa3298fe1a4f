// The chip's low-power modes on the whole board, driven by a small image (tests/images/low_power):
// what stops in Sleep and in Stop 0, 1 and 2, the clock and the time of the wake-up, WFE woken by
// an event, Standby and Shutdown left through a reset with their flags (SRAM2 kept or not), a
// wake-up pin, and the idle skip, which jumps over a Stop in one step.
#include <gtest/gtest.h>

#include <vector>

#include "board/board.h"
#include "board/node_power.h"

namespace {

using sim::kPicosPerMs;
using sim::kPicosPerSecond;
using sim::kPicosPerUs;
using sim::Picos;

constexpr unsigned kRtcWkupException = 16 + 3;

class LowPowerImage : public ::testing::Test {
 protected:
  // The image with `scenario` and its settings, on a board whose LSE starts in 10 ms.
  void boot(std::uint32_t scenario, std::uint32_t lpms, std::uint32_t stopwuck = 0, std::uint32_t rrs = 0) {
    board.mcu().rcc().set_lse_crystal(0, 0, 10 * kPicosPerMs);
    std::string error;
    ASSERT_TRUE(board.load(std::string(ARM_IMAGES_DIR) + "/low_power.elf", &error)) << error;
    ASSERT_TRUE(board.write_symbol_u32("cfg_scenario", scenario));
    ASSERT_TRUE(board.write_symbol_u32("cfg_lpms", lpms));
    ASSERT_TRUE(board.write_symbol_u32("cfg_stopwuck", stopwuck));
    ASSERT_TRUE(board.write_symbol_u32("cfg_rrs", rrs));
    board.mcu().rtc().line_changed.connect_forever([this](unsigned line, bool level) {
      if (line == 20 && level) flags.push_back(board.clock().now());
    });
    board.exception_entered.connect_forever([this](unsigned exc) {
      if (exc == kRtcWkupException) entries.push_back(board.clock().now());
    });
  }
  std::uint32_t var(const char* name) { return *board.read_symbol_u32(name); }
  std::uint32_t backup(unsigned n) { return *board.mcu().rtc().peek(0x50 + 4 * n, 4); }
  Picos state_time(const sim::NodePower& p, const std::string& component, const std::string& state) {
    for (const auto& c : p.account().totals())
      if (c.name == component)
        for (const auto& s : c.states)
          if (s.state == state) return s.time;
    return 0;
  }

  sim::Board board;
  std::vector<Picos> flags, entries;
};

struct ModeCase {
  const char* name;
  std::uint32_t lpms;  // 7: Sleep (no SLEEPDEEP)
  bool hsi;
  const char* state;  // of the core in the energy account
  Picos wakeup;
  sim::Cpu::Timing timing = sim::Cpu::Timing::Cycles;
};

class StopModes : public LowPowerImage, public ::testing::WithParamInterface<ModeCase> {};

// Woken every 250 ms by the RTC: in Sleep the SysTick goes on counting milliseconds; in Stop the
// core's clock and SysTick stop, the core takes the wake-up interrupt the mode's wake-up time
// after the RTC's flag, on MSI or HSI16 as STOPWUCK says, with the PLL off; and nothing runs in
// between (the idle skip jumps over the Stop). Under cycle timing the entry's 12 cycles come on
// top, at the clock the core wakes on (3 us at MSI's 4 MHz, 0.75 us at HSI16); under instruction
// timing an entry takes no time.
TEST_P(StopModes, StopTheClocksUntilTheRtcWakesTheCore) {
  const ModeCase c = GetParam();
  board.cpu().set_timing(c.timing);
  boot(0, c.lpms, c.hsi);
  sim::NodePower power(board);
  ASSERT_EQ(board.run_until(2'100 * kPicosPerMs), sim::Cpu::StopReason::TimeReached);
  EXPECT_TRUE(board.cpu().faults().empty());
  EXPECT_EQ(var("unexpected_exception"), 0u);
  const bool stop = c.lpms <= 2;
  constexpr unsigned kEntryCycles = 12;
  const Picos entry =
      c.timing == sim::Cpu::Timing::Cycles ? sim::cycles_to_picos(kEntryCycles, c.hsi ? 16'000'000 : 4'000'000) : 0;
  EXPECT_EQ(var("wakes"), 8u);
  ASSERT_EQ(flags.size(), 8u);
  ASSERT_EQ(entries.size(), 8u);
  for (std::size_t i = 0; i < flags.size(); ++i) {
    EXPECT_GE(entries[i] - flags[i], c.wakeup + entry) << "wake " << i;
    EXPECT_LT(entries[i] - flags[i], c.wakeup + entry + 2 * kPicosPerUs) << "wake " << i;
  }
  if (stop) {
    EXPECT_LE(var("ticks"), 11u) << "SysTick counts only while the core has its clock (10 ms before the LSE is up)";
    EXPECT_LT(board.cpu().instructions(), 50'000u);
    EXPECT_EQ(var("sws_after_wake"), c.hsi ? 1u : 0u);
    EXPECT_EQ(var("cr_after_wake") & (1u << 24), 0u) << "the PLL is off after Stop";
    EXPECT_NE(var("cr_after_wake") & (c.hsi ? (1u << 8) : 1u), 0u);
    EXPECT_GT(state_time(power, "MCU core", c.state), 1'900 * kPicosPerMs);
    EXPECT_GT(state_time(power, "MCU core", std::string("waking from ") + c.state), 0u);
  } else {
    EXPECT_GT(var("ticks"), 2'000u);
    EXPECT_GT(state_time(power, "MCU core", "sleep 4 MHz range 1"), 1'900 * kPicosPerMs);
  }
  EXPECT_GT(state_time(power, "MCU LSE", "on, low drive"), 2 * kPicosPerSecond);
  EXPECT_GT(state_time(power, "MCU RTC", "counting"), 2 * kPicosPerSecond);
}

std::vector<ModeCase> mode_cases() {
  const ModeCase modes[] = {
      {"Sleep", 7, false, "sleep", 0},
      {"Stop0", 0, false, "stop 0", sim::Pwr::kWakeStop0},
      {"Stop1", 1, false, "stop 1", sim::Pwr::kWakeStop1},
      {"Stop2", 2, false, "stop 2", sim::Pwr::kWakeStop2},
      {"Stop2OnHsi16", 2, true, "stop 2", sim::Pwr::kWakeStop2 + sim::Pwr::kWakeHsiExtra},
  };
  std::vector<ModeCase> out;
  for (const auto timing : {sim::Cpu::Timing::Cycles, sim::Cpu::Timing::Instructions})
    for (ModeCase m : modes) {
      m.timing = timing;
      out.push_back(m);
    }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Modes, StopModes, ::testing::ValuesIn(mode_cases()), [](const auto& info) {
  return std::string(info.param.name) + (info.param.timing == sim::Cpu::Timing::Cycles ? "" : "_Instructions");
});

// WFE with an event line (EXTI EMR) and no interrupt: the core wakes and goes on after the WFE,
// no handler runs.
TEST_F(LowPowerImage, WfeInStop2WakesOnTheRtcsEventWithoutAnInterrupt) {
  boot(1, 2);
  ASSERT_EQ(board.run_until(2'100 * kPicosPerMs), sim::Cpu::StopReason::TimeReached);
  EXPECT_EQ(var("wakes"), 0u);
  EXPECT_GE(var("passes"), 8u);
  EXPECT_LE(var("passes"), 9u) << "one more: the first WFE after the reset's exception-free start";
  EXPECT_LE(var("ticks"), 11u);
  EXPECT_TRUE(board.cpu().faults().empty());
}

struct StandbyCase {
  const char* name;
  std::uint32_t lpms, rrs;
};

class StandbyModes : public LowPowerImage, public ::testing::WithParamInterface<StandbyCase> {};

// Each wake-up of the RTC restarts the image through a reset: Standby sets SBF (the image counts
// its boots from Standby in a backup register, which the reset keeps), SRAM2 is kept only with
// RRS; Shutdown leaves as from a brown-out (BORRSTF), SBF clear.
TEST_P(StandbyModes, LeaveThroughAResetThatKeepsTheBackupDomain) {
  const StandbyCase c = GetParam();
  boot(2, c.lpms, 0, c.rrs);
  sim::NodePower power(board);
  ASSERT_EQ(board.run_until(1'150 * kPicosPerMs), sim::Cpu::StopReason::TimeReached);
  const std::uint32_t boots = backup(0);
  EXPECT_EQ(boots, 5u) << "power-on and four wake-ups 250 ms apart";
  const bool standby = c.lpms == 3;
  EXPECT_EQ(backup(1), standby ? boots - 1 : 0u) << "boots with PWR_SR1.SBF";
  EXPECT_EQ(backup(2), c.rrs && standby ? 0x5A5A'0000u + boots - 1 : 0u) << "SRAM2 at the last boot";
  const std::uint32_t csr_flags = backup(3) >> 24;
  EXPECT_EQ(csr_flags & (1u << 3), 1u << 3) << "BORRSTF: power-on, and each Shutdown exit";
  EXPECT_EQ(csr_flags & ((1u << 5) | (1u << 4)), 0u) << "no watchdog, no software reset";
  EXPECT_EQ(backup(4) & (1u << 15), 1u << 15) << "WUFI: an internal wake-up (the RTC)";
  EXPECT_EQ(board.diagnostics().count(sim::Category::Info) >= 4, true);
  const std::string state = standby ? (c.rrs ? "standby, SRAM2 kept" : "standby") : "shutdown";
  EXPECT_GT(state_time(power, "MCU core", state), 900 * kPicosPerMs);
  EXPECT_TRUE(board.cpu().faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, StandbyModes,
                         ::testing::Values(StandbyCase{"Standby", 3, 0}, StandbyCase{"StandbySram2Kept", 3, 1},
                                           StandbyCase{"Shutdown", 4, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LowPowerImage, ARisingEdgeOnWkup1EndsStandby) {
  boot(3, 3);
  ASSERT_EQ(board.run_until(300 * kPicosPerMs), sim::Cpu::StopReason::TimeReached);
  EXPECT_EQ(backup(0), 1u) << "asleep in Standby";
  board.mcu().gpio('A').drive_pin(0, sim::PinDrive::High);
  ASSERT_EQ(board.run_until(310 * kPicosPerMs), sim::Cpu::StopReason::TimeReached);
  EXPECT_EQ(backup(0), 2u);
  EXPECT_EQ(backup(1), 1u);
  EXPECT_EQ(backup(4) & 1u, 1u) << "WUF1";
  board.mcu().gpio('A').drive_pin(0, sim::PinDrive::Low);
  ASSERT_EQ(board.run_until(400 * kPicosPerMs), sim::Cpu::StopReason::TimeReached);
  EXPECT_EQ(backup(0), 2u) << "a falling edge does not wake it (CR4.WP1 = 0: rising)";
}

// A watchdog refreshed for 100 ms and then left alone resets the system when its counter reaches 0
// after its last refresh: the run counts it, and the image's next boot finds IWDGRSTF in RCC_CSR (the backup
// register keeps what it read).
TEST_F(LowPowerImage, AnExpiredWatchdogResetsTheSystemAndSaysSo) {
  boot(4, 0);
  board.mcu().rcc().set_lsi_error_ppm(0);
  Picos reset_at = 0;
  board.mcu().iwdg().expired.connect_forever([&](const char*) { reset_at = board.clock().now(); });
  ASSERT_EQ(board.run_until(120 * kPicosPerMs), sim::Cpu::StopReason::TimeReached);
  EXPECT_EQ(board.watchdog_resets(), 0u) << "still refreshed";
  ASSERT_EQ(board.run_until(300 * kPicosPerMs), sim::Cpu::StopReason::TimeReached);
  EXPECT_EQ(board.watchdog_resets(), 1u);
  // The last refresh came just after 100 SysTick ms; the counter then takes 255 steps of 4 LSI
  // cycles from the reload to 0: 31.875 ms.
  EXPECT_GT(reset_at, 100 * kPicosPerMs + 31'875 * kPicosPerUs);
  EXPECT_LT(reset_at, 100 * kPicosPerMs + 31'875 * kPicosPerUs + 50 * kPicosPerUs);
  EXPECT_EQ(backup(0), 2u) << "power-on and the watchdog's reset";
  const std::uint32_t csr_flags = backup(3) >> 24;
  EXPECT_EQ(csr_flags & (1u << 5), 1u << 5) << "IWDGRSTF";
  EXPECT_EQ(csr_flags & (1u << 3), 1u << 3) << "BORRSTF of the power-on, sticky until RMVF";
  EXPECT_FALSE(board.mcu().iwdg().running()) << "the reset stops it: software start";
  EXPECT_GT(var("passes"), 0u) << "the second boot runs on";
  EXPECT_TRUE(board.cpu().faults().empty());
}

}  // namespace
