#include <gtest/gtest.h>

#include <cmath>

#include "fleet/fleet_stats.h"

namespace sim {
namespace {

double s(Picos t) { return to_seconds(t); }

// Two nodes: each one's packet survives when the other's does not start within the window, and
// the window grows with the other's own success (the base station's turn-round): a fixed point
// with a closed form for two equal rates.
TEST(AlohaModel, TwoNodesMeetTheClosedForm) {
  const AlohaModel m = FleetStats::model();
  for (double rate : {1.0, 50.0, 400.0}) {
    const auto p = m.per_node({rate, rate});
    const double expected = (1 - rate * 2 * s(m.data_air)) / (1 + rate * (s(m.ack_air) + 2 * s(m.turnaround)));
    EXPECT_NEAR(p[0], expected, 1e-9) << rate;
    EXPECT_NEAR(p[1], expected, 1e-9) << rate;
  }
}

TEST(AlohaModel, ABaseStationThatDoesNotAcknowledgeIsNeverDeaf) {
  const AlohaModel m = FleetStats::model(false);
  const double rate = 50.0;
  EXPECT_NEAR(m.per_node({rate, rate})[0], 1 - rate * 2 * s(m.data_air), 1e-12);
  EXPECT_GT(m.per_node({rate, rate})[0], FleetStats::model(true).per_node({rate, rate})[0]);
}

TEST(AlohaModel, ChannelLossTakesItsShareOfWhatSurvives) {
  AlohaModel m = FleetStats::model(false);
  m.loss = 0.25;
  EXPECT_NEAR(m.per_node({50.0, 50.0})[0], 0.75 * (1 - 50.0 * 2 * s(m.data_air)), 1e-12);
  EXPECT_DOUBLE_EQ(m.per_node({0.0, 1.0})[1], 0.75);
}

TEST(AlohaModel, AQuietNodeHarmsNobodyAndTheAirTimesAreTheLinks) {
  const AlohaModel m = FleetStats::model();
  EXPECT_EQ(m.data_air, 68'500 * kPicosPerNs);  // 137 bits at 2 Mbit/s: 8-byte payload, 5-byte address, CRC-16
  EXPECT_EQ(m.ack_air, 36'500 * kPicosPerNs);
  const auto p = m.per_node({0.0, 1.0, 0.0});
  EXPECT_DOUBLE_EQ(p[1], 1.0);
  EXPECT_LT(p[0], 1.0);
  // Heavier traffic, lower odds; weights pick the nodes that count.
  EXPECT_LT(m.overall({10, 10, 10}, {1, 1, 1}), m.overall({1, 1, 1}, {1, 1, 1}));
  EXPECT_DOUBLE_EQ(m.overall({0, 1, 0}, {0, 1, 0}), 1.0);
}

FleetStats stats_of(const std::vector<std::pair<int, int>>& sent_delivered) {
  FleetStats st;
  st.resize(sent_delivered.size(), kPicosPerSecond);
  for (unsigned i = 0; i < sent_delivered.size(); ++i) {
    for (int k = 0; k < sent_delivered[i].first; ++k) {
      const Picos t = Picos(k) * kPicosPerSecond / 4;
      st.sent(i, t);
      st.fate({i, t, k < sent_delivered[i].second ? FleetStats::Outcome::Delivered : FleetStats::Outcome::Collided});
    }
  }
  return st;
}

TEST(FleetStats, ErrorIsBinomialUnlessTheNodesSpreadMore) {
  const auto even = stats_of({{100, 90}, {100, 90}, {100, 90}, {100, 90}});
  const double binomial = std::sqrt(0.9 * 0.1 / 400);
  EXPECT_NEAR(even.standard_error(), binomial, 1e-12);
  EXPECT_LT(even.overdispersion(), 1.0);
  const auto spread = stats_of({{100, 100}, {100, 100}, {100, 80}, {100, 80}});
  EXPECT_GT(spread.overdispersion(), 3.0);
  EXPECT_GT(spread.standard_error(), 1.5 * binomial);
  EXPECT_DOUBLE_EQ(spread.delivery_ratio(), 0.9);
}

TEST(FleetStats, BinsFollowTheStartOfEachPacket) {
  const auto st = stats_of({{10, 6}});  // sends every 0.25 s: 4 a bin of 1 s
  ASSERT_EQ(st.bins().size(), 3u);
  EXPECT_EQ(st.bins()[0].sent, 4u);
  EXPECT_EQ(st.bins()[0].delivered, 4u);
  EXPECT_EQ(st.bins()[1].sent, 4u);
  EXPECT_EQ(st.bins()[1].delivered, 2u);
  EXPECT_EQ(st.bins()[2].sent, 2u);
  EXPECT_EQ(st.bins()[2].delivered, 0u);
  EXPECT_EQ(st.total().collided, 4u);
  EXPECT_EQ(st.total().lost_to_collision(), 4u);
}

}  // namespace
}  // namespace sim
