/*
 * Drives the clock controller through its registers on the bus and compares the resulting
 * frequencies, ready bits and reports with worked values. Most cases begin at the reset clock, MSI
 * at 4 MHz, or call clock_80mhz() first to put the PLL behind the system clock. A register access
 * by itself moves no simulated time, so a lock or start-up time is counted from the write that
 * switched the source on, and run_for() or run_until() has to run the scheduler before the source
 * becomes ready. The parameterised suites cover the prescaler codes, bad PLL settings and an MSI
 * that is off frequency.
 */
#include "case_name.h"
#include "mcu_test_support.h"

namespace mcu_test {
namespace {

using sim::Rcc;

class RccTest : public Chip {
 protected:
  sim::Rcc& rcc() { return chip.rcc(); }
};

TEST_F(RccTest, FirmwareClockTreeGives80MHzSystemAnd32MHzAdcClock) {
  EXPECT_EQ(rcc().msi_hz(), 4'000'000u);
  EXPECT_EQ(rcc().sysclk_hz(), 4'000'000u);
  clock_80mhz();
  EXPECT_EQ(rcc().pll_r_hz(), 80'000'000u);
  EXPECT_EQ(rcc().sysclk_hz(), 80'000'000u);
  EXPECT_EQ(rcc().hclk_hz(), 80'000'000u);
  EXPECT_EQ(rcc().pclk1_hz(), 80'000'000u);
  EXPECT_EQ(rcc().pclk2_hz(), 80'000'000u);
  EXPECT_EQ(rcc().pllsai1_r_hz(), 32'000'000u);
  EXPECT_EQ(rcc().adc_kernel_hz(), 32'000'000u);
  EXPECT_EQ(rcc().usart2_kernel_hz(), 80'000'000u);  // CCIPR.USART2SEL = PCLK1 at reset
  EXPECT_EQ(r32(addr::RCC_CFGR) & 0xF, 0xFu) << "SW = SWS = PLL";
  // No warning of any kind is allowed here, so the order inside clock_80mhz() matters: the flash
  // wait states go up before the switch to 80 MHz, and a PLL is selected once its ready bit is
  // set.
  EXPECT_EQ(all_warnings(), 0u) << log();
}

TEST_F(RccTest, PllLocksAfterItsLockTimeAndSwitchWaitsForIt) {
  w32(addr::FLASH_ACR, 4);
  w32(addr::RCC_PLLCFGR, 0x0100'2801);
  set_bits(addr::RCC_CR, 1u << 24);
  // Selecting the PLL before it has locked: the switch waits, with a warning.
  w32(addr::RCC_CFGR, 3);
  EXPECT_TRUE(said("RCC", sim::Category::GuestError)) << "not ready";
  EXPECT_EQ((r32(addr::RCC_CFGR) >> 2) & 3u, 0u);
  // Stops one picosecond short of the lock time to prove that the PLL is neither ready nor
  // selected early; the single picosecond that follows completes both.
  run_for(Rcc::kPllLock - 1);
  EXPECT_FALSE(r32(addr::RCC_CR) & (1u << 25));
  EXPECT_EQ(rcc().sysclk_hz(), 4'000'000u);
  run_for(1);
  EXPECT_TRUE(r32(addr::RCC_CR) & (1u << 25));
  // CFGR has not been written again since the early request, so SWS = 3 shows that the request was
  // kept and carried out at the moment of lock.
  EXPECT_EQ((r32(addr::RCC_CFGR) >> 2) & 3u, 3u);
  EXPECT_EQ(rcc().sysclk_hz(), 80'000'000u);
}

// The power hook fires for what changes the block's supply current (a clock, an oscillator, an
// enable) and for nothing else.
TEST_F(RccTest, PowerHookFiresOnClocksOscillatorsAndEnablesOnly) {
  unsigned calls = 0;
  rcc().power_changed.connect_forever([&] { ++calls; });
  struct Step {
    const char* what;
    std::function<void()> act;
    bool fires;
  };
  // The steps share one chip and run in this order. The repeated USART2 enable is silent because
  // the first step already set the bit, and HSI16 becomes ready in its step because the step
  // before switched it on.
  const std::vector<Step> steps = {
      {"USART2 clock enabled", [&] { set_bits(addr::RCC_APB1ENR1, 1u << 17); }, true},
      {"the same enable written again", [&] { set_bits(addr::RCC_APB1ENR1, 1u << 17); }, false},
      {"a sleep-mode enable (no current while running)",
       [&] {
         w32(addr::RCC + 0x6C, 0); /* AHB2SMENR */
       },
       false},
      {"HSI16 switched on", [&] { set_bits(addr::RCC_CR, 1u << 8); }, true},
      {"HSI16 ready (a clock appears)", [&] { run_for(Rcc::kHsiStartup); }, true},
      {"nothing happens", [&] { run_for(Rcc::kHsiStartup); }, false},
      {"SPI1 clock enabled", [&] { set_bits(addr::RCC_APB2ENR, 1u << 12); }, true},
  };
  for (const auto& s : steps) {
    const unsigned before = calls;
    s.act();
    // Compares counts around the step, so a step that fires the hook several times still passes as
    // firing.
    EXPECT_EQ(calls > before, s.fires) << s.what;
  }
  EXPECT_FALSE(rcc().pll_on());
  clock_80mhz();
  EXPECT_TRUE(rcc().pll_on());
  EXPECT_TRUE(rcc().pllsai1_on());
  EXPECT_EQ(rcc().main_pll_vco_hz(), 160'000'000u);  // 4 MHz x 40
  EXPECT_EQ(rcc().pllsai1_vco_hz(), 64'000'000u);    // 4 MHz x 16
}

TEST_F(RccTest, HsiReadyAfterStartupTime) {
  set_bits(addr::RCC_CR, 1u << 8);
  EXPECT_FALSE(r32(addr::RCC_CR) & (1u << 10));
  EXPECT_EQ(rcc().hsi16_hz(), 0u);
  // run_until() returns the time it took and tests the condition after each event, so equality
  // here pins the start-up time to the picosecond.
  EXPECT_EQ(run_until([&] { return r32(addr::RCC_CR) & (1u << 10); }), Rcc::kHsiStartup);
  EXPECT_EQ(rcc().hsi16_hz(), 16'000'000u);
  w32(addr::RCC_CFGR, 1);
  EXPECT_EQ((r32(addr::RCC_CFGR) >> 2) & 3u, 1u) << "SWS follows SW at once when the clock is ready";
  EXPECT_EQ(rcc().sysclk_hz(), 16'000'000u);
}

struct PrescalerCase {
  std::uint32_t hpre, ppre1, ppre2;
  std::uint64_t hclk, pclk1, pclk2;
};
// googletest finds this overload through the parameter's namespace and prints the codes instead of
// raw bytes.
void PrintTo(const PrescalerCase& c, std::ostream* os) {
  *os << sim::strprintf("HPRE %u PPRE1 %u PPRE2 %u", c.hpre, c.ppre1, c.ppre2);
}
class RccPrescalers : public RccTest, public ::testing::WithParamInterface<PrescalerCase> {};

TEST_P(RccPrescalers, BusClocksFollowCfgr) {
  const auto& c = GetParam();
  clock_80mhz();
  // Writes the whole register, so SW = 3 has to be repeated or the system clock would go back to
  // MSI. With HPRE 1001 (/4), PPRE1 110 (/8) and PPRE2 111 (/16), 80 MHz gives HCLK 20 MHz, PCLK1
  // 2.5 MHz and PCLK2 1.25 MHz.
  w32(addr::RCC_CFGR, 3u | (c.hpre << 4) | (c.ppre1 << 8) | (c.ppre2 << 11));
  EXPECT_EQ(rcc().hclk_hz(), c.hclk);
  EXPECT_EQ(rcc().pclk1_hz(), c.pclk1);
  EXPECT_EQ(rcc().pclk2_hz(), c.pclk2);
  EXPECT_EQ(rcc().usart2_kernel_hz(), c.pclk1);
}
// A code with its top bit clear does not divide, which the 0111 and 011 row checks. HPRE has no
// /32: 1011 is /16 (5 MHz) and the next code, 1100, is already /64 (1.25 MHz), up to 1111 for /512
// (156.25 kHz).
INSTANTIATE_TEST_SUITE_P(Codes, RccPrescalers,
                         ::testing::Values(PrescalerCase{0b0000, 0b000, 0b000, 80'000'000, 80'000'000, 80'000'000},
                                           PrescalerCase{0b0111, 0b011, 0b100, 80'000'000, 80'000'000, 40'000'000},
                                           PrescalerCase{0b1000, 0b100, 0b101, 40'000'000, 20'000'000, 10'000'000},
                                           PrescalerCase{0b1001, 0b110, 0b111, 20'000'000, 2'500'000, 1'250'000},
                                           PrescalerCase{0b1011, 0b000, 0b000, 5'000'000, 5'000'000, 5'000'000},
                                           PrescalerCase{0b1100, 0b000, 0b000, 1'250'000, 1'250'000, 1'250'000},
                                           PrescalerCase{0b1111, 0b000, 0b000, 156'250, 156'250, 156'250}),
                         test_names::ByPrint{});

TEST_F(RccTest, MsiRangeComesFromCrOnlyAfterMsirgsel) {
  const std::pair<std::uint32_t, std::uint64_t> ranges[] = {{0, 100'000},    {5, 2'000'000},  {7, 8'000'000},
                                                            {8, 16'000'000}, {9, 24'000'000}, {11, 48'000'000}};
  // Without MSIRGSEL the range is CSR.MSISRANGE (4 MHz), whatever CR.MSIRANGE says.
  w32(addr::RCC_CR, (r32(addr::RCC_CR) & ~0xF0u) | (8u << 4));
  EXPECT_EQ(rcc().msi_hz(), 4'000'000u);
  for (auto [code, hz] : ranges) {
    w32(addr::RCC_CR, (r32(addr::RCC_CR) & ~0xF0u) | (code << 4) | (1u << 3));
    EXPECT_EQ(rcc().msi_hz(), hz) << "MSIRANGE " << code;
    EXPECT_EQ(rcc().sysclk_hz(), hz);
  }
  // MSIRGSEL cannot be cleared by software.
  clear_bits(addr::RCC_CR, 1u << 3);
  EXPECT_TRUE(r32(addr::RCC_CR) & (1u << 3));
}

TEST_F(RccTest, ClockChangeListenersSeeEveryChangeAndOnlyChanges) {
  int calls = 0;
  std::uint64_t seen = 0;
  rcc().clock_changed.connect_forever([&] {
    ++calls;
    seen = rcc().hclk_hz();
  });
  set_bits(addr::RCC_APB2ENR, 1u << 12);  // an enable bit changes no clock
  // CFGR already selects MSI undivided, so this write changes nothing and must stay silent.
  w32(addr::RCC_CFGR, 0);
  EXPECT_EQ(calls, 0);
  w32(addr::RCC_CFGR, 0b1000u << 4);  // HCLK = MSI / 2
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, 2'000'000u);
  clock_80mhz();
  // clock_80mhz() rewrites just the SW bits of CFGR, so HPRE = /2 survives and the listener reads
  // 80 / 2 = 40 MHz.
  EXPECT_EQ(seen, 40'000'000u);  // the switch to PLL was announced with the prescaler applied
}

// `locks` separates settings that leave the PLL without an input, which never becomes ready, from
// those out of range, which are reported but still lock.
struct PllErrorCase {
  const char* what;
  std::uint32_t pllcfgr;
  const char* message_part;
  bool locks;
};
void PrintTo(const PllErrorCase& c, std::ostream* os) { *os << c.what; }
class RccPllErrors : public RccTest, public ::testing::WithParamInterface<PllErrorCase> {};

TEST_P(RccPllErrors, BadConfigurationIsReported) {
  const auto& c = GetParam();
  w32(addr::RCC_PLLCFGR, c.pllcfgr);
  set_bits(addr::RCC_CR, 1u << 24);
  EXPECT_TRUE(said("RCC", sim::Category::GuestError)) << c.message_part << c.what << "\n" << log();
  // Twice the lock time, so a clear ready bit means the PLL will not lock, not that it was read
  // too soon.
  run_for(2 * Rcc::kPllLock);
  EXPECT_EQ((r32(addr::RCC_CR) >> 25) & 1u, c.locks ? 1u : 0u) << c.what;
}
// N sits in bits 14:8 and M - 1 in bits 6:4. 0x58 is N = 88, so the VCO is 4 x 88 = 352 MHz; 0x0A
// is N = 10, 40 MHz; 0x2811 has M = 2, an input of 2 MHz; 0x32 is N = 50, and 200 MHz / 2 gives
// 100 MHz at R.
INSTANTIATE_TEST_SUITE_P(Cases, RccPllErrors,
                         ::testing::Values(PllErrorCase{"no source", 0x0100'2800, "PLLSRC = 0", false},
                                           PllErrorCase{"HSE not fitted", 0x0100'2803, "not running", false},
                                           PllErrorCase{"VCO above 344 MHz", 0x0100'5801, "VCO", true},
                                           PllErrorCase{"VCO below 64 MHz", 0x0100'0A01, "VCO", true},
                                           PllErrorCase{"N above 86", 0x0100'5A01, "N = 90", true},
                                           PllErrorCase{"input below 4 MHz", 0x0100'2811, "input after M", true},
                                           PllErrorCase{"R above 80 MHz", 0x0100'3201, "above 80 MHz", true}),
                         test_names::ByPrint{});

TEST_F(RccTest, WritesThatTheHardwareRefusesOrForbids) {
  // MSI drives the system clock: it cannot be switched off.
  clear_bits(addr::RCC_CR, 1u);
  EXPECT_TRUE(r32(addr::RCC_CR) & 1u);
  EXPECT_EQ(rcc().sysclk_hz(), 4'000'000u);
  EXPECT_TRUE(said("RCC", sim::Category::GuestError)) << "cannot be switched off";
  // Reconfiguring the running PLL.
  clock_80mhz();
  // The refused MSI switch-off has already been counted, so the next check is relative to this
  // number.
  const auto before = warnings("RCC");
  w32(addr::RCC_PLLCFGR, 0x0100'2401);
  EXPECT_EQ(warnings("RCC"), before + 1);
  EXPECT_TRUE(said("RCC", sim::Category::GuestError)) << "while the PLL is on";
  // PLL drives SYSCLK: PLLON stays.
  clear_bits(addr::RCC_CR, 1u << 24);
  EXPECT_TRUE(r32(addr::RCC_CR) & (1u << 24));
}

// The way a bring-up enables the PLL's outputs: configure, switch on, lock, then enable R.
TEST_F(RccTest, PllOutputEnablesMayChangeWhileThePllRuns) {
  w32(addr::RCC_PLLCFGR, 0x0000'2801);
  set_bits(addr::RCC_CR, 1u << 24);
  run_for(Rcc::kPllLock);
  // Changes the R enable alone and leaves M, N and the source as they are, which is why it is
  // accepted; the later write moves N from 40 to 44.
  set_bits(addr::RCC_PLLCFGR, 1u << 24);  // PLLREN
  EXPECT_EQ(warnings("RCC"), 0u) << log();
  EXPECT_EQ(rcc().pll_r_hz(), 80'000'000u);
  w32(addr::RCC_PLLCFGR, 0x0100'2C01);  // N changed: still refused
  EXPECT_TRUE(said("RCC", sim::Category::GuestError)) << "while the PLL is on";
}

TEST_F(RccTest, ReadyInterruptFlagSetClearedAndOnLine5) {
  // The two fives in this test are different things: bit 5 of CIER, CIFR and CICR is the PLL's
  // ready flag, while irq.asserted(5) asks for the NVIC line.
  w32(addr::RCC_CIER, 1u << 5);  // PLLRDYIE
  w32(addr::RCC_PLLCFGR, 0x0100'2801);
  set_bits(addr::RCC_CR, 1u << 24);
  EXPECT_FALSE(irq.asserted(Rcc::kIrq));
  run_for(Rcc::kPllLock);
  EXPECT_EQ(r32(addr::RCC_CIFR), 1u << 5);
  EXPECT_TRUE(irq.asserted(5));
  w32(addr::RCC_CICR, 1u << 5);
  EXPECT_EQ(r32(addr::RCC_CIFR), 0u);
  EXPECT_FALSE(irq.asserted(5));
  // A ready event with its interrupt disabled leaves no flag.
  set_bits(addr::RCC_CR, 1u << 8);
  run_for(Rcc::kHsiStartup);
  EXPECT_EQ(r32(addr::RCC_CIFR), 0u);
}

TEST_F(RccTest, KernelClockSelections) {
  clock_80mhz();
  set_bits(addr::RCC_CR, 1u << 8);  // HSI16 for the USART2 case
  run_for(Rcc::kHsiStartup);
  // Halving PCLK1 makes selection 0 (PCLK1, 40 MHz) distinguishable from selection 1 (SYSCLK, 80
  // MHz). Selection 3 is the LSE, which was never started, so it gives 0.
  w32(addr::RCC_CFGR, 3u | (0b100u << 8));  // PCLK1 = 40 MHz
  const std::pair<std::uint32_t, std::uint64_t> usart[] = {{0, 40'000'000}, {1, 80'000'000}, {2, 16'000'000}, {3, 0}};
  for (auto [sel, hz] : usart) {
    w32(addr::RCC_CCIPR, (sel << 2) | (1u << 28));
    EXPECT_EQ(rcc().usart2_kernel_hz(), hz) << "USART2SEL " << sel;
  }
  const std::pair<std::uint32_t, std::uint64_t> adc[] = {{0, 0}, {1, 32'000'000}, {2, 0}, {3, 80'000'000}};
  for (auto [sel, hz] : adc) {
    w32(addr::RCC_CCIPR, sel << 28);
    EXPECT_EQ(rcc().adc_kernel_hz(), hz) << "ADCSEL " << sel;
  }
}

}  // namespace
}  // namespace mcu_test

namespace mcu_test {
namespace {

struct MsiErrorCase {
  std::int32_t ppm;
  std::uint64_t msi, hclk, adc;
};

// Spells the sign as a word, so -5000 and 5000 remain distinct in text as "minus 5000 ppm" and
// "plus 5000 ppm".
void PrintTo(const MsiErrorCase& c, std::ostream* os) {
  *os << (c.ppm < 0 ? "minus " : "plus ") << std::abs(c.ppm) << " ppm";
}

class RccMsiError : public Chip, public ::testing::WithParamInterface<MsiErrorCase> {};

// An untrimmed MSI off by some ppm: every clock taken from it follows, the checks on the PLL
// and the flash latency stay on what the firmware programmed.
TEST_P(RccMsiError, ClocksFromTheMsiFollowItsError) {
  const auto& c = GetParam();
  chip.rcc().set_msi_error_ppm(c.ppm);
  EXPECT_EQ(chip.rcc().msi_hz(), c.msi);
  clock_80mhz();
  EXPECT_EQ(chip.rcc().hclk_hz(), c.hclk);
  EXPECT_EQ(chip.rcc().adc_kernel_hz(), c.adc);
  // At +5000 ppm the real HCLK is 80.4 MHz, above the 80 MHz limit, yet the nominal value stays at
  // 80 MHz and no warning may appear.
  EXPECT_EQ(chip.rcc().hclk_nominal_hz(), 80'000'000u);
  EXPECT_EQ(all_warnings(), 0u) << log();
}

// The error scales through both PLLs: -5000 ppm makes MSI 4 MHz x 0.995 = 3.98 MHz, then x 40 / 2
// = 79.6 MHz for HCLK and x 16 / 2 = 31.84 MHz for the ADC.
INSTANTIATE_TEST_SUITE_P(Cases, RccMsiError,
                         ::testing::Values(MsiErrorCase{0, 4'000'000, 80'000'000, 32'000'000},
                                           MsiErrorCase{-5000, 3'980'000, 79'600'000, 31'840'000},
                                           MsiErrorCase{5000, 4'020'000, 80'400'000, 32'160'000},
                                           MsiErrorCase{-35000, 3'860'000, 77'200'000, 30'880'000}),
                         test_names::ByPrint{});

}  // namespace
}  // namespace mcu_test
