// Durations with units, and --fault KIND[:PARAM]@START[+DURATION].
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "case_name.h"
#include "scenario/duration.h"

namespace sim::scenario {
namespace {

// A case named after the text it reads, its marks spelled out: "1.5us" is 1_point_5us,
// "-1s" minus_1s, "no-ack@1s+3s" no_ack_at_1s_plus_3s, a bare "500" bare_500, "" empty.
std::string text_name(std::string_view text) {
  // The words are added with spaces around them, and identifier() then makes one name of the
  // result.
  std::string spelled;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A '-' is a sign only at the start or after a character that is not a letter or digit, so the
    // hyphen in "no-ack" stays a hyphen. The i == 0 test comes first to keep text[i - 1] in range,
    // and the cast is needed because isalnum is undefined for negative values.
    const bool sign = c == '-' && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])));
    // Characters without a word of their own, ':' among them, pass through unchanged.
    // "no-ack@1s+3s" becomes "no-ack at 1s plus 3s".
    spelled += sign ? " minus " : c == '.' ? " point " : c == '@' ? " at " : c == '+' ? " plus " : std::string(1, c);
  }
  const std::string id = test_names::identifier(spelled);
  // Has to precede the digit test: all_of is true for an empty range, so "" would come out as
  // "bare_".
  if (id.empty()) return "empty";
  if (std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return "bare_" + id;
  return id;
}
// Names a case by the first half of its pair, the input text. gtest needs unique names within one
// instantiation, so two inputs that spell alike cannot share a list.
const auto kByText = [](const auto& info) { return text_name(info.param.first); };

struct GoodDuration {
  const char* text;
  Picos picos;
};
// Must stay in the namespace of GoodDuration, where gtest finds it by argument-dependent lookup.
void PrintTo(const GoodDuration& c, std::ostream* os) { *os << text_name(c.text); }

class DurationTest : public ::testing::TestWithParam<GoodDuration> {};

TEST_P(DurationTest, Parses) {
  std::string error;
  const auto d = parse_duration(GetParam().text, &error);
  // ASSERT rather than EXPECT, because the next line dereferences the result.
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(*d, GetParam().picos);
}

// A lone "m" means minutes, so "3m" is 180 s. Spaces around the number and the unit are accepted,
// and so is a fraction without a leading digit.
INSTANTIATE_TEST_SUITE_P(
    Units, DurationTest,
    ::testing::Values(GoodDuration{"500ms", 500 * kPicosPerMs}, GoodDuration{"2s", 2 * kPicosPerSecond},
                      GoodDuration{"1h", 3600 * kPicosPerSecond}, GoodDuration{"3m", 180 * kPicosPerSecond},
                      GoodDuration{"1.5us", 1500 * kPicosPerNs}, GoodDuration{"250ns", 250 * kPicosPerNs},
                      GoodDuration{" 10 ms ", 10 * kPicosPerMs}, GoodDuration{"0s", 0},
                      GoodDuration{".5s", 500 * kPicosPerMs}, GoodDuration{"1010ms", 1010 * kPicosPerMs},
                      // The longest: past 2^63 ps, where a signed conversion would overflow.
                      GoodDuration{"2600h", 2600 * 3600 * kPicosPerSecond},
                      GoodDuration{"2777h", 2777 * 3600 * kPicosPerSecond},
                      GoodDuration{"10000000s", 10'000'000 * kPicosPerSecond}),
    test_names::ByPrint{});

// Each pair holds the input and a piece of the message that must come back.
class BadDurationTest : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(BadDurationTest, IsRefusedWithAReason) {
  std::string error;
  EXPECT_FALSE(parse_duration(GetParam().first, &error));
  // A substring match, so a case need quote only the telling part. A refusal that left the message
  // empty would fail here.
  EXPECT_NE(error.find(GetParam().second), std::string::npos) << error;
}

// The limit of 10000000 s falls between whole hours: 2777 h is 9997200 s and passes above, while
// 2778 h is 10000800 s and is refused. In minutes, 166667 is 10000020 s, just over. Units are
// case-sensitive, hence "2S".
INSTANTIATE_TEST_SUITE_P(Inputs, BadDurationTest,
                         ::testing::Values(std::pair{"500", "a unit is required"},
                                           std::pair{"2 sec", "unknown unit 'sec'"},
                                           std::pair{"-1s", "expected a number"}, std::pair{"ms", "expected a number"},
                                           std::pair{"", "expected a number"}, std::pair{"1.2.3s", "expected a number"},
                                           std::pair{"1e3s", "unknown unit"}, std::pair{"99999999999h", "too long"},
                                           std::pair{"2778h", "too long: a duration is 0 to 10000000 s (2777 h)"},
                                           std::pair{"10000000.5s", "too long"}, std::pair{"166667m", "too long"},
                                           std::pair{"2S", "unknown unit 'S'"}),
                         kByText);

// A unit is used only if it divides the value evenly: 1500 ms is not a whole number of seconds, so
// it is not shown as 1.5 s.
TEST(FormatDuration, UsesTheCoarsestExactUnit) {
  EXPECT_EQ(format_duration(3 * kPicosPerSecond), "3 s");
  EXPECT_EQ(format_duration(1500 * kPicosPerMs), "1500 ms");
  EXPECT_EQ(format_duration(20 * kPicosPerUs), "20 us");
}

TEST(TimedFault, KindStartAndDuration) {
  std::string error;
  auto f = parse_timed_fault("no-ack@2s+3s", &error);
  ASSERT_TRUE(f) << error;
  EXPECT_EQ(f->kind, FaultKind::NoAck);
  EXPECT_EQ(f->start, 2 * kPicosPerSecond);
  ASSERT_TRUE(f->duration);
  EXPECT_EQ(*f->duration, 3 * kPicosPerSecond);

  f = parse_timed_fault("spi-stall@500ms", &error);
  ASSERT_TRUE(f) << error;
  EXPECT_EQ(f->start, 500 * kPicosPerMs);
  // Without a "+" part the duration stays empty, which differs from a duration of zero.
  EXPECT_FALSE(f->duration);  // until the end of the run
}

TEST(TimedFault, Parameters) {
  std::string error;
  auto f = parse_timed_fault("air-loss:0.25@1s+1s", &error);
  ASSERT_TRUE(f) << error;
  EXPECT_DOUBLE_EQ(f->params.rate, 0.25);
  f = parse_timed_fault("radio-absent:ones@1s", &error);
  ASSERT_TRUE(f) << error;
  EXPECT_EQ(f->params.miso, 0xFF);
  // With no parameter given, the absent radio reads as zeros, the same as asking for "zeros".
  f = parse_timed_fault("radio-absent@1s", &error);
  ASSERT_TRUE(f) << error;
  EXPECT_EQ(f->params.miso, 0x00);
  f = parse_timed_fault("irq-lost:3@1s", &error);
  ASSERT_TRUE(f) << error;
  EXPECT_EQ(f->params.edges, 3u);
}

class BadTimedFaultTest : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(BadTimedFaultTest, IsRefusedWithAReason) {
  std::string error;
  EXPECT_FALSE(parse_timed_fault(GetParam().first, &error));
  EXPECT_NE(error.find(GetParam().second), std::string::npos) << error;
}

// Errors in the times come through from the duration parser, as with "no-ack@1" and the empty
// duration in "no-ack@1s+". The rate 2 is refused with the same message as a missing one, and
// radio-reset accepts no duration because it happens at an instant.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BadTimedFaultTest,
    ::testing::Values(std::pair{"no-ack", "expected KIND"}, std::pair{"no-such@1s", "unknown fault kind 'no-such'"},
                      std::pair{"air-loss@1s", "needs a rate"}, std::pair{"air-ber:2@1s", "needs a rate"},
                      std::pair{"radio-absent:maybe@1s", "'zeros' or 'ones'"},
                      std::pair{"no-ack:1@1s", "takes no parameter"}, std::pair{"no-ack@1", "a unit is required"},
                      std::pair{"no-ack@1s+", "expected a number"}, std::pair{"radio-reset@1s+1s", "an instant"},
                      std::pair{"irq-lost:x@1s", "count of edges"}),
    kByText);

}  // namespace
}  // namespace sim::scenario
