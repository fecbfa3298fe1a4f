// The cycle counter as the firmware's time-outs use it: DEMCR.TRCENA and DWT_CTRL.CYCCNTENA
// both gate it, it keeps its count while stopped, takes writes and wraps at 32 bits.
#include <gtest/gtest.h>

#include "cortexm/dwt.h"
#include "kernel/scheduler.h"

namespace {

// Drives a Dwt on its own, without a CPU: the fixture's `cycles` plays the core's count, and a
// test moves time by adding to it between register accesses. CTRL and CYCCNT are reached by offset
// and access size, DEMCR through a separate object. The expected counts include just the cycles
// added while both enables were set.
constexpr std::uint32_t CTRL = 0x00, CYCCNT = 0x04;
constexpr std::uint32_t CYCCNTENA = 1u << 0, TRCENA = 1u << 24;

class DwtTest : public ::testing::Test {
 protected:
  DwtTest() { dwt.reset(); }
  void enable() {
    dwt.demcr().write(0, TRCENA, 4);
    dwt.write(CTRL, CYCCNTENA, 4);
  }
  sim::Scheduler clock;
  sim::Diagnostics diag{clock};
  std::uint64_t cycles = 1000;  // the core has run before the counter starts
  // Reads `cycles` at each call, so later additions are seen; declared after `diag`, which it is
  // constructed with.
  sim::Dwt dwt{diag, [this] { return cycles; }};
};

TEST_F(DwtTest, CountsCoreCyclesOnlyWithBothEnables) {
  cycles += 50;
  EXPECT_EQ(dwt.read(CYCCNT, 4), 0u) << "off after reset";
  dwt.write(CTRL, CYCCNTENA, 4);
  cycles += 50;
  EXPECT_EQ(dwt.read(CYCCNT, 4), 0u) << "CYCCNTENA without TRCENA";
  dwt.demcr().write(0, TRCENA, 4);
  cycles += 123;
  EXPECT_EQ(dwt.read(CYCCNT, 4), 123u);
  dwt.write(CTRL, 0, 4);
  cycles += 1000;
  EXPECT_EQ(dwt.read(CYCCNT, 4), 123u) << "stopped, the count is kept";
  dwt.write(CTRL, CYCCNTENA, 4);
  cycles += 7;
  // 123 kept + 7 new: the 1000 cycles that passed while stopped are not caught up.
  EXPECT_EQ(dwt.read(CYCCNT, 4), 130u);
  dwt.demcr().write(0, 0, 4);
  cycles += 7;
  EXPECT_EQ(dwt.read(CYCCNT, 4), 130u) << "TRCENA cleared stops it too";
  EXPECT_EQ(diag.reports().size(), 0u);
}

TEST_F(DwtTest, AWriteSetsTheCountAndItWrapsAt32Bits) {
  enable();
  dwt.write(CYCCNT, 0xFFFF'FFF0u, 4);
  cycles += 0x20;
  // 0xFFFFFFF0 + 0x20 = 0x1'0000'0010, of which the low 32 bits remain.
  EXPECT_EQ(dwt.read(CYCCNT, 4), 0x10u);
  EXPECT_EQ(dwt.read(CYCCNT + 1, 1), 0u) << "byte lanes";
}

TEST_F(DwtTest, CtrlShowsFourComparatorsAndKeepsItsEnable) {
  dwt.write(CTRL, CYCCNTENA, 4);
  EXPECT_EQ(dwt.read(CTRL, 4) >> 28, 4u);
  EXPECT_EQ(dwt.read(CTRL, 4) & CYCCNTENA, CYCCNTENA);
  EXPECT_EQ(dwt.read(CTRL, 4) & (1u << 25), 0u) << "NOCYCCNT: the counter is there";
  EXPECT_EQ(dwt.demcr().read(0, 4), 0u);
}

TEST_F(DwtTest, UnmodelledRegistersAreReportedAsSuch) {
  dwt.read(0x20, 4);  // COMP0
  EXPECT_EQ(diag.count_from("DWT", sim::Category::Unimplemented), 1u);
}

}  // namespace
