// The low-power image (sensor_node_lp.elf) on the simulated board: the default image's console
// lines and packets, once a second on the RTC's wake-up timer, every packet acknowledged; between
// passes the core in Stop 2, the radio powered down, the sensor shut down and the peripheral clocks
// off; the console drained and the radio's start-up slept through before each send.
#include <gtest/gtest.h>

#include "../sim/case_name.h"
#include "board/node_power.h"
#include "node_fixture.h"

namespace systest {
namespace {

constexpr Picos kLseStart = 2 * kPicosPerSecond;  // the default crystal: the first pass after it

struct Node {
  explicit Node(sim::BoardConfig config = {}) : board(config), power(board) {
    std::string error;
    EXPECT_TRUE(board.load(FIRMWARE_LP_ELF, &error)) << error;
  }
  Picos state_time(const std::string& component, const std::string& state) const {
    for (const auto& c : power.account().totals())
      if (c.name == component)
        for (const auto& s : c.states)
          if (s.state == state) return s.time;
    return 0;
  }
  sim::Board board;
  sim::NodePower power;
};

std::vector<std::string> line_texts(const sim::Board& b) {
  std::vector<std::string> out;
  for (const auto& l : b.console_lines()) out.push_back(l.text);
  return out;
}

TEST_F(NodeTest, LowPowerImagePrintsAndSendsWhatTheDefaultImageDoes) {
  Node lp;
  ASSERT_EQ(lp.board.run_until(kLseStart + 8'500 * kPicosPerMs), sim::Cpu::StopReason::TimeReached);
  auto def = boot();
  ASSERT_EQ(def->run_until(8'500 * kPicosPerMs), sim::Cpu::StopReason::TimeReached);
  const auto a = line_texts(lp.board), b = line_texts(*def);
  ASSERT_GE(a.size(), 2u + 2 * 8);
  ASSERT_GE(b.size(), a.size());
  EXPECT_EQ(a, std::vector<std::string>(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(a.size())));
  EXPECT_EQ(a[0], kInitOk);
  EXPECT_EQ(a[1], kStarted);
  EXPECT_EQ(a[2], temperature_line("    23.4"));
  // Every pass's packet reached the base station and was acknowledged: no failure line.
  const auto passes = times_of(lp.board, "Temperature:").size();
  ASSERT_NE(lp.board.base_station(), nullptr);
  EXPECT_EQ(lp.board.base_station()->received_count(), passes);
  for (const auto& p : lp.board.base_station()->packets())
    EXPECT_EQ(std::string(p.payload.begin(), p.payload.end()), "    23.4");
  EXPECT_TRUE(times_of(lp.board, "There was").empty());
  expect_no_fault(lp.board);
  EXPECT_EQ(lp.board.diagnostics().errors(), 0u);
}

// The RTC's wake-up timer counts the LSE: with a crystal 20 ppm fast every pass is 1 s - 20 us,
// the console's lines near that (the tick's interrupt falls anywhere in a pass, and the pass sleeps
// on the LSE for the radio's start-up, so its length moves with where the ticks land). Under
// instruction timing a tick costs a few instructions and the lines stay within 10 us; under cycle
// timing a tick at the pass's 4 MHz costs its entry, handler and return (about 40 cycles, 10 us),
// and the line moves by up to one character of the console (10 bits at 115200 baud).
class LowPowerPasses : public NodeTest, public ::testing::WithParamInterface<sim::Cpu::Timing> {};

TEST_P(LowPowerPasses, FollowTheLse) {
  sim::BoardConfig config;
  config.lse_error_ppm = 20;
  config.timing = GetParam();
  Node lp(config);
  ASSERT_EQ(lp.board.run_until(kLseStart + 30'500 * kPicosPerMs), sim::Cpu::StopReason::TimeReached);
  const auto times = times_of(lp.board, "Temperature:");
  ASSERT_GE(times.size(), 30u);
  const double want_us = 1e6 * (1.0 - 20e-6);
  const double within_us = GetParam() == sim::Cpu::Timing::Cycles ? 1e6 * 10 / 115200.0 : 10.0;
  for (std::size_t i = 2; i < times.size(); ++i) {
    const double us = static_cast<double>(times[i] - times[i - 1]) / sim::kPicosPerUs;
    EXPECT_NEAR(us, want_us, within_us) << "pass " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Timings, LowPowerPasses, ::testing::ValuesIn(kTimings), test_names::ByPrint());

TEST_F(NodeTest, LowPowerImageSleepsInStop2WithTheRadioAndSensorOff) {
  Node lp;
  ASSERT_EQ(lp.board.run_until(kLseStart + 20'200 * kPicosPerMs), sim::Cpu::StopReason::TimeReached);
  // From the first pass on: the boot's wait for the LSE (in Sleep) aside.
  const Picos run = lp.board.clock().now();
  const Picos stop2 = lp.state_time("MCU core", "stop 2");
  EXPECT_GT(stop2, 99 * (run - kLseStart) / 100) << sim::to_seconds(stop2) << " s in Stop 2";
  EXPECT_GT(lp.state_time("radio", "power down"), 99 * run / 100);
  EXPECT_GT(lp.state_time("sensor", "shut down"), 99 * run / 100);
  EXPECT_EQ(lp.state_time("radio", "RX 2 Mbps") < 20 * 500 * sim::kPicosPerUs, true)
      << "listening only between the ACK and the power-down";
  for (const char* clock : {"MCU USART2", "MCU SPI1", "MCU GPIOA", "MCU GPIOB", "MCU ADC1 clock"})
    EXPECT_GT(lp.state_time(clock, "off"), 98 * (run - kLseStart) / 100) << clock;
  // About 9 uA a pass, against 17 mA for the default image.
  const auto& marks = lp.power.conversions();
  ASSERT_GE(marks.size(), 10u);
  const auto& first = marks[1];
  const auto& last = marks.back();
  const double ua =
      sim::energy::to_coulombs(last.charge - first.charge) / sim::to_seconds(last.time - first.time) * 1e6;
  EXPECT_GT(ua, 4.0);
  EXPECT_LT(ua, 15.0);
  expect_no_fault(lp.board);
}

// Stop 2 is entered only with the console's line idle, and each send waits out the radio's
// crystal (1.5 ms from PWR_UP) in Stop 2 rather than sending into its start-up.
TEST_F(NodeTest, LowPowerImageDrainsTheConsoleAndLetsTheRadioStart) {
  Node lp;
  unsigned stops = 0, busy_stops = 0;
  lp.board.mcu().pwr().mode_changed.connect_forever([&](sim::PowerMode m) {
    if (m != sim::PowerMode::Stop2) return;
    ++stops;
    const auto& u = lp.board.mcu().usart2().model_state();
    if (u.shifting || u.tdr_full) ++busy_stops;
  });
  std::vector<Picos> startups, sends;
  lp.board.radio()->state_changed.connect_forever([&](sim::Nrf24l01p::State s) {
    if (s == sim::Nrf24l01p::State::Startup) startups.push_back(lp.board.clock().now());
    if (s == sim::Nrf24l01p::State::TxSettling) sends.push_back(lp.board.clock().now());
  });
  ASSERT_EQ(lp.board.run_until(kLseStart + 5'500 * kPicosPerMs), sim::Cpu::StopReason::TimeReached);
  EXPECT_GE(stops, 10u) << "two a pass: the radio's start-up and the wait for the next pass";
  EXPECT_EQ(busy_stops, 0u);
  ASSERT_GE(sends.size(), 5u);
  ASSERT_GE(startups.size(), sends.size());
  for (std::size_t i = 0; i < sends.size(); ++i) {
    const Picos startup = startups[startups.size() - sends.size() + i];
    EXPECT_GE(sends[i] - startup, sim::Nrf24l01p::kTpd2stby) << "send " << i;
  }
}

}  // namespace
}  // namespace systest
