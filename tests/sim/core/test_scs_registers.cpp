// NVIC, SCB, SysTick and FPU control registers as software sees them through the bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cpu.h"

namespace sim::test {
namespace {

// Drives the system control registers of a simulated Cpu through its bus router and checks both
// what reads return and the state behind them in the NVIC, SCB and SysTick models. The fixtures
// derive from Scs, so gtest gives each test its own scheduler, diagnostics and Cpu. No image is
// loaded and no instruction runs: registers change by bus accesses, and time moves by advance(). A
// pended exception therefore stays pending until a register write clears it. The parameterised
// suites pair an access with its expected result in a small struct.
constexpr std::uint32_t kSysTickCtrl = 0xE000'E010, kSysTickLoad = 0xE000'E014, kSysTickVal = 0xE000'E018;
constexpr std::uint32_t kIser0 = 0xE000'E100, kIcer0 = 0xE000'E180, kIspr0 = 0xE000'E200, kIcpr0 = 0xE000'E280;
constexpr std::uint32_t kIpr0 = 0xE000'E400, kStir = 0xE000'EF00;
constexpr std::uint32_t kCpuid = 0xE000'ED00, kIcsr = 0xE000'ED04, kVtor = 0xE000'ED08, kAircr = 0xE000'ED0C;
constexpr std::uint32_t kShpr1 = 0xE000'ED18, kShpr2 = 0xE000'ED1C, kShpr3 = 0xE000'ED20;
constexpr std::uint32_t kCpacr = 0xE000'ED88, kFpccr = 0xE000'EF34;

// A read of CTRL clears this bit, so an extra rd(kSysTickCtrl) in a test changes what the next
// read sees.
constexpr std::uint32_t kCountFlag = 1u << 16;
constexpr std::uint32_t kEnable = 1, kTickInt = 2, kCoreClock = 4;

class Scs : public ::testing::Test {
 protected:
  std::uint32_t rd(std::uint32_t a, unsigned size = 4) { return cpu.router().read(a, size); }
  void wr(std::uint32_t a, std::uint32_t v, unsigned size = 4) { cpu.router().write(a, v, size); }
  // Relative to the current time, so calls add up: 1, 49 and 50 us bring a test to 100 us. The
  // clock moves first, then run_due() handles the events that have come due.
  void advance(Picos dt) {
    sched.advance_to(sched.now() + dt);
    sched.run_due();
  }
  // The order of declaration matters: diag holds on to sched and cpu is built from both, so they
  // must be constructed first and destroyed last.
  Scheduler sched;
  Diagnostics diag{sched};
  Cpu cpu{sched, diag};
};

// --- AIRCR and priority grouping --------------------------------------------------------

struct AircrWrite {
  std::uint32_t value;
  unsigned size;
  unsigned prigroup_after;  // starting from 0
  // Whether the write must leave one GuestError from "SCB"; the other cases must leave none.
  bool warns;
};

class AircrKey : public Scs, public ::testing::WithParamInterface<AircrWrite> {};

TEST_P(AircrKey, OnlyWritesWithVectKey05FAChangeIt) {
  const AircrWrite c = GetParam();
  wr(kAircr, c.value, c.size);
  EXPECT_EQ(cpu.scb().priority_grouping(), c.prigroup_after);
  // The key reads back as the complement of the one written: 0x05FA'0300 sets PRIGROUP (bits 10:8)
  // to 3 and reads as 0xFA05'0300.
  EXPECT_EQ(rd(kAircr), 0xFA05'0000u | (c.prigroup_after << 8)) << "reads show 0xFA05 in the key field";
  EXPECT_EQ(diag.count_from("SCB", Category::GuestError), c.warns ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Writes, AircrKey,
                         ::testing::Values(AircrWrite{0x05FA'0300, 4, 3, false}, AircrWrite{0x05FA'0700, 4, 7, false},
                                           AircrWrite{0x0000'0500, 4, 0, true},  // no key
                                           AircrWrite{0xFA05'0500, 4, 0, true},  // the read value of the key
                                           AircrWrite{0x0500, 2, 0, true}));     // halfword: no key

struct Grouping {
  unsigned prigroup;
  std::uint8_t priority;
  int group;
};

class PriGroup : public Scs, public ::testing::WithParamInterface<Grouping> {};

// Group priority is the byte without its low PRIGROUP + 1 bits. PRIGROUP 5 keeps bits 7:6, so 0xD0
// gives 0xC0; 7 keeps none and gives 0. Up to 3 nothing is lost, as the low four bits are not
// implemented.
TEST_P(PriGroup, SplitsThePriorityByteIntoGroupAndSubPriority) {
  const Grouping c = GetParam();
  wr(kAircr, 0x05FA'0000 | (c.prigroup << 8));
  EXPECT_EQ(cpu.nvic().group_priority(c.priority), c.group);
}

INSTANTIATE_TEST_SUITE_P(Table, PriGroup,
                         ::testing::Values(Grouping{0, 0x50, 0x50}, Grouping{3, 0xF0, 0xF0}, Grouping{4, 0xF0, 0xE0},
                                           Grouping{5, 0xD0, 0xC0}, Grouping{6, 0xD0, 0x80}, Grouping{7, 0xF0, 0x00}));

TEST_F(Scs, EqualGroupPendingOrderIsSubPriorityThenExceptionNumber) {
  wr(kAircr, 0x05FA'0500);  // group bits 7:6
  wr(kIpr0 + 2, 0xA0, 1);   // IRQ2: group 0x80, sub 0x20
  wr(kIpr0 + 3, 0x90, 1);   // IRQ3: group 0x80, sub 0x10
  wr(kIpr0 + 4, 0x90, 1);   // IRQ4: same as IRQ3
  // Enables IRQ2 to IRQ4, but IRQ3 is not pended until later, so the first check chooses between
  // IRQ2 and IRQ4 alone.
  wr(kIser0, 0x1C);
  wr(kIspr0, 0x14);  // IRQ2 and IRQ4
  // best_pending() returns an exception number, which is the IRQ number plus 16.
  EXPECT_EQ(cpu.nvic().best_pending(), 20u) << "IRQ4: better sub-priority than IRQ2";
  wr(kIspr0, 0x08);
  EXPECT_EQ(cpu.nvic().best_pending(), 19u) << "IRQ3 and IRQ4 equal: lower number";
  EXPECT_EQ((rd(kIcsr) >> 12) & 0x1FF, 19u) << "VECTPENDING";
}

// --- SHPR ---------------------------------------------------------------------------------

struct ShprWrite {
  std::uint32_t address;
  unsigned size;
  std::uint32_t value;
  std::vector<std::pair<unsigned, std::uint8_t>> priorities;  // exception, expected byte
  std::uint32_t word_address;
  // The whole word read back: low nibbles and the bytes of reserved exceptions are 0. 0x1234'5678
  // in SHPR1 reads 0x0030'5070, the top byte belonging to exception 7.
  std::uint32_t word_after;
};

class Shpr : public Scs, public ::testing::WithParamInterface<ShprWrite> {};

TEST_P(Shpr, SetsSystemHandlerPrioritiesWithFourBitsImplemented) {
  const ShprWrite& c = GetParam();
  wr(c.address, c.value, c.size);
  for (auto [e, p] : c.priorities) EXPECT_EQ(cpu.nvic().priority(e), p) << "exception " << e;
  EXPECT_EQ(rd(c.word_address), c.word_after);
}

// The bytes run upwards from exception 4 at SHPR1, so 0xE000'ED23 is 4 + 11 = 15. The halfword at
// 0xE000'ED22 puts its low byte in exception 14 and its high byte in 15.
INSTANTIATE_TEST_SUITE_P(
    Writes, Shpr,
    ::testing::Values(
        ShprWrite{0xE000'ED23, 1, 0x35, {{15, 0x30}}, kShpr3, 0x3000'0000},              // SysTick byte
        ShprWrite{kShpr3, 4, 0xFFFF'FFFF, {{12, 0xF0}, {14, 0xF0}, {15, 0xF0}}, kShpr3, 0xF0F0'00F0},
        ShprWrite{kShpr1, 4, 0x1234'5678, {{4, 0x70}, {5, 0x50}, {6, 0x30}}, kShpr1, 0x0030'5070},
        ShprWrite{kShpr2, 4, 0xFFFF'FFFF, {{11, 0xF0}}, kShpr2, 0xF000'0000},
        ShprWrite{0xE000'ED22, 2, 0xA0B0, {{14, 0xB0}, {15, 0xA0}}, kShpr3, 0xA0B0'0000}));

// --- SysTick ------------------------------------------------------------------------------

class SysTickRegs : public Scs {
 protected:
  SysTickRegs() { cpu.set_core_clock([] { return 1'000'000; }); }  // 1 tick = 1 us on HCLK
};

TEST_F(SysTickRegs, LoadAndValAre24Bits) {
  wr(kSysTickLoad, 0xFFFF'FFFF);
  EXPECT_EQ(rd(kSysTickLoad), 0x00FF'FFFFu);
}

// With LOAD 99 a period is 100 ticks. The first tick after the clear only loads 99, so the count
// is 50 at 50 us, reaches 0 and sets COUNTFLAG at 100 us, and is 99 again at 101 us.
TEST_F(SysTickRegs, ValCountsDownFromTheTimeAndCountflagClearsOnRead) {
  wr(kSysTickLoad, 99);
  wr(kSysTickVal, 0);
  wr(kSysTickCtrl, kEnable | kCoreClock);
  EXPECT_EQ(rd(kSysTickVal), 0u);
  advance(kPicosPerUs);
  EXPECT_EQ(rd(kSysTickVal), 99u) << "reloaded on the first tick";
  advance(49 * kPicosPerUs);
  EXPECT_EQ(rd(kSysTickVal), 50u);
  EXPECT_EQ(rd(kSysTickCtrl) & kCountFlag, 0u);
  advance(50 * kPicosPerUs);
  EXPECT_EQ(rd(kSysTickVal), 0u);
  EXPECT_EQ(rd(kSysTickCtrl) & kCountFlag, kCountFlag);
  EXPECT_EQ(rd(kSysTickCtrl) & kCountFlag, 0u) << "cleared by the read before";
  EXPECT_FALSE(cpu.nvic().pending(15)) << "TICKINT is off";
  advance(kPicosPerUs);
  EXPECT_EQ(rd(kSysTickVal), 99u);
}

TEST_F(SysTickRegs, ValWriteClearsCountAndCountflagAndRestartsThePeriod) {
  wr(kSysTickLoad, 9);
  wr(kSysTickVal, 0);
  wr(kSysTickCtrl, kEnable | kCoreClock);
  advance(13 * kPicosPerUs);  // wrapped at 10 us
  // Loaded with 9 at 1 us, 0 at 10 us, 9 again at 11 us, hence 7 at 13 us.
  EXPECT_EQ(rd(kSysTickVal), 7u);
  wr(kSysTickVal, 1234);  // any value clears
  EXPECT_EQ(rd(kSysTickVal), 0u);
  // CTRL has not been read since the wrap at 10 us, so it is the write to VAL that cleared the
  // flag.
  EXPECT_EQ(rd(kSysTickCtrl) & kCountFlag, 0u);
  advance(9 * kPicosPerUs);
  EXPECT_EQ(rd(kSysTickCtrl) & kCountFlag, 0u);
  advance(kPicosPerUs);
  EXPECT_EQ(rd(kSysTickCtrl) & kCountFlag, kCountFlag) << "wraps LOAD+1 ticks after the write";
}

TEST_F(SysTickRegs, TickintPendsSysTickAtEachWrap) {
  wr(kSysTickLoad, 4);
  wr(kSysTickVal, 0);
  wr(kSysTickCtrl, kEnable | kTickInt | kCoreClock);
  advance(4 * kPicosPerUs);
  EXPECT_FALSE(cpu.nvic().pending(15));
  advance(kPicosPerUs);
  EXPECT_TRUE(cpu.nvic().pending(15));
  EXPECT_NE(rd(kIcsr) & (1u << 26), 0u) << "PENDSTSET reads the pending state";
  // No handler runs here to take the exception, so it must be unpended by hand for the wrap at 10
  // us to show as a new one.
  wr(kIcsr, 1u << 25);  // PENDSTCLR
  EXPECT_FALSE(cpu.nvic().pending(15));
  advance(5 * kPicosPerUs);
  EXPECT_TRUE(cpu.nvic().pending(15));
}

// One tick is 8 us at 1 MHz / 8, so LOAD 9 wraps after 10 ticks, at 80 us and not at 79.
TEST_F(SysTickRegs, ExternalClockSourceIsHclkDividedBy8) {
  wr(kSysTickLoad, 9);
  wr(kSysTickVal, 0);
  wr(kSysTickCtrl, kEnable);  // CLKSOURCE 0
  advance(79 * kPicosPerUs);
  EXPECT_EQ(rd(kSysTickCtrl) & kCountFlag, 0u);
  advance(kPicosPerUs);
  EXPECT_EQ(rd(kSysTickCtrl) & kCountFlag, kCountFlag);
  EXPECT_EQ(cpu.systick().tick_hz(), 125'000u);
}

TEST_F(SysTickRegs, DisabledCounterHoldsItsValue) {
  wr(kSysTickLoad, 99);
  wr(kSysTickVal, 0);
  wr(kSysTickCtrl, kEnable | kCoreClock);
  advance(31 * kPicosPerUs);
  // Clears ENABLE but keeps the clock source, so only the stop is tested.
  wr(kSysTickCtrl, kCoreClock);
  const std::uint32_t held = rd(kSysTickVal);
  EXPECT_EQ(held, 69u);  // 100 - 31
  advance(500 * kPicosPerUs);
  EXPECT_EQ(rd(kSysTickVal), held);
  EXPECT_FALSE(cpu.systick().next_wrap().has_value());
}

// --- ICSR ---------------------------------------------------------------------------------

struct IcsrWrite {
  // Writing set_bit pends the exception and reading it shows the pending state; clear_bit only
  // acts on writes.
  std::uint32_t set_bit, clear_bit;
  unsigned exc;
};

class Icsr : public Scs, public ::testing::WithParamInterface<IcsrWrite> {};

TEST_P(Icsr, SetAndClearBitsPendAndUnpend) {
  const IcsrWrite c = GetParam();
  wr(kIcsr, c.set_bit);
  EXPECT_TRUE(cpu.nvic().pending(c.exc));
  EXPECT_NE(rd(kIcsr) & c.set_bit, 0u);
  EXPECT_EQ((rd(kIcsr) >> 12) & 0x1FF, c.exc) << "VECTPENDING";
  wr(kIcsr, c.clear_bit);
  EXPECT_FALSE(cpu.nvic().pending(c.exc));
  EXPECT_EQ(rd(kIcsr) & c.set_bit, 0u);
}

INSTANTIATE_TEST_SUITE_P(Bits, Icsr,
                         ::testing::Values(IcsrWrite{1u << 28, 1u << 27, 14},    // PendSV
                                           IcsrWrite{1u << 26, 1u << 25, 15}));  // SysTick

TEST_F(Scs, IcsrShowsDeviceInterruptsPendingAndNothingActiveInThreadMode) {
  wr(kIser0, 1u << 5);
  wr(kIspr0, 1u << 5);
  const std::uint32_t v = rd(kIcsr);
  // IRQ5 is exception 16 + 5 = 21.
  EXPECT_EQ((v >> 12) & 0x1FF, 21u);
  EXPECT_NE(v & (1u << 22), 0u) << "ISRPENDING";
  EXPECT_EQ(v & 0x1FF, 0u) << "VECTACTIVE";
}

// --- NVIC ---------------------------------------------------------------------------------

TEST_F(Scs, EnableAndPendingBitsSetAndClearPerInterrupt) {
  wr(kIser0, 0x5);
  wr(kIser0 + 4, 1u << 3);  // IRQ 35
  EXPECT_EQ(rd(kIser0), 0x5u);
  EXPECT_EQ(rd(kIcer0), 0x5u) << "ICER reads the enable state too";
  EXPECT_EQ(rd(kIser0 + 4), 0x8u);
  wr(kIcer0, 0x1);
  EXPECT_EQ(rd(kIser0), 0x4u);
  EXPECT_TRUE(cpu.nvic().enabled(35));
  // IRQs 64 to 82 are 19 bits, hence 0x0007'FFFF.
  wr(kIser0 + 8, 0xFFFF'FFFF);  // IRQ 64..95: only up to 82 exist
  EXPECT_EQ(rd(kIser0 + 8), 0x0007'FFFFu);
  // STIR takes an interrupt number, not a mask: 35 pends bit 3 of the second ISPR word.
  wr(kStir, 35);
  EXPECT_EQ(rd(kIspr0 + 4), 0x8u);
  wr(kIcpr0 + 4, 0x8);
  EXPECT_EQ(rd(kIspr0 + 4), 0u);
}

TEST_F(Scs, InterruptPrioritiesKeepTheUpperFourBits) {
  wr(kIpr0, 0x1234'5678);
  EXPECT_EQ(rd(kIpr0), 0x1030'5070u);
  EXPECT_EQ(cpu.nvic().priority(16 + 1), 0x50);
  wr(kIpr0 + 82, 0xFF, 1);
  EXPECT_EQ(cpu.nvic().priority(16 + 82), 0xF0);
}

// While the line is high a clear has no effect; once it drops, the latched pending bit remains and
// a clear works. IRQ7 is never enabled, since pending does not depend on it.
TEST_F(Scs, PendingOfAnAssertedLevelLineCannotBeCleared) {
  cpu.irqs().set_irq_level(7, true);
  EXPECT_TRUE(cpu.nvic().pending(16 + 7));
  wr(kIcpr0, 1u << 7);
  EXPECT_TRUE(cpu.nvic().pending(16 + 7));
  cpu.irqs().set_irq_level(7, false);
  EXPECT_TRUE(cpu.nvic().pending(16 + 7)) << "latched until cleared or taken";
  wr(kIcpr0, 1u << 7);
  EXPECT_FALSE(cpu.nvic().pending(16 + 7));
}

// --- Misc SCB, CPACR, FPU -------------------------------------------------------------------

TEST_F(Scs, IdentificationVtorCpacrAndFpccr) {
  EXPECT_EQ(rd(kCpuid), 0x410F'C241u);
  wr(kVtor, 0x0800'0241);
  EXPECT_EQ(rd(kVtor), 0x0800'0200u);
  EXPECT_FALSE(cpu.scb().fpu_accessible());
  // Only the fields of CP10 and CP11 (bits 23:20) are kept, and full access there opens the FPU.
  wr(kCpacr, 0xFFFF'FFFF);
  EXPECT_EQ(rd(kCpacr), 0x00F0'0000u);
  EXPECT_TRUE(cpu.scb().fpu_accessible());
  EXPECT_EQ(rd(kFpccr), 0xC000'0000u) << "ASPEN and LSPEN after reset";
  // Bits dropped from VTOR and CPACR are masked silently, without a report.
  EXPECT_TRUE(diag.reports().empty());
}

struct Unmodelled {
  std::uint32_t address;
  bool write;
  const char* source;
  Category category;  // a register no model covers, or one this part does not have
};

class UnmodelledOffsets : public Scs, public ::testing::WithParamInterface<Unmodelled> {};

TEST_P(UnmodelledOffsets, AreReportedAndReadZero) {
  const Unmodelled c = GetParam();
  if (c.write) {
    wr(c.address, 0x1234);
  } else {
    EXPECT_EQ(rd(c.address), 0u);
  }
  EXPECT_EQ(diag.count_from(c.source, c.category), 1u) << std::hex << c.address;
  // Together with the count above, this shows that one access makes exactly one report. The write
  // case does not read back, as a second access could add another.
  ASSERT_EQ(diag.reports().size(), 1u);
}

// ISER3 would hold IRQs 96 to 127, beyond the last one, 82, so it counts as a guest error and not
// as unimplemented.
INSTANTIATE_TEST_SUITE_P(Offsets, UnmodelledOffsets,
                         ::testing::Values(Unmodelled{0xE000'ED30, false, "SCB", Category::Unimplemented},   // DFSR
                                           Unmodelled{0xE000'ED40, true, "SCB", Category::Unimplemented},    // ID_PFR0
                                           Unmodelled{0xE000'E004, false, "bus", Category::Unimplemented},   // ICTR: no block
                                           Unmodelled{0xE000'E10C, false, "NVIC", Category::GuestError},     // ISER3
                                           Unmodelled{0xE000'EF30, false, "FPU", Category::Unimplemented}));

}  // namespace
}  // namespace sim::test
