// The core's debugger stops on the real firmware, without a debugger process: however often a
// run is stopped at breakpoints, stepped and continued, it sends the same bytes at the same
// picosecond and counts the same instructions as a run that is never stopped, under either
// timing of the core (a stop inside a block splits its cycles as well as its instructions).
#include "node_fixture.h"

#include <functional>
#include <utility>

#include "../sim/case_name.h"

namespace systest {
namespace {

struct Outcome {
  std::vector<sim::ConsoleLine> lines;
  std::uint64_t instructions = 0;
  Picos now = 0;
  unsigned stops = 0;
};

constexpr Picos kLength = 1100 * kPicosPerMs;

// `debug` gets the board before the run and after every stop; it arms the next one.
Outcome run(sim::Cpu::Timing timing, const std::function<void(sim::Board&, unsigned stop)>& debug) {
  sim::BoardConfig config;
  config.timing = timing;
  sim::Board b(config);
  std::string error;
  EXPECT_TRUE(b.load(FIRMWARE_ELF, &error)) << error;
  Outcome r;
  if (debug) debug(b, 0);
  for (unsigned guard = 0; guard < 100000 && b.clock().now() < kLength; ++guard) {
    const auto reason = b.run_until(kLength);
    EXPECT_NE(reason, sim::Cpu::StopReason::Halted);
    if (reason != sim::Cpu::StopReason::Debug) continue;
    ++r.stops;
    debug(b, r.stops);
  }
  r.lines.assign(b.console_lines().begin(), b.console_lines().end());
  r.instructions = b.cpu().instructions();
  r.now = b.clock().now();
  return r;
}

void expect_same(const Outcome& plain, const Outcome& stopped) {
  ASSERT_EQ(stopped.lines.size(), plain.lines.size());
  for (std::size_t i = 0; i < plain.lines.size(); ++i) {
    EXPECT_EQ(stopped.lines[i].text, plain.lines[i].text) << "line " << i;
    EXPECT_EQ(stopped.lines[i].time, plain.lines[i].time) << "line " << i << ": " << plain.lines[i].text;
  }
  EXPECT_EQ(stopped.instructions, plain.instructions);
  EXPECT_EQ(stopped.now, plain.now);
}

class DebugStopsTest : public NodeTest, public ::testing::WithParamInterface<sim::Cpu::Timing> {};

TEST_P(DebugStopsTest, BreakpointsStepsAndContinuesKeepEveryTime) {
  const Outcome plain = run(GetParam(), {});
  ASSERT_GE(plain.lines.size(), 4u);

  sim::Board probe;
  std::string error;
  ASSERT_TRUE(probe.load(FIRMWARE_ELF, &error)) << error;
  const std::uint32_t main = *probe.symbol("main") & ~1u;
  const std::uint32_t tick = *probe.symbol("SysTick_Handler") & ~1u;

  struct Case {
    const char* name;
    std::vector<std::uint32_t> breakpoints;
    unsigned step_every;  // 0: only continue; n: a single step after every n-th stop
  };
  // Every halfword of main's first 64 bytes: consecutive instructions inside one block, and
  // halfwords inside 32-bit instructions that can never be hit.
  std::vector<std::uint32_t> dense;
  for (std::uint32_t a = main; a < main + 64; a += 2) dense.push_back(a);
  const Case cases[] = {
      {"dense in main, continued", dense, 0},
      {"dense in main, a step after every other stop", dense, 2},
      {"in the tick interrupt, stepped after each", {tick, tick + 2, tick + 4}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned steps = 0;
    const Outcome stopped = run(GetParam(), [&](sim::Board& b, unsigned stop) {
      if (stop == 0) {
        for (auto a : c.breakpoints) b.cpu().debugger().add_breakpoint(a);
        return;
      }
      const auto& e = b.cpu().debugger().event();
      EXPECT_TRUE(e.kind == sim::DebugEvent::Kind::Breakpoint || e.kind == sim::DebugEvent::Kind::Step);
      if (e.kind == sim::DebugEvent::Kind::Breakpoint) {
        EXPECT_EQ(b.cpu().pc() & ~1u, e.address);
      }
      // The tick interrupt would stop the run 1100 times; a few hundred stops make the point.
      if (stop == 300) b.cpu().debugger().clear_points();
      if (c.step_every && e.kind == sim::DebugEvent::Kind::Breakpoint && stop % c.step_every == 0) {
        b.cpu().debugger().single_step();
        ++steps;
      }
    });
    EXPECT_GT(stopped.stops, c.breakpoints.size() / 2);
    if (c.step_every) {
      EXPECT_GT(steps, 0u);
    }
    expect_same(plain, stopped);
  }
}

TEST_P(DebugStopsTest, WatchpointsAndHaltsKeepEveryTime) {
  const Outcome plain = run(GetParam(), {});
  bool halted = false;
  unsigned halts = 0;
  const Outcome stopped = run(GetParam(), [&](sim::Board& b, unsigned stop) {
    const std::uint32_t tick = *b.symbol("uwTick");
    if (stop == 0) {
      ASSERT_TRUE(b.cpu().debugger().add_watchpoint(tick, 4, sim::WatchKind::Write));
      ASSERT_TRUE(b.cpu().debugger().add_watchpoint(0x4000'4428, 4, sim::WatchKind::Write));  // USART2 TDR
      return;
    }
    const auto& e = b.cpu().debugger().event();
    if (std::exchange(halted, false)) {
      EXPECT_EQ(e.kind, sim::DebugEvent::Kind::Request);
      ++halts;
      return;
    }
    ASSERT_EQ(e.kind, sim::DebugEvent::Kind::Watchpoint);
    EXPECT_TRUE(e.write);
    EXPECT_TRUE(e.address == tick || e.address == 0x4000'4428u) << std::hex << e.address;
    if (stop >= 500) b.cpu().debugger().clear_points();
    if (stop % 7 == 0) {
      b.cpu().debugger().request_stop();  // a halt right after the stop
      halted = true;
    }
  });
  EXPECT_GE(stopped.stops, 500u);
  EXPECT_GT(halts, 50u);
  expect_same(plain, stopped);
}

// The radio's structure is copied in at start-up by an unrolled copy whose stores all go through
// one base register: a watch on `Busy` must stop after the store that wrote it, not finish an
// earlier one of the copy (the radio would then start from a half-copied structure).
TEST_P(DebugStopsTest, WatchOnTheRadiosBusyFlagKeepsTheRunExact) {
  const Outcome plain = run(GetParam(), {});
  sim::Board probe;
  std::string error;
  ASSERT_TRUE(probe.load(FIRMWARE_ELF, &error)) << error;
  const std::uint32_t busy = *probe.symbol("myNRF") + kBusyOffset;
  const std::uint32_t send = *probe.symbol("HAL_nRF24L01P_TransmitPacket") & ~1u;
  const std::uint32_t send_end = send + *probe.symbol_size("HAL_nRF24L01P_TransmitPacket");
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "stops before the store" : "stops after the store");
    unsigned sets = 0;
    const Outcome stopped = run(GetParam(), [&](sim::Board& b, unsigned stop) {
      auto& dbg = b.cpu().debugger();
      if (stop == 0) {
        dbg.set_watch_stops_before(before);
        ASSERT_TRUE(dbg.add_watchpoint(busy, 1, sim::WatchKind::Write));
        return;
      }
      ASSERT_EQ(dbg.event().kind, sim::DebugEvent::Kind::Watchpoint);
      EXPECT_EQ(dbg.event().address, busy);
      if (before) {
        // As GDB does: the store runs alone, the watch taken away for it.
        const auto points = dbg.points();
        dbg.set_points({});
        dbg.single_step();
        ASSERT_EQ(b.run_until(kLength), sim::Cpu::StopReason::Debug);
        dbg.set_points(points);
      }
      std::uint8_t v = 0;
      dbg.read_mem(busy, &v, 1);
      const std::uint32_t pc = b.cpu().pc() & ~1u;
      if (v == 1) {
        ++sets;
        EXPECT_TRUE(pc > send && pc < send_end) << std::hex << "Busy set at 0x" << pc;
      }
    });
    EXPECT_GE(sets, 1u);
    expect_same(plain, stopped);
  }
}

INSTANTIATE_TEST_SUITE_P(Timings, DebugStopsTest, ::testing::ValuesIn(kTimings), test_names::ByPrint());

}  // namespace
}  // namespace systest
