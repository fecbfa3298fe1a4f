/*
 * Exercises the GPIO port model and the EXTI lines fed by it. Tests configure pins through port
 * registers, play the outside world with `drive_pin`, and compare the pad level, the input
 * register and the reports. The EXTI tests take this one step further: a pad change passes through
 * the pin's input stage and the SYSCFG port selection to an edge detector, which sets a pending
 * bit and asserts an interrupt line. Pin state persists within a test, so the order of drives,
 * pulls and mode changes decides which edges and conflicts occur.
 */
#include "case_name.h"
#include "mcu_test_support.h"

namespace mcu_test {
namespace {

using sim::PinDrive;
using sim::PinMode;

// Port A helpers that rewrite a pin's two-bit field by read-modify-write and leave the other pins
// alone. For pin 8 the field is at bits 17:16.
class GpioTest : public Chip {
 protected:
  GpioTest() { w32(addr::RCC_AHB2ENR, 0b11); }  // GPIOA, GPIOB clocks
  sim::GpioPort& pa() { return chip.gpio('A'); }
  std::uint32_t a(std::uint32_t off) const { return addr::GPIOA + off; }
  // Pin `pin` of port A as an output (push-pull unless set otherwise).
  void output(int pin) { w32(a(addr::MODER), (r32(a(addr::MODER)) & ~(3u << 2 * pin)) | (1u << 2 * pin)); }
  // Clearing the field is enough, since mode 0 is input; pins come out of reset as analog (3)
  // unless the part sets them otherwise.
  void input(int pin) { w32(a(addr::MODER), r32(a(addr::MODER)) & ~(3u << 2 * pin)); }
  // `code` is the raw PUPDR value: 0 for no pull, 1 for up, 2 for down. It is not masked, so a
  // larger value would spill into the next pin's field.
  void pull(int pin, unsigned code) {
    w32(a(addr::PUPDR), (r32(a(addr::PUPDR)) & ~(3u << 2 * pin)) | (code << 2 * pin));
  }
};

// One write and the ODR it leaves, starting from ODR = 0x00F0.
struct OdrCase {
  const char* what;
  std::uint32_t offset;
  std::uint32_t value;
  // Access width in bytes; half-word and byte writes must touch only their own part of the
  // register.
  unsigned size;
  std::uint32_t odr;
};
void PrintTo(const OdrCase& c, std::ostream* os) { *os << c.what; }
class GpioOdrWrites : public GpioTest, public ::testing::WithParamInterface<OdrCase> {};

TEST_P(GpioOdrWrites, SetResetAndDirectWrites) {
  const auto& c = GetParam();
  // Twelve outputs cover the highest bit any row leaves set, bit 10 in 0x05F0, and match the
  // 0x0FFF mask on IDR below.
  for (int p = 0; p < 12; ++p) output(p);
  w32(a(addr::ODR), 0x00F0);
  // Goes to `bus` directly because the width varies from row to row.
  bus.write(a(c.offset), c.value, c.size);
  EXPECT_EQ(r32(a(addr::ODR)), c.odr) << c.what;
  for (int p = 0; p < 12; ++p) EXPECT_EQ(pa().pin_level(p), ((c.odr >> p) & 1u) != 0) << c.what << " pin " << p;
  EXPECT_EQ(r32(a(addr::IDR)) & 0x0FFF, c.odr & 0x0FFF) << "IDR follows the pads";
}
// Worked from 0x00F0: BSRR 0x0030'0000 resets bits 4 and 5, leaving 0x00C0. In 0x0010'0011 bit 4
// is both set and reset and stays 1, while bit 0 is set, giving 0x00F1. The half-word 0x0090 at
// BSRR + 2 resets bits 4 and 7, leaving 0x0060.
INSTANTIATE_TEST_SUITE_P(Cases, GpioOdrWrites,
                         ::testing::Values(OdrCase{"BSRR set", addr::BSRR, 0x0000'0003, 4, 0x00F3},
                                           OdrCase{"BSRR reset", addr::BSRR, 0x0030'0000, 4, 0x00C0},
                                           OdrCase{"BSRR set wins over reset", addr::BSRR, 0x0010'0011, 4, 0x00F1},
                                           OdrCase{"BSRR upper half-word resets", addr::BSRR + 2, 0x0090, 2, 0x0060},
                                           OdrCase{"BRR", addr::BRR, 0x0000'0081, 4, 0x0070},
                                           OdrCase{"ODR byte write to upper byte", addr::ODR + 1, 0x05, 1, 0x05F0},
                                           OdrCase{"ODR upper 16 bits ignored", addr::ODR, 0xFFFF'0001, 4, 0x0001}),
                         test_names::ByPrint{});

TEST_F(GpioTest, OpenDrainWithPullUpAndExternalDrive) {
  output(8);
  set_bits(a(addr::OTYPER), 1u << 8);
  pull(8, 1);
  // With open drain a 1 in ODR only lets go of the line, so the level now comes from the pull-up
  // or from another device.
  set_bits(a(addr::ODR), 1u << 8);
  EXPECT_TRUE(pa().pin_level(8)) << "released open drain is pulled up";
  EXPECT_TRUE(r32(a(addr::IDR)) & (1u << 8));
  pa().drive_pin(8, PinDrive::Low);  // another open-drain device pulls the line low
  EXPECT_FALSE(pa().pin_level(8));
  EXPECT_FALSE(r32(a(addr::IDR)) & (1u << 8));
  pa().drive_pin(8, PinDrive::Released);
  clear_bits(a(addr::ODR), 1u << 8);
  EXPECT_FALSE(pa().pin_level(8));
  EXPECT_EQ(warnings("GPIOA"), 0u) << "driving low against an open drain is no fight";
  // Without the pull the released line floats: it reads 0 and the first read says so.
  pull(8, 0);
  set_bits(a(addr::ODR), 1u << 8);
  EXPECT_TRUE(pa().floating(8));
  EXPECT_FALSE(r32(a(addr::IDR)) & (1u << 8));
  // A second read of the same floating pin, which must not add to the one report.
  r32(a(addr::IDR));
  EXPECT_EQ(warnings("GPIOA"), 1u) << log();
  EXPECT_TRUE(said("GPIOA", sim::Category::GuestError)) << "PA8 floating";
}

TEST_F(GpioTest, InputAndAnalogPadsFollowTheBoard) {
  // PA0 is analog at reset: the pad has the board's level, the input stage reads 0.
  EXPECT_EQ(pa().mode(0), PinMode::Analog);
  pa().drive_pin(0, PinDrive::High);
  EXPECT_TRUE(pa().pin_level(0));
  EXPECT_FALSE(r32(a(addr::IDR)) & 1u);
  input(0);
  EXPECT_TRUE(r32(a(addr::IDR)) & 1u);
  // The pad floats from here until the pull-down is set. IDR is not read in between, so the test
  // can still expect no reports.
  pa().drive_pin(0, PinDrive::Released);
  pull(0, 2);
  EXPECT_FALSE(pa().pin_level(0));
  pull(0, 1);
  EXPECT_TRUE(pa().pin_level(0));
  EXPECT_EQ(warnings("GPIOA"), 0u) << log();
}

TEST_F(GpioTest, PushPullAgainstTheBoardIsReportedOnce) {
  output(6);
  // The output latch is 0, so the pin drives low against the board's high: this starts the first
  // conflict.
  pa().drive_pin(6, PinDrive::High);
  EXPECT_FALSE(pa().pin_level(6)) << "the output wins on the pad";
  // Bit 22 is the reset bit of pin 6 (6 + 16).
  w32(a(addr::BSRR), 1u << 22);  // again low: still the same fight
  EXPECT_EQ(warnings("GPIOA"), 1u) << log();
  // The pin now agrees with the board, which ends the first conflict. That is why the opposite
  // drive on the next line counts as a second one.
  w32(a(addr::BSRR), 1u << 6);
  pa().drive_pin(6, PinDrive::Low);
  EXPECT_EQ(warnings("GPIOA"), 2u);
}

// The listener hears level changes, not register writes: eight steps follow the connection, but
// only four of them move the pad.
TEST_F(GpioTest, PinChangeListenersSeeEveryPadChangeOnly) {
  std::vector<bool> seen;
  pa().pin_changed(8).connect_forever([&](bool level) { seen.push_back(level); });
  output(8);                           // latch 0: the pad was floating low, no change
  w32(a(addr::BSRR), 1u << 8);         // high
  w32(a(addr::BSRR), 1u << 8);         // unchanged
  w32(a(addr::ODR), 0);                // low
  set_bits(a(addr::OTYPER), 1u << 8);  // open drain, still low
  pull(8, 1);
  w32(a(addr::ODR), 1u << 8);        // released, pulled up
  pa().drive_pin(8, PinDrive::Low);  // the board pulls it down
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false}));
}

TEST_F(GpioTest, AlternateFunctionsOfTheFirmwarePins) {
  // PA2 USART2_TX AF7, PA5/6/7 SPI1 AF5, PA15 USART2_RX AF3.
  std::uint32_t moder = r32(a(addr::MODER));
  // Starts from the current MODER and replaces only the listed pins, so the rest keep their reset
  // modes.
  for (int p : {2, 5, 6, 7, 15}) moder = (moder & ~(3u << 2 * p)) | (2u << 2 * p);
  w32(a(addr::MODER), moder);
  // Four bits per pin: pin 2 is at bit 8 and pin 5 at bit 20. AFRH starts over at pin 8, so pin 15
  // is at (15 - 8) x 4 = 28.
  w32(a(addr::AFRL), (7u << 8) | (5u << 20) | (5u << 24) | (5u << 28));
  w32(a(addr::AFRH), 3u << 28);
  // PA0 and PA8 were given no function and must still report 0.
  const std::pair<int, unsigned> af[] = {{2, 7}, {5, 5}, {6, 5}, {7, 5}, {15, 3}, {0, 0}, {8, 0}};
  for (auto [pin, fn] : af) EXPECT_EQ(pa().alternate(pin), fn) << "PA" << pin;
  for (int p : {2, 5, 6, 7, 15}) EXPECT_EQ(pa().mode(p), PinMode::Alternate) << "PA" << p;
  w32(a(addr::OSPEEDR), 3u << 10);
  EXPECT_EQ(pa().speed(5), sim::PinSpeed::VeryHigh);
  EXPECT_EQ(pa().pull(15), sim::PinPull::Up) << "PA15 keeps its reset pull-up";
}

// The lock takes three writes with the same pin mask: key bit 16 set, clear, set. Only then does
// the key bit read back as 1.
TEST_F(GpioTest, LockSequenceFreezesConfigurationOfLockedPins) {
  const std::uint32_t lck = 1u << 8;
  w32(a(addr::LCKR), (1u << 16) | lck);
  w32(a(addr::LCKR), lck);
  w32(a(addr::LCKR), (1u << 16) | lck);
  EXPECT_EQ(r32(a(addr::LCKR)), (1u << 16) | lck);
  const std::uint32_t before = r32(a(addr::MODER));
  // One write covers locked and unlocked pins alike: pin 8 keeps its old field, pin 9 changes, and
  // the attempt on the locked pin is reported.
  w32(a(addr::MODER), 0x5555'5555);  // all outputs
  EXPECT_EQ(pa().mode(8), PinMode::Analog) << "locked pin unchanged";
  EXPECT_EQ(pa().mode(9), PinMode::Output);
  EXPECT_EQ(r32(a(addr::MODER)) & (3u << 16), before & (3u << 16));
  EXPECT_TRUE(said("GPIOA", sim::Category::GuestError)) << "locked";
}

TEST_F(GpioTest, BrokenLockSequenceLocksNothing) {
  w32(a(addr::LCKR), (1u << 16) | 1u);
  w32(a(addr::LCKR), 2u);  // different pins in step 2
  w32(a(addr::LCKR), (1u << 16) | 1u);
  EXPECT_FALSE(r32(a(addr::LCKR)) & (1u << 16));
  // PA0 starts as analog, so its change to input proves that the configuration is still writable.
  input(0);
  EXPECT_EQ(pa().mode(0), PinMode::Input);
}

// ---- EXTI ----

class ExtiTest : public GpioTest {
 protected:
  // The SYSCFG clock is needed for the EXTICR writes that choose a line's port.
  ExtiTest() { set_bits(addr::RCC_APB2ENR, 1u); }  // SYSCFG
};

TEST_F(ExtiTest, FallingEdgeOnPa9SetsPendingAndRaisesExti9_5) {
  input(9);
  // The pad goes high before the falling edge is selected and unmasked, so only the later drop can
  // set the pending bit.
  pa().drive_pin(9, PinDrive::High);
  set_bits(addr::EXTI_FTSR1, 1u << 9);
  set_bits(addr::EXTI_IMR1, 1u << 9);
  pa().drive_pin(9, PinDrive::Low);
  EXPECT_EQ(r32(addr::EXTI_PR1), 1u << 9);
  EXPECT_TRUE(irq.asserted(23));
  // Writing 0 leaves it; writing 1 clears it and drops the line.
  w32(addr::EXTI_PR1, 0);
  EXPECT_EQ(r32(addr::EXTI_PR1), 1u << 9);
  w32(addr::EXTI_PR1, 1u << 9);
  EXPECT_EQ(r32(addr::EXTI_PR1), 0u);
  EXPECT_FALSE(irq.asserted(23));
  // Rising edges are not selected.
  pa().drive_pin(9, PinDrive::High);
  EXPECT_EQ(r32(addr::EXTI_PR1), 0u);
  EXPECT_FALSE(irq.asserted(23));
}

// The falling edge is selected and does happen, but the mask bit is left clear. The pull-up
// supplies the high level the edge starts from.
TEST_F(ExtiTest, MaskedLineNeitherPendsNorInterrupts) {
  input(9);
  pull(9, 1);
  set_bits(addr::EXTI_FTSR1, 1u << 9);
  pa().drive_pin(9, PinDrive::Low);
  EXPECT_EQ(r32(addr::EXTI_PR1), 0u);
  EXPECT_FALSE(irq.asserted(23));
}

TEST_F(ExtiTest, LineFollowsThePortSyscfgSelects) {
  set_bits(addr::EXTI_FTSR1, 1u << 9);
  set_bits(addr::EXTI_IMR1, 1u << 9);
  input(9);
  pa().drive_pin(9, PinDrive::High);
  chip.gpio('B').drive_pin(9, PinDrive::High);
  w32(addr::GPIOB + addr::MODER, r32(addr::GPIOB + addr::MODER) & ~(3u << 18));
  w32(addr::SYSCFG_EXTICR3, 1u << 4);  // EXTI9 <- PB9
  pa().drive_pin(9, PinDrive::Low);
  EXPECT_EQ(r32(addr::EXTI_PR1), 0u) << "PA9 no longer drives line 9";
  chip.gpio('B').drive_pin(9, PinDrive::Low);
  EXPECT_EQ(r32(addr::EXTI_PR1), 1u << 9);
  // An analog pin gives the EXTI a constant 0 whatever the pad does.
  w32(addr::EXTI_PR1, 1u << 9);
  w32(addr::SYSCFG_EXTICR3, 0);
  // With PA9 selected again but analog, the high-to-low swing below would pend if the pin were
  // still an input.
  set_bits(a(addr::MODER), 3u << 18);
  pa().drive_pin(9, PinDrive::High);
  pa().drive_pin(9, PinDrive::Low);
  EXPECT_EQ(r32(addr::EXTI_PR1), 0u);
}

TEST_F(ExtiTest, EachLineRaisesItsGroupInterrupt) {
  const std::pair<unsigned, unsigned> groups[] = {{0, 6},  {1, 7},  {3, 9},   {4, 10},
                                                  {5, 23}, {9, 23}, {10, 40}, {15, 40}};
  w32(addr::EXTI_IMR1, r32(addr::EXTI_IMR1) | 0xFFFF);
  for (auto [line, nvic] : groups) {
    // The software trigger pends a line without a pad or edge selection, so all groups can be
    // tested the same way.
    w32(addr::EXTI_SWIER1, 1u << line);
    EXPECT_EQ(r32(addr::EXTI_PR1), 1u << line);
    // Checks each group interrupt in turn, so a line that also raised a neighbour's interrupt
    // would be caught.
    for (unsigned other : {6u, 7u, 8u, 9u, 10u, 23u, 40u})
      EXPECT_EQ(irq.asserted(other), other == nvic) << "line " << line;
    // Must be cleared before the next pass, which expects only its own line in EXTI_PR1.
    w32(addr::EXTI_PR1, 1u << line);
    EXPECT_FALSE(irq.asserted(nvic));
  }
  // Two pending lines of one group: the line stays up until both are cleared.
  w32(addr::EXTI_SWIER1, (1u << 5) | (1u << 7));
  w32(addr::EXTI_PR1, 1u << 5);
  EXPECT_TRUE(irq.asserted(23));
  w32(addr::EXTI_PR1, 1u << 7);
  EXPECT_FALSE(irq.asserted(23));
}

TEST_F(ExtiTest, DirectLinesHaveNoEdgeConfiguration) {
  // Lines 17 and 23.. come straight from peripherals.
  w32(addr::EXTI_RTSR1, 0xFFFF'FFFF);
  // All ones were written; bits 0 to 16 and 18 to 22 remain, while bit 17 and bits 23 to 31 read
  // 0.
  EXPECT_EQ(r32(addr::EXTI_RTSR1), 0x007D'FFFFu);
}

}  // namespace
}  // namespace mcu_test
