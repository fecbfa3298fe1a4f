/*
 * Drives the ADC model through its registers on a simulated chip and compares times, results,
 * flags, the interrupt line and warnings with values worked out by hand. The fixture sets up the
 * clocks and feeds channel 5 from a variable that tests change at will. Most tests then go through
 * the enable sequence, whose order matters: regulator, start-up wait, calibration, enable, ready.
 * After that they choose a channel, start a conversion and wait for its flag. Time is virtual, so
 * durations are compared to the picosecond.
 */
#include "case_name.h"
#include "mcu_test_support.h"

namespace mcu_test {
namespace {

using sim::Adc;

// Bits of ADC_CR. The shifts are unsigned so that bit 31 does not touch a sign bit.
constexpr std::uint32_t ADEN = 1u << 0, ADDIS = 1u << 1, ADSTART = 1u << 2, ADSTP = 1u << 4, ADVREGEN = 1u << 28,
                        ADCAL = 1u << 31;
// Flags of ADC_ISR, cleared by writing 1; ADC_IER has the matching enables at the same positions.
constexpr std::uint32_t ADRDY = 1u << 0, EOSMP = 1u << 1, EOC = 1u << 2, EOS = 1u << 3, OVR = 1u << 4;

class AdcTest : public Chip {
 protected:
  AdcTest() {
    clock_80mhz();  // ADC clock: PLLSAI1 R = 32 MHz, CCR.CKMODE = 0
    set_bits(addr::RCC_AHB2ENR, 1u << 13);
    // The source reads the variable at the moment the model samples, so a test can change the
    // input while a conversion is under way.
    chip.adc1().set_channel_source(5, [this] { return counts; });
  }
  // Regulator up, calibrated, enabled and ready.
  void bring_up() {
    w32(addr::ADC_CR, ADVREGEN);  // DEEPPWD = 0
    run_for(Adc::kRegulatorStartup);
    // ADCAL is added to the register and not written alone, because a plain write would switch the
    // regulator off again.
    set_bits(addr::ADC_CR, ADCAL);
    run_until([&] { return !(r32(addr::ADC_CR) & ADCAL); });
    set_bits(addr::ADC_CR, ADEN);
    run_until([&] { return r32(addr::ADC_ISR) & ADRDY; });
    // Clears the ready flag, so a test starts with only its own flags to look at.
    w32(addr::ADC_ISR, ADRDY);
  }
  // Time from ADSTART until EOC, checking that EOC was not there one picosecond before.
  Picos convert_once() {
    // EOC must be clear before this call: if it were left from an unread result, the wait would
    // end at once and return a time of zero.
    set_bits(addr::ADC_CR, ADSTART);
    return run_until([&] { return r32(addr::ADC_ISR) & EOC; });
  }
  std::uint16_t counts = 0;
};

TEST_F(AdcTest, BringUpFollowsRegulatorEnableAndCalibrationTimes) {
  w32(addr::ADC_CR, ADVREGEN);
  run_for(Adc::kRegulatorStartup);
  EXPECT_TRUE(chip.adc1().regulator_ready());
  set_bits(addr::ADC_CR, ADCAL);
  // 116 cycles of 32 MHz.
  EXPECT_EQ(run_until([&] { return !(r32(addr::ADC_CR) & ADCAL); }), 3'625 * kPicosPerNs);
  EXPECT_NE(r32(addr::ADC_CALFACT) & 0x7F, 0u) << "calibration factor stored";
  set_bits(addr::ADC_CR, ADEN);
  EXPECT_EQ(run_until([&] { return r32(addr::ADC_ISR) & ADRDY; }), Adc::kEnableTime);
  EXPECT_EQ(all_warnings(), 0u) << log();
}

TEST_F(AdcTest, EnableTooEarlyOrInDeepPowerDownIsReported) {
  // Nothing has written ADC_CR yet, so the converter is still in the deep power-down it has after
  // reset.
  set_bits(addr::ADC_CR, ADEN);
  EXPECT_TRUE(said("ADC1", sim::Category::GuestError)) << "deep power-down";
  run_for(100 * kPicosPerUs);
  EXPECT_FALSE(r32(addr::ADC_ISR) & ADRDY) << "never ready in deep power-down";

  // Without clearing the log, the message from the first half would satisfy the check in the
  // second; the reset brings the converter back to its starting state.
  Chip::diag.clear();
  chip.adc1().reset();
  w32(addr::ADC_CR, ADVREGEN);
  run_for(Adc::kRegulatorStartup / 2);
  set_bits(addr::ADC_CR, ADEN);
  EXPECT_TRUE(said("ADC1", sim::Category::GuestError)) << "before the regulator start-up time" << log();
}

TEST_F(AdcTest, StartWithoutEnableIsIgnoredWithAWarning) {
  w32(addr::ADC_CR, ADVREGEN);
  run_for(Adc::kRegulatorStartup);
  // The regulator is ready but ADEN was never set, so the start bit must not stick, and no
  // conversion may follow.
  set_bits(addr::ADC_CR, ADSTART);
  EXPECT_FALSE(r32(addr::ADC_CR) & ADSTART);
  run_for(10 * kPicosPerUs);
  EXPECT_FALSE(r32(addr::ADC_ISR) & EOC);
  EXPECT_TRUE(said("ADC1", sim::Category::GuestError)) << "ADSTART";
}

struct ConversionCase {
  unsigned smp;          // SMP5 code
  unsigned res;          // CFGR.RES
  bool left;             // CFGR.ALIGN
  std::uint16_t counts;  // 12-bit input
  // Picoseconds: 15 cycles of 31.25 ns give 468'750.
  Picos time;            // ADSTART -> EOC at 32 MHz
  // Lower resolutions drop low bits: 1234 becomes 308 at 10 bits, 77 at 8 and 19 at 6. Left
  // alignment shifts a 12-bit result by 4, but a 6-bit one only by 2, to the top of a byte.
  std::uint32_t dr;
};
void PrintTo(const ConversionCase& c, std::ostream* os) {
  *os << sim::strprintf("SMP %u RES %u %s, %u counts", c.smp, c.res, c.left ? "left" : "right", c.counts);
}
class AdcConversions : public AdcTest, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(AdcConversions, TimeAndResultFollowSamplingAndResolution) {
  const auto& c = GetParam();
  bring_up();
  w32(addr::ADC_SQR1, 5u << 6);  // L = 0, SQ1 = channel 5
  // Each channel has three bits of sampling code, so channel 5 starts at bit 15.
  w32(addr::ADC_SMPR1, c.smp << 15);
  // Only RES (bits 4:3) and ALIGN (bit 5) are replaced; the other bits keep their values.
  w32(addr::ADC_CFGR, (r32(addr::ADC_CFGR) & ~((3u << 3) | (1u << 5))) | (c.res << 3) | (c.left ? 1u << 5 : 0));
  counts = c.counts;
  // The time the model predicts and the time that passes are checked separately, against the same
  // figure.
  EXPECT_EQ(chip.adc1().conversion_time(5), c.time);
  EXPECT_EQ(convert_once(), c.time);
  // With a single rank, the end of the conversion is also the end of the sequence, so all three
  // flags are up. They are read before the data register, since that read clears EOC.
  EXPECT_EQ(r32(addr::ADC_ISR) & (EOSMP | EOC | EOS), EOSMP | EOC | EOS);
  EXPECT_FALSE(r32(addr::ADC_CR) & ADSTART) << "single mode ends the sequence";
  EXPECT_EQ(r32(addr::ADC_DR), c.dr);
  EXPECT_FALSE(r32(addr::ADC_ISR) & EOC) << "reading DR clears EOC";
  EXPECT_EQ(all_warnings(), 0u) << log();
}
// Cycle counts: sampling (2.5, 6.5 .. 640.5) + 12.5 / 10.5 / 8.5 / 6.5; one cycle = 31.25 ns.
INSTANTIATE_TEST_SUITE_P(Cases, AdcConversions,
                         ::testing::Values(ConversionCase{0, 0, false, 1234, 468'750, 1234},     // 15 cycles
                                           ConversionCase{2, 0, false, 4095, 781'250, 4095},     // 25
                                           ConversionCase{7, 0, false, 2000, 20'406'250, 2000},  // 653
                                           ConversionCase{0, 1, false, 1234, 406'250, 308},      // 13, 10 bit
                                           ConversionCase{0, 2, false, 1234, 343'750, 77},       // 11, 8 bit
                                           ConversionCase{0, 3, false, 1234, 281'250, 19},       // 9, 6 bit
                                           ConversionCase{0, 0, true, 1234, 468'750, 1234u << 4},
                                           ConversionCase{0, 3, true, 1234, 281'250, 19u << 2}),
                         test_names::ByPrint{});

TEST_F(AdcTest, SynchronousClockFromHclk) {
  const std::pair<std::uint32_t, Picos> modes[] = {
      {1, 187'500}, {2, 375'000}, {3, 750'000}};  // 15 cycles at 80/40/20 MHz
  for (auto [mode, time] : modes) {
    // The query needs no running conversion, so the ADC is not even brought up. The sampling code
    // is still 0, which gives the 15 cycles.
    w32(addr::ADC_CCR, mode << 16);
    EXPECT_EQ(chip.adc1().conversion_time(5), time) << "CKMODE " << mode;
  }
  // Asynchronous clock through the prescaler: PRESC = 2 -> /4 -> 8 MHz.
  w32(addr::ADC_CCR, 2u << 18);
  // That write replaced the whole register, so CKMODE is back to 0 and the prescaler applies: 32
  // MHz / 4.
  EXPECT_EQ(chip.adc1().adc_clock_hz(), 8'000'000u);
}

TEST_F(AdcTest, DebuggerPeekOfDrLeavesEoc) {
  bring_up();
  w32(addr::ADC_SQR1, 5u << 6);
  counts = 1234;
  convert_once();
  // The peek comes first, because the bus read after it clears EOC and would hide a side effect of
  // the peek.
  EXPECT_EQ(bus.peek(addr::ADC_DR, 4), 1234u);
  EXPECT_TRUE(r32(addr::ADC_ISR) & EOC);
  EXPECT_EQ(r32(addr::ADC_DR), 1234u);
  EXPECT_FALSE(r32(addr::ADC_ISR) & EOC);
}

TEST_F(AdcTest, InputIsSampledAtTheEndOfTheSamplingPhase) {
  bring_up();
  w32(addr::ADC_SQR1, 5u << 6);
  w32(addr::ADC_SMPR1, 7u << 15);  // 640.5 cycles of sampling
  counts = 100;
  set_bits(addr::ADC_CR, ADSTART);
  // 640.5 cycles of 31.25 ns are 20.015625 us, so the input changes 15.625 ns before sampling ends
  // and the new value must win.
  run_for(20 * kPicosPerUs);  // sampling ends at 20.015625 us
  counts = 200;
  run_until([&] { return r32(addr::ADC_ISR) & EOC; });
  EXPECT_EQ(r32(addr::ADC_DR), 200u);
}

TEST_F(AdcTest, OverrunKeepsOrOverwritesDataPerOvrmod) {
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "OVRMOD = 1" : "OVRMOD = 0");
    chip.adc1().reset();
    bring_up();
    w32(addr::ADC_SQR1, 5u << 6);
    w32(addr::ADC_CFGR, overwrite ? 0x8000'1000u : 0x8000'0000u);
    counts = 111;
    // The result is left unread on purpose, so the next conversion finds the data register
    // occupied.
    convert_once();
    counts = 222;
    set_bits(addr::ADC_CR, ADSTART);
    // EOC is still set from the first conversion and cannot mark the end of the second, so the
    // wait is for ADSTART to drop.
    run_until([&] { return !(r32(addr::ADC_CR) & ADSTART); });
    EXPECT_TRUE(r32(addr::ADC_ISR) & OVR);
    // With OVRMOD = 0 the unread 111 survives and 222 is lost; with OVRMOD = 1 the newer value
    // replaces it.
    EXPECT_EQ(r32(addr::ADC_DR), overwrite ? 222u : 111u);
    w32(addr::ADC_ISR, OVR | EOS | EOSMP);
    EXPECT_EQ(r32(addr::ADC_ISR) & (OVR | EOS | EOSMP), 0u) << "flags clear by writing 1";
  }
}

TEST_F(AdcTest, EndOfConversionInterruptOnLine18) {
  bring_up();
  w32(addr::ADC_SQR1, 5u << 6);
  w32(addr::ADC_IER, EOC);
  counts = 7;
  convert_once();
  EXPECT_TRUE(irq.asserted(Adc::kIrq));
  // Only the read matters here: it clears EOC, and the interrupt line must fall with the flag.
  r32(addr::ADC_DR);
  EXPECT_FALSE(irq.asserted(18));
}

TEST_F(AdcTest, SequenceAndContinuousMode) {
  bring_up();
  chip.adc1().set_channel_source(6, [] { return std::uint16_t{600}; });
  // The length field holds the number of ranks minus one, so 1 means two; each rank's channel
  // number sits six bits above the previous one.
  w32(addr::ADC_SQR1, 1u | (5u << 6) | (6u << 12));  // two ranks: ch5, ch6
  w32(addr::ADC_CFGR, 0x8000'2000u);                 // CONT
  counts = 500;
  set_bits(addr::ADC_CR, ADSTART);
  std::vector<std::uint32_t> got;
  for (int i = 0; i < 4; ++i) {
    run_until([&] { return r32(addr::ADC_ISR) & EOC; });
    // Reading the result also clears EOC, so the next wait really waits for the next conversion.
    got.push_back(r32(addr::ADC_DR));
  }
  EXPECT_EQ(got, (std::vector<std::uint32_t>{500, 600, 500, 600}));
  EXPECT_TRUE(r32(addr::ADC_CR) & ADSTART) << "continuous mode keeps converting";
  set_bits(addr::ADC_CR, ADSTP);
  EXPECT_EQ(r32(addr::ADC_CR) & (ADSTART | ADSTP), 0u);
  // Far longer than one conversion of 468.75 ns, so a sequence that went on would have set the
  // flag.
  run_for(10 * kPicosPerUs);
  EXPECT_FALSE(r32(addr::ADC_ISR) & EOC) << "stopped";
  set_bits(addr::ADC_CR, ADDIS);
  EXPECT_EQ(r32(addr::ADC_CR) & (ADEN | ADDIS), 0u);
}

// The conversion hook: each conversion reported as it starts, with the time its EOC comes, and
// once more as it ends or is stopped.
TEST_F(AdcTest, ConversionHookSaysWhenEachConversionStartsAndEnds) {
  bring_up();
  struct Event {
    Picos at;
    bool converting;
    Picos end;
  };
  std::vector<Event> events;
  // Connected after the bring-up, so the list holds only what the conversions below report.
  chip.adc1().conversion_changed.connect_forever([&](bool on, Picos end) { events.push_back({sched.now(), on, end}); });
  w32(addr::ADC_SQR1, 5u << 6);
  const Picos start = sched.now();
  const Picos took = convert_once();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].converting);
  EXPECT_EQ(events[0].at, start);
  EXPECT_EQ(events[0].end, start + took) << "the end it announces is the EOC's time";
  EXPECT_FALSE(events[1].converting);
  EXPECT_EQ(events[1].at, start + took);

  // Continuous mode, then ADSTP in the middle of a conversion: the stop ends it.
  events.clear();
  w32(addr::ADC_CFGR, 0x8000'2000u);  // CONT
  set_bits(addr::ADC_CR, ADSTART);
  // One and a half conversions: the first ends at took and the second starts at that instant, so
  // the stop lands in its middle.
  run_for(took + took / 2);
  set_bits(addr::ADC_CR, ADSTP);
  run_for(10 * took);
  std::vector<bool> states;
  for (const auto& e : events) states.push_back(e.converting);
  // Start and end of the first conversion, then start and stop of the second; the long run after
  // the stop adds nothing.
  EXPECT_EQ(states, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(events.back().at, events.front().at + took + took / 2);
}

TEST_F(AdcTest, UnconnectedChannelReadsZeroAndWarnsOnce) {
  bring_up();
  // Channel 9 has no source connected. Three conversions must all complete with 0 but leave a
  // single warning.
  w32(addr::ADC_SQR1, 9u << 6);
  for (int i = 0; i < 3; ++i) {
    convert_once();
    EXPECT_EQ(r32(addr::ADC_DR), 0u);
  }
  EXPECT_EQ(warnings("ADC1"), 1u) << log();
}

TEST_F(AdcTest, NoAdcClockHoldsTheConversionUntilTheClockReturns) {
  bring_up();
  w32(addr::ADC_SQR1, 5u << 6);
  // Saved so that the clock selection made by the fixture can be put back exactly.
  const std::uint32_t ccipr = r32(addr::RCC_CCIPR);
  w32(addr::RCC_CCIPR, 0);  // ADCSEL = no clock
  counts = 1234;
  set_bits(addr::ADC_CR, ADSTART);
  run_for(1000 * kPicosPerUs);
  EXPECT_FALSE(r32(addr::ADC_ISR) & EOC);
  EXPECT_TRUE(said("ADC1", sim::Category::GuestError)) << "no ADC clock";
  w32(addr::RCC_CCIPR, ccipr);
  // The wait is counted from the clock's return and takes a full conversion, so the millisecond
  // without a clock contributed nothing.
  EXPECT_EQ(run_until([&] { return r32(addr::ADC_ISR) & EOC; }), chip.adc1().conversion_time(5));
  EXPECT_EQ(r32(addr::ADC_DR), 1234u);
}

TEST_F(AdcTest, CalibrationAndEnableHeldForTheClockGoOnWhenItReturns) {
  const std::uint32_t ccipr = r32(addr::RCC_CCIPR);
  w32(addr::RCC_CCIPR, 0);
  w32(addr::ADC_CR, ADVREGEN);
  run_for(Adc::kRegulatorStartup);
  set_bits(addr::ADC_CR, ADCAL);
  run_for(1000 * kPicosPerUs);
  EXPECT_TRUE(r32(addr::ADC_CR) & ADCAL) << "no clock, no calibration";
  w32(addr::RCC_CCIPR, ccipr);
  run_until([&] { return !(r32(addr::ADC_CR) & ADCAL); });
  // Calibration needed the clock to finish; now the clock goes away again, so that the enable step
  // is held on its own.
  w32(addr::RCC_CCIPR, 0);
  set_bits(addr::ADC_CR, ADEN);
  run_for(1000 * kPicosPerUs);
  EXPECT_FALSE(r32(addr::ADC_ISR) & ADRDY);
  w32(addr::RCC_CCIPR, ccipr);
  // ADEN is not written again: the pending enable has to complete by itself once the clock is
  // back.
  run_until([&] { return r32(addr::ADC_ISR) & ADRDY; });
}

}  // namespace
}  // namespace mcu_test
