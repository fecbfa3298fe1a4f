// What powers the node and what the sensor makes of it, on the real firmware: the converter's
// reference is the supply, so a part's reading follows the battery as it drains; a zero-offset
// part cannot read below 0 degrees; PB1 shuts the sensor down; a coin cell is overloaded by this
// node and the run says so; a supply below a part's minimum is reported.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "board/node_power.h"
#include "energy_report.h"
#include "node_fixture.h"

namespace systest {
namespace {

// The payload the firmware renders for a count ("%8.1f" of count / 12.4).
std::string payload_of(std::uint16_t counts) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%8.1f", static_cast<double>(static_cast<float>(counts) / 12.4f));
  return buf;
}

std::string first_reading(const sim::Board& b) {
  for (const auto& line : b.console_lines())
    if (line.text.rfind("Temperature:", 0) == 0) return line.text.substr(15, 8);
  return "";
}

struct ReadingCase {
  const char* name;
  const char* supply;
  const char* part;  // "" : the ideal sensor
  double degrees;
  const char* payload;
};

class ReadingOnTheSupply : public NodeTest, public ::testing::WithParamInterface<ReadingCase> {};

TEST_P(ReadingOnTheSupply, IsThePartsVoltsOverTheSupply) {
  const ReadingCase c = GetParam();
  sim::BoardConfig config;
  std::string error;
  config.supply = *sim::energy::supply_by_name(c.supply, &error);
  if (*c.part) config.sensor_part = sim::sensor_part_by_name(c.part, &error);
  config.sensor = sim::TemperatureSensor::degrees(c.degrees);
  auto board = boot(config);
  ASSERT_TRUE(run_until_lines(*board, 4, 200 * kPicosPerMs));
  EXPECT_EQ(first_reading(*board), c.payload);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, ReadingOnTheSupply,
    ::testing::Values(ReadingCase{"IdealWhateverTheSupply", "lab:2.8", "", 23.4, "    23.4"},
                      ReadingCase{"Tmp35At3V3IsTheFirmwaresScale", "lab:3.3", "tmp35", 23.4, "    23.4"},
                      ReadingCase{"Tmp35At3V0ReadsTenPercentHigh", "lab", "tmp35", 23.4, "    25.7"},
                      ReadingCase{"Tmp36ReadsFiftyDegreesHigh", "lab:3.3", "tmp36", 23.4, "    73.5"},
                      ReadingCase{"Tmp37ReadsDouble", "lab:3.3", "tmp37", 23.4, "    46.9"}),
    [](const auto& info) { return std::string(info.param.name); });

// The node on 2xAA at three depths of discharge: the supply falls, the same 23.4 degrees read
// higher, and each reading is the TMP35's 234 mV over the supply the board had at that instant.
TEST_F(NodeTest, TheReadingDriftsAsTheBatteryDrains) {
  std::vector<double> volts;
  std::vector<std::string> readings;
  for (double used : {0.0, 600.0, 900.0}) {
    sim::BoardConfig config;
    config.supply = sim::energy::two_aa_alkaline();
    config.supply_used_mah = used;
    config.sensor_part = sim::tmp35();
    auto board = boot(config);
    ASSERT_NE(board->power(), nullptr) << "a battery's board keeps its own account";
    ASSERT_TRUE(run_until_lines(*board, 4, 200 * kPicosPerMs));
    const auto& marks = board->power()->conversions();
    ASSERT_FALSE(marks.empty());
    const double at_reading = marks.front().volts;
    EXPECT_LT(at_reading, config.supply.open_circuit(used)) << "the load dips the supply";
    EXPECT_EQ(first_reading(*board), payload_of(sim::converter_counts(0.234, at_reading)));
    volts.push_back(at_reading);
    readings.push_back(first_reading(*board));
  }
  EXPECT_GT(volts[0], volts[1]);
  EXPECT_GT(volts[1], volts[2]);
  EXPECT_LT(std::stod(readings[0]), std::stod(readings[1]));
  EXPECT_LT(std::stod(readings[1]), std::stod(readings[2]));
}

TEST_F(NodeTest, BelowZeroAZeroOffsetPartReadsZeroAndTheRunSaysItIsClamped) {
  for (const bool zero_offset : {true, false}) {
    sim::BoardConfig config;
    config.sensor_part = zero_offset ? sim::tmp35() : sim::tmp36();
    config.sensor = sim::TemperatureSensor::degrees(-5);
    auto board = boot(config);
    ASSERT_TRUE(run_until_lines(*board, 6, 1200 * kPicosPerMs));
    const auto clamped = board->diagnostics().count_from("sensor", sim::Category::OutOfDatasheet);
    if (zero_offset) {
      EXPECT_EQ(first_reading(*board), "     0.0");
      EXPECT_EQ(clamped, 1u) << "said once while it stays clamped";
    } else {
      EXPECT_EQ(first_reading(*board), payload_of(sim::converter_counts(0.45, 3.0)));  // 450 mV at 3.0 V
      EXPECT_EQ(clamped, 0u);
    }
  }
}

// PB1 drives the sensor's SHUTDOWN input: released (as the firmware leaves it) the sensor is on;
// driven low it reads 0 and draws its shutdown current.
TEST_F(NodeTest, Pb1ShutsTheSensorDown) {
  auto board = boot();
  sim::NodePower power(*board);
  ASSERT_TRUE(run_until_lines(*board, 4, 200 * kPicosPerMs));
  EXPECT_TRUE(board->sensor_on());
  auto& gpiob = board->mcu().gpio('B');
  constexpr std::uint32_t kBsrr = 0x18;
  gpiob.write(kBsrr, 1u << (16 + 1), 4);  // PB1 (open drain) low
  EXPECT_FALSE(board->sensor_on());
  ASSERT_TRUE(run_until_lines(*board, 6, 1500 * kPicosPerMs));
  EXPECT_EQ(board->console_lines().back().text, kDataSent);
  EXPECT_EQ(board->console_lines()[board->console_lines().size() - 2].text, temperature_line("     0.0"));
  gpiob.write(kBsrr, 1u << 1, 4);  // released
  EXPECT_TRUE(board->sensor_on());
  for (const auto& comp : power.account().totals()) {
    if (comp.name != "sensor") continue;
    ASSERT_EQ(comp.states.size(), 2u);
    EXPECT_EQ(comp.states[1].state, "shut down");
    EXPECT_EQ(comp.states[1].charge,
              static_cast<sim::energy::Charge>(power.figures().sensor.shutdown) * comp.states[1].time);
  }
}

// The default node draws 17 mA with peaks above 23 mA: far beyond a coin cell's 0.2 mA rating,
// its 3 mA continuous maximum and its 15 mA pulses. The run reports it; the energy figures say
// the life is meaningless.
TEST_F(NodeTest, ACoinCellCannotFeedTheListeningNode) {
  sim::BoardConfig config;
  config.supply = sim::energy::cr2032();
  sim::Board board(config);
  sim::EnergyOptions options;
  options.json_path = "energy.json";  // only asks for the figures: the text is taken as it is
  sim::RunEnergy energy(board, options, 0);
  std::string error;
  ASSERT_TRUE(board.load(FIRMWARE_ELF, &error)) << error;
  ASSERT_EQ(board.run_until(3 * kPicosPerSecond), sim::Cpu::StopReason::TimeReached);
  EXPECT_GE(board.diagnostics().count_from("battery", sim::Category::OutOfDatasheet), 2u);
  const std::string json = energy.json_text("passed", 0);
  EXPECT_NE(json.find("\"kind\": \"cr2032\""), std::string::npos);
  EXPECT_NE(json.find("the life above means nothing"), std::string::npos);
  EXPECT_NE(json.find("15 mA pulse maximum"), std::string::npos);
  // The energy is the integral of volts times amperes on the cell, which sags under the load.
  const auto& power = energy.power();
  const double coulombs = sim::energy::to_coulombs(power.account().total_charge());
  EXPECT_LT(power.energy_joules(), coulombs * config.supply.open_circuit(0));
  EXPECT_GT(power.energy_joules(), coulombs * (config.supply.open_circuit(0) - 0.4));
}

TEST_F(NodeTest, ASupplyBelowAPartsMinimumIsReportedOnceNamingThePart) {
  sim::BoardConfig config;
  config.supply = sim::energy::two_aa_alkaline();
  config.supply_used_mah = 1100;  // 2.66 V open circuit: below the TMP35's 2.7 V
  auto board = boot(config);
  ASSERT_TRUE(run_until_lines(*board, 6, 2 * kPicosPerSecond));
  EXPECT_EQ(board->diagnostics().count_from("supply", sim::Category::OutOfDatasheet), 1u);
  bool named = false;
  for (const auto& r : board->diagnostics().reports()) named = named || r.message.find("TMP35") != std::string::npos;
  EXPECT_TRUE(named);
  const auto& parts = board->power()->parts();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_LT(parts[2].lowest_volts, 2.7);
  EXPECT_GT(parts[2].peak_ma, 20.0) << "the sensor is on while the radio listens and the core runs";
}

}  // namespace
}  // namespace systest

namespace systest {
namespace {

// The values a series of the plot carries, "x,y x,y ...".
std::vector<std::pair<double, double>> series_values(const std::string& svg, const std::string& name) {
  std::vector<std::pair<double, double>> out;
  const auto at = svg.find("data-name=\"" + name + "\"");
  if (at == std::string::npos) return out;
  const auto v = svg.find("data-values=\"", at);
  if (v == std::string::npos) return out;
  std::stringstream in(svg.substr(v + 13, svg.find('"', v + 13) - v - 13));
  for (std::string pair; in >> pair;) {
    const auto comma = pair.find(',');
    out.emplace_back(std::stod(pair.substr(0, comma)), std::stod(pair.substr(comma + 1)));
  }
  return out;
}

// On 2xAA with a TMP35: the run's plot carries the supply at each reading; the life plot the
// voltage at the load falling to the TMP35's 2.7 V over the life, and the reading rising with it.
TEST(SupplyPlots, ShowTheSupplyAtEachReadingAndOverTheBatterysLife) {
  sim::BoardConfig config;
  config.supply = sim::energy::two_aa_alkaline();
  config.sensor_part = sim::tmp35();
  sim::Board board(config);
  sim::EnergyOptions options;
  options.plot_path = "run.svg";  // the texts are taken as they are; nothing is written
  options.life_plot_path = "life.svg";
  sim::RunEnergy energy(board, options, 3'200 * kPicosPerMs);
  std::string error;
  ASSERT_TRUE(board.load(FIRMWARE_ELF, &error)) << error;
  ASSERT_EQ(board.run_until(3'200 * kPicosPerMs), sim::Cpu::StopReason::TimeReached);
  const std::string run = energy.svg_text("passed"), life = energy.life_svg_text("passed");

  const auto at_readings = series_values(run, "at each reading");
  ASSERT_EQ(at_readings.size(), 4u);
  for (std::size_t i = 0; i < at_readings.size(); ++i)
    EXPECT_NEAR(at_readings[i].second, board.power()->conversions()[i].volts, 1e-5);

  const auto volts = series_values(life, "at the average load");
  const auto reading = series_values(life, "reading");
  const auto cutoff = series_values(life, "cut-off (TMP35 (sensor))");
  ASSERT_GT(volts.size(), 100u);
  ASSERT_EQ(reading.size(), volts.size());
  ASSERT_EQ(cutoff.size(), 2u);
  EXPECT_DOUBLE_EQ(cutoff[0].second, 2.7);
  EXPECT_GT(volts.front().second, 3.1);
  EXPECT_LT(volts.back().second, 2.72) << "the life ends near the cut-off";
  for (std::size_t i = 1; i < volts.size(); ++i) {
    EXPECT_LE(volts[i].second, volts[i - 1].second);
    EXPECT_GE(reading[i].second, reading[i - 1].second) << "a lower reference reads higher";
  }
  EXPECT_GT(reading.back().second, reading.front().second + 2) << "from about 24 to about 28 degrees";
  const auto x_max = life.find("data-x-max=\"");
  ASSERT_NE(x_max, std::string::npos);
  EXPECT_NEAR(volts.back().first, std::stod(life.substr(x_max + 12)), 1e-3) << "the axis ends with the life";
}

}  // namespace
}  // namespace systest
