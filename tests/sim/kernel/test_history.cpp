// Records that a long run keeps: the newest entries up to the limit, every entry counted.
#include <gtest/gtest.h>

#include "kernel/diagnostics.h"
#include "kernel/history.h"
#include "kernel/scheduler.h"

namespace {

// With a limit of 3, pushing 1 to 10 leaves 8, 9 and 10. Index 0 is the oldest entry kept, and
// dropped() is the total less the size: 10 - 3 = 7.
TEST(History, KeepsTheNewestUpToItsLimitAndCountsAll) {
  sim::History<int> h(3);
  for (int i = 1; i <= 10; ++i) h.push_back(i);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h.total(), 10u);
  EXPECT_EQ(h.dropped(), 7u);
  EXPECT_EQ(h.front(), 8);
  EXPECT_EQ(h[1], 9);
  EXPECT_EQ(h.back(), 10);
}

TEST(History, DiagnosticsCountEveryReportBySourceBeyondWhatTheyKeep) {
  sim::Scheduler clock;
  sim::Diagnostics diag(clock);
  // Odd and even turns alternate between two sources, 2500 each. The counts must therefore be kept
  // apart from the bounded list, which no longer holds all 5001 reports.
  for (int i = 0; i < 5000; ++i) diag.guest_error(i % 2 ? "SPI1" : "USART2", "x");
  diag.fault("CPU", "y");
  EXPECT_LT(diag.reports().size(), 5001u) << "bounded";
  EXPECT_EQ(diag.count(sim::Category::GuestError), 5000u);
  EXPECT_EQ(diag.count_from("SPI1", sim::Category::GuestError), 2500u);
  EXPECT_EQ(diag.count_from("CPU", sim::Category::Fault), 1u);
  EXPECT_EQ(diag.count_from("CPU", sim::Category::GuestError), 0u);
  EXPECT_EQ(diag.reports().back().category, sim::Category::Fault) << "the newest is kept";
}

}  // namespace
