// Transmission and radio events: how a send ends (sent, not acknowledged, no answer, radio
// reset), the receive drain, and events that arrive while thread mode holds the bus.
#include <cstddef>
#include <type_traits>

#include "radio_fixture.h"

namespace nrf24_test {
namespace {

// The handle's listed fields keep their order; what the driver adds comes after them.
static_assert(offsetof(nRF24L01P, hspi) < offsetof(nRF24L01P, CRC_Width));
static_assert(offsetof(nRF24L01P, RetransmitDelay) < offsetof(nRF24L01P, RX_Address));
static_assert(offsetof(nRF24L01P, TX_Address) < offsetof(nRF24L01P, Busy));
static_assert(offsetof(nRF24L01P, Busy) < offsetof(nRF24L01P, RX_Buffer));
static_assert(offsetof(nRF24L01P, TX_Buffer) < offsetof(nRF24L01P, nRF_nSS_GPIO_PORT));
static_assert(offsetof(nRF24L01P, nRF_CE_GPIO_PIN) < offsetof(nRF24L01P, TX_Outcome));
static_assert(sizeof(nRF_DATA_RATE) == 1 && sizeof(nRF_PRX_WIDTH) == 1 && sizeof(nRF_RETX_DELAY) == 1);
// Busy is polled while the interrupt changes it: every access must reach memory.
static_assert(std::is_volatile_v<std::remove_reference_t<decltype(std::declval<nRF24L01P&>().Busy)>>);
static_assert(sizeof(std::declval<nRF24L01P&>().Busy) == 1);

class Send : public RadioTest {
protected:
    // A configured, listening radio; the tick runs one ms per read.
    void SetUp() override
    {
        ASSERT_EQ(HAL_nRF24L01P_Init(&nrf), HAL_OK);
        hal.clear_record();
        hal.set_tick(1000, 1);
    }

    std::vector<Bytes> frames_where(bool in_handler) const
    {
        std::vector<Bytes> out;
        for (const auto& frame : hal.frames()) {
            if (frame.in_handler == in_handler)
                out.push_back(frame.mosi);
        }
        return out;
    }

    // Chip-enable edges, in order, from the given context.
    std::vector<bool> ce_edges(bool in_handler) const
    {
        std::vector<bool> out;
        for (const auto& pin : hal.pins()) {
            if (pin.line == fake::Line::ChipEnable && pin.in_handler == in_handler)
                out.push_back(pin.high);
        }
        return out;
    }

    void expect_listening() const
    {
        EXPECT_EQ(nrf.Busy, 0);
        EXPECT_EQ(nrf.State, nRF_STATE_RX);
        EXPECT_EQ(hal.radio.reg(nRF_CONFIG) & 0x03, 0x03) << "radio not powered up as receiver";
        EXPECT_TRUE(hal.chip_enable_high());
        EXPECT_TRUE(hal.chip_select_high());
        EXPECT_EQ(hal.primask(), 0u);
        EXPECT_EQ(hal.collisions(), 0u);
    }

    Bytes payload{'2', '1', '.', '5', ' ', ' ', ' ', 'C'};
};

const Bytes kThreadFrames[] = {{0x00, 0x00}, {0x20, 0x0E}, {0xA0, '2', '1', '.', '5', ' ', ' ', ' ', 'C'}};

class SendAcknowledged : public Send, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SendAcknowledged, ReturnsOkWithTheRadioBackToReceive)
{
    hal.radio.set_tx_answer(fake::FakeRadio::TxAnswer::Ack, GetParam());
    EXPECT_EQ(HAL_nRF24L01P_TransmitPacket(&nrf, payload.data()), HAL_OK);

    expect_listening();
    EXPECT_EQ(nrf.TX_Outcome, nRF_TX_SENT);
    EXPECT_EQ(hal.radio.transmissions(), 1u);
    EXPECT_TRUE(hal.radio.tx_fifo().empty());
    EXPECT_EQ(frames_where(false), std::vector<Bytes>(std::begin(kThreadFrames), std::end(kThreadFrames)));
    for (const auto& frame : hal.frames()) {
        if (!frame.in_handler) {
            EXPECT_TRUE(frame.masked) << "send frame with interrupts enabled";
        }
    }
    EXPECT_EQ(ce_edges(false), (std::vector<bool>{false, true}));
    // Status read, back to receiver, TX_DS cleared, and a second status read that shows no flag.
    EXPECT_EQ(frames_where(true),
              (std::vector<Bytes>{{0x07, 0x00}, {0x00, 0x00}, {0x20, 0x0F}, {0x27, 0x2E}, {0x07, 0x00}}));
    EXPECT_EQ(ce_edges(true), (std::vector<bool>{false, true}));
    EXPECT_EQ(hal.events_served(), 1u);
    if (GetParam() > 0) {
        for (const auto& frame : hal.frames()) {
            if (frame.in_handler) {
                EXPECT_FALSE(frame.masked) << "the wait held interrupts off";
            }
        }
    }
}

// 0: the event is already latched when the send releases interrupts; later ones arrive
// during the wait, which must therefore run with interrupts enabled.
INSTANTIATE_TEST_SUITE_P(AnswerAfterMs, SendAcknowledged, ::testing::Values(0u, 1u, 3u),
                         [](const auto& info) { return "after_" + std::to_string(info.param) + "_ms"; });

TEST_F(Send, NotAcknowledgedIsAFailedSendWithFlushAndPowerCycle)
{
    hal.radio.set_tx_answer(fake::FakeRadio::TxAnswer::NoAck, 1);
    EXPECT_EQ(HAL_nRF24L01P_TransmitPacket(&nrf, payload.data()), HAL_ERROR);

    expect_listening();
    EXPECT_EQ(nrf.TX_Outcome, nRF_TX_FAILED);
    EXPECT_TRUE(hal.radio.tx_fifo().empty()) << "unsent payload not flushed";
    EXPECT_EQ(hal.radio.flags(), 0);
    EXPECT_EQ(frames_where(true), (std::vector<Bytes>{{0x07, 0x00},
                                                      {0xE1},
                                                      {0x00, 0x00},
                                                      {0x20, 0x0C},  // power down
                                                      {0x00, 0x00},
                                                      {0x20, 0x0E},  // power up
                                                      {0x00, 0x00},
                                                      {0x20, 0x0F},  // receiver
                                                      {0x27, 0x1E},
                                                      {0x07, 0x00}}));
    EXPECT_EQ(ce_edges(true), (std::vector<bool>{false, true}));
}

// No answer at all: the wait ends at a bound that covers every attempt the settings allow.
struct Silence {
    const char* name;
    nRF_RETX_COUNT count;
    nRF_RETX_DELAY delay;
    uint32_t start_tick;
    uint32_t max_ms;  // "a few ms" for the application's settings
};

const Silence kSilences[] = {
    {"ApplicationSettings", nRF_RETX_DISABLED, nRF_RETX_DELAY_1000uS, 1000, 8},
    {"AcrossTheTickWrap", nRF_RETX_DISABLED, nRF_RETX_DELAY_1000uS, 0xFFFFFFFEu, 8},
    {"ThreeRetriesShortDelay", nRF_RETX_COUNT_3, nRF_RETX_DELAY_250uS, 5, 20},
    {"MostRetriesLongestDelay", nRF_RETX_COUNT_15, nRF_RETX_DELAY_4000uS, 77, 120},
};

class SendUnanswered : public Send, public ::testing::WithParamInterface<Silence> {};

TEST_P(SendUnanswered, EndsAtTheBoundWithTheRadioBackToReceive)
{
    const Silence& c = GetParam();
    nrf.RetransmitCount = c.count;
    nrf.RetransmitDelay = c.delay;
    hal.radio.set_reg(nRF_SETUP_RETR, static_cast<uint8_t>(c.delay << 4 | c.count));
    hal.radio.set_tx_answer(fake::FakeRadio::TxAnswer::Silent);
    hal.set_tick(c.start_tick, 1);

    EXPECT_EQ(HAL_nRF24L01P_TransmitPacket(&nrf, payload.data()), HAL_ERROR);

    const uint32_t elapsed = hal.tick() - c.start_tick;
    // Every attempt plus its retransmit delay must fit before the send gives up.
    const uint32_t attempts_us = (c.count + 1u) * (c.delay + 1u) * 250u;
    EXPECT_GE(elapsed, (attempts_us + 999u) / 1000u + 1u) << "gave up before the radio could have answered";
    EXPECT_LE(elapsed, c.max_ms);
    expect_listening();
    EXPECT_EQ(nrf.TX_Outcome, nRF_TX_FAILED);
    EXPECT_TRUE(hal.radio.tx_fifo().empty());
    // After the three send frames: flush, clear events, look for a lost configuration,
    // back to receiver; all with interrupts held off and chip enable low.
    const std::vector<Bytes> all = sent();
    ASSERT_EQ(all.size(), 9u);
    EXPECT_EQ(std::vector<Bytes>(all.begin() + 3, all.end()),
              (std::vector<Bytes>{{0xE1}, {0x07, 0x00}, {0x27, 0x7E}, {0x00, 0x00}, {0x00, 0x00}, {0x20, 0x0F}}));
    for (std::size_t i = 3; i < all.size(); ++i) {
        EXPECT_TRUE(hal.frames()[i].masked) << i;
        EXPECT_FALSE(hal.frames()[i].ce) << i;
    }
    EXPECT_EQ(ce_edges(false), (std::vector<bool>{false, true, false, true}));
}

INSTANTIATE_TEST_SUITE_P(Settings, SendUnanswered, ::testing::ValuesIn(kSilences),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Send, RadioResetDuringTheSendIsConfiguredAgainAndTheNextSendWorks)
{
    hal.radio.set_tx_answer(fake::FakeRadio::TxAnswer::ResetSilently);
    EXPECT_EQ(HAL_nRF24L01P_TransmitPacket(&nrf, payload.data()), HAL_ERROR);
    expect_listening();
    expect_configured_for_application(hal.radio);

    hal.clear_record();
    hal.radio.set_tx_answer(fake::FakeRadio::TxAnswer::Ack, 1);
    EXPECT_EQ(HAL_nRF24L01P_TransmitPacket(&nrf, payload.data()), HAL_OK);
    expect_listening();
}

TEST_F(Send, RefusedWhileATransmissionIsUnderWay)
{
    nrf.Busy = 1;
    EXPECT_EQ(HAL_nRF24L01P_TransmitPacket(&nrf, payload.data()), HAL_ERROR);
    EXPECT_EQ(frame_count(), 0u);
    EXPECT_TRUE(hal.pins().empty());
    EXPECT_EQ(nrf.Busy, 1);
}

// An event that arrives while the send holds the bus is served after its sequence, in the
// same pass as the end of the transmission.
TEST_F(Send, EventDuringTheSendSequenceIsServedAfterIt)
{
    hal.radio.set_tx_answer(fake::FakeRadio::TxAnswer::Ack);
    hal.after_frame(0, [this] { hal.radio.receive(Bytes(8, 0x42)); });

    EXPECT_EQ(HAL_nRF24L01P_TransmitPacket(&nrf, payload.data()), HAL_OK);

    ASSERT_GT(frame_count(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(hal.frames()[i].in_handler) << i;
    for (std::size_t i = 3; i < frame_count(); ++i) EXPECT_TRUE(hal.frames()[i].in_handler) << i;
    EXPECT_EQ(hal.events_served(), 1u);
    EXPECT_EQ(Bytes(rx_buf.begin(), rx_buf.begin() + 8), Bytes(8, 0x42));
    expect_listening();
}

// The radio acknowledges a packet it has just received 130 us later; a send that starts then
// must leave its registers alone until the acknowledgement is out: it waits a full
// millisecond from the packet before its first frame. A send long after a receive does not wait.
TEST_F(Send, WaitsOutTheAcknowledgementOfAPacketJustReceived)
{
    hal.radio.set_tx_answer(fake::FakeRadio::TxAnswer::Ack);
    hal.set_tick(500, 1);
    hal.radio.receive(Bytes(8, 0x42));  // served at once: interrupts are enabled
    ASSERT_EQ(hal.events_served(), 1u);
    const std::size_t before = frame_count();
    const uint32_t received = hal.tick();

    EXPECT_EQ(HAL_nRF24L01P_TransmitPacket(&nrf, payload.data()), HAL_OK);
    ASSERT_GT(frame_count(), before);
    EXPECT_EQ(hal.frames()[before].mosi, kThreadFrames[0]) << "the send's first frame";
    EXPECT_GE(hal.frames()[before].tick - received, 2u) << "reconfigured within a millisecond of the packet";

    // Long after that packet, the next send starts at once.
    hal.set_tick(900, 1);
    const std::size_t second = frame_count();
    EXPECT_EQ(HAL_nRF24L01P_TransmitPacket(&nrf, payload.data()), HAL_OK);
    EXPECT_LE(hal.frames()[second].tick - 900u, 1u) << "no wait: one look at the tick";
    expect_listening();
}

class Events : public Send {};

TEST_F(Events, ThreePayloadsDrainedWithOneChipEnablePulse)
{
    hal.set_primask(1);  // let all three land before the handler runs
    hal.radio.receive(Bytes(8, 0x01));
    hal.radio.receive(Bytes(8, 0x02));
    hal.radio.receive(Bytes(8, 0x03));
    hal.set_primask(0);

    EXPECT_EQ(hal.events_served(), 1u);
    // Each payload: its width, then that many bytes; a last status read finds no flag.
    const Bytes width{0x60, 0x00};
    const Bytes read_payload{0x61, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x07, 0x00},
                                          width,
                                          read_payload,
                                          {0x27, 0x40},
                                          {0x17, 0x00},
                                          width,
                                          read_payload,
                                          {0x27, 0x40},
                                          {0x17, 0x00},
                                          width,
                                          read_payload,
                                          {0x27, 0x40},
                                          {0x17, 0x00},
                                          {0x07, 0x00}}));
    EXPECT_EQ(ce_edges(true), (std::vector<bool>{false, true}));
    EXPECT_EQ(Bytes(rx_buf.begin(), rx_buf.begin() + 8), Bytes(8, 0x03));
    EXPECT_EQ(rx_buf[8], 0) << "more than PayloadWidth bytes stored";
    EXPECT_EQ(nrf.RX_Length, 8);
    EXPECT_TRUE(hal.radio.rx_fifo().empty());
    EXPECT_EQ(hal.radio.flags(), 0);
    EXPECT_EQ(nrf.Busy, 0);
    EXPECT_TRUE(hal.chip_enable_high());
}

// A bus that never says "empty" cannot hold the interrupt.
struct StuckDrain {
    const char* name;
    std::function<void(fake::FakeHal&)> spoil;
    std::size_t payload_reads;
};

const StuckDrain kStuckDrains[] = {
    {"FifoStatusReadFails",
     [](fake::FakeHal& h) { h.fail_when([](std::size_t, uint8_t command) { return command == 0x17; }); }, 1},
    {"FifoStatusNeverEmpty",
     [](fake::FakeHal& h) {
         h.radio.stick_reg(nRF_FIFO_STATUS, 0x00);
         h.radio.script_payload_width(8);
     },
     3},
};

class EventsStuckDrain : public Send, public ::testing::WithParamInterface<StuckDrain> {};

TEST_P(EventsStuckDrain, EndsAndRestoresChipEnable)
{
    GetParam().spoil(hal);
    hal.radio.receive(Bytes(8, 0x07));

    std::size_t payload_reads = 0;
    for (const auto& frame : sent()) payload_reads += frame[0] == 0x61;
    EXPECT_EQ(payload_reads, GetParam().payload_reads);
    EXPECT_EQ(ce_edges(true), (std::vector<bool>{false, true}));
    EXPECT_TRUE(hal.chip_enable_high());
}

INSTANTIATE_TEST_SUITE_P(Buses, EventsStuckDrain, ::testing::ValuesIn(kStuckDrains),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Events, ReceivedDataAndDataSentTogether)
{
    nrf.Busy = 1;
    hal.set_primask(1);
    hal.radio.receive(Bytes(8, 0x5A));
    hal.radio.set_flags(0x60);
    hal.set_primask(0);

    EXPECT_EQ(nrf.Busy, 0);
    EXPECT_EQ(nrf.TX_Outcome, nRF_TX_SENT);
    EXPECT_EQ(Bytes(rx_buf.begin(), rx_buf.begin() + 8), Bytes(8, 0x5A));
    // Drain first; the whole status goes back at its first pass, so TX_DS is cleared there
    // too, and the TX_DS branch still runs on the local copy.
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x07, 0x00},
                                          {0x60, 0x00},
                                          {0x61, 0, 0, 0, 0, 0, 0, 0, 0},
                                          {0x27, 0x60},
                                          {0x17, 0x00},
                                          {0x00, 0x00},
                                          {0x20, 0x0F},
                                          {0x27, 0x60},
                                          {0x07, 0x00}}));
    EXPECT_EQ(ce_edges(true), (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(hal.radio.flags(), 0);
}

TEST_F(Events, FailedStatusReadChangesNothing)
{
    nrf.Busy = 1;
    hal.fail_all();
    EXPECT_EQ(HAL_nRF24L01P_IRQ_Handler(&nrf), HAL_ERROR);
    EXPECT_EQ(frame_count(), 1u);
    EXPECT_EQ(nrf.Busy, 1);
    EXPECT_TRUE(hal.pins().size() == 2u && hal.pins()[0].line == fake::Line::ChipSelect);
}

}  // namespace
}  // namespace nrf24_test

namespace nrf24_test {
namespace {

// ---- thread-mode calls with a radio event pending -----------------------------------------------

// The application's two thread-mode calls, and the frames each sends with interrupts held off
// (Init: its whole sequence; a send: mode, payload and the frame before them).
struct ThreadCall {
    const char* name;
    bool is_send;
    std::size_t held_frames;
};
constexpr ThreadCall kThreadCalls[] = {{"Init", false, 52}, {"TransmitPacket", true, 3}};

struct PendingCase {
    ThreadCall call;
    std::size_t after_frame;  // the radio raises its event once this frame is exchanged
};

std::vector<PendingCase> pending_cases()
{
    std::vector<PendingCase> out;
    for (const auto& call : kThreadCalls)
        for (std::size_t k = 0; k < call.held_frames; ++k) out.push_back({call, k});
    return out;
}

class EventPendingDuringThreadCall : public RadioTest, public ::testing::WithParamInterface<PendingCase> {};

// An event raised in the middle of a thread-mode call stays pending until the call's held
// sequence is over, then is served once with the bus free: no handler frame inside the
// sequence, no frame on top of another, and the call's own result unchanged.
TEST_P(EventPendingDuringThreadCall, IsServedOnceAfterTheHeldSequence)
{
    const PendingCase c = GetParam();
    const Bytes packet(8, 0x42);
    Bytes payload{'2', '1', '.', '5', ' ', ' ', ' ', 'C'};
    if (c.call.is_send) {
        ASSERT_EQ(HAL_nRF24L01P_Init(&nrf), HAL_OK);
        hal.clear_record();
        hal.set_tick(1000, 1);
        hal.radio.set_tx_answer(fake::FakeRadio::TxAnswer::Ack);
    }
    const std::size_t served_before = hal.events_served();
    hal.after_frame(c.after_frame, [&] {
        hal.radio.receive(packet);
        EXPECT_TRUE(hal.event_pending()) << "served inside the held sequence";
    });

    const HAL_StatusTypeDef result =
        c.call.is_send ? HAL_nRF24L01P_TransmitPacket(&nrf, payload.data()) : HAL_nRF24L01P_Init(&nrf);
    EXPECT_EQ(result, HAL_OK);

    EXPECT_EQ(hal.events_served() - served_before, 1u);
    EXPECT_FALSE(hal.event_pending());
    EXPECT_EQ(hal.collisions(), 0u);
    EXPECT_EQ(hal.primask(), 0u);
    ASSERT_GT(frame_count(), c.call.held_frames);
    for (std::size_t i = 0; i < c.call.held_frames; ++i) {
        EXPECT_TRUE(hal.frames()[i].masked) << "frame " << i << " of the sequence ran with interrupts enabled";
        EXPECT_FALSE(hal.frames()[i].in_handler) << "handler frame inside the sequence at " << i;
    }
    EXPECT_TRUE(hal.frames()[c.call.held_frames].in_handler) << "the event is served next";
    EXPECT_EQ(hal.frames()[c.call.held_frames].mosi, (Bytes{0x07, 0x00})) << "the handler starts with the status read";
    if (c.call.is_send) {
        // The packet that came during the send is taken, and the send still ends as sent.
        EXPECT_EQ(Bytes(rx_buf.begin(), rx_buf.begin() + 8), packet);
        EXPECT_EQ(nrf.Busy, 0);
        EXPECT_EQ(nrf.TX_Outcome, nRF_TX_SENT);
    } else {
        expect_configured_for_application(hal.radio);
    }
    EXPECT_TRUE(hal.chip_select_high());
}

INSTANTIATE_TEST_SUITE_P(AfterEachFrame, EventPendingDuringThreadCall, ::testing::ValuesIn(pending_cases()),
                         [](const auto& info) {
                             return std::string(info.param.call.name) + "_AfterFrame" +
                                    std::to_string(info.param.after_frame);
                         });

}  // namespace
}  // namespace nrf24_test
