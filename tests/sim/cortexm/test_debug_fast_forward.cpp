// Debugger stops inside loops the idle fast-forward would skip: every pass must still stop
// (a skipped pass would hide a breakpoint or a watched store), and the run must end as one
// without a debugger, fast-forward on or off.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <functional>
#include <vector>

#include "image_fixture.h"

namespace sim::test {
namespace {

constexpr std::uint64_t kHclk = 80'000'000;
constexpr Picos kLength = 3 * kPicosPerMs;  // the first round's flag wait and spin

struct Result {
  unsigned stops = 0;
  std::uint64_t instructions = 0;
  std::uint64_t fast_forwarded = 0;
  std::uint32_t pc = 0;
  std::vector<std::uint8_t> ram;
};

Result run(bool fast_forward, const std::function<void(ImageRun&)>& arm) {
  ImageRun r("idle_loops", kHclk);
  r.cpu.set_fast_forward(fast_forward);
  r.cpu.reset();
  if (arm) arm(r);
  Result out;
  for (unsigned guard = 0; guard < 1'000'000 && r.sched.now() < kLength; ++guard) {
    const auto reason = r.cpu.run_until(kLength);
    EXPECT_NE(reason, Cpu::StopReason::Halted);
    if (reason == Cpu::StopReason::Debug) ++out.stops;
  }
  EXPECT_EQ(r.sched.now(), kLength);
  out.instructions = r.cpu.instructions();
  out.fast_forwarded = r.cpu.stats().fast_forwarded;
  out.pc = r.cpu.pc();
  out.ram.resize(Cpu::kSram1Size);
  EXPECT_TRUE(r.cpu.read_mem(Cpu::kSram1Base, out.ram.data(), out.ram.size()));
  return out;
}

void expect_same_end(const Result& plain, const Result& debugged) {
  EXPECT_EQ(debugged.instructions, plain.instructions);
  EXPECT_EQ(debugged.pc, plain.pc);
  EXPECT_TRUE(debugged.ram == plain.ram) << "RAM differs at the end";
}

TEST(DebugFastForward, WatchedCounterStopsOnEveryPass) {
  const Result plain = run(true, {});
  ASSERT_GT(plain.fast_forwarded, 0u) << "nothing to skip: the test proves nothing";
  const auto arm = [](ImageRun& r) {
    ASSERT_TRUE(r.cpu.debugger().add_watchpoint(r.sym("polls_left"), 4, WatchKind::Write));
  };
  const Result fast = run(true, arm), stepped = run(false, arm);
  EXPECT_GT(fast.stops, 20'000u) << "a store of the flag wait's count was skipped";
  EXPECT_EQ(fast.stops, stepped.stops);
  expect_same_end(plain, fast);
  expect_same_end(plain, stepped);
}

TEST(DebugFastForward, BreakpointInASkippedLoopStopsOnEveryPass) {
  const Result plain = run(true, {});
  const auto arm = [](ImageRun& r) {
    // Every halfword of spin's first bytes: its loop head is among them.
    const std::uint32_t spin = r.code_address("spin");
    for (std::uint32_t a = spin; a < spin + 24; a += 2) r.cpu.debugger().add_breakpoint(a);
  };
  const Result fast = run(true, arm), stepped = run(false, arm);
  EXPECT_GT(fast.stops, 50'000u / 3) << "a pass of spin went by without its breakpoint";
  EXPECT_EQ(fast.stops, stepped.stops);
  expect_same_end(plain, fast);
  expect_same_end(plain, stepped);
}

}  // namespace
}  // namespace sim::test
