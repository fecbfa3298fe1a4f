// The cycle model against the Cortex-M4 technical reference manual: the cycle_table image times
// one case per instruction class and exception path with DWT_CYCCNT itself (cycle_cases.S), and
// each case's cycles, the empty case's taken away, must be the manual's count (table 3-1 and
// 3.3 for the integer core, table 7-1 for the FPU, 5.5 for exceptions) or fall in its range.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "bench_mix.h"
#include "case_name.h"
#include "image_fixture.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kDone = 0x600D'D0E5;

struct CycleCase {
  const char* name;
  unsigned lo, hi;  // the manual's count, or its range
  const char* why;
};
void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }

// In the image's order (`cases` in cycle_cases.S). P, a taken branch's refill, is 1-3.
const CycleCase kCases[] = {
    {"empty", 0, 0, "the reference"},
    {"alu20", 20, 20, "20 ADDS, 1 each: two reads 20 instructions apart"},
    {"mul", 4, 4, "4 MULS, 1 each"},
    {"mla", 4, 4, "2 MLA, 2 each"},
    {"umull", 2, 2, "2 UMULL, 1 each"},
    {"umlal", 2, 2, "2 UMLAL, 1 each"},
    {"sdiv_short", 4, 4, "2 MOVS + SDIV 2-12 by early termination: 5 / 7 ends at once, 2"},
    {"udiv_inputs", 14, 16, "B 1+P, then UDIV of 0xFFFFFFFF by 3, a 31-bit quotient: the most, 12"},
    {"udiv_long", 4, 14, "MVN + MOVS + UDIV 2-12 (operands the block computes: its best, 2)"},
    {"ldr1", 2, 2, "LDR after an ALU instruction: 2"},
    {"ldr4", 5, 5, "4 LDR back to back: N+1"},
    {"str1", 1, 1, "STR with an immediate offset before an ALU instruction: 1"},
    {"ldrd", 3, 3, "LDRD: 1+2"},
    {"ldm4", 5, 5, "LDM of 4: 1+N"},
    {"stm4", 5, 5, "STM of 4: 1+N"},
    {"push_pop4", 10, 10, "PUSH and POP of 4: 1+N each"},
    {"b_taken", 2, 4, "B: 1+P"},
    {"bcond_not_taken", 3, 3, "CMP + BNE not taken + ADDS: 1 each"},
    {"bl_bx", 4, 8, "BL 1+P, BX LR 1+P"},
    {"cbz_taken", 2, 4, "CBZ taken over an ADDS: 1+P"},
    {"it_folded", 3, 4, "CMP + ITE (folded: 0) + 2 ADD"},
    {"vadd", 3, 3, "VMOV + 2 VADD.F32, 1 each"},
    {"vmul", 3, 3, "VMOV + 2 VMUL.F32, 1 each"},
    {"vmla", 4, 4, "VMOV + VMLA.F32: 3"},
    {"vdiv", 15, 15, "VMOV + VDIV.F32: 14"},
    {"vsqrt", 15, 15, "VMOV + VSQRT.F32: 14"},
    {"vldr", 2, 2, "VLDR: 2"},
    {"vstr", 2, 2, "VSTR: 2"},
    {"vldm4", 5, 5, "VLDM of 4 singles: 1+N"},
    {"svc_entry", 12, 12, "exception entry: 12 (the SVC's cycle stands for an ADD's)"},
    {"svc_return", 10, 10, "exception return: 10 (BX LR's refill is part of it)"},
    {"tail_chain", 6, 6, "tail-chaining: 6"},
};

// The image's results under `timing`, the empty case's taken away.
std::vector<std::uint32_t> measure(Cpu::Timing timing) {
  ImageRun run("cycle_table", 4'000'000);
  run.cpu.set_timing(timing);
  run.cpu.reset();
  EXPECT_EQ(run.cpu.run_until(20 * kPicosPerMs), Cpu::StopReason::TimeReached) << run.reports();
  EXPECT_EQ(run.word("done"), kDone) << run.reports();
  EXPECT_EQ(run.word("case_count"), std::size(kCases)) << "the host's list and the image's differ";
  EXPECT_TRUE(run.cpu.faults().empty()) << run.reports();
  std::vector<std::uint32_t> out;
  const std::uint32_t base = run.cpu.read_u32(run.sym("results"));
  for (std::size_t i = 0; i < std::size(kCases); ++i)
    out.push_back(run.cpu.read_u32(run.sym("results") + static_cast<std::uint32_t>(4 * i)) - base);
  return out;
}

const std::vector<std::uint32_t>& cycles_measured() {
  static const std::vector<std::uint32_t> m = measure(Cpu::Timing::Cycles);
  return m;
}

class CycleTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CycleTable, CaseTakesTheManualsCycles) {
  const CycleCase& c = kCases[GetParam()];
  const auto& m = cycles_measured();
  ASSERT_EQ(m.size(), std::size(kCases));
  EXPECT_GE(m[GetParam()], c.lo) << c.name << ": " << c.why;
  EXPECT_LE(m[GetParam()], c.hi) << c.name << ": " << c.why;
}

std::vector<std::size_t> case_indices() {
  std::vector<std::size_t> v;
  for (std::size_t i = 1; i < std::size(kCases); ++i) v.push_back(i);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Cortex, CycleTable, ::testing::ValuesIn(case_indices()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(kCases[info.param].name);
                         });

// Under instruction timing a cycle is an instruction: the same image counts instructions, and
// reads of CYCCNT inside one block still see the instructions between them.
TEST(CycleTableInstructions, CountsInstructionsBetweenReads) {
  const auto m = measure(Cpu::Timing::Instructions);
  ASSERT_EQ(m.size(), std::size(kCases));
  EXPECT_EQ(m[1], 20u) << "alu20";
  EXPECT_EQ(m[2], 4u) << "mul";
  EXPECT_EQ(m[10], 4u) << "ldr4";
}

// The CoreMark-like mix gives the host's answer under either timing, and under cycles takes more
// cycles than it runs instructions (loads, branches and multiply-accumulates cost more than one).
TEST(BenchMix, ImageComputesTheHostsCrcAndCyclesExceedInstructions) {
  mix::Data d{};
  mix::init(d);
  std::uint16_t want = 0;
  for (std::uint32_t i = 0; i < 10; ++i) want = mix::iteration(d, i, want);
  std::uint32_t counted[2] = {};
  for (const auto timing : {Cpu::Timing::Instructions, Cpu::Timing::Cycles}) {
    ImageRun run("bench_mix", 80'000'000);
    run.patch("cfg_iterations", 10);
    run.cpu.set_timing(timing);
    run.cpu.reset();
    ASSERT_EQ(run.cpu.run_until(10 * kPicosPerMs), Cpu::StopReason::TimeReached) << run.reports();
    ASSERT_EQ(run.word("done"), kDone) << run.reports();
    EXPECT_EQ(run.word("crc"), want);
    counted[timing == Cpu::Timing::Cycles] = run.word("cycles");
  }
  EXPECT_GT(counted[1], counted[0] + counted[0] / 10) << "cycles " << counted[1] << ", instructions " << counted[0];
}

// Tickless idle restarts SysTick with SYST_CVR = 0, the enable and the next reload in one
// straight run: the first wrap comes after the reload in force at the enable (about 1,000
// cycles), the next after the new one, under either timing.
class Tickless : public ::testing::TestWithParam<Cpu::Timing> {};

TEST_P(Tickless, FirstWrapTakesTheReloadInForceAtTheEnable) {
  ImageRun run("tickless", 80'000'000);
  run.cpu.set_timing(GetParam());
  run.cpu.reset();
  ASSERT_EQ(run.cpu.run_until(10 * kPicosPerMs), Cpu::StopReason::TimeReached) << run.reports();
  ASSERT_EQ(run.word("done"), kDone) << run.reports();
  const std::uint32_t start = run.word("start");
  const std::uint32_t first = run.cpu.read_u32(run.sym("wrap_at")) - start;
  const std::uint32_t second = run.cpu.read_u32(run.sym("wrap_at") + 4) - start;
  // The handler's read comes after the entry (12 cycles) and its prologue.
  EXPECT_GE(first, 1'000u);
  EXPECT_LE(first, 1'040u);
  EXPECT_GE(second - first, 79'990u);
  EXPECT_LE(second - first, 80'010u);
}

INSTANTIATE_TEST_SUITE_P(Timings, Tickless, ::testing::Values(Cpu::Timing::Cycles, Cpu::Timing::Instructions),
                         [](const ::testing::TestParamInfo<Cpu::Timing>& info) {
                           return std::string(info.param == Cpu::Timing::Cycles ? "cycles" : "instructions");
                         });

}  // namespace
}  // namespace sim::test
