// Batteries with a voltage: the curve against the charge delivered, the dip under a load, the
// life to the first part's minimum supply, and the names --supply takes.
#include <gtest/gtest.h>

#include "energy/battery.h"

namespace sim::energy {
namespace {

struct LifeCase {
  const char* name;
  double capacity_mah, self_discharge, average_ma;
  double hours;  // worked out by hand
};

class Life : public ::testing::TestWithParam<LifeCase> {};

// With no part to stop first, the battery lasts its rated capacity over the drain.
TEST_P(Life, IsCapacityOverLoadPlusSelfDischarge) {
  const LifeCase c = GetParam();
  BatterySpec b = two_aa_alkaline();
  b.capacity_mah = c.capacity_mah;
  b.self_discharge_per_year = c.self_discharge;
  const auto life = project_life(b, 0, c.average_ma, {});
  EXPECT_TRUE(life.limited);
  EXPECT_NEAR(life.hours, c.hours, c.hours * 1e-6);
  EXPECT_EQ(life.ended_by, "the rated capacity");
}

INSTANTIATE_TEST_SUITE_P(Batteries, Life,
                         ::testing::Values(LifeCase{"NoSelfDischarge", 2500, 0, 10, 250},
                                           // 3 %/year of 2500 mAh is 75 mAh in 8766 h = 0.0085558 mA.
                                           LifeCase{"AlkalineAt10mA", 2500, 0.03, 10, 249.7863},
                                           // At 10 uA the self-discharge is nearly half the drain: 2500 / 0.0185558 h.
                                           LifeCase{"AlkalineAt10uA", 2500, 0.03, 0.010, 134728.9},
                                           LifeCase{"Cr2032At20uA", 225, 0.01, 0.020, 11107.45}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Battery, VoltageFollowsTheCurveAndDipsByTheLoadTimesTheResistance) {
  const BatterySpec b = two_aa_alkaline();
  EXPECT_DOUBLE_EQ(b.open_circuit(0), 3.20);     // two fresh cells, 1.60 V each
  EXPECT_DOUBLE_EQ(b.open_circuit(1250), 2.62);  // half way: 1.31 V a cell
  EXPECT_DOUBLE_EQ(b.open_circuit(1125), 2.66);  // between 40 % and 50 %: linear
  EXPECT_DOUBLE_EQ(b.resistance(1250), 0.56);
  EXPECT_DOUBLE_EQ(b.at_load(1250, 20), 2.62 - 0.56 * 0.020);
  EXPECT_DOUBLE_EQ(b.open_circuit(9000), 1.60);  // beyond the capacity: the end of the curve
  const BatterySpec coin = cr2032();
  EXPECT_NEAR(coin.at_load(0, 13.5), 3.20 - 10 * 0.0135, 1e-12) << "a coin cell dips 135 mV at 13.5 mA";
  const BatterySpec lab = lab_supply(3.3);
  EXPECT_TRUE(lab.lab());
  EXPECT_DOUBLE_EQ(lab.at_load(0, 50), 3.3);
  EXPECT_FALSE(project_life(lab, 0, 10, {}).limited);
}

// 2xAA reach 2.70 V open circuit at 40 % (1.35 V a cell): a TMP35 ends the life there, long
// before the radio's 1.9 V or the MCU's 1.71 V.
TEST(Battery, LifeEndsAtTheHighestMinimumSupplyOfThePartsOn) {
  const BatterySpec b = two_aa_alkaline();
  const PartLimit parts[] = {{"STM32L432", 1.71, 0}, {"nRF24L01+", 1.9, 0}, {"TMP35", 2.7, 0}};
  const auto life = project_life(b, 0, 1.0, parts);
  EXPECT_EQ(life.ended_by, "TMP35");
  EXPECT_DOUBLE_EQ(life.cutoff_volts, 2.7);
  EXPECT_NEAR(life.delivered_mah, 1000, 0.01);
  EXPECT_NEAR(life.hours, 1000 / (1.0 + b.self_discharge_ma()), 0.01);
  ASSERT_EQ(life.parts.size(), 3u);
  EXPECT_LT(life.parts[2].hours, life.parts[1].hours);
  EXPECT_LT(life.parts[1].hours, life.parts[0].hours);
  EXPECT_GT(life.parts[0].hours, 0) << "1.71 V is reached before the end of the curve (1.60 V)";
}

TEST(Battery, APeakLoadWhileAPartIsOnBringsItsEndForward) {
  const BatterySpec b = two_aa_alkaline();
  const PartLimit quiet[] = {{"TMP35", 2.7, 0.5}};
  const PartLimit peak[] = {{"TMP35", 2.7, 25}};
  const auto a = project_life(b, 0, 0.01, quiet);
  const auto c = project_life(b, 0, 0.01, peak);
  EXPECT_LT(c.delivered_mah, a.delivered_mah);
  EXPECT_NEAR(b.at_load(c.delivered_mah, 25), 2.7, 1e-4) << "it ends where the dipped voltage meets the minimum";
  // From a battery already past a part's minimum: no life left; a part that never stops: never.
  const auto drained = project_life(b, 1500, 0.01, quiet);
  EXPECT_DOUBLE_EQ(drained.hours, 0);
  const PartLimit low[] = {{"radio", 1.0, 0}};
  const auto never = project_life(b, 0, 0.01, low);
  ASSERT_EQ(never.parts.size(), 1u);
  EXPECT_LT(never.parts[0].hours, 0);
  EXPECT_EQ(never.ended_by, "the rated capacity");
}

TEST(Battery, SupplyNamesAndTheirErrors) {
  struct Case {
    const char* name;
    const char* kind;  // nullptr: refused
    double volts;
  };
  const Case cases[] = {{"2xaa", "2xaa", 3.2},   {"cr2032", "cr2032", 3.2}, {"lab", "lab", 3.0},
                        {"lab:3.3", "lab", 3.3}, {"lab:0.5", nullptr, 0},   {"lab:6", nullptr, 0},
                        {"lab:", nullptr, 0},    {"lab:3v", nullptr, 0},    {"aaa", nullptr, 0}};
  for (const auto& c : cases) {
    std::string error;
    const auto s = supply_by_name(c.name, &error);
    if (!c.kind) {
      EXPECT_FALSE(s) << c.name;
      EXPECT_FALSE(error.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(s) << c.name << ": " << error;
    EXPECT_EQ(s->kind, c.kind);
    EXPECT_DOUBLE_EQ(s->open_circuit(0), c.volts) << c.name;
  }
}

}  // namespace
}  // namespace sim::energy
