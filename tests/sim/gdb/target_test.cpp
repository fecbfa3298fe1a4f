// The node as the debugger sees it: the register file in description order, and the monitor.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <algorithm>
#include <string>

#include "../case_name.h"
#include "board/board.h"
#include "gdb/rsp.h"
#include "gdb/target.h"

namespace {

// Gives the lowest byte first, as the target's registers travel: le_hex(0x1234, 4) is "34120000".
// bytes must be at most 8, since a wider shift of a 64-bit value is undefined.
std::string le_hex(std::uint64_t v, unsigned bytes) {
  std::string raw(bytes, '\0');
  for (unsigned i = 0; i < bytes; ++i) raw[i] = static_cast<char>(v >> (8 * i));
  return sim::gdb::to_hex(raw);
}

class TargetTest : public ::testing::Test {
 protected:
  // The board is declared before the target that is built on it, so it is constructed first and
  // destroyed last.
  sim::Board board;
  sim::gdb::Target target{board};
};

TEST_F(TargetTest, DescriptionNamesTheMProfileFpuAndSystemRegisters) {
  const std::string& xml = sim::gdb::Target::description();
  EXPECT_NE(xml.find("<architecture>arm</architecture>"), std::string::npos);
  for (const char* feature : {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.vfp", "org.gnu.gdb.arm.m-system"})
    EXPECT_NE(xml.find(std::string("<feature name=\"") + feature + "\">"), std::string::npos) << feature;
  // Numbered in order: the g packet follows it.
  const char* names[] = {"r0",    "r12", "sp",  "lr",      "pc",      "xpsr",      "d0",     "d15",
                         "fpscr", "msp", "psp", "primask", "basepri", "faultmask", "control"};
  // The doubles take 17 to 32, so FPSCR is 33 and the system registers run from 34 to 39. Moving
  // any of these shifts every later value in the whole-file packet.
  const unsigned numbers[] = {0, 12, 13, 14, 15, 16, 17, 32, 33, 34, 35, 36, 37, 38, 39};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const std::string reg = std::string("<reg name=\"") + names[i] + "\" bitsize=\"" +
                            (names[i][0] == 'd' ? "64" : "32") + "\" regnum=\"" + std::to_string(numbers[i]) + "\"";
    EXPECT_NE(xml.find(reg), std::string::npos) << reg;
  }
  // 17 + 16 + 1 + 6 = 40 registers. In hex text a 32-bit register takes 8 digits and a double 16,
  // so the whole file is 24 * 8 + 16 * 16 = 448 characters.
  EXPECT_EQ(sim::gdb::Target::register_count(), 40u);
  // 17 core and 6 system registers of 32 bits, 16 doubles and FPSCR.
  EXPECT_EQ(target.read_registers().size(), (17 + 6 + 1) * 8 + 16 * 16u);
}

TEST_F(TargetTest, DoubleRegistersAreTwoSingles) {
  // Register dN overlaps s(2N) in its low half and s(2N+1) in its high half, so d1 must show up as
  // s2 and s3. The write goes through the debugger's number and the check through the CPU, so
  // swapped halves cannot cancel out.
  ASSERT_TRUE(target.write_register(17 + 1, le_hex(0x1122'3344'5566'7788ull, 8)));  // d1
  EXPECT_EQ(board.cpu().reg(UC_ARM_REG_S2), 0x5566'7788u);
  EXPECT_EQ(board.cpu().reg(UC_ARM_REG_S3), 0x1122'3344u);
  board.cpu().set_reg(UC_ARM_REG_S31, 0x3F80'0000);  // 1.0f in the high half of d15
  // Number 32 is 17 + 15, which is d15. The value set in s31 comes back in the upper 32 bits, with
  // s30 still zero below it.
  EXPECT_EQ(target.read_register(32), le_hex(0x3F80'0000'0000'0000ull, 8));
}

// Builds the file in description order with a different value in nearly every register, so that
// two registers exchanged on the way in or out would show in the comparison.
TEST_F(TargetTest, WholeFileWritesAndReadsBack) {
  std::string g;
  // PC and xPSR cannot take arbitrary patterns: PC gets an even address in flash and xPSR just the
  // Thumb bit (bit 24). The others get 0x1000 + n, so r7 is 0x1007.
  for (unsigned n = 0; n < 17; ++n) g += le_hex(n == 15 ? 0x0800'0100 : n == 16 ? 0x0100'0000 : 0x1000 + n, 4);
  for (unsigned n = 0; n < 16; ++n) g += le_hex(0x4000'0000'0000'0000ull + n, 8);
  g += le_hex(0x0300'0000, 4);  // FPSCR: rounding mode bits
  // In order: MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL. With CONTROL 0 the current stack
  // pointer is MSP, so MSP must repeat the 0x1000 + 13 given to sp above; two different values
  // could not both read back.
  g += le_hex(0x1000 + 13, 4) + le_hex(0x2000'1000, 4) + le_hex(1, 4) + le_hex(0x80, 4) + le_hex(0, 4) + le_hex(0, 4);
  ASSERT_TRUE(target.write_registers(g));
  EXPECT_EQ(target.read_registers(), g);
  EXPECT_EQ(board.cpu().reg(UC_ARM_REG_R7), 0x1007u);
  EXPECT_EQ(board.cpu().reg(UC_ARM_REG_PSP), 0x2000'1000u);
}

TEST_F(TargetTest, BadRegisterWritesAreRefused) {
  // The last valid number is 39, so 40 is the first one past the end.
  EXPECT_FALSE(target.write_register(40, le_hex(0, 4))) << "no register 40";
  EXPECT_FALSE(target.write_register(0, le_hex(0, 8))) << "r0 is 32 bits";
  // The length is right for 32 bits here, so the digits alone are the reason for the refusal.
  EXPECT_FALSE(target.write_register(0, "zz000000"));
  EXPECT_FALSE(target.read_register(40));
  // Dropping two digits leaves the file one byte short; a short file is refused as a whole.
  EXPECT_FALSE(target.write_registers(target.read_registers().substr(2)));
}

// The monitor answers with text and with flags for what should happen to the core. The flags are
// checked both ways, because a reset that asked for run and halt together would have no clear
// meaning.
TEST_F(TargetTest, MonitorCommands) {
  const auto time = target.monitor("time");
  EXPECT_TRUE(time.ok);
  EXPECT_EQ(time.output, "simulated time 0.000000000 s\n");
  const auto reset = target.monitor("reset run");
  EXPECT_TRUE(reset.ok && reset.reset && reset.run && !reset.halt);
  const auto plain = target.monitor("reset");
  EXPECT_TRUE(plain.ok && plain.reset && plain.run) << "reset alone runs, as OpenOCD's";
  for (const char* held : {"reset halt", "reset init"}) {
    const auto r = target.monitor(held);
    EXPECT_TRUE(r.ok && r.reset && r.halt && !r.run) << held;
    EXPECT_NE(r.output.find("target halted due to debug-request, current mode: Thread"), std::string::npos) << held;
  }
  const auto halt = target.monitor("halt");
  // A plain halt must not carry the reset flag, or stopping the program would also restart it.
  EXPECT_TRUE(halt.ok && halt.halt && !halt.reset);
  EXPECT_NE(halt.output.find("xPSR: 0x"), std::string::npos) << halt.output;
  const auto resume = target.monitor("resume");
  EXPECT_TRUE(resume.ok && resume.run && !resume.halt);
  EXPECT_NE(target.monitor("help").output.find("monitor mdw|mdh|mdb ADDR [COUNT]"), std::string::npos);
}

TEST_F(TargetTest, MonitorReadsAndWritesMemoryAndRegisters) {
  // Words, halfwords and bytes in SRAM, written and shown as OpenOCD shows them.
  ASSERT_TRUE(target.monitor("mww 0x20000100 0x11223344").ok);
  // The count of 2 fills 0x20000104 and 0x20000106 with the same halfword, which is why the second
  // word reads beefbeef below.
  ASSERT_TRUE(target.monitor("mwh 0x20000104 0xBEEF 2").ok);
  // The byte lands in the low half of the halfword at 0x2000010a, the fourth one shown by mdh,
  // giving 005a; the halfword before it was never written and reads 0000.
  ASSERT_TRUE(target.monitor("mwb 0x2000010a 0x5a").ok);
  // One address heads the line and the units follow it. The same memory is then read in smaller
  // units: the word 11223344 comes out as bytes 44 33 22 11, lowest address first.
  EXPECT_EQ(target.monitor("mdw 0x20000100 2").output, "0x20000100: 11223344 beefbeef\n");
  EXPECT_EQ(target.monitor("mdh 0x20000104 4").output, "0x20000104: beef beef 0000 005a\n");
  EXPECT_EQ(target.monitor("mdb 0x20000100 4").output, "0x20000100: 44 33 22 11\n");
  // 32 bytes a line: nine words are two lines.
  const std::string nine = target.monitor("mdw 0x20000000 9").output;
  EXPECT_EQ(std::count(nine.begin(), nine.end(), '\n'), 2);
  // The second line must start right after the first newline, with the address 32 bytes on.
  EXPECT_EQ(nine.find("0x20000020: "), nine.find('\n') + 1);
  // A peripheral register, read without side effects.
  EXPECT_EQ(target.monitor("mdw 0x40021000").output, "0x40021000: 00000063\n") << "RCC CR at reset: MSI on, ready";
  // Registers by name.
  ASSERT_TRUE(target.monitor("reg r3 0x1234").ok);
  EXPECT_EQ(board.cpu().reg(UC_ARM_REG_R3), 0x1234u);
  EXPECT_EQ(target.monitor("reg r3").output, "r3 (/32): 0x00001234\n");
  ASSERT_TRUE(target.monitor("reg s5 0x3f800000").ok);
  EXPECT_EQ(board.cpu().reg(UC_ARM_REG_S5), 0x3F80'0000u);
  const std::string all = target.monitor("reg").output;
  // rfind() with position 0 matches only at the start, so this pins the heading and the first
  // register.
  EXPECT_EQ(all.rfind("===== arm v7m registers\n(0) r0 (/32): 0x", 0), 0u) << all;
  EXPECT_NE(all.find("(39) control (/32): 0x"), std::string::npos);
  // The singles are listed after the 40 numbered registers, so s31 is 40 + 31 = 71.
  EXPECT_NE(all.find("(71) s31 (/32): 0x"), std::string::npos);
}

// One refused command and a part of the message it must give.
struct BadMonitor {
  const char* command;
  const char* says;
};

// An empty command would print as nothing, so it is given a word of its own.
void PrintTo(const BadMonitor& c, std::ostream* os) { *os << (*c.command ? c.command : "empty"); }

class MonitorRefuses : public TargetTest, public ::testing::WithParamInterface<BadMonitor> {};

TEST_P(MonitorRefuses, WithAClearMessage) {
  const auto r = target.monitor(GetParam().command);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.output.find(GetParam().says), std::string::npos) << r.output;
  // Refusals end with a newline like normal output, so the debugger's console stays in whole
  // lines.
  EXPECT_EQ(r.output.back(), '\n');
}

// Several cases sit right at a limit: 4097 is one over the largest count, s32 one past the last
// single, and 0x100 one past the largest byte. 0x100000000 is a multiple of 4 but needs 33 bits,
// so it gets the same refusal as a misaligned address. Two words from 0xfffffffc would need bytes
// beyond 0xffffffff. The value -1 is refused and not wrapped to 0xffffffff.
INSTANTIATE_TEST_SUITE_P(Cases, MonitorRefuses,
                         ::testing::Values(BadMonitor{"reset now", "reset: run, halt or init, not 'now'"},
                                           BadMonitor{"reset halt please", "unknown monitor command"},
                                           BadMonitor{"time 3", "unknown monitor command"},
                                           BadMonitor{"frobnicate", "unknown monitor command"},
                                           BadMonitor{"", "unknown monitor command"},
                                           BadMonitor{"mdw 0x20000002", "not a 4-byte aligned address"},
                                           BadMonitor{"mdw 0x100000000", "not a 4-byte aligned address"},
                                           BadMonitor{"mdw 0x20000000 0", "count '0' is not 1 to 4096"},
                                           BadMonitor{"mdb 0x20000000 4097", "count '4097' is not 1 to 4096"},
                                           BadMonitor{"mdw 0xfffffffc 2", "runs past the end of the address space"},
                                           BadMonitor{"mdw 0x60000000", "cannot read memory at 0x60000000"},
                                           BadMonitor{"mwb 0x20000000 0x100", "value '0x100' does not fit 1 byte(s)"},
                                           BadMonitor{"mww 0x20000000 -1", "value '-1' does not fit 4 byte(s)"},
                                           BadMonitor{"mww 0x60000000 1", "cannot write memory at 0x60000000"},
                                           BadMonitor{"reg r16", "no register 'r16'"},
                                           BadMonitor{"reg s32", "no register 's32'"},
                                           BadMonitor{"reg r0 zz", "value 'zz' does not fit r0"}),
                         test_names::ByPrint{});

}  // namespace
