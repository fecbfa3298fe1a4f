// The core test images run on the simulated Cortex-M4F: FP context across interrupts,
// nesting and masking, SysTick timing and sleep, faults.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "cortexm/nvic.h"
#include "cortexm/systick.h"
#include "image_fixture.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kDone = 0x600D'D0E5;

// ---------------------------------------------------------------------------------------
// FP context: thread values in s0-s15 and FPSCR survive a SysTick handler that uses FP.

class ExcFp : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ExcFp, ThreadFpRegistersSurviveHandlersThatUseFp) {
  ImageRun run("exc_fp", 8'000'000);
  run.patch("cfg_reload", GetParam());
  run.patch("cfg_ticks", 25);
  run.cpu.reset();
  unsigned systick_entries = 0;
  run.cpu.exception_entered.connect_forever([&](unsigned e) { systick_entries += e == 15; });

  ASSERT_EQ(run.cpu.run_until(50 * kPicosPerMs), Cpu::StopReason::TimeReached) << run.reports();

  ASSERT_EQ(run.word("done"), kDone) << run.reports();
  EXPECT_EQ(run.word("result_mask"), 0u) << "bits 0-15: s0-s15, 16: FPSCR, 17: PSP, 18: MSP\n" << run.reports();
  EXPECT_GE(run.word("tick_count"), 25u);
  EXPECT_GE(systick_entries, 25u);
  // Thread on PSP with an active FP context: extended frame, return to thread on PSP.
  EXPECT_EQ(run.word("handler_exc_return"), 0xFFFF'FFEDu);
  EXPECT_NE(run.word("handler_stacked_xpsr") & (1u << 9), 0u) << "PSP was 4 mod 8: the frame must be realigned";
  EXPECT_TRUE(run.cpu.faults().empty()) << run.reports();
  EXPECT_EQ(run.diag.errors(), 0u) << run.reports();
}

// Different reloads interrupt the thread's loop at different instructions (the handler takes
// about 100 cycles, so the period stays above that).
INSTANTIATE_TEST_SUITE_P(Reloads, ExcFp, ::testing::Values(311u, 499u, 1000u, 1733u), test_names::Value{"reload"});

// ---------------------------------------------------------------------------------------
// Nesting, tail-chaining, sub-priorities, PRIMASK and BASEPRI.

class Nesting : public ::testing::Test {
 protected:
  Nesting() : run("nesting", 4'000'000) {
    run.cpu.reset();
    run.cpu.exception_entered.connect_forever([this](unsigned e) { entries.push_back(e); });
  }
  std::string log() const {
    const std::uint32_t n = run.word("event_count");
    std::string s(n, '\0');
    run.cpu.read_mem(run.sym("event_log"), s.data(), n);
    return s;
  }
  void run_to_done() {
    ASSERT_EQ(run.cpu.run_until(5 * kPicosPerMs), Cpu::StopReason::TimeReached) << run.reports();
    ASSERT_EQ(run.word("done"), kDone) << log() << "\n" << run.reports();
  }

  ImageRun run;
  std::vector<unsigned> entries;
};

TEST_F(Nesting, HandlersRunInPriorityOrderAndMasksDeferThem) {
  run_to_done();
  // a/b: IRQ1 (0x80) and IRQ2 (0x40). 1: b pre-empts a. 2: a waits for b, then tail-chains.
  // 3: PRIMASK holds a until cpsie. 4: BASEPRI 0x80 holds a, lets b through.
  // 5: one group (PRIGROUP 5): c, a, b by sub-priority without pre-empting each other;
  //    d and e of equal priority: lower number first.
  EXPECT_EQ(log(), "abBA1bBaA2xaAy3pbBqaA4cCaAbB|dDeE5");
  const std::vector<unsigned> expected = {17, 18, 18, 17, 17, 18, 17, 19, 17, 18, 20, 21};
  EXPECT_EQ(entries, expected);
  // b->a in part 2; c->a, a->b, d->e in part 5. Part 1's inner return is a nested return.
  EXPECT_EQ(run.cpu.stats().tail_chains, 4u);
  EXPECT_EQ(run.cpu.ipsr(), 0u);
  EXPECT_EQ(run.cpu.nvic().active_count(), 0u);
  EXPECT_EQ(run.diag.errors(), 0u) << run.reports();
  EXPECT_EQ(run.diag.count(Category::GuestError), 0u) << run.reports();
}

TEST_F(Nesting, LevelInterruptRepeatsWhileAssertedAndStopsWhenReleased) {
  run_to_done();
  const Picos t0 = run.sched.now();
  constexpr unsigned kIrq = 6;
  run.sched.at(t0 + 100 * kPicosPerUs, [&] { run.cpu.irqs().set_irq_level(kIrq, true); });
  run.sched.at(t0 + 600 * kPicosPerUs, [&] { run.cpu.irqs().set_irq_level(kIrq, false); });

  run.cpu.run_until(t0 + 100 * kPicosPerUs);
  EXPECT_EQ(run.word("irq6_entries"), 0u);
  run.cpu.run_until(t0 + 600 * kPicosPerUs);
  const std::uint32_t while_high = run.word("irq6_entries");
  EXPECT_GT(while_high, 10u) << "a level interrupt pends again after each return while its line is high";
  run.cpu.run_until(t0 + 700 * kPicosPerUs);
  const std::uint32_t after_release = run.word("irq6_entries");
  EXPECT_LE(after_release, while_high + 1);
  run.cpu.run_until(t0 + 1000 * kPicosPerUs);
  EXPECT_EQ(run.word("irq6_entries"), after_release) << "released line: no more entries";

  // A pulse (rising then falling at one instant) pends it exactly once.
  run.sched.at(t0 + 1100 * kPicosPerUs, [&] {
    run.cpu.irqs().set_irq_level(kIrq, true);
    run.cpu.irqs().set_irq_level(kIrq, false);
  });
  run.cpu.run_until(t0 + 1500 * kPicosPerUs);
  EXPECT_EQ(run.word("irq6_entries"), after_release + 1);
  EXPECT_TRUE(run.cpu.sleeping()) << "back in WFI";
}

// ---------------------------------------------------------------------------------------
// SysTick period and WFI sleep.

struct SysTickCase {
  std::uint32_t reload;
  bool core_clock;  // CLKSOURCE
  std::uint64_t hclk;
};

void PrintTo(const SysTickCase& c, std::ostream* os) {
  *os << strprintf("reload %u of %s at %llu kHz", c.reload, c.core_clock ? "HCLK" : "HCLK/8",
                   static_cast<unsigned long long>(c.hclk / 1000));
}

class SysTickPeriod : public ::testing::TestWithParam<SysTickCase> {};

TEST_P(SysTickPeriod, InterruptsComeEveryReloadPlusOneTicksAndTheCoreSleepsBetween) {
  const SysTickCase c = GetParam();
  ImageRun run("systick_period", c.hclk);
  constexpr std::uint32_t kTicks = 12;
  run.patch("cfg_reload", c.reload);
  run.patch("cfg_core_clock", c.core_clock ? 1 : 0);
  run.patch("cfg_ticks", kTicks);
  run.cpu.reset();
  std::vector<Picos> at;
  run.cpu.exception_entered.connect_forever([&](unsigned e) {
    if (e == 15) at.push_back(run.sched.now());
  });

  const std::uint64_t ticks_per_period = (std::uint64_t{c.reload} + 1) * (c.core_clock ? 1 : 8);
  const Picos period = cycles_to_picos(ticks_per_period, c.hclk);
  ASSERT_EQ(run.cpu.run_until(period * (kTicks + 2)), Cpu::StopReason::TimeReached) << run.reports();

  ASSERT_EQ(run.word("done"), kDone) << run.reports();
  ASSERT_GE(at.size(), kTicks);
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], period) << "tick " << i;
  // Sleeping: a handful of instructions per tick, however long the period.
  EXPECT_LT(run.cpu.instructions(), 300u + 40u * at.size()) << run.cpu.instructions();
  EXPECT_EQ(run.word("wakeups"), at.size());

  // VAL is computed from the time of the read: reload+1 minus the ticks since the wrap. (The
  // run may end a few cycles late, inside the handler, so count from where it did end.)
  const Picos tick = cycles_to_picos(c.core_clock ? 1 : 8, c.hclk);
  const auto next = run.cpu.systick().next_wrap();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, at.back() + period);
  run.cpu.run_until(*next + 3 * tick + tick / 2);
  const std::uint64_t tick_hz = c.core_clock ? c.hclk : c.hclk / 8;
  const std::uint64_t since =
      static_cast<std::uint64_t>(static_cast<unsigned __int128>(run.sched.now() - *next) * tick_hz / kPicosPerSecond);
  ASSERT_GE(since, 3u);
  ASSERT_LT(since, 60u);
  if (kPicosPerSecond % tick_hz == 0) {
    EXPECT_EQ(run.cpu.systick().current(), c.reload + 1 - since);
  } else {  // wrap times are rounded to whole picoseconds
    EXPECT_NEAR(run.cpu.systick().current(), c.reload + 1 - since, 1);
  }
  EXPECT_EQ(run.diag.errors(), 0u) << run.reports();
}

INSTANTIATE_TEST_SUITE_P(Clocks, SysTickPeriod,
                         ::testing::Values(SysTickCase{999, true, 8'000'000}, SysTickCase{79'999, true, 80'000'000},
                                           SysTickCase{124, false, 4'000'000}, SysTickCase{4'799, true, 48'000'000},
                                           SysTickCase{0x00FF'FFFF, false, 80'000'000}),
                         test_names::ByPrint{});

// The sleep callback: every WFI reported as the core goes to sleep, every SysTick as it wakes,
// at the simulated times they happen, with SCR.SLEEPDEEP as the firmware set it.
struct SleepCase {
  const char* name;
  bool deep;
};

class SleepReports : public ::testing::TestWithParam<SleepCase> {};

TEST_P(SleepReports, AlternateAtTheWfiAndTheTickThatEndsIt) {
  constexpr std::uint64_t kHz = 8'000'000;
  constexpr std::uint32_t kReload = 999;  // a tick every 1000 cycles = 125 us
  ImageRun run("systick_period", kHz);
  run.patch("cfg_reload", kReload);
  run.patch("cfg_core_clock", 1);
  run.patch("cfg_ticks", 6);
  run.cpu.reset();
  constexpr std::uint32_t kScr = 0xE000'ED10;
  run.cpu.router().write(kScr, GetParam().deep ? 1u << 2 : 0u, 4);
  struct Change {
    Picos at;
    bool sleeping, deep;
  };
  std::vector<Change> changes;
  std::vector<Picos> ticks;
  run.cpu.sleep_changed.connect_forever([&](bool s, bool d) { changes.push_back({run.sched.now(), s, d}); });
  run.cpu.exception_entered.connect_forever([&](unsigned e) {
    if (e == 15) ticks.push_back(run.sched.now());
  });
  const Picos period = cycles_to_picos(kReload + 1, kHz);
  ASSERT_EQ(run.cpu.run_until(period * 8 + period / 2), Cpu::StopReason::TimeReached) << run.reports();

  ASSERT_EQ(ticks.size(), 8u);
  ASSERT_EQ(changes.size(), 2 * ticks.size() + 1) << "asleep before each tick, awake at it, asleep at the end";
  Picos asleep = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].sleeping, i % 2 == 0) << i;
    if (changes[i].sleeping) {
      EXPECT_EQ(changes[i].deep, GetParam().deep) << i;
    }
    if (i % 2 == 1) {
      EXPECT_EQ(changes[i].at, ticks[i / 2]) << "woken by the tick, at its time";
      asleep += changes[i].at - changes[i - 1].at;
    }
  }
  EXPECT_TRUE(run.cpu.sleeping());
  // A handful of instructions per tick awake; the rest of each 125 us period asleep.
  EXPECT_GT(asleep, 8 * period - 8 * cycles_to_picos(60, kHz));
}

INSTANTIATE_TEST_SUITE_P(Modes, SleepReports,
                         ::testing::Values(SleepCase{"Sleep", false}, SleepCase{"DeepSleep", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Faults.

struct FaultCase {
  const char* name;
  std::uint32_t scenario;
  const char* kind;
  const char* insn;       // label of the faulting instruction ("" : `pc` below)
  std::uint32_t pc;       // when there is no label
  std::uint32_t address;  // 0: the fault's PC
  unsigned handler;       // exception number the image's handler sees
  std::uint32_t cfsr;
  std::uint32_t hfsr;
  const char* address_of = "";  // set: `address` is an offset from this symbol
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, EndInTheImageHandlerReportedWithPcAddressAndKind) {
  const FaultCase c = GetParam();
  ImageRun run("fault", 4'000'000);
  run.patch("cfg_scenario", c.scenario);
  run.cpu.reset();

  ASSERT_EQ(run.cpu.run_until(2 * kPicosPerMs), Cpu::StopReason::TimeReached) << run.reports();

  const std::uint32_t pc = *c.insn ? run.code_address(c.insn) : c.pc;
  const std::uint32_t address = *c.address_of ? run.sym(c.address_of) + c.address : c.address ? c.address : pc;
  ASSERT_EQ(run.cpu.faults().size(), 1u) << run.reports();
  const FaultReport& f = run.cpu.faults()[0];
  EXPECT_EQ(f.kind, c.kind);
  EXPECT_EQ(f.pc, pc);
  EXPECT_EQ(f.address, address);
  EXPECT_GT(f.time, 0u);
  EXPECT_EQ(run.diag.count_from("CPU", Category::Fault), 1u) << run.reports();

  ASSERT_EQ(run.word("done"), kDone) << "the image's fault handler did not run\n" << run.reports();
  EXPECT_EQ(run.word("fault_count"), 1u);
  EXPECT_EQ(run.word("fault_handler"), c.handler);
  EXPECT_EQ(run.word("fault_cfsr"), c.cfsr);
  EXPECT_EQ(run.word("fault_hfsr"), c.hfsr);
  if (c.cfsr & (1u << 15)) {
    EXPECT_EQ(run.word("fault_bfar"), address);
  }
  if (c.scenario != 6) {
    EXPECT_EQ(run.word("fault_stacked_pc"), pc) << "return address in the frame";
  }
}

constexpr std::uint32_t kPreciseBus = (1u << 9) | (1u << 15);
constexpr std::uint32_t kForced = 1u << 30;
constexpr std::uint32_t kUnalignedBit = 1u << 24, kDivByZero = 1u << 25;

INSTANTIATE_TEST_SUITE_P(
    Scenarios, Faults,
    ::testing::Values(
        FaultCase{"ReadUnmapped", 0, fault_kind::kUnmappedRead, "insn_read_unmapped", 0, 0x6000'0000, 3, kPreciseBus,
                  kForced},
        FaultCase{"WriteUnmapped", 1, fault_kind::kUnmappedWrite, "insn_write_unmapped", 0, 0x6000'0010, 3, kPreciseBus,
                  kForced},
        FaultCase{"Undefined", 2, fault_kind::kUndefined, "insn_undefined", 0, 0, 3, 1u << 16, kForced},
        FaultCase{"FpWithCpacrOff", 3, fault_kind::kNoCoprocessor, "insn_fp_disabled", 0, 0, 3, 1u << 19, kForced},
        FaultCase{"FetchUnmapped", 4, fault_kind::kUnmappedFetch, "", 0x7000'0000, 0, 3, 1u << 8, kForced},
        FaultCase{"FlashWrite", 5, fault_kind::kFlashWrite, "insn_flash_write", 0, 0x0800'3000, 3, kPreciseBus,
                  kForced},
        FaultCase{"BadExcReturn", 6, fault_kind::kBadExcReturn, "insn_bad_exc_return", 0, 0xFFFF'FFF5, 3, 1u << 18,
                  kForced},
        FaultCase{"UsageFaultEnabled", 8, fault_kind::kUndefined, "insn_undefined", 0, 0, 6, 1u << 16, 0},
        FaultCase{"DivideByZero", 9, fault_kind::kDivideByZero, "insn_divide_by_zero", 0, 0, 3, kDivByZero, kForced},
        FaultCase{"DivideByZeroUsageFault", 10, fault_kind::kDivideByZero, "insn_divide_by_input", 0, 0, 6, kDivByZero,
                  0},
        FaultCase{"UnalignedWordTrapped", 11, fault_kind::kUnaligned, "insn_unaligned_word", 0, 2, 3, kUnalignedBit,
                  kForced, "buffer"},
        FaultCase{"UnalignedHalfwordTrapped", 12, fault_kind::kUnaligned, "insn_unaligned_half", 0, 1, 3, kUnalignedBit,
                  kForced, "buffer"},
        FaultCase{"UnalignedLdrd", 13, fault_kind::kUnaligned, "insn_unaligned_ldrd", 0, 2, 3, kUnalignedBit, kForced,
                  "buffer"},
        FaultCase{"UnalignedStm", 14, fault_kind::kUnaligned, "insn_unaligned_stm", 0, 2, 3, kUnalignedBit, kForced,
                  "buffer"},
        FaultCase{"UnalignedLdrex", 15, fault_kind::kUnaligned, "insn_unaligned_ldrex", 0, 2, 3, kUnalignedBit, kForced,
                  "buffer"},
        FaultCase{"UnalignedStrex", 16, fault_kind::kUnaligned, "insn_unaligned_strex", 0, 2, 3, kUnalignedBit, kForced,
                  "buffer"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without CCR's trap bits a divide by zero gives 0 and an unaligned LDR or STRH just works.
TEST(FaultsMore, WithoutTheTrapBitsDivideByZeroAndUnalignedWordsDoNotFault) {
  ImageRun run("fault", 4'000'000);
  run.patch("cfg_scenario", 17);
  run.cpu.reset();
  run.cpu.run_until(2 * kPicosPerMs);
  ASSERT_EQ(run.word("done"), kDone) << run.reports();
  EXPECT_TRUE(run.cpu.faults().empty()) << run.reports();
  EXPECT_EQ(run.word("quotient"), 0u);
  EXPECT_EQ(run.word("loaded"), 0x7788'1122u) << "the word at buffer + 2";
  const std::uint32_t b = run.sym("buffer") & 0xFFFF;  // STRH of the address's low half at buffer + 1
  EXPECT_EQ(run.word("buffer"), 0x1100'0044u | (b << 8));
}

// A trap's faulting instruction does not run, those before it in its block do.
TEST(FaultsMore, TrapLetsTheInstructionsBeforeItInTheBlockRun) {
  ImageRun run("fault", 4'000'000);
  run.patch("cfg_scenario", 14);  // movs r2, #1; movs r3, #2; stm r0!, {r2, r3}
  run.cpu.reset();
  run.cpu.run_until(2 * kPicosPerMs);
  ASSERT_EQ(run.word("done"), kDone) << run.reports();
  EXPECT_EQ(run.word("fault_stacked_r0"), run.sym("buffer") + 2) << "no write-back";
  EXPECT_EQ(run.word("fault_stacked_r2"), 1u) << "movs r2, #1 ran";
  EXPECT_EQ(run.cpu.read_u32(run.sym("buffer") + 4), 0x5566'7788u) << "nothing stored";
}

// A new FP context takes AHP, DN, FZ and RMode from FPDSCR and keeps the rest of FPSCR: in
// thread mode after reset, and in a handler whose entry cleared CONTROL.FPCA (its first FP
// instruction after an MRS of CONTROL in the same block). The return brings the thread's back.
struct FpContextCase {
  const char* name;
  std::uint32_t fpdscr;
  std::uint32_t sum;  // 1.0f + 0x3EAAAAAB in the rounding mode FPDSCR gives
};
void PrintTo(const FpContextCase& c, std::ostream* os) { *os << c.name; }

class FpContext : public ::testing::TestWithParam<FpContextCase> {};

TEST_P(FpContext, NewContextTakesFpdscrDefaults) {
  const FpContextCase& c = GetParam();
  constexpr std::uint32_t kThreadFpscr = 0xF040'0011;  // NZCV, RMode +inf, IXC, IOC
  constexpr std::uint32_t kDefaults = 0x07C0'0000, kIxc = 0x10;
  ImageRun run("fp_context", 4'000'000);
  run.patch("cfg_fpdscr", c.fpdscr);
  run.patch("cfg_thread_fpscr", kThreadFpscr);
  for (const auto timing : {Cpu::Timing::Cycles, Cpu::Timing::Instructions}) {
    run.cpu.set_timing(timing);
    run.cpu.reset();
    ASSERT_EQ(run.cpu.run_until(2 * kPicosPerMs), Cpu::StopReason::TimeReached) << run.reports();
    ASSERT_EQ(run.word("done"), kDone) << run.reports();
    EXPECT_TRUE(run.cpu.faults().empty()) << run.reports();
    EXPECT_EQ(run.word("thread_fpscr"), c.fpdscr | kIxc) << "FPSCR 0 after reset, then the defaults";
    EXPECT_EQ(run.word("thread_sum"), c.sum);
    EXPECT_EQ(run.word("handler_control") & 4u, 0u) << "entry clears FPCA";
    EXPECT_EQ(run.word("handler_control_after") & 4u, 4u) << "the first FP instruction sets it";
    EXPECT_EQ(run.word("handler_fpscr"), (kThreadFpscr & ~kDefaults) | c.fpdscr);
    EXPECT_EQ(run.cpu.read_u32(run.sym("handler_operands") + 8), c.sum);
    EXPECT_EQ(run.word("fpscr_after_handler"), kThreadFpscr);
  }
}

INSTANTIATE_TEST_SUITE_P(Defaults, FpContext,
                         ::testing::Values(FpContextCase{"Zero", 0, 0x3FAA'AAABu},
                                           FpContextCase{"TowardZeroFlushToZero", 0x01C0'0000, 0x3FAA'AAAAu},
                                           FpContextCase{"TowardMinusAhpDn", 0x0680'0000, 0x3FAA'AAAAu},
                                           FpContextCase{"TowardPlus", 0x0040'0000, 0x3FAA'AAABu}),
                         test_names::ByPrint{});

TEST(FaultsMore, FpFaultLetsTheInstructionsBeforeItInTheBlockRun) {
  ImageRun run("fault", 4'000'000);
  run.patch("cfg_scenario", 3);
  run.cpu.reset();
  run.cpu.run_until(2 * kPicosPerMs);
  ASSERT_EQ(run.word("done"), kDone) << run.reports();
  EXPECT_EQ(run.word("fault_stacked_r0"), 3u) << "movs r0,#1; adds r0,#2 ran before the FP instruction";
}

TEST(FaultsMore, FaultInsideHardFaultLocksTheCoreUp) {
  ImageRun run("fault", 4'000'000);
  run.patch("cfg_scenario", 7);
  run.cpu.reset();
  EXPECT_EQ(run.cpu.run_until(2 * kPicosPerMs), Cpu::StopReason::Halted);
  EXPECT_TRUE(run.cpu.halted());
  ASSERT_GE(run.cpu.faults().size(), 2u);
  EXPECT_EQ(run.cpu.faults().front().kind, fault_kind::kUnmappedRead);
  EXPECT_EQ(run.cpu.faults().back().kind, fault_kind::kLockup);
  EXPECT_EQ(run.word("fault_count"), 1u);
  EXPECT_GE(run.diag.count_from("CPU", Category::Fault), 2u) << run.reports();
  // Halted stays halted, and says so.
  EXPECT_EQ(run.cpu.run_until(3 * kPicosPerMs), Cpu::StopReason::Halted);
}

TEST(Sleep, WfiWithNothingToWakeTheCoreHaltsWithAnError) {
  ImageRun run("systick_period", 4'000'000);
  run.patch("cfg_ticks", 1);
  run.cpu.reset();
  // The image stops SysTick never; stop it from outside once it sleeps for good.
  run.cpu.run_until(5 * kPicosPerMs);
  ASSERT_EQ(run.word("done"), kDone);
  run.cpu.systick().write(0, 0, 4);  // CTRL: counter off, no more wake-ups
  EXPECT_EQ(run.cpu.run_until(10 * kPicosPerMs), Cpu::StopReason::Halted);
  EXPECT_EQ(run.diag.count_from("CPU", Category::Fault), 1u) << run.reports();
}

TEST(Clock, YieldAndAClockChangeRetimeTheRun) {
  // SysTick on HCLK: after HCLK doubles, the period halves.
  std::uint64_t hclk = 4'000'000;
  ImageRun run("systick_period", 4'000'000);
  run.cpu.set_core_clock([&] { return hclk; });
  run.patch("cfg_reload", 3999);
  run.patch("cfg_ticks", 1000);
  run.cpu.reset();
  std::vector<Picos> at;
  run.cpu.exception_entered.connect_forever([&](unsigned e) {
    if (e == 15) at.push_back(run.sched.now());
  });
  run.cpu.run_until(3 * kPicosPerMs + kPicosPerMs / 2);
  run.sched.at(run.sched.now(), [&] {
    hclk = 8'000'000;
    run.cpu.yield();
  });
  run.cpu.run_until(8 * kPicosPerMs);
  ASSERT_GE(at.size(), 8u);
  EXPECT_EQ(at[2] - at[1], kPicosPerMs);
  EXPECT_EQ(at.back() - at[at.size() - 2], kPicosPerMs / 2);
}

TEST(Memory, FlashIsVisibleAtZeroAndInstructionCountIsDeterministic) {
  std::uint64_t counts[2];
  for (auto& count : counts) {
    ImageRun run("exc_fp", 8'000'000);
    run.cpu.reset();
    std::uint32_t a = 0, b = 0;
    for (std::uint32_t off = 0; off < 0x200; off += 4) {
      run.cpu.read_mem(off, &a, 4);
      run.cpu.read_mem(Cpu::kFlashBase + off, &b, 4);
      ASSERT_EQ(a, b) << off;
    }
    run.cpu.run_until(3 * kPicosPerMs);
    count = run.cpu.instructions();
  }
  EXPECT_EQ(counts[0], counts[1]);
  EXPECT_GT(counts[0], 0u);
}

}  // namespace
}  // namespace sim::test
