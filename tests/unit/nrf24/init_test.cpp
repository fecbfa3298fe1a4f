// Initialisation: the 52 frames of a normal run in their order, the radio state they leave,
// and the ways a missing or failing radio ends it.
#include <algorithm>

#include "radio_fixture.h"

namespace nrf24_test {
namespace {

// Command bytes of a normal run: power-up, one poll, then the configuration sequence.
const Bytes kNormalRunCommands = {
    0x00, 0x20,                                                  // power up
    0x00,                                                        // poll: PWR_UP shows
    0x31,                                                        // 1 payload width of pipe 0
    0x2A,                                                        // 2 receive address of pipe 0
    0x30,                                                        // 3 transmit address
    0x00, 0x20,                                                  // 4 RX_DR to the IRQ line
    0x00, 0x20,                                                  // 5 TX_DS to the IRQ line
    0x00, 0x20,                                                  // 6 MAX_RT to the IRQ line
    0x00, 0x20,                                                  // 7 CRC on
    0x00, 0x20,                                                  // 8 CRC width
    0x03, 0x23,                                                  // 9 address width
    0x25,                                                        // 10 channel
    0x06, 0x26,                                                  // 11 data rate
    0x04, 0x24,                                                  // 12 retransmit count
    0x04, 0x24,                                                  // 13 retransmit delay
    0x1D, 0x3D,                                                  // 14 dynamic acknowledge
    0x1D, 0x3D,                                                  // 15 acknowledge payload
    0x1D, 0x3D,                                                  // 16 dynamic payload length
    0x02, 0x22,                                                  // 17 pipe 0 enabled
    0x1C, 0x3C,                                                  // 18 pipe 0 dynamic length
    0x01, 0x21,                                                  // 19 auto-acknowledge pipe 0 on
    0x01, 0x21, 0x01, 0x21, 0x01, 0x21, 0x01, 0x21, 0x01, 0x21,  // 20-24 pipes 1-5 off
    0x07, 0x27,                                                  // 25 clear events
    0x00, 0x20,                                                  // 26 receiver
    0xE2,                                                        // 27 flush RX
};

Bytes commands_of(const std::vector<fake::Frame>& frames)
{
    Bytes commands;
    for (const auto& frame : frames) commands.push_back(frame.mosi.empty() ? 0 : frame.mosi[0]);
    return commands;
}

class Init : public RadioTest {};

TEST_F(Init, NormalRunIsTheListedFramesInOrderAllWithInterruptsHeldOff)
{
    EXPECT_EQ(HAL_nRF24L01P_Init(&nrf), HAL_OK);

    EXPECT_EQ(commands_of(hal.frames()), kNormalRunCommands);
    for (std::size_t i = 0; i < hal.frames().size(); ++i) {
        const auto& frame = hal.frames()[i];
        EXPECT_TRUE(frame.masked) << "frame " << i << " ran with interrupts enabled";
        const std::size_t length = frame.mosi[0] == 0x2A || frame.mosi[0] == 0x30 ? 6 : frame.mosi[0] == 0xE2 ? 1 : 2;
        EXPECT_EQ(frame.mosi.size(), length) << "frame " << i;
    }
    EXPECT_EQ(hal.primask(), 0u) << "interrupt mask not restored";
    EXPECT_EQ(hal.collisions(), 0u);
}

// Register outcome for the application's handle, from two starting points: the radio's
// power-on values, and odd values left by an earlier run (bits Init does not own stay).
struct InitOutcome {
    const char* name;
    std::vector<RegisterValue> before;
    std::vector<RegisterValue> after;
};

const InitOutcome kInitOutcomes[] = {
    {"FromPowerOn", {}, {std::begin(kConfiguredForApplication), std::end(kConfiguredForApplication)}},
    {"FromAnEarlierRun",
     {{nRF_CONFIG, 0x70},
      {nRF_EN_AA, 0xC2},
      {nRF_EN_RXADDR, 0x3E},
      {nRF_SETUP_AW, 0xFD},
      {nRF_SETUP_RETR, 0xFF},
      {nRF_RF_CH, 0x7F},
      {nRF_RF_SETUP, 0xF7},
      {nRF_RX_PW_P0, 0x20},
      {nRF_DYNPD, 0x3E},
      {nRF_FEATURE, 0xF8},
      {nRF_STATUS, 0x70}},
     {{nRF_CONFIG, 0x0F},
      {nRF_EN_AA, 0xC1},
      {nRF_EN_RXADDR, 0x3F},
      {nRF_SETUP_AW, 0xFF},
      {nRF_SETUP_RETR, 0x30},
      {nRF_RF_CH, 0x55},
      {nRF_RF_SETUP, 0xDF},
      {nRF_RX_PW_P0, 0x08},
      {nRF_DYNPD, 0x3F},
      {nRF_FEATURE, 0xFF},
      {nRF_STATUS, 0x0E}}},
};

class InitOutcomes : public RadioTest, public ::testing::WithParamInterface<InitOutcome> {
protected:
    // Init alone: the events the preset raises stay unserved.
    InitOutcomes() { hal.set_handler(nullptr); }
};

TEST_P(InitOutcomes, LeavesTheDescribedRegisterValues)
{
    for (const auto& [reg, value] : GetParam().before) hal.radio.set_reg(reg, value);
    hal.radio.receive(Bytes(8, 0x11));
    hal.radio.receive(Bytes(8, 0x22));
    hal.radio.push_tx(Bytes(8, 0x33));
    HAL_nRF24L01P_CE_Low(&nrf);  // keep the radio from sending it once powered up
    hal.clear_record();

    EXPECT_EQ(HAL_nRF24L01P_Init(&nrf), HAL_OK);

    for (const auto& [reg, value] : GetParam().after) {
        EXPECT_EQ(hal.radio.reg(reg), value) << "register 0x" << std::hex << int(reg);
    }
    EXPECT_EQ(hal.radio.address(nRF_RX_ADDR_P0), (std::array<uint8_t, 5>{0x55, 0x55, 0x55, 0x55, 0x55}));
    EXPECT_EQ(hal.radio.address(nRF_TX_ADDR), (std::array<uint8_t, 5>{0x55, 0x55, 0x55, 0x55, 0x55}));
    EXPECT_TRUE(hal.radio.rx_fifo().empty());
    EXPECT_EQ(hal.radio.tx_fifo().size(), 1u) << "transmit FIFO is not Init's";
    EXPECT_EQ(nrf.State, nRF_STATE_RX);
    EXPECT_EQ(nrf.Busy, 0);
    for (const auto& pin : hal.pins()) {
        if (!pin.in_handler) {
            EXPECT_NE(pin.line, fake::Line::ChipEnable) << "Init drove chip enable";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, InitOutcomes, ::testing::ValuesIn(kInitOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Init, ThreeByteAddressWidthStillSendsFiveAddressBytes)
{
    nrf.ADDR_Width = nRF_ADDR_WIDTH_3;
    nrf.TX_Power = nRF_TX_PWR_M18dBm;
    hal.radio.set_reg(nRF_RF_SETUP, 0x06);  // 1 Mbit/s, power field 11
    EXPECT_EQ(HAL_nRF24L01P_Init(&nrf), HAL_OK);
    EXPECT_EQ(hal.radio.reg(nRF_SETUP_AW), 0x01);
    EXPECT_EQ(hal.frames()[4].mosi, (Bytes{0x2A, 0x55, 0x55, 0x55, 0x55, 0x55}));
    EXPECT_EQ(hal.frames()[5].mosi, (Bytes{0x30, 0x55, 0x55, 0x55, 0x55, 0x55}));
    EXPECT_EQ(hal.radio.reg(nRF_RF_SETUP), 0x0E) << "power field must stay as found";
}

TEST_F(Init, FailedPowerUpReadIsOneFrame)
{
    hal.fail_frame(0);
    EXPECT_EQ(HAL_nRF24L01P_Init(&nrf), HAL_ERROR);
    EXPECT_EQ(frame_count(), 1u);
    EXPECT_EQ(hal.primask(), 0u);
}

TEST_F(Init, FailedPollReadStopsBeforeAnyConfiguration)
{
    hal.fail_frame(2);
    EXPECT_EQ(HAL_nRF24L01P_Init(&nrf), HAL_ERROR);
    EXPECT_EQ(frame_count(), 3u);
}

TEST_F(Init, PollsUntilPowerUpShows)
{
    // The first scripted read is the power-up setter's own.
    hal.radio.script_pwr_up_reads({false, false, false, true});
    EXPECT_EQ(HAL_nRF24L01P_Init(&nrf), HAL_OK);
    ASSERT_EQ(frame_count(), 54u);
    const Bytes commands = commands_of(hal.frames());
    EXPECT_EQ(Bytes(commands.begin() + 2, commands.begin() + 5), (Bytes{0x00, 0x00, 0x00}));
    EXPECT_EQ(commands[5], 0x31) << "configuration must follow the third poll";
}

TEST_F(Init, DataRateOutOfRangeFailsItsStepAndTheRestStillRuns)
{
    nrf.Data_Rate = static_cast<nRF_DATA_RATE>(3);
    hal.radio.set_reg(nRF_RF_SETUP, 0x27);
    EXPECT_EQ(HAL_nRF24L01P_Init(&nrf), HAL_ERROR);

    Bytes expected = kNormalRunCommands;
    const auto write = std::find(expected.begin(), expected.end(), 0x26);
    ASSERT_NE(write, expected.end());
    expected.erase(write);
    EXPECT_EQ(commands_of(hal.frames()), expected);
    EXPECT_EQ(hal.radio.reg(nRF_RF_SETUP), 0x27) << "RF_SETUP written";
    EXPECT_EQ(hal.radio.reg(nRF_CONFIG), 0x0F) << "radio not configured and listening";
    EXPECT_EQ(hal.radio.reg(nRF_SETUP_RETR), 0x30);
    EXPECT_EQ(nrf.State, nRF_STATE_RX);
}

TEST_F(Init, FailedStepInTheSequenceDoesNotStopIt)
{
    hal.fail_frame(18);  // the channel write
    EXPECT_EQ(HAL_nRF24L01P_Init(&nrf), HAL_ERROR);
    EXPECT_EQ(frame_count(), 52u);
    EXPECT_EQ(hal.frames()[18].mosi[0], 0x25);
    EXPECT_EQ(hal.radio.reg(nRF_CONFIG), 0x0F);
}

// A radio that is not there: bounded, and never more frames than a normal run.
struct MissingRadio {
    const char* name;
    fake::FakeRadio::Bus bus;
};

class InitWithoutRadio : public RadioTest, public ::testing::WithParamInterface<MissingRadio> {};

TEST_P(InitWithoutRadio, FailsWithinTheFramesOfANormalRun)
{
    hal.radio.set_bus(GetParam().bus);
    hal.set_tick(0, 1);
    EXPECT_EQ(HAL_nRF24L01P_Init(&nrf), HAL_ERROR);
    EXPECT_GE(frame_count(), 3u);
    EXPECT_LE(frame_count(), 52u);
    EXPECT_EQ(hal.primask(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Buses, InitWithoutRadio,
                         ::testing::Values(MissingRadio{"AllZeros", fake::FakeRadio::Bus::AllZeros},
                                           MissingRadio{"AllOnes", fake::FakeRadio::Bus::AllOnes}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Init, AllOnesIsRejectedAtTheFirstPoll)
{
    hal.radio.set_bus(fake::FakeRadio::Bus::AllOnes);
    EXPECT_EQ(HAL_nRF24L01P_Init(&nrf), HAL_ERROR);
    EXPECT_EQ(frame_count(), 3u);
}

TEST_F(Init, PowerUpThatNeverShowsEndsByCountEvenWithTheTickStopped)
{
    hal.radio.script_pwr_up_reads(std::vector<bool>(1000, false));
    hal.set_tick(0, 0);
    EXPECT_EQ(HAL_nRF24L01P_Init(&nrf), HAL_ERROR);
    EXPECT_GT(frame_count(), 3u);
    EXPECT_LE(frame_count(), 52u);
    for (std::size_t i = 3; i < frame_count(); ++i) EXPECT_EQ(hal.frames()[i].mosi, (Bytes{0x00, 0x00}));
}

// An event that arrives while Init talks to the radio waits for the end of the sequence.
TEST_F(Init, EventDuringInitIsServedAfterIt)
{
    hal.after_frame(10, [this] { hal.radio.receive(Bytes(8, 0x42)); });
    EXPECT_EQ(HAL_nRF24L01P_Init(&nrf), HAL_OK);

    EXPECT_EQ(hal.events_served(), 1u);
    ASSERT_GT(frame_count(), 52u);
    for (std::size_t i = 0; i < 52; ++i) EXPECT_FALSE(hal.frames()[i].in_handler) << "handler frame " << i;
    const Bytes commands = commands_of(hal.frames());
    EXPECT_EQ(Bytes(commands.begin(), commands.begin() + 52), kNormalRunCommands);
    EXPECT_TRUE(hal.frames()[52].in_handler);
    EXPECT_EQ(hal.frames()[52].mosi, (Bytes{0x07, 0x00})) << "the handler starts with the status read";
    EXPECT_EQ(hal.collisions(), 0u);
}

TEST_F(Init, KeepsACallersMaskInPlace)
{
    hal.set_primask(1);
    hal.after_frame(10, [this] { hal.radio.receive(Bytes(8, 0x42)); });
    EXPECT_EQ(HAL_nRF24L01P_Init(&nrf), HAL_OK);
    EXPECT_EQ(hal.primask(), 1u);
    EXPECT_EQ(hal.events_served(), 0u);
    EXPECT_TRUE(hal.event_pending());
    hal.set_primask(0);
    EXPECT_EQ(hal.events_served(), 1u);
}

}  // namespace
}  // namespace nrf24_test
