// NVIC, SCB, SysTick and FPU control registers as software sees them through the bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "cortexm/cpu.h"
#include "cortexm/nvic.h"
#include "cortexm/scb.h"
#include "cortexm/systick.h"
#include "register_sheet.h"

namespace sim::test {
namespace {

namespace addr = ::sheet;

// Drives the system registers of a simulated Cortex-M core through its bus router, and checks the
// effects both by reading registers back and by querying the core's NVIC, SCB and SysTick models.
// One fixture holds the scheduler, the diagnostics log and the CPU. A test writes registers, moves
// simulated time if a counter is involved, then reads, so the order of reads matters where a read
// has a side effect. IRQ n is exception 16 + n, which ties bit positions in the NVIC registers to
// the exception numbers that the model queries use.
constexpr std::uint32_t kCountFlag = 1u << 16;
// Bits 0, 1 and 2 of the SysTick CTRL register. Leaving out kCoreClock selects the external
// source, which ticks at an eighth of the core clock.
constexpr std::uint32_t kEnable = 1, kTickInt = 2, kCoreClock = 4;

// GoogleTest builds a new fixture for each test, so registers, pending state and the report log
// start from reset and no test depends on another.
class Scs : public ::testing::Test {
 protected:
  std::uint32_t rd(std::uint32_t a, unsigned size = 4) { return cpu.router().read(a, size); }
  void wr(std::uint32_t a, std::uint32_t v, unsigned size = 4) { cpu.router().write(a, v, size); }
  // dt is relative to the current time. Work that came due, such as a SysTick wrap, is run before
  // returning, so the caller can check its effects at once.
  void advance(Picos dt) {
    sched.advance_to(sched.now() + dt);
    sched.run_due();
  }
  // Declaration order matters: diag is built from sched, and cpu from both. Destruction runs in
  // reverse, so cpu goes while the two objects it was given still exist.
  Scheduler sched;
  Diagnostics diag{sched};
  Cpu cpu{sched, diag};
};

// --- AIRCR and priority grouping --------------------------------------------------------

struct AircrWrite {
  std::uint32_t value;
  unsigned size;
  unsigned prigroup_after;  // starting from 0
  // True if the write must leave exactly one GuestError from the SCB; false means none.
  bool warns;
};

const char* access_width(unsigned size) { return size == 1 ? "byte" : size == 2 ? "halfword" : "word"; }

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the same namespace
// as the parameter type.
void PrintTo(const AircrWrite& c, std::ostream* os) { *os << strprintf("%s 0x%08X", access_width(c.size), c.value); }

class AircrKey : public Scs, public ::testing::WithParamInterface<AircrWrite> {};

TEST_P(AircrKey, OnlyWritesWithVectKey05FAChangeIt) {
  const AircrWrite c = GetParam();
  wr(addr::SCB_AIRCR, c.value, c.size);
  EXPECT_EQ(cpu.scb().priority_grouping(), c.prigroup_after);
  // PRIGROUP sits in bits 10:8, so a grouping of 3 reads back as 0xFA050300. The key to write,
  // 0x05FA, differs from the one read, so writing back a value just read is refused.
  EXPECT_EQ(rd(addr::SCB_AIRCR), 0xFA05'0000u | (c.prigroup_after << 8)) << "reads show 0xFA05 in the key field";
  EXPECT_EQ(diag.count_from("SCB", Category::GuestError), c.warns ? 1u : 0u);
}

// The refused values carry 5 in the PRIGROUP field while the expected grouping stays 0, so a write
// that slipped past the key check would show up as 5.
INSTANTIATE_TEST_SUITE_P(Writes, AircrKey,
                         ::testing::Values(AircrWrite{0x05FA'0300, 4, 3, false}, AircrWrite{0x05FA'0700, 4, 7, false},
                                           AircrWrite{0x0000'0500, 4, 0, true},  // no key
                                           AircrWrite{0xFA05'0500, 4, 0, true},  // the read value of the key
                                           AircrWrite{0x0500, 2, 0, true}),      // halfword: no key
                         test_names::ByPrint{});

struct Grouping {
  unsigned prigroup;
  std::uint8_t priority;
  // The priority with its sub-priority bits cleared, left in place and not shifted down.
  int group;
};

void PrintTo(const Grouping& c, std::ostream* os) {
  *os << strprintf("PRIGROUP %u, priority 0x%02X", c.prigroup, c.priority);
}

class PriGroup : public Scs, public ::testing::WithParamInterface<Grouping> {};

// PRIGROUP n leaves bits 7 down to n + 1 as the group. With n = 5 the mask is 0xC0, so 0xD0 gives
// 0xC0; with n = 7 no group bits remain and 0xF0 gives 0, so no priority can preempt another by
// group.
TEST_P(PriGroup, SplitsThePriorityByteIntoGroupAndSubPriority) {
  const Grouping c = GetParam();
  wr(addr::SCB_AIRCR, 0x05FA'0000 | (c.prigroup << 8));
  EXPECT_EQ(cpu.nvic().group_priority(c.priority), c.group);
}

INSTANTIATE_TEST_SUITE_P(Table, PriGroup,
                         ::testing::Values(Grouping{0, 0x50, 0x50}, Grouping{3, 0xF0, 0xF0}, Grouping{4, 0xF0, 0xE0},
                                           Grouping{5, 0xD0, 0xC0}, Grouping{6, 0xD0, 0x80}, Grouping{7, 0xF0, 0x00}),
                         test_names::ByPrint{});

// Three interrupts share group 0x80, so the group alone cannot choose between them. The first
// check is settled by sub-priority, the second by the exception number.
TEST_F(Scs, EqualGroupPendingOrderIsSubPriorityThenExceptionNumber) {
  wr(addr::SCB_AIRCR, 0x05FA'0500);  // group bits 7:6
  wr(addr::NVIC_IPR0 + 2, 0xA0, 1);  // IRQ2: group 0x80, sub 0x20
  wr(addr::NVIC_IPR0 + 3, 0x90, 1);  // IRQ3: group 0x80, sub 0x10
  wr(addr::NVIC_IPR0 + 4, 0x90, 1);  // IRQ4: same as IRQ3
  // 0x1C enables IRQs 2, 3 and 4, while IRQ3 is left out of the first pending write below so that
  // IRQ4 wins at first.
  wr(addr::NVIC_ISER0, 0x1C);
  wr(addr::NVIC_ISPR0, 0x14);  // IRQ2 and IRQ4
  EXPECT_EQ(cpu.nvic().best_pending(), 20u) << "IRQ4: better sub-priority than IRQ2";
  // Adds IRQ3. Zeros written to ISPR change nothing, so IRQ2 and IRQ4 are still pending and IRQ3
  // now ties with IRQ4 at 0x90.
  wr(addr::NVIC_ISPR0, 0x08);
  EXPECT_EQ(cpu.nvic().best_pending(), 19u) << "IRQ3 and IRQ4 equal: lower number";
  EXPECT_EQ((rd(addr::SCB_ICSR) >> 12) & 0x1FF, 19u) << "VECTPENDING";
}

// --- SHPR ---------------------------------------------------------------------------------

struct ShprWrite {
  std::uint32_t address;
  unsigned size;
  std::uint32_t value;
  std::vector<std::pair<unsigned, std::uint8_t>> priorities;  // exception, expected byte
  // The aligned word that holds the written bytes. It is read whole even after a byte or halfword
  // write, which shows that the neighbouring bytes stayed as they were.
  std::uint32_t word_address;
  std::uint32_t word_after;
};

void PrintTo(const ShprWrite& c, std::ostream* os) {
  *os << strprintf("%s 0x%X at 0x%08X", access_width(c.size), c.value, c.address);
}

class Shpr : public Scs, public ::testing::WithParamInterface<ShprWrite> {};

// The low four bits of a priority byte are dropped: 0x35 is stored as 0x30. Byte and halfword
// writes must land on the right handler as well as word writes.
TEST_P(Shpr, SetsSystemHandlerPrioritiesWithFourBitsImplemented) {
  const ShprWrite& c = GetParam();
  wr(c.address, c.value, c.size);
  for (auto [e, p] : c.priorities) EXPECT_EQ(cpu.nvic().priority(e), p) << "exception " << e;
  EXPECT_EQ(rd(c.word_address), c.word_after);
}

// Bytes with no handler behind them read zero even after all ones are written: exception 13 in
// SHPR3, 7 in SHPR1 and 8 to 10 in SHPR2. That is why 0xFFFFFFFF reads back as 0xF0F000F0 from
// SHPR3.
INSTANTIATE_TEST_SUITE_P(
    Writes, Shpr,
    ::testing::Values(
        ShprWrite{addr::SCB_SHPR3 + 3, 1, 0x35, {{15, 0x30}}, addr::SCB_SHPR3, 0x3000'0000},  // SysTick byte
        ShprWrite{addr::SCB_SHPR3, 4, 0xFFFF'FFFF, {{12, 0xF0}, {14, 0xF0}, {15, 0xF0}}, addr::SCB_SHPR3, 0xF0F0'00F0},
        ShprWrite{addr::SCB_SHPR1, 4, 0x1234'5678, {{4, 0x70}, {5, 0x50}, {6, 0x30}}, addr::SCB_SHPR1, 0x0030'5070},
        ShprWrite{addr::SCB_SHPR2, 4, 0xFFFF'FFFF, {{11, 0xF0}}, addr::SCB_SHPR2, 0xF000'0000},
        ShprWrite{addr::SCB_SHPR3 + 2, 2, 0xA0B0, {{14, 0xB0}, {15, 0xA0}}, addr::SCB_SHPR3, 0xA0B0'0000}),
    test_names::ByPrint{});

// --- SysTick ------------------------------------------------------------------------------

class SysTickRegs : public Scs {
 protected:
  // The clock is passed as a callable returning hertz. At 1 MHz the spans in the tests below can
  // be read directly as tick counts.
  SysTickRegs() {
    cpu.set_core_clock([] { return 1'000'000; });
  }  // 1 tick = 1 us on HCLK
};

// A reload value keeps bits 23:0, and the top byte written is dropped.
TEST_F(SysTickRegs, LoadAndValAre24Bits) {
  wr(addr::SYSTICK_LOAD, 0xFFFF'FFFF);
  EXPECT_EQ(rd(addr::SYSTICK_LOAD), 0x00FF'FFFFu);
}

// With LOAD = 99 a period is 100 ticks: tick 1 reloads 99, tick 50 shows 50, tick 100 reaches 0
// and tick 101 reloads. COUNTFLAG is set on reaching 0, not on the reload after it.
TEST_F(SysTickRegs, ValCountsDownFromTheTimeAndCountflagClearsOnRead) {
  wr(addr::SYSTICK_LOAD, 99);
  // Starting from zero makes the first tick a reload, which fixes the phase for the tick counts
  // that follow.
  wr(addr::SYSTICK_VAL, 0);
  wr(addr::SYSTICK_CTRL, kEnable | kCoreClock);
  EXPECT_EQ(rd(addr::SYSTICK_VAL), 0u);
  advance(kPicosPerUs);
  EXPECT_EQ(rd(addr::SYSTICK_VAL), 99u) << "reloaded on the first tick";
  advance(49 * kPicosPerUs);
  EXPECT_EQ(rd(addr::SYSTICK_VAL), 50u);
  EXPECT_EQ(rd(addr::SYSTICK_CTRL) & kCountFlag, 0u);
  advance(50 * kPicosPerUs);
  EXPECT_EQ(rd(addr::SYSTICK_VAL), 0u);
  EXPECT_EQ(rd(addr::SYSTICK_CTRL) & kCountFlag, kCountFlag);
  // The same read as the line above must now give 0. Merging the two reads into one would lose the
  // check of the clear.
  EXPECT_EQ(rd(addr::SYSTICK_CTRL) & kCountFlag, 0u) << "cleared by the read before";
  EXPECT_FALSE(cpu.nvic().pending(15)) << "TICKINT is off";
  advance(kPicosPerUs);
  EXPECT_EQ(rd(addr::SYSTICK_VAL), 99u);
}

// With LOAD = 9 the count reaches 0 at tick 10, then shows 9, 8 and 7 at ticks 11, 12 and 13.
TEST_F(SysTickRegs, ValWriteClearsCountAndCountflagAndRestartsThePeriod) {
  wr(addr::SYSTICK_LOAD, 9);
  wr(addr::SYSTICK_VAL, 0);
  wr(addr::SYSTICK_CTRL, kEnable | kCoreClock);
  advance(13 * kPicosPerUs);  // wrapped at 10 us
  EXPECT_EQ(rd(addr::SYSTICK_VAL), 7u);
  wr(addr::SYSTICK_VAL, 1234);  // any value clears
  EXPECT_EQ(rd(addr::SYSTICK_VAL), 0u);
  // The wrap at 10 us set the flag and no CTRL read has cleared it since, so a zero here comes
  // from the VAL write.
  EXPECT_EQ(rd(addr::SYSTICK_CTRL) & kCountFlag, 0u);
  advance(9 * kPicosPerUs);
  EXPECT_EQ(rd(addr::SYSTICK_CTRL) & kCountFlag, 0u);
  advance(kPicosPerUs);
  EXPECT_EQ(rd(addr::SYSTICK_CTRL) & kCountFlag, kCountFlag) << "wraps LOAD+1 ticks after the write";
}

// LOAD = 4 gives a period of 5 ticks. After four ticks the count is 1 and nothing is pending; the
// fifth brings it to 0 and pends exception 15.
TEST_F(SysTickRegs, TickintPendsSysTickAtEachWrap) {
  wr(addr::SYSTICK_LOAD, 4);
  wr(addr::SYSTICK_VAL, 0);
  wr(addr::SYSTICK_CTRL, kEnable | kTickInt | kCoreClock);
  advance(4 * kPicosPerUs);
  EXPECT_FALSE(cpu.nvic().pending(15));
  advance(kPicosPerUs);
  EXPECT_TRUE(cpu.nvic().pending(15));
  EXPECT_NE(rd(addr::SCB_ICSR) & (1u << 26), 0u) << "PENDSTSET reads the pending state";
  // The test does not run the core, so no handler takes the exception. It has to be cleared by
  // hand for the next wrap to be visible as a new pend.
  wr(addr::SCB_ICSR, 1u << 25);  // PENDSTCLR
  EXPECT_FALSE(cpu.nvic().pending(15));
  advance(5 * kPicosPerUs);
  EXPECT_TRUE(cpu.nvic().pending(15));
}

TEST_F(SysTickRegs, ExternalClockSourceIsHclkDividedBy8) {
  wr(addr::SYSTICK_LOAD, 9);
  wr(addr::SYSTICK_VAL, 0);
  wr(addr::SYSTICK_CTRL, kEnable);  // CLKSOURCE 0
  // One tick lasts 8 us here and LOAD + 1 is 10 ticks, so the flag appears at 80 us and not at 79.
  advance(79 * kPicosPerUs);
  EXPECT_EQ(rd(addr::SYSTICK_CTRL) & kCountFlag, 0u);
  advance(kPicosPerUs);
  EXPECT_EQ(rd(addr::SYSTICK_CTRL) & kCountFlag, kCountFlag);
  EXPECT_EQ(cpu.systick().tick_hz(), 125'000u);
}

TEST_F(SysTickRegs, DisabledCounterHoldsItsValue) {
  wr(addr::SYSTICK_LOAD, 99);
  wr(addr::SYSTICK_VAL, 0);
  wr(addr::SYSTICK_CTRL, kEnable | kCoreClock);
  advance(31 * kPicosPerUs);
  // Drops the enable bit but keeps the clock source, so the stop is the one change made to CTRL.
  wr(addr::SYSTICK_CTRL, kCoreClock);
  const std::uint32_t held = rd(addr::SYSTICK_VAL);
  EXPECT_EQ(held, 69u);  // 100 - 31
  advance(500 * kPicosPerUs);
  EXPECT_EQ(rd(addr::SYSTICK_VAL), held);
  // A stopped counter has no wrap ahead, so the model gives an empty optional and not some far-off
  // time.
  EXPECT_FALSE(cpu.systick().next_wrap().has_value());
}

// --- ICSR ---------------------------------------------------------------------------------

struct IcsrWrite {
  const char* name;
  // Pending is set through one bit and cleared through another. The set bit also reads back as the
  // pending state, which is why the test reads set_bit even after writing clear_bit.
  std::uint32_t set_bit, clear_bit;
  unsigned exc;
};
void PrintTo(const IcsrWrite& c, std::ostream* os) { *os << c.name; }

class Icsr : public Scs, public ::testing::WithParamInterface<IcsrWrite> {};

TEST_P(Icsr, SetAndClearBitsPendAndUnpend) {
  const IcsrWrite c = GetParam();
  wr(addr::SCB_ICSR, c.set_bit);
  EXPECT_TRUE(cpu.nvic().pending(c.exc));
  EXPECT_NE(rd(addr::SCB_ICSR) & c.set_bit, 0u);
  // Nothing else is pending, so VECTPENDING must name this exception. No enable write comes first:
  // PendSV and SysTick have no enable bit in the NVIC.
  EXPECT_EQ((rd(addr::SCB_ICSR) >> 12) & 0x1FF, c.exc) << "VECTPENDING";
  wr(addr::SCB_ICSR, c.clear_bit);
  EXPECT_FALSE(cpu.nvic().pending(c.exc));
  EXPECT_EQ(rd(addr::SCB_ICSR) & c.set_bit, 0u);
}

INSTANTIATE_TEST_SUITE_P(Bits, Icsr,
                         ::testing::Values(IcsrWrite{"PendSV", 1u << 28, 1u << 27, 14},
                                           IcsrWrite{"SysTick", 1u << 26, 1u << 25, 15}),
                         test_names::ByPrint{});

TEST_F(Scs, IcsrShowsDeviceInterruptsPendingAndNothingActiveInThreadMode) {
  wr(addr::NVIC_ISER0, 1u << 5);
  wr(addr::NVIC_ISPR0, 1u << 5);
  const std::uint32_t v = rd(addr::SCB_ICSR);
  // IRQ 5 is exception 16 + 5 = 21. VECTPENDING gives the exception number, not the IRQ number.
  EXPECT_EQ((v >> 12) & 0x1FF, 21u);
  EXPECT_NE(v & (1u << 22), 0u) << "ISRPENDING";
  EXPECT_EQ(v & 0x1FF, 0u) << "VECTACTIVE";
}

// --- NVIC ---------------------------------------------------------------------------------

TEST_F(Scs, EnableAndPendingBitsSetAndClearPerInterrupt) {
  wr(addr::NVIC_ISER0, 0x5);
  wr(addr::NVIC_ISER0 + 4, 1u << 3);  // IRQ 35
  EXPECT_EQ(rd(addr::NVIC_ISER0), 0x5u);
  EXPECT_EQ(rd(addr::NVIC_ICER0), 0x5u) << "ICER reads the enable state too";
  EXPECT_EQ(rd(addr::NVIC_ISER0 + 4), 0x8u);
  // Ones written to ICER disable and zeros leave things alone, so 0x5 becomes 0x4: IRQ0 goes off
  // and IRQ2 stays on.
  wr(addr::NVIC_ICER0, 0x1);
  EXPECT_EQ(rd(addr::NVIC_ISER0), 0x4u);
  // enabled() takes an IRQ number, unlike pending() and priority(), which take an exception
  // number.
  EXPECT_TRUE(cpu.nvic().enabled(35));
  wr(addr::NVIC_ISER0 + 8, 0xFFFF'FFFF);  // IRQ 64..95: only up to 82 exist
  // IRQs 64 to 82 are 19 lines, hence 19 ones.
  EXPECT_EQ(rd(addr::NVIC_ISER0 + 8), 0x0007'FFFFu);
  // STIR takes an IRQ number, not a mask: 35 pends bit 35 - 32 = 3 of the second ISPR word, which
  // reads 0x8.
  wr(addr::NVIC_STIR, 35);
  EXPECT_EQ(rd(addr::NVIC_ISPR0 + 4), 0x8u);
  wr(addr::NVIC_ICPR0 + 4, 0x8);
  EXPECT_EQ(rd(addr::NVIC_ISPR0 + 4), 0u);
}

TEST_F(Scs, InterruptPrioritiesKeepTheUpperFourBits) {
  wr(addr::NVIC_IPR0, 0x1234'5678);
  EXPECT_EQ(rd(addr::NVIC_IPR0), 0x1030'5070u);
  // IPR bytes run from the lowest up, so IRQ1 owns the 0x56 in the word and keeps 0x50.
  EXPECT_EQ(cpu.nvic().priority(16 + 1), 0x50);
  wr(addr::NVIC_IPR0 + 82, 0xFF, 1);
  EXPECT_EQ(cpu.nvic().priority(16 + 82), 0xF0);
}

// While the line is high, clearing has no lasting effect. Once it drops, the pending state remains
// but nothing holds it, so the same write that failed before now works.
TEST_F(Scs, PendingOfAnAssertedLevelLineCannotBeCleared) {
  cpu.irqs().set_irq_level(7, true);
  EXPECT_TRUE(cpu.nvic().pending(16 + 7));
  wr(addr::NVIC_ICPR0, 1u << 7);
  EXPECT_TRUE(cpu.nvic().pending(16 + 7));
  cpu.irqs().set_irq_level(7, false);
  EXPECT_TRUE(cpu.nvic().pending(16 + 7)) << "latched until cleared or taken";
  wr(addr::NVIC_ICPR0, 1u << 7);
  EXPECT_FALSE(cpu.nvic().pending(16 + 7));
}

// --- Misc SCB, CPACR, FPU -------------------------------------------------------------------

TEST_F(Scs, VtorAndCpacrKeepTheirImplementedBits) {
  wr(addr::SCB_VTOR, 0x0800'0241);
  // The low bits of the table address are not kept: 0x241 loses bits 6 and 0 and reads 0x200.
  EXPECT_EQ(rd(addr::SCB_VTOR), 0x0800'0200u);
  EXPECT_FALSE(cpu.scb().fpu_accessible());
  wr(addr::SCB_CPACR, 0xFFFF'FFFF);
  // Bits 23:20, the access fields of coprocessors 10 and 11, are what remains of all ones. They
  // control access to the FPU.
  EXPECT_EQ(rd(addr::SCB_CPACR), 0x00F0'0000u);
  EXPECT_TRUE(cpu.scb().fpu_accessible());
  EXPECT_TRUE(diag.reports().empty());
}

struct Unmodelled {
  std::uint32_t address;
  bool write;
  const char* source;
  Category category;  // a register no model covers, or one this part does not have
};

void PrintTo(const Unmodelled& c, std::ostream* os) {
  *os << strprintf("%s 0x%08X", c.write ? "write" : "read", c.address);
}

class UnmodelledOffsets : public Scs, public ::testing::WithParamInterface<Unmodelled> {};

TEST_P(UnmodelledOffsets, AreReportedAndReadZero) {
  const Unmodelled c = GetParam();
  if (c.write) {
    wr(c.address, 0x1234);
  } else {
    EXPECT_EQ(rd(c.address), 0u);
  }
  EXPECT_EQ(diag.count_from(c.source, c.category), 1u) << std::hex << c.address;
  // The total must be one as well, so a single access cannot be reported by a second source or
  // under a second category.
  ASSERT_EQ(diag.reports().size(), 1u);
}

// Direction can change the category: the same offset after IABR is Unimplemented when read but a
// GuestError when written. IRQ 82 is the last one, so the word for IRQs 84 to 87 lies wholly past
// the end.
INSTANTIATE_TEST_SUITE_P(
    Offsets, UnmodelledOffsets,
    ::testing::Values(Unmodelled{addr::SCB_DFSR, false, "SCB", Category::Unimplemented},
                      Unmodelled{addr::SCB_ID_PFR0, true, "SCB", Category::Unimplemented},
                      Unmodelled{addr::ICTR, false, "bus", Category::Unimplemented},                // no block
                      Unmodelled{addr::NVIC_ISER0 + 12, false, "NVIC", Category::GuestError},       // ISER3
                      Unmodelled{addr::FPU_FPCCR - 4, false, "FPU", Category::Unimplemented},       // below FPCCR
                      Unmodelled{addr::NVIC_IABR0 + 0x40, false, "NVIC", Category::Unimplemented},  // after IABR
                      Unmodelled{addr::NVIC_IABR0 + 0x40, true, "NVIC", Category::GuestError},
                      Unmodelled{addr::NVIC_IPR0 + 84, false, "NVIC", Category::GuestError},  // IRQ 84..87
                      Unmodelled{addr::NVIC_IPR0 + 84, true, "NVIC", Category::GuestError}),
    test_names::ByPrint{});

TEST_F(Scs, TheCcrTrapsAreStoredAndTakeEffectWithoutReports) {
  wr(addr::SCB_CCR, 0x0000'0210);  // DIV_0_TRP, STKALIGN kept
  EXPECT_EQ(rd(addr::SCB_CCR), 0x0000'0210u);
  EXPECT_TRUE(cpu.scb().div0_trap());
  EXPECT_FALSE(cpu.scb().unaligned_trap());
  // A CCR write replaces the stored bits and does not add to them, so bit 4 goes off as bit 3
  // comes on. Bit 9 is in both values, which keeps the 8-byte stack alignment checked at the end.
  wr(addr::SCB_CCR, 0x0000'0208);  // UNALIGN_TRP instead
  EXPECT_FALSE(cpu.scb().div0_trap());
  EXPECT_TRUE(cpu.scb().unaligned_trap());
  EXPECT_EQ(diag.count_from("SCB", Category::Unimplemented), 0u);
  EXPECT_TRUE(cpu.scb().stack_align_8());
}

// A debugger's reads through the bus: the value software would read, without its side effect
// (COUNTFLAG, clear on read) or a report (STIR, write-only); a word this part lacks cannot be read.
TEST_F(SysTickRegs, ADebuggerReadLeavesCountflagAndReportsNothing) {
  wr(addr::SYSTICK_LOAD, 4);
  wr(addr::SYSTICK_VAL, 0);
  wr(addr::SYSTICK_CTRL, kEnable | kCoreClock);
  // Five ticks with LOAD = 4 reach the first wrap, so COUNTFLAG is set and unread when the peeks
  // begin.
  advance(5 * kPicosPerUs);
  EXPECT_EQ(cpu.router().peek(addr::SYSTICK_CTRL, 4), kCountFlag | kEnable | kCoreClock);
  // Byte 2 of the word holds bits 23:16, so flag bit 16 appears as bit 0.
  EXPECT_EQ(cpu.router().peek(addr::SYSTICK_CTRL + 2, 1), 1u) << "the COUNTFLAG byte";
  EXPECT_EQ(cpu.router().peek(addr::NVIC_STIR, 4), 0u);
  EXPECT_FALSE(cpu.router().peek(addr::NVIC_ISER0 + 12, 4).has_value()) << "ISER3";
  EXPECT_FALSE(cpu.router().peek(addr::SCB_DFSR, 4).has_value());
  EXPECT_TRUE(diag.reports().empty());
  EXPECT_EQ(rd(addr::SYSTICK_CTRL) & kCountFlag, kCountFlag) << "still set for the core's read";
  EXPECT_EQ(rd(addr::SYSTICK_CTRL) & kCountFlag, 0u);
}

TEST_F(Scs, FaultStatusBitsAreWriteOneToClearByName) {
  // The first mask goes to CFSR, the second to HFSR. Bits 9 and 15 of CFSR lie in the BusFault
  // byte and bit 19 in the UsageFault half, so a byte write can clear the first two without
  // touching the third.
  cpu.scb().record_fault(Cfsr::PRECISERR.mask() | Cfsr::BFARVALID.mask() | Cfsr::NOCP.mask(), Hfsr::FORCED.mask());
  EXPECT_EQ(rd(addr::SCB_CFSR), 0x0008'8200u);
  // Offset 1 covers bits 15:8, where 0x82 selects register bits 15 and 9. The bit for NOCP is
  // outside the access and survives.
  wr(addr::SCB_CFSR + 1, 0x82, 1);  // the BusFault byte
  EXPECT_EQ(rd(addr::SCB_CFSR), 0x0008'0000u);
  wr(addr::SCB_HFSR, 0xFFFF'FFFF);
  EXPECT_EQ(rd(addr::SCB_HFSR), 0u);
  EXPECT_TRUE(diag.reports().empty());
}

}  // namespace
}  // namespace sim::test
