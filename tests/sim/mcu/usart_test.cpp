/*
 * Drives a simulated USART2 through its registers, as firmware would, and compares the result with
 * exact picosecond times. The fixture sets up the clocks and collects each finished frame with its
 * end time; the tests write TDR, run the scheduler until a flag or a frame appears, and measure
 * the elapsed time. Received characters are injected with receive() and read back through RDR.
 * Order matters in the setup: the divider is written before UE is set, because BRR is frozen
 * afterwards. Diagnostics are part of the expected behaviour, so several tests also count reports.
 */
#include "case_name.h"
#include "mcu_test_support.h"

namespace mcu_test {
namespace {

constexpr std::uint32_t UE = 1u << 0, RE = 1u << 2, TE = 1u << 3, TCIE = 1u << 6, TXEIE = 1u << 7, PCE = 1u << 10,
                        M0 = 1u << 12, OVER8 = 1u << 15, M1 = 1u << 28;
constexpr std::uint32_t ORE = 1u << 3, RXNE = 1u << 5, TC = 1u << 6, TXE = 1u << 7, TEACK = 1u << 21, REACK = 1u << 22;
constexpr Picos kBit115200 = 8'675'000;  // 694 cycles of 80 MHz

class UsartTest : public Chip {
 protected:
  // The clock tree and the peripheral's bus clock come first, before a test touches a USART
  // register. The handler appends to both vectors at the same moment, so ends[i] is the time at
  // which frames[i] finished.
  UsartTest() {
    clock_80mhz();
    set_bits(addr::RCC_APB1ENR1, 1u << 17);
    chip.usart2().frame_sent.connect_forever([this](const sim::UartFrame& f) {
      frames.push_back(f);
      ends.push_back(sched.now());
    });
  }
  // 115200 8N1, transmitter on, idle preamble sent (TC stays 1 through it: wait it out).
  void enable(std::uint32_t cr1 = 0, std::uint32_t brr = 694) {
    // BRR has to go in before CR1, since a write with UE = 1 is ignored. The wait of 12 nominal
    // bits outlasts a 10-bit idle frame and also an 11-bit one, so a byte written after enable()
    // starts at once.
    w32(addr::USART2_BRR, brr);
    w32(addr::USART2_CR1, cr1 | TE | UE);
    run_for(12 * kBit115200);
  }
  std::vector<sim::UartFrame> frames;
  std::vector<Picos> ends;
};

// TDR and the shift register together hold two characters. With t0 at the start of the idle frame,
// 'H' leaves TDR at 10 bits and ends at 20, and 'i' ends at 30. TC stays low across the boundary
// because 'i' is already waiting when 'H' ends.
TEST_F(UsartTest, Brr694At80MHzSendsTenBitPeriodFramesWithTxeAndTcTiming) {
  w32(addr::USART2_BRR, 694);
  w32(addr::USART2_CR1, TE | RE | UE);
  EXPECT_EQ(r32(addr::USART2_ISR) & (TEACK | REACK), TEACK | REACK);
  EXPECT_EQ(chip.usart2().bit_period(), kBit115200);
  // The idle frame sent when TE is set delays the first byte by one frame.
  const Picos t0 = sched.now();
  w32(addr::USART2_TDR, 'H');
  EXPECT_FALSE(r32(addr::USART2_ISR) & TXE) << "the shift register is busy with the idle frame";
  EXPECT_FALSE(r32(addr::USART2_ISR) & TC);
  run_until([&] { return r32(addr::USART2_ISR) & TXE; });
  EXPECT_EQ(sched.now() - t0, 10 * kBit115200);
  // This write must come while 'H' is still being shifted out; only then does 'i' follow without a
  // gap, which the check of frames[1].start against ends[0] relies on.
  w32(addr::USART2_TDR, 'i');
  EXPECT_FALSE(r32(addr::USART2_ISR) & TXE);
  run_until([&] { return frames.size() == 1; });
  EXPECT_EQ(sched.now() - t0, 20 * kBit115200);
  EXPECT_TRUE(r32(addr::USART2_ISR) & TXE) << "'i' moved to the shift register";
  EXPECT_FALSE(r32(addr::USART2_ISR) & TC);
  run_until([&] { return r32(addr::USART2_ISR) & TC; });
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(ends[1] - ends[0], 10 * kBit115200);  // 86.75 us per character
  EXPECT_EQ(frames[0].value, 'H');
  EXPECT_EQ(frames[1].value, 'i');
  EXPECT_EQ(frames[1].start, ends[0]);
  EXPECT_EQ(frames[0].bit_period, kBit115200);
  EXPECT_EQ(frames[0].data_bits, 8u);
  EXPECT_EQ(frames[0].stop_bits, 1u);
  EXPECT_EQ(all_warnings(), 0u) << log();
}

struct FrameCase {
  const char* what;
  std::uint32_t cr1, cr2;
  // Half bits keep 1.5 stop bits a whole number: 1 start + 8 data + 1.5 stop = 10.5 bits = 21.
  unsigned half_bits;  // frame length in half bit periods
  unsigned data_bits;
  std::uint16_t sent, value;
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.what; }
class UsartFrames : public UsartTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(UsartFrames, FrameLengthFollowsWordLengthParityAndStopBits) {
  const auto& c = GetParam();
  // The stop bits are chosen before enable() sets UE.
  w32(addr::USART2_CR2, c.cr2);
  enable(c.cr1);
  const Picos t0 = sched.now();
  w32(addr::USART2_TDR, c.sent);
  run_until([&] { return frames.size() == 1; });
  EXPECT_EQ(sched.now() - t0, c.half_bits * kBit115200 / 2) << c.what;
  EXPECT_EQ(frames[0].data_bits, c.data_bits) << c.what;
  EXPECT_EQ(frames[0].value, c.value) << c.what;
}
// Sent values carry bits above the word length to show that they are cut off: 0x1A5 becomes 0xA5
// with 8 data bits but survives with 9, and 0xC1 becomes 0x41 with 7. Parity takes the top bit of
// the word instead of lengthening it, so the frame stays at 20 half bits while data_bits drops to
// 7 and the value excludes the parity bit.
INSTANTIATE_TEST_SUITE_P(Cases, UsartFrames,
                         ::testing::Values(FrameCase{"8N1", 0, 0, 20, 8, 0x1A5, 0xA5},
                                           FrameCase{"8N2", 0, 2u << 12, 22, 8, 0x41, 0x41},
                                           FrameCase{"8N1.5", 0, 3u << 12, 21, 8, 0x41, 0x41},
                                           FrameCase{"9N1", M0, 0, 22, 9, 0x1A5, 0x1A5},
                                           FrameCase{"7N1", M1, 0, 18, 7, 0xC1, 0x41},
                                           FrameCase{"8 bits with parity = 7E1", PCE, 0, 20, 7, 0xC1, 0x41}),
                         test_names::ByPrint{});

TEST_F(UsartTest, Over8UsesTheHalvedDivider) {
  // BRR 0x567 with OVER8: USARTDIV = 0x560 | (7 << 1) = 1390, bit = 1390 / (2 x 80 MHz).
  enable(OVER8, 0x567);
  EXPECT_EQ(chip.usart2().bit_period(), 8'687'500u);
  w32(addr::USART2_TDR, 0x55);
  // Here t0 is read after the TDR write, elsewhere before it. Both give exact frame lengths
  // because a register write takes no simulated time.
  const Picos t0 = sched.now();
  run_until([&] { return !frames.empty(); });
  EXPECT_EQ(sched.now() - t0, 10 * 8'687'500u);
}

// The bit period is derived from BRR and the current kernel clock, even with UE still 0. Halving
// PCLK1 doubles it to 694 / 40 MHz = 17.35 us, and moving the USART to SYSCLK, still 80 MHz,
// brings it back.
TEST_F(UsartTest, KernelClockFollowsTheRcc) {
  w32(addr::USART2_BRR, 694);
  w32(addr::RCC_CFGR, r32(addr::RCC_CFGR) | (0b100u << 8));  // PCLK1 = 40 MHz
  EXPECT_EQ(chip.usart2().bit_period(), 2 * kBit115200);
  w32(addr::RCC_CCIPR, r32(addr::RCC_CCIPR) | (1u << 2));  // USART2SEL = SYSCLK
  EXPECT_EQ(chip.usart2().bit_period(), kBit115200);
}

// USART2 on HSI16 (CCIPR.USART2SEL = 2), 115200 baud from BRR 139.
class UsartOnHsiTest : public UsartTest {
 protected:
  static constexpr std::uint32_t HSION = 1u << 8, HSIRDY = 1u << 10;
  UsartOnHsiTest() {
    w32(addr::RCC_CCIPR, (r32(addr::RCC_CCIPR) & ~(3u << 2)) | (2u << 2));
    set_bits(addr::RCC_CR, HSION);
    // The oscillator must be ready before enable(), or the idle frame would have no clock to run
    // on. At 16 MHz, BRR 139 gives 139 / 16 MHz = 8.6875 us per bit.
    run_until([&] { return r32(addr::RCC_CR) & HSIRDY; });
    enable(0, 139);
    bit = chip.usart2().bit_period();
  }
  // Saved while HSI runs, because bit_period() reads 0 once HSI is off and the tests still need
  // the length for their waits.
  Picos bit = 0;
};

// With the clock gone, a written character stays in TDR. Once HSION is set again, the full 10-bit
// frame follows the oscillator's start-up time, with no further write needed.
TEST_F(UsartOnHsiTest, AFrameHeldForItsClockGoesOutWhenTheClockReturns) {
  clear_bits(addr::RCC_CR, HSION);
  ASSERT_EQ(chip.usart2().bit_period(), 0u);
  w32(addr::USART2_TDR, 'A');
  run_for(100 * bit);
  EXPECT_TRUE(frames.empty());
  EXPECT_FALSE(r32(addr::USART2_ISR) & TXE) << "TDR still waits for the shift register";
  set_bits(addr::RCC_CR, HSION);
  const Picos back = sched.now();
  run_until([&] { return !frames.empty(); });
  EXPECT_EQ(frames[0].value, 'A');
  EXPECT_EQ(sched.now() - back, sim::Rcc::kHsiStartup + 10 * bit);
  run_until([&] { return r32(addr::USART2_ISR) & TC; });
}

// A stopped clock freezes the frame instead of aborting or restarting it: 3 of 10 bits are out
// before the stop, so 7 remain after the restart, however long the pause was. Sending 'C' then
// shows that the transmitter still works.
TEST_F(UsartOnHsiTest, AFrameStoppedMidwayEndsAfterItsRemainingBits) {
  w32(addr::USART2_TDR, 'B');
  run_for(3 * bit);
  clear_bits(addr::RCC_CR, HSION);
  run_for(1000 * bit);
  EXPECT_TRUE(frames.empty());
  set_bits(addr::RCC_CR, HSION);
  const Picos back = sched.now();
  run_until([&] { return !frames.empty(); });
  EXPECT_EQ(frames[0].value, 'B');
  EXPECT_EQ(sched.now() - back, sim::Rcc::kHsiStartup + 7 * bit);
  w32(addr::USART2_TDR, 'C');
  run_until([&] { return frames.size() == 2; });
  EXPECT_EQ(frames[1].value, 'C');
}

TEST_F(UsartTest, WritesWhileDisabledAreDropped) {
  w32(addr::USART2_BRR, 694);
  w32(addr::USART2_TDR, 'x');
  w32(addr::USART2_CR1, UE);  // enabled, transmitter off
  w32(addr::USART2_TDR, 'y');
  run_for(1000 * kPicosPerUs);
  EXPECT_TRUE(frames.empty());
  // One warning for each dropped byte: 'x' with UE = 0 and 'y' with UE = 1 but TE = 0. The count
  // is taken before the BRR write below, which adds a report of its own.
  EXPECT_EQ(warnings("USART2"), 2u) << log();
  // BRR is frozen while UE = 1.
  w32(addr::USART2_BRR, 347);
  EXPECT_EQ(r32(addr::USART2_BRR), 694u);
  EXPECT_TRUE(said("USART2", sim::Category::GuestError)) << "UE = 1";
}

TEST_F(UsartTest, InterruptLineAndTcClear) {
  enable();
  // TC is left set by the idle frame. Without this clear, the line would be asserted as soon as
  // TCIE is set below, and the last check could not show that the end of 'z' raised it.
  w32(addr::USART2_ICR, 1u << 6);  // TCCF
  EXPECT_FALSE(r32(addr::USART2_ISR) & TC);
  w32(addr::USART2_CR1, TXEIE | TE | UE);
  EXPECT_TRUE(irq.asserted(38)) << "TDR empty with TXEIE";
  w32(addr::USART2_CR1, TCIE | TE | UE);
  EXPECT_FALSE(irq.asserted(38));
  w32(addr::USART2_TDR, 'z');
  run_until([&] { return !frames.empty(); });
  EXPECT_TRUE(irq.asserted(38));
}

TEST_F(UsartTest, DebuggerPeekOfRdrLeavesRxne) {
  enable(RE);
  chip.usart2().receive('a');
  // peek() returns the data without the side effect of a bus read; the r32() further down is what
  // clears RXNE.
  EXPECT_EQ(bus.peek(addr::USART2_RDR, 4), static_cast<std::uint32_t>('a'));
  EXPECT_TRUE(r32(addr::USART2_ISR) & RXNE);
  EXPECT_EQ(r32(addr::USART2_RDR), static_cast<std::uint32_t>('a'));
  EXPECT_FALSE(r32(addr::USART2_ISR) & RXNE);
}

TEST_F(UsartTest, ReceivedCharactersAndOverrun) {
  enable(RE);
  chip.usart2().receive('a');
  EXPECT_TRUE(r32(addr::USART2_ISR) & RXNE);
  EXPECT_EQ(r32(addr::USART2_RDR), static_cast<std::uint32_t>('a'));
  EXPECT_FALSE(r32(addr::USART2_ISR) & RXNE);
  chip.usart2().receive('b');
  // 'b' is still unread, so the newcomer 'c' (0x63) is lost and RDR keeps the older character.
  chip.usart2().receive('c');
  EXPECT_TRUE(r32(addr::USART2_ISR) & ORE);
  EXPECT_EQ(r32(addr::USART2_RDR), static_cast<std::uint32_t>('b'));
  w32(addr::USART2_ICR, ORE);
  EXPECT_FALSE(r32(addr::USART2_ISR) & ORE);
  // What the chip does, not a fault of the firmware: said as information, with its count.
  EXPECT_EQ(all_warnings(), 0u) << log();
  EXPECT_EQ(diag.count_from("USART2", sim::Category::Info), 1u) << log();
  EXPECT_EQ(diag.reports().back().message, "receive overrun 1: 0x63 lost (RDR not read; ORE set, reception goes on)");
  chip.usart2().receive('d');
  EXPECT_EQ(r32(addr::USART2_RDR), static_cast<std::uint32_t>('d')) << "reception goes on";
}

// Characters typed faster than the firmware reads them overrun with every one: the first few are
// reported, the rest counted and summed up at the end of the run.
TEST_F(UsartTest, RepeatedOverrunsAreBoundedAndSummedUp) {
  enable(RE);
  chip.usart2().receive('a');
  // 'a' fills RDR and is never read, so each of the 30 characters overruns.
  for (int i = 0; i < 30; ++i) chip.usart2().receive('b');
  const auto shown = sim::Usart::kOverrunsShown;
  EXPECT_EQ(diag.count_from("USART2", sim::Category::Info), shown + 1u)
      << "the first few and one saying the rest are counted";
  EXPECT_EQ(all_warnings(), 0u) << log();
  diag.report_repeats();
  ASSERT_FALSE(diag.reports().empty());
  EXPECT_EQ(diag.reports().back().source, "USART2");
  // The notice that the rest are counted uses up one overrun itself, hence the extra - 1. Were the
  // limit 3, there would be 4 reports and 26 overruns left for the summary.
  EXPECT_EQ(diag.reports().back().message,
            sim::strprintf("%u further warnings were not reported one by one", 30 - shown - 1));
}

}  // namespace
}  // namespace mcu_test
