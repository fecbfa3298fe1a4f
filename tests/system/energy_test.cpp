// The energy account on the real firmware: exact to the models, consistent with the air's own
// timing, and the run's plot as a reader of the file finds it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "../sim/radio/spi_master.h"
#include "board/node_power.h"
#include "energy_report.h"
#include "node_fixture.h"

namespace systest {
namespace {

using sim::energy::Charge;

struct EnergyCase {
  const char* name;
  bool base_station;
  bool radio_present;
  double loss;
};

class EnergyAccountOnTheNode : public NodeTest, public ::testing::WithParamInterface<EnergyCase> {};

TEST_P(EnergyAccountOnTheNode, SumsToTheTotalCoversTheRunAndAgreesWithTheAir) {
  const EnergyCase c = GetParam();
  sim::BoardConfig config;
  config.base_station = c.base_station;
  config.radio_present = c.radio_present;
  config.loss_rate = c.loss;
  config.seed = 3;
  sim::Board board(config);
  sim::NodePower power(board);
  std::string error;
  ASSERT_TRUE(board.load(FIRMWARE_ELF, &error)) << error;
  constexpr Picos kRun = 3'200 * kPicosPerMs;
  ASSERT_EQ(board.run_until(kRun), sim::Cpu::StopReason::TimeReached);

  const auto& account = power.account();
  const Picos simulated = board.clock().now();  // the run ends at a block's end, just past kRun
  EXPECT_EQ(account.elapsed(), simulated);
  Charge sum = 0;
  Picos radio_tx = 0;
  for (const auto& comp : account.totals()) {
    Picos time = 0;
    for (const auto& s : comp.states) {
      time += s.time;
      sum += s.charge;
      if (comp.name == "radio" && s.state == "TX 0 dBm") radio_tx += s.time;
    }
    EXPECT_EQ(time, simulated) << comp.name << ": its states add up to the simulated time";
  }
  EXPECT_EQ(sum, account.total_charge()) << "components and states sum to the node's total";
  EXPECT_EQ(account.refused(), 0u);

  // The radio is in TX exactly while the air carries its packets (and its acknowledgements).
  Picos on_air = 0;
  std::size_t node_packets = 0;
  for (const auto& e : board.air().history()) {
    if (e.sender != "node radio") continue;
    on_air += e.end - e.start;
    ++node_packets;
  }
  EXPECT_EQ(radio_tx, on_air);
  if (c.radio_present) {
    EXPECT_GE(node_packets, 3u);
  }

  // One conversion per pass of the loop.
  EXPECT_EQ(power.conversions().size(), times_of(board, "Temperature:").size());
  EXPECT_EQ(power.conversions().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, EnergyAccountOnTheNode,
                         ::testing::Values(EnergyCase{"BaseStation", true, true, 0.0},
                                           EnergyCase{"NoBaseStation", false, true, 0.0},
                                           EnergyCase{"LossyAir", true, true, 0.5},
                                           EnergyCase{"RadioAbsent", true, false, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// An account attached for part of a run only: gone, it leaves no listener on the board's
// models, and the board runs on without it.
TEST(EnergyAccountOnTheNode, DetachesFromTheBoardWhenDestroyed) {
  sim::Board board;
  std::string error;
  ASSERT_TRUE(board.load(FIRMWARE_ELF, &error)) << error;
  auto& rcc = board.mcu().rcc();
  const std::size_t before = rcc.power_changed.size();
  {
    sim::NodePower power(board);
    EXPECT_EQ(rcc.power_changed.size(), before + 1);
    EXPECT_EQ(board.radio()->state_changed.size(), 1u);
    ASSERT_EQ(board.run_until(50 * kPicosPerMs), sim::Cpu::StopReason::TimeReached);
  }
  EXPECT_EQ(rcc.power_changed.size(), before);
  EXPECT_TRUE(board.radio()->state_changed.empty());
  EXPECT_EQ(board.run_until(300 * kPicosPerMs), sim::Cpu::StopReason::TimeReached)
      << "the clock changes and radio states after it are told to nobody";
}

// A transmitter with retransmits and nobody to answer, driven over its pins: it turns round and
// listens through each ACK window, then waits out the retransmit delay with its receiver off,
// which the account counts as standby-I, not as listening.
TEST(EnergyAccountOfTheRadio, RetransmitDelayIsStandbyNotListening) {
  sim::BoardConfig config;
  config.base_station = false;
  sim::Board board(config);
  sim::NodePower power(board);
  radio_test::SpiMaster spi(board.clock(), *board.radio());
  radio_test::Link link;
  link.retr = 0x12;  // ARD 500 us, ARC 2: two retransmits, three ACK windows
  radio_test::configure(spi, link, false);
  radio_test::run_for(board.clock(), radio_test::ms(2));
  spi.payload(radio_test::cmd::W_TX_PAYLOAD, {1, 2, 3, 4, 5, 6, 7, 8});
  board.radio()->set_ce(true);
  radio_test::run_for(board.clock(), radio_test::ms(4));
  ASSERT_EQ(spi.status() & 0x10, 0x10) << "MAX_RT after the retransmits";

  Picos waiting = 0, listening = 0, turning = 0;
  for (const auto& comp : power.account().totals()) {
    if (comp.name != "radio") continue;
    for (const auto& st : comp.states) {
      if (st.state == "standby-I (retransmit delay)") {
        waiting = st.time;
        EXPECT_EQ(st.charge, static_cast<Charge>(power.figures().radio.standby1) * st.time);
      }
      if (st.state.find("awaiting ACK") != std::string::npos) listening = st.time;
      if (st.state.find("turnaround") != std::string::npos) {
        turning = st.time;
        EXPECT_EQ(st.charge, static_cast<Charge>(power.figures().radio.rx_settling) * st.time);
      }
    }
  }
  // Each ACK window of 250 us from the packet's end: 130 us turning round at the RX settling
  // current (8.9 mA), then listening.
  EXPECT_EQ(turning, 3 * radio_test::us(130));
  EXPECT_EQ(listening, 3 * radio_test::us(120));
  EXPECT_GT(waiting, 2 * radio_test::us(100)) << "two delays between a window and the next settling";
}

// The loop's delay sleeps: the core is awake only for the work of a pass (sampling, printing,
// the radio's frames) and the ticks, and each pass keeps its length.
TEST_F(NodeTest, TheCoreSleepsThroughTheLoopsDelay) {
  sim::Board board;
  sim::NodePower power(board);
  std::string error;
  ASSERT_TRUE(board.load(FIRMWARE_ELF, &error)) << error;
  ASSERT_EQ(board.run_until(1'100 * kPicosPerMs), sim::Cpu::StopReason::TimeReached);
  const auto after_boot = board.cpu().instructions();
  ASSERT_EQ(board.run_until(4'100 * kPicosPerMs), sim::Cpu::StopReason::TimeReached);
  Picos asleep = 0, awake = 0;
  for (const auto& comp : power.account().totals()) {
    if (comp.name != "MCU core") continue;
    for (const auto& s : comp.states) (s.state.rfind("sleep", 0) == 0 ? asleep : awake) += s.time;
  }
  EXPECT_GT(asleep, 99 * awake) << "asleep " << sim::to_ms(asleep) << " ms, awake " << sim::to_ms(awake) << " ms";
  // Awake: about 4.6 ms (370,000 cycles at 80 MHz) a pass, mostly the console's 46 characters
  // at 115200 baud; spinning, a pass is 80 million.
  EXPECT_LT(board.cpu().instructions() - after_boot, 3u * 400'000u);
  expect_period(board);
  expect_no_fault(board);
}

std::string attr(const std::string& svg, const std::string& element_re, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(svg, m, std::regex(element_re + "[^>]*\\b" + name + "=\"([^\"]*)\""))) return "";
  return m[1];
}

std::string series_count(const std::string& svg, const std::string& name) {
  return attr(svg, "<g class=\"series\" data-name=\"" + name + "\"", "data-count");
}

struct PlotCase {
  const char* name;
  bool base_station;
  unsigned sent, acknowledged, failures;  // over 3.2 s: four passes
};

class RunPlot : public ::testing::TestWithParam<PlotCase> {};

TEST_P(RunPlot, ShowsTheTemperaturePacketsFailuresAndCurrentOverTheRun) {
  const PlotCase c = GetParam();
  sim::BoardConfig config;
  config.base_station = c.base_station;
  sim::Board board(config);
  sim::EnergyOptions options;
  options.plot_path = "run.svg";
  constexpr Picos kRun = 3'200 * kPicosPerMs;
  sim::RunEnergy energy(board, options, kRun);
  std::string error;
  ASSERT_TRUE(board.load(FIRMWARE_ELF, &error)) << error;
  ASSERT_EQ(board.run_until(kRun), sim::Cpu::StopReason::TimeReached);
  const std::string svg = energy.svg_text("passed");

  EXPECT_EQ(attr(svg, "<svg", "data-x-min"), "0");
  EXPECT_EQ(attr(svg, "<svg", "data-x-max"), "3.2");
  // Running counts start from (0, 0): one point more than events.
  EXPECT_EQ(series_count(svg, "temperature read"), "4");
  EXPECT_EQ(series_count(svg, "sent"), std::to_string(c.sent + 1));
  EXPECT_EQ(series_count(svg, "acknowledged"), std::to_string(c.acknowledged + 1));
  EXPECT_EQ(series_count(svg, "failures"), std::to_string(c.failures + 1));
  EXPECT_EQ(attr(svg, "<g class=\"panel\" data-title=\"packets \\(running count\\)\"", "data-y-max"),
            c.sent >= 4 ? "4" : "1");
  EXPECT_EQ(series_count(svg, "sensor input"), "4") << "the input beside each reading";
  // Zoomed to the readings (23.4 degrees), not drawn from 0.
  const std::string temperature = "<g class=\"panel\" data-title=\"temperature \\(degrees C\\)\"";
  EXPECT_GT(std::stod(attr(svg, temperature, "data-y-min")), 15.0);
  EXPECT_LT(std::stod(attr(svg, temperature, "data-y-max")), 30.0);

  // The current axis reaches the radio's RX current (13.5 mA, listening between passes) and
  // stays within a round tick of the highest peak.
  const double top = std::stod(attr(svg, "<g class=\"panel\" data-title=\"supply current \\(mA\\)\"", "data-y-max"));
  EXPECT_GE(top, 13.5);
  EXPECT_LE(top, 40.0);
  // A bin per 3.2 ms, one more if the run ended a block's few nanoseconds past 3.2 s.
  const Picos bin = kRun / 1000;
  EXPECT_EQ(series_count(svg, "mean per bin"), std::to_string((board.clock().now() + bin - 1) / bin));
  EXPECT_EQ(series_count(svg, "min to max per bin"), series_count(svg, "mean per bin"));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RunPlot,
                         ::testing::Values(PlotCase{"BaseStation", true, 4, 4, 0},
                                           PlotCase{"NoBaseStation", false, 4, 0, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace systest
