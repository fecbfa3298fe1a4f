// ITSTATE across exceptions (image it_state): an exception taken between the instructions of
// an IT block stacks the block's state, the handler runs outside it, and the return resumes
// the block with the arms that remain.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <array>
#include <string>

#include "case_name.h"
#include "image_fixture.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kDone = 0x600D'D0E5;
constexpr std::uint32_t kSkipped = 0x55;  // the arm did not run

// ITSTATE from xPSR: bits 26:25 hold [1:0], bits 15:10 hold [7:2].
std::uint32_t it_state(std::uint32_t xpsr) { return ((xpsr >> 25) & 3u) | ((xpsr >> 8) & 0xFCu); }

// What the image's handler wrote (handler_log in it_state_cases.S).
struct HandlerLog {
  std::uint32_t bad_starts, last_exception, stacked_pc, stacked_xpsr, entries, entries_inside_it;
};

HandlerLog handler_log(const ImageRun& run) {
  HandlerLog log{};
  run.cpu.read_mem(run.sym("handler_log"), &log, sizeof log);
  return log;
}

struct ItCase {
  const char* name;
  const char* function;  // in it_state_cases.S; "<function>_resume" is where the frame returns to
  unsigned exception;
  std::uint32_t it;  // ITSTATE of the instruction returned to, worked out from the IT instruction
  std::array<std::uint32_t, 3> arms;
};

void PrintTo(const ItCase& c, std::ostream* os) { *os << c.name; }

class ItBlockException : public ::testing::TestWithParam<ItCase> {};

TEST_P(ItBlockException, StacksItStateRunsTheHandlerUnconditionallyAndResumesTheBlock) {
  const ItCase c = GetParam();
  ImageRun run("it_state", 8'000'000);
  run.patch("cfg_case", run.code_address(c.function));
  run.cpu.reset();

  ASSERT_EQ(run.cpu.run_until(kPicosPerMs), Cpu::StopReason::TimeReached) << run.reports();
  ASSERT_EQ(run.word("done"), kDone) << run.reports();

  const HandlerLog log = handler_log(run);
  ASSERT_EQ(log.entries, 1u) << run.reports();
  EXPECT_EQ(log.last_exception, c.exception);
  EXPECT_EQ(log.stacked_pc, run.code_address(std::string(c.function) + "_resume")) << "taken inside the IT block";
  EXPECT_EQ(it_state(log.stacked_xpsr), c.it) << std::hex << "stacked xPSR 0x" << log.stacked_xpsr;
  EXPECT_EQ(log.bad_starts, 0u) << "the handler's first instructions were skipped: it began inside the IT block";

  std::array<std::uint32_t, 3> arms{};
  run.cpu.read_mem(run.sym("case_result"), arms.data(), sizeof arms);
  EXPECT_EQ(arms, c.arms) << "arms after the return (0x55: did not run)";
  EXPECT_EQ(it_state(run.cpu.reg(UC_ARM_REG_XPSR)), 0u);

  const bool fault = c.exception < 11;
  EXPECT_EQ(run.cpu.faults().size(), fault ? 1u : 0u) << run.reports();
  EXPECT_EQ(run.diag.count(Category::Fault), fault ? 1u : 0u) << run.reports();
}

constexpr unsigned kIrq0 = 16, kSvc = 11, kBusFault = 5, kUsageFault = 6;
constexpr std::uint32_t S = kSkipped;

// ITSTATE: the IT instruction's low byte for its first instruction, then bits 4:0 shift left
// once per instruction.
INSTANTIATE_TEST_SUITE_P(
    Cases, ItBlockException,
    ::testing::Values(ItCase{"IrqAfterFirstOfFour", "it_irq_ittee", kIrq0, 0x0E, {1, S, S}},
                      ItCase{"IrqAfterSecondOfFourOnGt", "it_irq_itete_gt", kIrq0, 0xCC, {S, S, 3}},
                      ItCase{"IrqBeforeLastOfFour", "it_irq_ittet", kIrq0, 0x08, {S, S, S}},
                      ItCase{"IrqBeforeLastOfTwo", "it_irq_ite", kIrq0, 0x18, {S, S, S}},
                      ItCase{"SvcSecondOfThree", "it_svc_itte", kSvc, 0x18, {1, S, S}},
                      ItCase{"BusFaultSecondOfFour", "it_bus_ittee", kBusFault, 0x0E, {1, S, S}},
                      ItCase{
                          "BusFaultInABlockStartedInsideTheItBlock", "it_bus_ittte_split", kBusFault, 0x0C, {1, S, S}},
                      ItCase{"UndefinedSecondOfThree", "it_udf_itte", kUsageFault, 0x0C, {1, S, S}}),
    [](const auto& info) { return std::string(info.param.name); });

// SysTick against a loop whose IT block straddles a 1 KiB page: Unicorn ends a block at the
// page, so ticks due there are taken after the block's first arm. Each reload lands ticks at
// different places in the loop.
class ItBlockAcrossPage : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ItBlockAcrossPage, TicksInsideTheBlockLeaveTheLoopsCountsPaired) {
  ImageRun run("it_state", 8'000'000);
  constexpr std::uint32_t kIterations = 20'000;
  run.patch("cfg_case", 0);
  run.patch("cfg_reload", GetParam());
  run.patch("cfg_iterations", kIterations);
  run.cpu.reset();
  EXPECT_EQ(run.code_address("page_boundary") % 1024, 0u);

  ASSERT_EQ(run.cpu.run_until(100 * kPicosPerMs), Cpu::StopReason::TimeReached) << run.reports();
  ASSERT_EQ(run.word("done"), kDone) << run.reports();

  const HandlerLog log = handler_log(run);
  EXPECT_GT(log.entries, 100u);
  EXPECT_GT(log.entries_inside_it, 0u) << "no tick landed inside the IT block: the test shows nothing";
  EXPECT_EQ(log.bad_starts, 0u) << "a handler began inside the interrupted IT block";
  std::array<std::uint32_t, 4> counts{};
  run.cpu.read_mem(run.sym("page_result"), counts.data(), sizeof counts);
  constexpr std::uint32_t kHalf = kIterations / 2;
  EXPECT_EQ(counts, (std::array<std::uint32_t, 4>{kHalf, kHalf, kHalf, kHalf}))
      << "EQ arms r1 r2, NE arms r3 r4; " << log.entries_inside_it << " of " << log.entries << " ticks inside";
  EXPECT_EQ(run.diag.errors(), 0u) << run.reports();
}

INSTANTIATE_TEST_SUITE_P(Reloads, ItBlockAcrossPage, ::testing::Values(211u, 313u, 499u, 997u),
                         test_names::Value{"reload"});

}  // namespace
}  // namespace sim::test
