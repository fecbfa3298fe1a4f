// A watchpoint stops right after the instruction that made the access, whatever its form
// (image access_forms): the registers, the flags, the memory, the instruction count and the
// clock are those of a run stopped by a breakpoint on the next instruction, inside a handler
// too; and both runs then end as a run that is never stopped. Stopping before the instruction
// instead (as GDB wants it), the core is as a breakpoint on the instruction leaves it, and a step
// then makes the access. (A conditional load or store of an IT block stops at the end of its
// block: the engine does not stop inside one.)
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <array>
#include <string>
#include <vector>

#include "case_name.h"
#include "image_fixture.h"
#include "thumb_decode.h"

namespace sim::test {
namespace {

constexpr std::uint64_t kHz = 8'000'000;
constexpr Picos kEnd = 5 * kPicosPerMs;

struct FormCase {
  const char* name;       // the instruction's label
  const char* data;       // the symbol watched ("": `address` alone)
  std::uint32_t address;  // added to the symbol's
  std::uint32_t length;
  WatchKind kind;
  unsigned exception;  // IPSR at the stop
  bool first = true;   // the instruction's first access: a stop before it can undo it
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

// What a stop shows of the core.
struct Seen {
  std::vector<std::uint32_t> regs;
  std::vector<std::uint8_t> data;
  std::uint64_t instructions = 0;
  Picos time = 0;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  static const char* names[] = {"r0", "r1", "r2", "r3",   "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12",
                                "sp", "lr", "pc", "xpsr", "s0", "s1", "s2", "s3", "s4", "s5", "s6",  "s7"};
  for (std::size_t i = 0; i < s.regs.size(); ++i) *os << names[i] << "=" << std::hex << s.regs[i] << " ";
  *os << "data";
  for (auto b : s.data) *os << " " << std::hex << unsigned{b};
  *os << std::dec << " instructions=" << s.instructions << " time=" << s.time;
}

Seen look(ImageRun& run, std::uint32_t data) {
  Seen s;
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) s.regs.push_back(run.cpu.reg(r));
  for (int r : {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR}) s.regs.push_back(run.cpu.reg(r));
  for (int r = UC_ARM_REG_S0; r <= UC_ARM_REG_S7; ++r) s.regs.push_back(run.cpu.reg(r));
  s.data.resize(32);
  if (!run.cpu.read_mem(data, s.data.data(), s.data.size())) s.data.clear();
  s.instructions = run.cpu.instructions();
  s.time = run.cpu.debugger().time();
  return s;
}

class WatchedForm : public ::testing::TestWithParam<FormCase> {};

TEST_P(WatchedForm, StopsRightAfterItsInstructionAsABreakpointThereWould) {
  const FormCase c = GetParam();
  ImageRun plain("access_forms", kHz);
  plain.cpu.reset();
  ASSERT_EQ(plain.cpu.run_until(kEnd), Cpu::StopReason::TimeReached);
  ASSERT_EQ(plain.word("done"), 0x600D'D0E5u) << plain.reports();

  // Stopped by a breakpoint on the instruction and on the one after it, and by the watchpoint
  // stopping after the instruction and before it.
  ImageRun at_insn("access_forms", kHz), at_next("access_forms", kHz), after("access_forms", kHz),
      before("access_forms", kHz);
  const std::uint32_t insn = at_next.code_address(c.name);
  std::uint16_t hw1 = 0;
  at_next.cpu.read_mem(insn, &hw1, 2);
  const std::uint32_t next = insn + (thumb::is_32bit(hw1) ? 4 : 2);
  const std::uint32_t data = (*c.data ? at_next.sym(c.data) : 0) + c.address;
  ImageRun* runs[] = {&at_insn, &at_next, &after, &before};

  // All from main on (the start-up code clears the data).
  for (ImageRun* run : runs) {
    run->cpu.reset();
    run->cpu.debugger().add_breakpoint(run->code_address("main"));
    ASSERT_EQ(run->cpu.run_until(kEnd), Cpu::StopReason::Debug);
    run->cpu.debugger().clear_points();
  }
  at_insn.cpu.debugger().add_breakpoint(insn);
  at_next.cpu.debugger().add_breakpoint(next);
  before.cpu.debugger().set_watch_stops_before(true);
  for (ImageRun* run : {&after, &before}) ASSERT_TRUE(run->cpu.debugger().add_watchpoint(data, c.length, c.kind));
  for (ImageRun* run : runs) ASSERT_EQ(run->cpu.run_until(kEnd), Cpu::StopReason::Debug);
  ASSERT_EQ(at_insn.cpu.debugger().event().kind, DebugEvent::Kind::Breakpoint);
  ASSERT_EQ(at_next.cpu.debugger().event().kind, DebugEvent::Kind::Breakpoint);
  for (ImageRun* run : {&after, &before}) {
    const DebugEvent e = run->cpu.debugger().event();
    ASSERT_EQ(e.kind, DebugEvent::Kind::Watchpoint);
    EXPECT_EQ(e.address, data);
    EXPECT_EQ(run->cpu.ipsr(), c.exception);
  }
  EXPECT_EQ(after.cpu.pc() & ~1u, next) << std::hex << "stopped at 0x" << after.cpu.pc();
  EXPECT_EQ(look(after, data & ~7u), look(at_next, data & ~7u)) << "after the instruction";
  if (c.first) {
    EXPECT_EQ(before.cpu.pc() & ~1u, insn) << std::hex << "stopped at 0x" << before.cpu.pc();
    EXPECT_EQ(look(before, data & ~7u), look(at_insn, data & ~7u)) << "on the instruction, its access not made";
    // A step from there makes the access, as GDB steps over a watchpoint's instruction.
    before.cpu.debugger().clear_points();
    before.cpu.debugger().single_step();
    ASSERT_EQ(before.cpu.run_until(kEnd), Cpu::StopReason::Debug);
  }
  EXPECT_EQ(look(before, data & ~7u), look(at_next, data & ~7u)) << "after the instruction";

  // Continued, each ends as the run that never stopped.
  for (ImageRun* run : runs) {
    run->cpu.debugger().clear_points();
    ASSERT_EQ(run->cpu.run_until(kEnd), Cpu::StopReason::TimeReached);
    EXPECT_EQ(run->word("done"), 0x600D'D0E5u) << run->reports();
    EXPECT_EQ(run->cpu.instructions(), plain.cpu.instructions());
    EXPECT_EQ(run->word("ticks"), plain.word("ticks"));
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, WatchedForm,
                         ::testing::Values(FormCase{"str_imm", "d_str_imm", 4, 4, WatchKind::Write, 0},
                                           FormCase{"strb_post", "d_strb_post", 0, 1, WatchKind::Write, 0},
                                           FormCase{"ldr_pre_wb", "d_ldr_pre_wb", 8, 4, WatchKind::Read, 0},
                                           FormCase{"ldrsh_reg", "d_ldrsh_reg", 6, 2, WatchKind::Read, 0},
                                           FormCase{"ldrd_imm", "d_ldrd_imm", 8, 4, WatchKind::Read, 0},
                                           FormCase{"strd_wb", "d_strd_wb", 4, 4, WatchKind::Write, 0, false},
                                           FormCase{"stm_wb", "d_stm_wb", 8, 4, WatchKind::Write, 0, false},
                                           FormCase{"ldm_plain", "d_ldm_plain", 4, 4, WatchKind::Read, 0, false},
                                           FormCase{"ldm_base_loaded", "d_ldm_base_loaded", 0, 4, WatchKind::Read, 0},
                                           FormCase{"stmdb_wb", "d_stmdb_wb", 4, 4, WatchKind::Write, 0, false},
                                           FormCase{"vstr_double", "d_vstr_double", 8, 4, WatchKind::Write, 0},
                                           FormCase{"vldr_single", "d_vldr_single", 4, 4, WatchKind::Read, 0},
                                           FormCase{"vstm_wb", "d_vstm_wb", 4, 4, WatchKind::Write, 0, false},
                                           FormCase{"str_then_call", "d_str_then_call", 0, 4, WatchKind::Write, 0},
                                           FormCase{"copy_stm", "d_copy_stm", 24, 4, WatchKind::Write, 0, false},
                                           FormCase{"copy_stm_word0", "d_copy_stm", 16, 4, WatchKind::Write, 0},
                                           FormCase{"copy_ldm", "copy_source", 20, 4, WatchKind::Read, 0, false},
                                           FormCase{"mmio_store", "", 0xE000'E014, 4, WatchKind::Write, 0},
                                           FormCase{"mmio_stm", "", 0xE000'E408, 4, WatchKind::Write, 0, false},
                                           FormCase{"mmio_cycles", "", 0xE000'1004, 4, WatchKind::Read, 0},
                                           FormCase{"tick_store", "ticks", 0, 4, WatchKind::Write, 15}),
                         test_names::ByPrint{});

TEST(WatchedFormInItBlock, StopsAtTheEndOfItsBlockAndTheRunStaysExact) {
  ImageRun plain("access_forms", kHz), watched("access_forms", kHz);
  plain.cpu.reset();
  plain.cpu.run_until(kEnd);
  watched.cpu.reset();
  watched.cpu.debugger().add_breakpoint(watched.code_address("main"));
  ASSERT_EQ(watched.cpu.run_until(kEnd), Cpu::StopReason::Debug);
  watched.cpu.debugger().clear_points();
  ASSERT_TRUE(watched.cpu.debugger().add_watchpoint(watched.sym("d_ldrb_it"), 1, WatchKind::Read));
  ASSERT_EQ(watched.cpu.run_until(kEnd), Cpu::StopReason::Debug);
  EXPECT_EQ(watched.cpu.debugger().event().kind, DebugEvent::Kind::Watchpoint);
  // The block ends with the case's return: the stop is in main, after the call.
  EXPECT_EQ(watched.cpu.pc() & ~1u, watched.code_address("after_ldrb_it"));
  watched.cpu.debugger().clear_points();
  ASSERT_EQ(watched.cpu.run_until(kEnd), Cpu::StopReason::TimeReached);
  EXPECT_EQ(watched.word("done"), 0x600D'D0E5u);
  EXPECT_EQ(watched.cpu.instructions(), plain.cpu.instructions());
}

}  // namespace
}  // namespace sim::test
