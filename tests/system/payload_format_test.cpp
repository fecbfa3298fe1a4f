// The payload rendering as built for the core, against newlib's own "%8.1f" of the float
// quotient, for every 16-bit count: the payload_format image compares both on the simulated
// Cortex-M4F and leaves the counts checked and the mismatches in RAM.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "image_fixture.h"

namespace {

using sim::kPicosPerMs;
using sim::test::ImageRun;

constexpr std::uint32_t kDone = 0x600D'D0E5;
constexpr std::uint64_t kHclk = 80'000'000;

struct Outcome {
  std::uint32_t checked = 0;
  std::uint32_t mismatches = 0;
  std::uint32_t first_mismatch = 0;
  bool finished = false;
};

Outcome run_image(std::uint32_t first, std::uint32_t count, std::uint32_t skew) {
  ImageRun run("payload_format", kHclk);
  run.patch("cfg_first", first);
  run.patch("cfg_count", count);
  run.patch("cfg_skew", skew);
  run.cpu.reset();
  // Slices of 100 ms until the image says it is done; a bound of 120 simulated seconds.
  for (int slice = 0; slice < 1200 && run.word("done") != kDone; ++slice) {
    if (run.cpu.run_until(run.sched.now() + 100 * kPicosPerMs) != sim::Cpu::StopReason::TimeReached) break;
  }
  Outcome o;
  o.finished = run.word("done") == kDone;
  o.checked = run.word("checked");
  o.mismatches = run.word("mismatches");
  o.first_mismatch = run.word("first_mismatch");
  EXPECT_TRUE(run.cpu.faults().empty()) << run.reports();
  EXPECT_EQ(run.word("unexpected_exception"), 0u) << run.reports();
  std::printf("payload_format: %u counts checked in %.1f simulated s, %u mismatches\n", o.checked,
              sim::to_ms(run.sched.now()) / 1000.0, o.mismatches);
  return o;
}

TEST(PayloadFormatOnTheCore, EveryCountRendersAsNewlibFormatsTheFloatQuotient) {
  const Outcome o = run_image(0, 0x10000, 0);
  ASSERT_TRUE(o.finished) << "the image did not finish";
  EXPECT_EQ(o.checked, 0x10000u);
  EXPECT_EQ(o.mismatches, 0u) << "first at count 0x" << std::hex << o.first_mismatch;
}

// The same comparison with the firmware's side given the next count: the image must see it.
TEST(PayloadFormatOnTheCore, ACountOffByOneIsSeen) {
  const Outcome o = run_image(0x7F00, 256, 1);
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.checked, 256u);
  EXPECT_GT(o.mismatches, 100u);
}

}  // namespace
