/*
 * Checks clock gating, block resets, flash wait states, voltage scaling, backup-domain protection
 * and bad-access reports of a simulated microcontroller. Tests act as firmware would: they write
 * registers by address, let simulated time pass with `run_for` or `run_until`, then read registers
 * back or query the model through `chip`. Complaints from the model are counted per block with
 * `warnings` or looked up with `said`, so a test depends on which earlier accesses already raised
 * one. A peripheral's clock enable has to be set before its registers respond, which is why most
 * tests begin with an RCC write.
 */
#include "case_name.h"
#include "mcu_test_support.h"

namespace mcu_test {
namespace {

class ChipTest : public Chip {
 protected:
  // Passes the fixture's own `w32` to the shared helper, so the clocks are switched on by ordinary
  // bus writes. Tests that look at reset or decoding call this first; otherwise a gated block's
  // zero could be mistaken for the result under test.
  void enable_all_clocks() {
    enable_block_clocks([this](std::uint32_t a, std::uint32_t v) { w32(a, v); });
  }
};

// One gated block. `written` has to differ from the register's reset value, or the check after the
// ignored write could not tell an ignored write from a stored one.
struct GateCase {
  const char* block;
  std::uint32_t enr, enable_bit;
  std::uint32_t address;  // a register with a non-zero reset value
  std::uint32_t written;  // a value the write would leave there
};
constexpr GateCase kGates[] = {
    {"GPIOA", addr::RCC_AHB2ENR, 1u << 0, addr::GPIOA + addr::MODER, 0x1234'5678},
    {"GPIOB", addr::RCC_AHB2ENR, 1u << 1, addr::GPIOB + addr::MODER, 0x0000'0001},
    {"ADC", addr::RCC_AHB2ENR, 1u << 13, addr::ADC_CFGR, 0x8000'2000},
    {"USART2", addr::RCC_APB1ENR1, 1u << 17, addr::USART2_BRR, 694},
    {"PWR", addr::RCC_APB1ENR1, 1u << 28, addr::PWR_CR1, 0x0000'0400},
    {"SYSCFG", addr::RCC_APB2ENR, 1u << 0, addr::SYSCFG_CFGR1, 0x0000'0001},
    {"SPI1", addr::RCC_APB2ENR, 1u << 12, addr::SPI1_CR2, 0x1700},
    {"FLASH", addr::RCC_AHB1ENR, 1u << 8, addr::FLASH_ACR, 0x0000'0601},
};

TEST_F(ChipTest, BlocksWithTheirClockOffReadZeroAndIgnoreWrites) {
  // Without this the FLASH row would fail its first check, as FLASH_ACR would read its reset value
  // instead of 0.
  w32(addr::RCC_AHB1ENR, 0);  // FLASHEN is on at reset
  for (const auto& g : kGates) {
    EXPECT_EQ(r32(g.address), 0u) << g.block << " reads 0 with its clock off";
    // This write goes out while the clock is off. Its effect can only be judged after the enable,
    // because a gated register reads 0 whatever it holds.
    w32(g.address, g.written);
    set_bits(g.enr, g.enable_bit);
    EXPECT_EQ(r32(g.address), sheet::reset_value(g.address)) << g.block << ": the write with the clock off was ignored";
    // The same value again, now with the clock on: it must stick, which shows that the gate and
    // not the value made the first write vanish.
    w32(g.address, g.written);
    EXPECT_EQ(r32(g.address), g.written) << g.block;
    clear_bits(g.enr, g.enable_bit);
    EXPECT_EQ(r32(g.address), 0u) << g.block;
  }
  // EXTI and RCC have no enable bit.
  EXPECT_EQ(r32(addr::EXTI_IMR1), sheet::reset_value(addr::EXTI_IMR1));
}

TEST_F(ChipTest, RccResetBitResetsTheBlockAndHoldsIt) {
  enable_all_clocks();
  w32(addr::GPIOA + addr::MODER, 0x5555'5555);
  w32(addr::GPIOA + addr::ODR, 0x00FF);
  EXPECT_TRUE(chip.gpio('A').pin_level(3));
  // The reset bit is held, not pulsed, so the next two checks see the block during reset. The
  // clock enable stays on throughout, so the 0 read from MODER comes from the reset and not from
  // gating.
  set_bits(addr::RCC_AHB2RSTR, 1u << 0);
  EXPECT_EQ(r32(addr::GPIOA + addr::MODER), 0u) << "held in reset: no access";
  EXPECT_FALSE(chip.gpio('A').pin_level(3)) << "the pads went back to analog";
  clear_bits(addr::RCC_AHB2RSTR, 1u << 0);
  // Releasing the reset gives the reset value, not the 0x5555'5555 written before, so the
  // configuration was lost and not merely hidden.
  EXPECT_EQ(r32(addr::GPIOA + addr::MODER), sheet::reset_value(addr::GPIOA + addr::MODER));
  EXPECT_EQ(r32(addr::GPIOA + addr::ODR), 0u);
  EXPECT_EQ(r32(addr::GPIOB + addr::MODER), sheet::reset_value(addr::GPIOB + addr::MODER)) << "GPIOB untouched";
  // Same for SPI1 on APB2.
  w32(addr::SPI1_CR1, 0x0304);
  set_bits(addr::RCC_APB2RSTR, 1u << 12);
  clear_bits(addr::RCC_APB2RSTR, 1u << 12);
  EXPECT_EQ(r32(addr::SPI1_CR1), 0u);
}

// One combination of MSI clock, voltage range and wait states, and whether the FLASH model should
// complain about it.
struct LatencyCase {
  unsigned msirange;  // HCLK = MSI
  unsigned vos;
  unsigned latency;
  bool warns;
};
void PrintTo(const LatencyCase& c, std::ostream* os) {
  *os << sim::strprintf("MSI range %u, VOS %u, %u WS", c.msirange, c.vos, c.latency);
}
class FlashLatency : public ChipTest, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(FlashLatency, TooFewWaitStatesForHclkAndRangeAreReported) {
  const auto& c = GetParam();
  // PWR's clock must be on, or the voltage range written to PWR_CR1 below would be ignored.
  set_bits(addr::RCC_APB1ENR1, 1u << 28);
  // The latency goes in before the range and the clock change, so the final clock is judged
  // against the latency under test.
  w32(addr::FLASH_ACR, 0x600 | c.latency);
  w32(addr::PWR_CR1, c.vos << 9);
  // Replaces the range field in bits 7:4 and sets bit 3, which makes the MSI take its range from
  // this register. From the reset value 0x63, range 9 gives 0x03 | 0x90 | 0x08 = 0x9B.
  w32(addr::RCC_CR, (r32(addr::RCC_CR) & ~0xF0u) | (c.msirange << 4) | (1u << 3));
  // Only the presence of a report matters here, not how many of the three writes raised one.
  EXPECT_EQ(warnings("FLASH") > 0, c.warns)
      << "MSI range " << c.msirange << " VOS " << c.vos << " latency " << c.latency << "\n"
      << log();
}
INSTANTIATE_TEST_SUITE_P(Cases, FlashLatency,
                         ::testing::Values(LatencyCase{8, 1, 0, false},                               // 16 MHz, 0 WS
                                           LatencyCase{9, 1, 0, true},                                // 24 MHz needs 1
                                           LatencyCase{9, 1, 1, false}, LatencyCase{11, 1, 1, true},  // 48 MHz needs 2
                                           LatencyCase{11, 1, 2, false},
                                           LatencyCase{7, 2, 1, false},  // 8 MHz range 2: 1 WS
                                           LatencyCase{7, 2, 0, true},
                                           LatencyCase{9, 2, 3, false},   // 24 MHz range 2: 3 WS
                                           LatencyCase{10, 2, 4, true}),  // 32 MHz above range 2
                         test_names::ByPrint{});

TEST_F(ChipTest, Switching80MHzBeforeRaisingLatencyIsReportedOnce) {
  // The multiplier field holds 0x28 = 40 and the output divider is 2, so the 4 MHz MSI gives 4 x
  // 40 / 2 = 80 MHz.
  w32(addr::RCC_PLLCFGR, 0x0100'2801);
  set_bits(addr::RCC_CR, 1u << 24);
  // The PLL has to be locked before RCC_CFGR selects it as the system clock.
  run_for(sim::Rcc::kPllLock);
  w32(addr::RCC_CFGR, 3);
  EXPECT_EQ(warnings("FLASH"), 1u) << log();
  EXPECT_TRUE(said("FLASH", sim::Category::GuestError)) << "needs 4 wait states";
  // Four wait states satisfy 80 MHz and add no report. The drop to three on the next line brings
  // the second one, so a problem that was cured and comes back is counted anew.
  w32(addr::FLASH_ACR, 0x604);
  w32(addr::FLASH_ACR, 0x603);  // lowering again while at 80 MHz
  EXPECT_EQ(warnings("FLASH"), 2u);
  EXPECT_EQ(chip.flash().required_latency(), 4u);
}

TEST_F(ChipTest, VoltageScalingFlagClearsAfterSettling) {
  set_bits(addr::RCC_APB1ENR1, 1u << 28);
  w32(addr::PWR_CR1, 2u << 9);
  EXPECT_TRUE(r32(addr::PWR_SR2) & (1u << 10));
  // Stops one picosecond short of the settling time, so the flag is pinned to clear exactly at
  // `kVosSettle` and not earlier.
  run_for(sim::Pwr::kVosSettle - 1);
  EXPECT_TRUE(r32(addr::PWR_SR2) & (1u << 10));
  run_for(1);
  EXPECT_FALSE(r32(addr::PWR_SR2) & (1u << 10));
  EXPECT_EQ(chip.pwr().vos_range(), 2u);
  // The refused value leaves range 2 in force, so a bad write cannot move the regulator to an
  // undefined range.
  w32(addr::PWR_CR1, 3u << 9);  // not a range
  EXPECT_EQ(chip.pwr().vos_range(), 2u);
  EXPECT_TRUE(said("PWR", sim::Category::GuestError)) << "not allowed";
}

// Port H's pull control is at 0x58/0x5C, with PH0, PH1 and PH3; port F's offsets (0x48/0x4C)
// hold nothing on this part.
TEST_F(ChipTest, PortHPullControlIsWhereThePartHasIt) {
  set_bits(addr::RCC_APB1ENR1, 1u << 28);
  for (const std::uint32_t a : {addr::PWR_PUCRH, addr::PWR_PDCRH}) {
    // All ones are written to find out which bits exist: 0x0B is bits 0, 1 and 3, matching the
    // three pins.
    w32(a, 0xFFFF'FFFF);
    EXPECT_EQ(r32(a), 0x0000'000Bu) << std::hex << a;
    w32(a, 0);
    EXPECT_EQ(r32(a), 0u) << std::hex << a;
  }
  EXPECT_EQ(all_warnings(), 0u) << log();
  for (const std::uint32_t port_f : {addr::PWR_PUCRA + 0x28, addr::PWR_PUCRA + 0x2C}) {
    // Taken afresh for each address, since the first one already leaves a report behind and each
    // access must add exactly one.
    const std::size_t before = warnings("PWR");
    w32(port_f, 1);
    EXPECT_EQ(warnings("PWR"), before + 1) << std::hex << port_f << ": no register there\n" << log();
  }
}

TEST_F(ChipTest, BackupDomainNeedsDbp) {
  set_bits(addr::RCC_APB1ENR1, 1u << 28);
  // Refused because the backup domain is still locked. The value is dropped and not kept for
  // later, so the same write is repeated once PWR_CR1 bit 8 opens the domain.
  w32(addr::RCC_BDCR, 1);  // LSEON
  EXPECT_EQ(r32(addr::RCC_BDCR), 0u);
  EXPECT_TRUE(said("RCC", sim::Category::GuestError)) << "write-protected";
  set_bits(addr::PWR_CR1, 1u << 8);
  w32(addr::RCC_BDCR, 1);
  // `run_until` returns the time it took, so this checks the exact startup delay; the three
  // seconds are only a limit. Bit 1 is the oscillator's ready flag.
  EXPECT_EQ(run_until([&] { return r32(addr::RCC_BDCR) & 2u; }, 3 * sim::kPicosPerSecond), sim::Rcc::kLseStartup);
  EXPECT_EQ(chip.rcc().lse_hz(), 32'768u);
}

TEST_F(ChipTest, UnknownOffsetsAndBadAccessesAreReported) {
  enable_all_clocks();
  EXPECT_EQ(r32(addr::RCC + 0x24), 0u);  // a hole in the RCC map
  EXPECT_TRUE(said("RCC", sim::Category::GuestError)) << "no register";
  r32(addr::ADC + 0x100);  // ADC2 slot: absent on this part
  EXPECT_TRUE(said("ADC1", sim::Category::GuestError)) << "no register";
  // Four bytes from offset 2 cover offsets 2 to 5, the upper half of the register at 0 and the
  // lower half of the one at 4.
  bus.read(addr::GPIOA + 0x02, 4);  // crosses two registers
  EXPECT_TRUE(said("GPIOA", sim::Category::GuestError)) << "crosses";
}

}  // namespace
}  // namespace mcu_test
