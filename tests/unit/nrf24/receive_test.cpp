// The receive path and the event handler: a payload is taken by the width the radio reports,
// a corrupt or oversized width flushes the RX FIFO, and the handler goes on until STATUS shows
// no flag, so a flag that sets while it runs is not left holding the IRQ line low.
#include <algorithm>

#include "radio_fixture.h"

namespace nrf24_test {
namespace {

class Receive : public RadioTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(HAL_nRF24L01P_Init(&nrf), HAL_OK);
        hal.clear_record();
        hal.set_tick(1000, 1);
    }
    std::size_t frames_with(uint8_t command) const
    {
        const auto s = sent();
        return static_cast<std::size_t>(
            std::count_if(s.begin(), s.end(), [command](const Bytes& f) { return !f.empty() && f[0] == command; }));
    }
};

TEST_F(Receive, AShortPayloadIsReadByItsOwnWidth)
{
    hal.radio.receive(Bytes{1, 2, 3, 4, 5});
    EXPECT_EQ(hal.events_served(), 1u);
    EXPECT_EQ(sent()[1], (Bytes{0x60, 0x00})) << "the width is asked first";
    EXPECT_EQ(sent()[2], (Bytes{0x61, 0, 0, 0, 0, 0})) << "then exactly that many bytes";
    EXPECT_EQ(nrf.RX_Length, 5);
    EXPECT_EQ(Bytes(rx_buf.begin(), rx_buf.begin() + 6), (Bytes{1, 2, 3, 4, 5, 0}));
    EXPECT_TRUE(hal.radio.rx_fifo().empty());
    EXPECT_FALSE(hal.radio.irq_asserted());
}

// A payload wider than PayloadWidth (8) is read whole and cut to it; nothing is flushed (that
// would cost the acknowledgement under way).
TEST_F(Receive, AWiderPayloadIsCutToPayloadWidth)
{
    hal.radio.receive(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    EXPECT_EQ(sent()[2], (Bytes{0x61, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) << "all twelve bytes read";
    EXPECT_EQ(nrf.RX_Length, 8);
    EXPECT_EQ(Bytes(rx_buf.begin(), rx_buf.begin() + 9), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0}));
    EXPECT_EQ(frames_with(0xE2), 0u);
    EXPECT_TRUE(hal.radio.rx_fifo().empty());
}

// Widths the radio may report that no payload has: 0 and above 32.
class BadWidth : public Receive, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(BadWidth, FlushesTheRxFifoAndStoresNothing)
{
    hal.radio.script_payload_width(GetParam());
    hal.set_primask(1);
    hal.radio.receive(Bytes(8, 0x11));
    hal.radio.receive(Bytes(8, 0x22));
    hal.set_primask(0);

    EXPECT_EQ(hal.events_served(), 1u);
    EXPECT_EQ(frames_with(0x61), 0u) << "no payload read with a bad width";
    EXPECT_EQ(frames_with(0xE2), 1u) << "FLUSH_RX";
    EXPECT_TRUE(hal.radio.rx_fifo().empty());
    EXPECT_EQ(nrf.RX_Length, 0);
    EXPECT_EQ(rx_buf, (std::array<uint8_t, 32>{})) << "nothing stored";
    EXPECT_EQ(hal.radio.flags(), 0);
    EXPECT_FALSE(hal.radio.irq_asserted());
    EXPECT_TRUE(hal.chip_enable_high());
}

// Named "width_33": a width, not a character.
const auto kWidthName = [](const auto& info) { return "width_" + std::to_string(info.param); };

INSTANTIATE_TEST_SUITE_P(Widths, BadWidth, ::testing::Values(uint8_t{0}, uint8_t{33}, uint8_t{255}), kWidthName);

// TX_DS sets while the handler drains a payload: it is not in the status the handler read, the
// drain's status write leaves it set and the line stays low with no new edge. The handler's
// next look at STATUS serves it.
TEST_F(Receive, AFlagThatSetsWhileTheHandlerRunsIsServedBeforeItReturns)
{
    nrf.Busy = 1;
    nrf.TX_Outcome = nRF_TX_PENDING;
    hal.after_frame(0, [&] { hal.radio.set_flags(static_cast<uint8_t>(hal.radio.flags() | 0x20)); });
    hal.radio.receive(Bytes(8, 0x33));

    EXPECT_EQ(hal.events_served(), 1u);
    EXPECT_EQ(nrf.Busy, 0);
    EXPECT_EQ(nrf.TX_Outcome, nRF_TX_SENT);
    EXPECT_EQ(hal.radio.flags(), 0);
    EXPECT_FALSE(hal.radio.irq_asserted()) << "the IRQ line left low";
    EXPECT_EQ(frames_with(0x07), 3u) << "status read, again with TX_DS, and once more with none";
}

TEST_F(Receive, DataSentWithNoSendUnderWayIsOnlyCleared)
{
    nrf.TX_Outcome = nRF_TX_FAILED;
    hal.radio.set_flags(0x20);

    EXPECT_EQ(hal.events_served(), 1u);
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x07, 0x00}, {0x27, 0x20}, {0x07, 0x00}}));
    EXPECT_EQ(nrf.TX_Outcome, nRF_TX_FAILED) << "an outcome of no send";
    EXPECT_EQ(hal.radio.flags(), 0);
    EXPECT_TRUE(hal.chip_enable_high()) << "CE untouched";
}

TEST_F(Receive, AFlagThatNeverClearsEndsTheHandlerAfterAFewPasses)
{
    hal.radio.stick_reg(nRF_STATUS, 0x40);
    EXPECT_EQ(HAL_nRF24L01P_IRQ_Handler(&nrf), HAL_ERROR);
    EXPECT_EQ(frames_with(0x07), 4u);
    EXPECT_TRUE(hal.chip_enable_high());
    EXPECT_TRUE(hal.chip_select_high());
}

// A width the radio's payloads cannot have is refused before anything is sent.
class InitWidth : public RadioTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(InitWidth, OutsideOneTo32IsRefusedWithNoFrame)
{
    nrf.PayloadWidth = static_cast<nRF_PRX_WIDTH>(GetParam());
    EXPECT_EQ(HAL_nRF24L01P_Init(&nrf), HAL_ERROR);
    EXPECT_EQ(frame_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Widths, InitWidth, ::testing::Values(uint8_t{0}, uint8_t{33}, uint8_t{255}), kWidthName);

}  // namespace
}  // namespace nrf24_test
