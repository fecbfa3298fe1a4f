// The node as the debugger sees it: the register file in description order, and the monitor.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <string>

#include "board/board.h"
#include "gdb/rsp.h"
#include "gdb/target.h"

namespace {

std::string le_hex(std::uint64_t v, unsigned bytes) {
  std::string raw(bytes, '\0');
  for (unsigned i = 0; i < bytes; ++i) raw[i] = static_cast<char>(v >> (8 * i));
  return sim::gdb::to_hex(raw);
}

class TargetTest : public ::testing::Test {
 protected:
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
  const unsigned numbers[] = {0, 12, 13, 14, 15, 16, 17, 32, 33, 34, 35, 36, 37, 38, 39};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const std::string reg = std::string("<reg name=\"") + names[i] + "\" bitsize=\"" +
                            (names[i][0] == 'd' ? "64" : "32") + "\" regnum=\"" + std::to_string(numbers[i]) + "\"";
    EXPECT_NE(xml.find(reg), std::string::npos) << reg;
  }
  EXPECT_EQ(sim::gdb::Target::register_count(), 40u);
  // 17 core and 6 system registers of 32 bits, 16 doubles and FPSCR.
  EXPECT_EQ(target.read_registers().size(), (17 + 6 + 1) * 8 + 16 * 16u);
}

TEST_F(TargetTest, DoubleRegistersAreTwoSingles) {
  ASSERT_TRUE(target.write_register(17 + 1, le_hex(0x1122'3344'5566'7788ull, 8)));  // d1
  EXPECT_EQ(board.cpu().reg(UC_ARM_REG_S2), 0x5566'7788u);
  EXPECT_EQ(board.cpu().reg(UC_ARM_REG_S3), 0x1122'3344u);
  board.cpu().set_reg(UC_ARM_REG_S31, 0x3F80'0000);  // 1.0f in the high half of d15
  EXPECT_EQ(target.read_register(32), le_hex(0x3F80'0000'0000'0000ull, 8));
}

TEST_F(TargetTest, WholeFileWritesAndReadsBack) {
  std::string g;
  for (unsigned n = 0; n < 17; ++n) g += le_hex(n == 15 ? 0x0800'0100 : n == 16 ? 0x0100'0000 : 0x1000 + n, 4);
  for (unsigned n = 0; n < 16; ++n) g += le_hex(0x4000'0000'0000'0000ull + n, 8);
  g += le_hex(0x0300'0000, 4);  // FPSCR: rounding mode bits
  g += le_hex(0x1000 + 13, 4) + le_hex(0x2000'1000, 4) + le_hex(1, 4) + le_hex(0x80, 4) + le_hex(0, 4) + le_hex(0, 4);
  ASSERT_TRUE(target.write_registers(g));
  EXPECT_EQ(target.read_registers(), g);
  EXPECT_EQ(board.cpu().reg(UC_ARM_REG_R7), 0x1007u);
  EXPECT_EQ(board.cpu().reg(UC_ARM_REG_PSP), 0x2000'1000u);
}

TEST_F(TargetTest, BadRegisterWritesAreRefused) {
  EXPECT_FALSE(target.write_register(40, le_hex(0, 4))) << "no register 40";
  EXPECT_FALSE(target.write_register(0, le_hex(0, 8))) << "r0 is 32 bits";
  EXPECT_FALSE(target.write_register(0, "zz000000"));
  EXPECT_FALSE(target.read_register(40));
  EXPECT_FALSE(target.write_registers(target.read_registers().substr(2)));
}

TEST_F(TargetTest, MonitorCommands) {
  const auto time = target.monitor("time");
  EXPECT_TRUE(time.ok);
  EXPECT_EQ(time.output, "simulated time 0.000000000 s\n");
  const auto reset = target.monitor("reset run");
  EXPECT_TRUE(reset.ok && reset.reset && reset.run);
  const auto halt = target.monitor("reset halt");
  EXPECT_TRUE(halt.ok && halt.reset && !halt.run);
  for (const char* bad : {"reset now", "reset halt please", "time 3", "frobnicate", ""}) {
    const auto r = target.monitor(bad);
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_NE(r.output.find("unknown monitor command"), std::string::npos) << bad;
  }
}

}  // namespace
