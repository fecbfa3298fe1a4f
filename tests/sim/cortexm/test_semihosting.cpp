// Arm semihosting (image semihosting): the console calls write what the program wrote, read what
// is typed, the clocks count simulated time, a failed open sets errno, and the program's exit
// ends the run with its status; without a host the same BKPT is a fault.
#include <gtest/gtest.h>

#include <string>

#include "case_name.h"
#include "cortexm/semihosting.h"
#include "image_fixture.h"

namespace sim::test {
namespace {

class TestHost final : public Semihosting::Host {
 public:
  explicit TestHost(std::string typed) : typed_(std::move(typed)) {}
  void write(std::string_view bytes) override { written.append(bytes); }
  int read() override { return at_ < typed_.size() ? static_cast<unsigned char>(typed_[at_++]) : -1; }
  std::int64_t seconds_since_1970() override { return 1'700'000'000; }
  std::string written;

 private:
  std::string typed_;
  std::size_t at_ = 0;
};

struct ExitCase {
  const char* name;
  std::uint32_t cfg_status;
  int status;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class SemihostedRun : public ::testing::TestWithParam<ExitCase> {};

TEST_P(SemihostedRun, ServesTheConsoleAndEndsWithTheProgramsStatus) {
  const ExitCase c = GetParam();
  ImageRun run("semihosting", 4'000'000);
  TestHost host("xyz\n");
  Semihosting semihosting(host, run.sched);
  run.cpu.set_semihosting(&semihosting);
  run.patch("cfg_status", c.cfg_status);
  run.cpu.reset();
  // The exit ends the run at once, long before its time.
  ASSERT_EQ(run.cpu.run_until(kPicosPerSecond), Cpu::StopReason::TimeReached) << run.reports();
  EXPECT_LT(run.sched.now(), 100 * kPicosPerMs);
  ASSERT_TRUE(semihosting.exit_status()) << host.written;
  EXPECT_EQ(*semihosting.exit_status(), c.status);
  EXPECT_EQ(run.word("done"), 0x600D'D0E5u);
  EXPECT_TRUE(run.cpu.faults().empty()) << run.reports();
  EXPECT_EQ(run.diag.errors(), 0u) << run.reports();

  const std::string want_start =
      "semihosting: hello\nwritec\na line through SYS_WRITE\nnot written: 0\nopen file.txt: -1, errno 2\n"
      "typed: xyz\nnot read: 28\nclock ";
  ASSERT_EQ(host.written.substr(0, want_start.size()), want_start) << host.written;
  EXPECT_NE(host.written.find(" tickfreq 1000000 time after 2020\n"), std::string::npos) << host.written;
  EXPECT_EQ(host.written.find("still running"), std::string::npos) << "the program went on after its exit";
  // The clocks: centiseconds and microseconds of simulated time, as of the calls.
  unsigned clock = 0, elapsed = 0;
  ASSERT_EQ(std::sscanf(host.written.c_str() + want_start.size(), "%u elapsed %u", &clock, &elapsed), 2);
  const double now_us = to_seconds(run.sched.now()) * 1e6;
  EXPECT_GT(elapsed, 1000u);
  EXPECT_LE(elapsed, now_us);
  EXPECT_EQ(clock, elapsed / 10'000) << "SYS_CLOCK in centiseconds of the same clock";
}

INSTANTIATE_TEST_SUITE_P(Exits, SemihostedRun,
                         ::testing::Values(ExitCase{"ExtendedWithItsStatus", 7, 7},
                                           ExitCase{"ExtendedWithAnotherStatus", 42, 42},
                                           ExitCase{"ApplicationExit", 0, 0},
                                           ExitCase{"AnotherReasonIsAFailure", 0x100, 1}),
                         test_names::ByPrint{});

TEST(Semihosting, WithoutAHostTheBreakpointIsAFault) {
  ImageRun run("semihosting", 4'000'000);
  run.cpu.reset();
  run.cpu.run_until(10 * kPicosPerMs);
  ASSERT_FALSE(run.cpu.faults().empty());
  EXPECT_EQ(run.cpu.faults()[0].kind, fault_kind::kBreakpoint);
  std::uint16_t insn = 0;
  run.cpu.read_mem(run.cpu.faults()[0].pc, &insn, 2);
  EXPECT_EQ(insn, Semihosting::kBkpt);
}

}  // namespace
}  // namespace sim::test
