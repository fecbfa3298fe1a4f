// The plot's current bins: mean, lowest and highest per bin, and merging that keeps the charge.
#include <gtest/gtest.h>

#include "energy/current_trace.h"

namespace sim::energy {
namespace {

constexpr PicoAmps kMa = kPicoAmpsPerMilliAmp;

TEST(CurrentTrace, MeanIsChargeOverTheBinAndPeakTheHighestCurrentInIt) {
  CurrentTrace trace(10 * kPicosPerMs, 100, 0, 2 * kMa);
  trace.change(4 * kPicosPerMs, 12 * kMa);  // 1 ms at 12 mA inside the first bin
  trace.change(5 * kPicosPerMs, 2 * kMa);
  const auto bins = trace.bins(20 * kPicosPerMs);
  ASSERT_EQ(bins.size(), 2u);
  EXPECT_NEAR(bins[0].mean_ma(), 3.0, 1e-12);  // (9 ms x 2 mA + 1 ms x 12 mA) / 10 ms
  EXPECT_EQ(bins[0].peak, 12 * kMa);
  EXPECT_EQ(bins[0].low, 2 * kMa);
  EXPECT_NEAR(bins[1].mean_ma(), 2.0, 1e-12);
  EXPECT_EQ(bins[1].peak, 2 * kMa);
  EXPECT_EQ(bins[1].low, 2 * kMa);
}

TEST(CurrentTrace, ACurrentThatLastsNoTimeIsNeitherPeakNorLow) {
  CurrentTrace trace(10 * kPicosPerMs, 100, 0, 5 * kMa);
  trace.change(3 * kPicosPerMs, 40 * kMa);  // replaced at the same instant
  trace.change(3 * kPicosPerMs, 0);
  trace.change(3 * kPicosPerMs, 5 * kMa);
  trace.change(10 * kPicosPerMs, 1 * kMa);  // from the second bin's start
  const auto bins = trace.bins(20 * kPicosPerMs);
  ASSERT_EQ(bins.size(), 2u);
  EXPECT_EQ(bins[0].peak, 5 * kMa);
  EXPECT_EQ(bins[0].low, 5 * kMa);
  EXPECT_EQ(bins[1].peak, 1 * kMa) << "the first bin's current ended at the edge";
  EXPECT_EQ(bins[1].low, 1 * kMa);
}

TEST(CurrentTrace, TheLastBinCoversOnlyTheTimeRun) {
  CurrentTrace trace(10 * kPicosPerMs, 100, 0, 1 * kMa);
  const auto bins = trace.bins(25 * kPicosPerMs);
  ASSERT_EQ(bins.size(), 3u);
  EXPECT_EQ(bins[2].start, 20 * kPicosPerMs);
  EXPECT_EQ(bins[2].width, 5 * kPicosPerMs);
  EXPECT_NEAR(bins[2].mean_ma(), 1.0, 1e-12);
}

TEST(CurrentTrace, ALongRunMergesBinsAndKeepsEveryPicocoulomb) {
  CurrentTrace trace(kPicosPerMs, 8, 0, 0);
  Charge want = 0;
  PicoAmps peak = 0, low = 6 * kMa;
  // A current that changes every 0.3 ms for 100 ms, on and off the bin edges.
  PicoAmps i = 0;
  for (Picos t = 0; t < 100 * kPicosPerMs; t += 300 * kPicosPerUs) {
    i = static_cast<PicoAmps>((t / (300 * kPicosPerUs)) % 7) * kMa;
    trace.change(t, i);
    const Picos end = std::min<Picos>(t + 300 * kPicosPerUs, 100 * kPicosPerMs);
    want += static_cast<Charge>(i) * (end - t);
    peak = std::max(peak, i);
    low = std::min(low, i);
  }
  const auto bins = trace.bins(100 * kPicosPerMs);
  EXPECT_LE(bins.size(), 8u);
  EXPECT_EQ(trace.bin_width(), 16 * kPicosPerMs) << "1 ms doubled until 100 ms fit in 8 bins";
  Charge got = 0;
  PicoAmps got_peak = 0, got_low = 6 * kMa;
  Picos covered = 0;
  for (const auto& b : bins) {
    EXPECT_EQ(b.start, covered) << "bins follow each other without gaps";
    got += b.charge;
    got_peak = std::max(got_peak, b.peak);
    got_low = std::min(got_low, b.low);
    covered += b.width;
  }
  EXPECT_EQ(covered, 100 * kPicosPerMs);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got_peak, peak);
  EXPECT_EQ(got_low, low);
}

}  // namespace
}  // namespace sim::energy
