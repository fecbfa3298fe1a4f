// The fleet against the textbook: 100 nodes with random boot times and clock errors send once a
// second each; the share of packets the base station gets agrees with pure ALOHA for the same
// send rates. About 3000 packets and 100 lost ones: 30 simulated seconds, which takes about a
// minute on two cores, so it has its own label (ctest --preset fleet).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "fleet/fleet.h"

namespace sim {
namespace {

TEST(FleetAloha, DeliveryRatioAgreesWithPureAloha) {
  FleetConfig c;
  c.image = FIRMWARE_ELF;
  c.nodes.resize(100);
  c.seed = 2026;
  c.threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  Fleet fleet(c);
  std::string error;
  ASSERT_TRUE(fleet.load(&error)) << error;
  fleet.run_until(30 * kPicosPerSecond);

  const auto& s = fleet.stats();
  const auto t = s.total();
  std::vector<Picos> boots;
  for (std::size_t i = 0; i < fleet.size(); ++i) boots.push_back(fleet.setup(i).boot_delay);
  const double analytic = s.analytic_ratio(boots);
  std::printf("delivery %.4f +- %.4f (%llu of %llu), pure ALOHA %.4f, lost to collision %llu\n", s.delivery_ratio(),
              s.standard_error(), (unsigned long long)t.delivered, (unsigned long long)t.sent, analytic,
              (unsigned long long)t.lost_to_collision());

  ASSERT_GE(t.sent, 2900u);
  EXPECT_GE(t.lost_to_collision(), 60u);  // collisions are frequent enough to measure
  EXPECT_EQ(t.channel, 0u);               // a clean air: every loss is a collision or a busy base station
  // Every packet has one fate at the base station but those still on the air at the end.
  const auto fated = t.delivered + t.duplicate + t.collided + t.busy + t.channel;
  EXPECT_LE(fated, t.sent);
  EXPECT_GE(fated + fleet.size(), t.sent);
  EXPECT_NEAR(s.delivery_ratio(), analytic, 3 * s.standard_error());
}

}  // namespace
}  // namespace sim
