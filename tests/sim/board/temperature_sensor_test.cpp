// The sensor on PA0 as the converter sees it: degrees to 12-bit counts, and time profiles.
#include <gtest/gtest.h>

#include "board/temperature_sensor.h"

namespace {

using sim::kPicosPerMs;
using sim::kPicosPerSecond;
using sim::TemperatureSensor;

TEST(TemperatureSensor, DegreesBecomeCountsAt12Point4PerDegreeWithinTheConverterRange) {
  struct Case {
    double degrees;
    std::uint16_t counts;
  };
  const Case cases[] = {{0.0, 0}, {10.0, 124}, {23.4, 290}, {330.2, 4094}, {400.0, 4095}, {-5.0, 0}};
  for (const auto& c : cases) EXPECT_EQ(TemperatureSensor::degrees(c.degrees).counts_at(0), c.counts) << c.degrees;
  EXPECT_EQ(TemperatureSensor::counts(4095).counts_at(123 * kPicosPerSecond), 4095);
}

TEST(TemperatureSensor, ProfileInterpolatesBetweenPointsAndHoldsItsEnds) {
  std::string error;
  auto s = TemperatureSensor::from_profile_text("# warm-up\n1 10\n\n3 30   # ramp\n", &error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->counts_at(0), 124);                     // before the first point: its value
  EXPECT_EQ(s->counts_at(2 * kPicosPerSecond), 248);   // half way: 20 degrees
  EXPECT_EQ(s->counts_at(2500 * kPicosPerMs), 310);    // 25 degrees
  EXPECT_EQ(s->counts_at(60 * kPicosPerSecond), 372);  // after the last point: its value
}

TEST(TemperatureSensor, BadProfilesAreRefusedWithTheLine) {
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"", "no points"},          {"# only a comment\n", "no points"},
      {"1 10\n1 20\n", "line 2"},  // time does not increase
      {"2 10\n1 20\n", "line 2"}, {"1 ten\n", "line 1"},
      {"1 10 extra\n", "line 1"}, {"-1 10\n", "line 1"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(TemperatureSensor::from_profile_text(c.text, &error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << " -> " << error;
  }
  std::string error;
  EXPECT_FALSE(TemperatureSensor::from_profile("/nonexistent/profile.txt", &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);
}

}  // namespace

namespace {

using sim::SensorPart;

// The parts' transfer functions and the clamps of a single supply: a zero-offset part reads 0
// below 0 degrees; no part drives above its supply.
TEST(SensorPart, TransferFunctionsAndTheirClamps) {
  struct Case {
    SensorPart part;
    double degrees, supply;
    double volts;
    bool clamped;
  };
  const Case cases[] = {
      {sim::tmp35(), 25.0, 3.0, 0.250, false},  {sim::tmp35(), 0.0, 3.0, 0.0, false},
      {sim::tmp35(), -5.0, 3.0, 0.0, true},     {sim::tmp36(), 25.0, 3.0, 0.750, false},
      {sim::tmp36(), -40.0, 3.0, 0.100, false},  // the offset keeps it above 0 V down to -50 degrees
      {sim::tmp36(), -60.0, 3.0, 0.0, true},    {sim::tmp37(), 25.0, 3.0, 0.500, false},
      {sim::tmp35(), 350.0, 3.0, 3.0, true},  // 3.5 V asked of a 3 V supply
  };
  for (const auto& c : cases) {
    const auto out = c.part.output(c.degrees, c.supply);
    EXPECT_NEAR(out.volts, c.volts, 1e-12) << c.part.name << " at " << c.degrees;
    EXPECT_EQ(out.clamped, c.clamped) << c.part.name << " at " << c.degrees;
  }
  for (const SensorPart& p : {sim::tmp35(), sim::tmp36(), sim::tmp37()}) EXPECT_DOUBLE_EQ(p.min_supply_volts, 2.7);
}

// VREF+ is the supply on this package: the count for one voltage scales with 1 / VDDA. The
// firmware's 12.4 counts a degree is a TMP35 at 3.3 V; at 3.0 V the same 23.4 degrees read 10 %
// high, and a TMP36 reads 50 degrees high at any supply near 3.3 V.
TEST(SensorPart, TheConverterReadsAgainstTheSupply) {
  struct Case {
    double volts, reference;
    std::uint16_t counts;
  };
  const Case cases[] = {{0.234, 3.3, 290}, {0.234, 3.0, 319}, {0.0, 3.0, 0},     {-0.1, 3.0, 0},
                        {3.3, 3.3, 4095},  {5.0, 3.3, 4095},  {0.734, 3.3, 911}, {1.65, 3.3, 2048}};
  for (const auto& c : cases)
    EXPECT_EQ(sim::converter_counts(c.volts, c.reference), c.counts) << c.volts << " V at " << c.reference;
  EXPECT_NEAR(290 / TemperatureSensor::kCountsPerDegree, 23.4, 0.05);
  EXPECT_NEAR(319 / TemperatureSensor::kCountsPerDegree, 25.7, 0.05);
  EXPECT_NEAR(911 / TemperatureSensor::kCountsPerDegree - 23.4, 50.0, 0.1);
  std::string error;
  EXPECT_TRUE(sim::sensor_part_by_name("tmp36", &error));
  EXPECT_FALSE(sim::sensor_part_by_name("lm35", &error));
  EXPECT_NE(error.find("tmp35"), std::string::npos);
}

TEST(TemperatureSensor, DegreesFollowTheProfileUnclamped) {
  EXPECT_DOUBLE_EQ(TemperatureSensor::degrees(-5.0).degrees_at(0), -5.0);
  EXPECT_NEAR(TemperatureSensor::counts(124).degrees_at(0), 10.0, 1e-12);
}

}  // namespace
