// The state-to-current mapping against the data sheet figures it comes from.
#include <gtest/gtest.h>

#include "energy/figures.h"

namespace sim::energy {
namespace {

// Checks the current functions for the microcontroller and the radio against expected values
// written in microamps. Each case calls one function with default-built figures while the list is
// made, so it carries two finished numbers and a name. One parameterised test then compares them
// exactly, in picoamps.
struct CurrentCase {
  const char* name;
  PicoAmps got;
  PicoAmps want;
};

class Currents : public ::testing::TestWithParam<CurrentCase> {};

TEST_P(Currents, MatchTheFigure) { EXPECT_EQ(GetParam().got, GetParam().want); }

const Figures kF;
constexpr PicoAmps kUa = kPicoAmpsPerMicroAmp;

// The Range 1 run cases fit 106 uA per MHz: 80 x 106 = 8480, 4 x 106 = 424. The PLL points lie on
// a line of 1 uA per MHz, so 64 MHz gives 200 + (64 - 8) = 256, but 0 Hz means off and gives 0,
// not the line's 192. Names must stay unique, since gtest builds the test names from them.
INSTANTIATE_TEST_SUITE_P(
    DataSheet, Currents,
    ::testing::Values(CurrentCase{"Run80MHzRange1", mcu_run(kF.mcu, 80'000'000, 1), 8'480 * kUa},
                      CurrentCase{"Run4MHzRange1", mcu_run(kF.mcu, 4'000'000, 1), 424 * kUa},
                      CurrentCase{"Run26MHzRange2", mcu_run(kF.mcu, 26'000'000, 2), 2'340 * kUa},
                      CurrentCase{"Sleep80MHzRange1", mcu_sleep(kF.mcu, 80'000'000, 1), 2'240 * kUa},
                      CurrentCase{"PllAtTheLowTablePoint", pll_current(kF.mcu, 8'000'000), 200 * kUa},
                      CurrentCase{"PllAtTheHighTablePoint", pll_current(kF.mcu, 328'000'000), 520 * kUa},
                      CurrentCase{"Pllsai1At64MHzVco", pll_current(kF.mcu, 64'000'000), 256 * kUa},
                      CurrentCase{"PllOff", pll_current(kF.mcu, 0), 0},
                      // 200 pC in 1 us is 200 uA; in 0.5 us, 400 uA.
                      CurrentCase{"AdcOneMicrosecondConversion", adc_converting(kF.mcu, kPicosPerUs), 200 * kUa},
                      CurrentCase{"AdcHalfMicrosecondConversion", adc_converting(kF.mcu, kPicosPerUs / 2), 400 * kUa},
                      CurrentCase{"RadioTx0dBm", radio_tx(kF.radio, 3), 11'300 * kUa},
                      CurrentCase{"RadioTxMinus6dBm", radio_tx(kF.radio, 2), 9'000 * kUa},
                      CurrentCase{"RadioTxMinus12dBm", radio_tx(kF.radio, 1), 7'500 * kUa},
                      CurrentCase{"RadioTxMinus18dBm", radio_tx(kF.radio, 0), 7'000 * kUa},
                      CurrentCase{"RadioRx2Mbps", radio_rx(kF.radio, false, true), 13'500 * kUa},
                      CurrentCase{"RadioRx1Mbps", radio_rx(kF.radio, false, false), 13'100 * kUa},
                      CurrentCase{"RadioRx250kbps", radio_rx(kF.radio, true, false), 12'600 * kUa}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim::energy
