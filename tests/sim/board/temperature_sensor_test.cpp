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
