// Configuration setters: read-modify-write of the bits a setter owns, whole-byte and address
// writers, and what a failed read or write leaves behind.
#include <functional>
#include <optional>

#include "radio_fixture.h"

namespace nrf24_test {
namespace {

// Five different byte values, so an expected frame shows both how many address bytes went out and
// in which order: pipe 3 sends only 0xA1, while pipes 0 and 1 and the transmit address send 0xA1
// first and 0xA5 last.
uint8_t kAddress[5] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};

// Casts a plain number to one of the driver's enum types, so a row can pass an argument that has
// no enumerator, such as pipe 7 or data rate 3. The rows using it pin down what a setter does with
// such values: some refuse them, others mask them or write them through.
template <typename T>
T as(int value)
{
    return static_cast<T>(value);
}

// One row of the setter table: the radio's registers and the handle before the call, the call
// itself, and the result and traffic it must give. The last two members have defaults, so most
// rows stop after the frames.
struct SetterCase {
    const char* name;
    // Loaded straight into the fake radio, so it adds nothing to the recorded frames. Rows for
    // writers that do not read first leave it empty.
    std::vector<RegisterValue> preset;
    std::function<HAL_StatusTypeDef(nRF24L01P*)> call;
    HAL_StatusTypeDef result;
    // Bytes sent to the radio, one entry per frame. The first byte is the register number for a
    // read and that number plus 0x20 for a write; the 0x00 after a read command only clocks the
    // value back. For AutoAckPipe2Off, {0x01, 0x00} reads 0x3F, and {0x21, 0x3B} writes it back
    // with bit 2 cleared.
    std::vector<Bytes> frames;
    std::optional<nRF_TXRX_STATE> state = std::nullopt;  // State afterwards, when it matters
    // Changes the handle just before the call. The address rows use it to set a narrower
    // ADDR_Width and show that five bytes still go out.
    std::function<void(nRF24L01P&)> adjust = nullptr;
};

// Presets hold bits outside the setter's own field, so a write that disturbs them shows up.
// DataRate1MbpsClearsBoth starts at 0xFF and loses only 0x20 and 0x08, giving 0xD7. Oversized
// arguments are cut to the field: delay 0x1C keeps 0xC and becomes 0xC2 beside count 2, channel
// 200 becomes 72, and width 0xC8 becomes 0x08. The interrupt setters work in reverse, because
// their CONFIG bits are masks: enabling clears the bit and disabling sets it.
const SetterCase kSetterCases[] = {
    {"AutoAckPipe2Off",
     {{nRF_EN_AA, 0x3F}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_AutoACK(n, nRF_DATA_PIPE_2, nRF_DISABLE); },
     HAL_OK,
     {{0x01, 0x00}, {0x21, 0x3B}}},
    {"AutoAckPipe7OnSetsReservedBit",
     {{nRF_EN_AA, 0x01}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_AutoACK(n, as<nRF_DATA_PIPE>(7), nRF_ENABLE); },
     HAL_OK,
     {{0x01, 0x00}, {0x21, 0x81}}},
    {"AutoAckPipe9MatchesNoBit",
     {{nRF_EN_AA, 0x3F}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_AutoACK(n, as<nRF_DATA_PIPE>(9), nRF_DISABLE); },
     HAL_OK,
     {{0x01, 0x00}, {0x21, 0x3F}}},
    {"RxPipe3On",
     {{nRF_EN_RXADDR, 0x03}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_RXPipe(n, nRF_DATA_PIPE_3, nRF_ENABLE); },
     HAL_OK,
     {{0x02, 0x00}, {0x22, 0x0B}}},
    {"DplPipe0OnWithArgument2",
     {{nRF_DYNPD, 0x20}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_DPLPipe(n, nRF_DATA_PIPE_0, as<nRF_STATE>(2)); },
     HAL_OK,
     {{0x1C, 0x00}, {0x3C, 0x21}}},
    {"DataRate2MbpsFrom250k",
     {{nRF_RF_SETUP, 0x27}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetDataRate(n, nRF_DATA_RATE_2MBPS); },
     HAL_OK,
     {{0x06, 0x00}, {0x26, 0x0F}}},
    {"DataRate250kKeepsPower",
     {{nRF_RF_SETUP, 0x0E}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetDataRate(n, nRF_DATA_RATE_250KBPS); },
     HAL_OK,
     {{0x06, 0x00}, {0x26, 0x26}}},
    {"DataRate1MbpsClearsBoth",
     {{nRF_RF_SETUP, 0xFF}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetDataRate(n, nRF_DATA_RATE_1MBPS); },
     HAL_OK,
     {{0x06, 0x00}, {0x26, 0xD7}}},
    {"DataRate3ReadsAndFailsWithoutWrite",
     {{nRF_RF_SETUP, 0x0E}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetDataRate(n, as<nRF_DATA_RATE>(3)); },
     HAL_ERROR,
     {{0x06, 0x00}}},
    {"PowerUpOn",
     {{nRF_CONFIG, 0x08}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_PowerUP(n, nRF_ENABLE); },
     HAL_OK,
     {{0x00, 0x00}, {0x20, 0x0A}}},
    {"PowerUpOff",
     {{nRF_CONFIG, 0x0F}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_PowerUP(n, nRF_DISABLE); },
     HAL_OK,
     {{0x00, 0x00}, {0x20, 0x0D}}},
    {"CrcOff",
     {{nRF_CONFIG, 0x0C}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_CRC(n, nRF_DISABLE); },
     HAL_OK,
     {{0x00, 0x00}, {0x20, 0x04}}},
    {"CrcWidth2SelectsTwoBytes",
     {{nRF_CONFIG, 0x08}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetCRCWidth(n, as<nRF_CRC_WIDTH>(2)); },
     HAL_OK,
     {{0x00, 0x00}, {0x20, 0x0C}}},
    {"CrcWidthByte",
     {{nRF_CONFIG, 0x0C}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetCRCWidth(n, nRF_CRC_WIDTH_BYTE); },
     HAL_OK,
     {{0x00, 0x00}, {0x20, 0x08}}},
    {"RxDataReadyIrqOffSetsMask",
     {{nRF_CONFIG, 0x08}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_RXDataReadyIRQ(n, nRF_DISABLE); },
     HAL_OK,
     {{0x00, 0x00}, {0x20, 0x48}}},
    {"RxDataReadyIrqOnClearsMask",
     {{nRF_CONFIG, 0x78}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_RXDataReadyIRQ(n, nRF_ENABLE); },
     HAL_OK,
     {{0x00, 0x00}, {0x20, 0x38}}},
    {"TxDataSentIrqOffSetsMask",
     {{nRF_CONFIG, 0x08}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_TXDataSentIRQ(n, nRF_DISABLE); },
     HAL_OK,
     {{0x00, 0x00}, {0x20, 0x28}}},
    {"MaxRetransmitIrqOnClearsMask",
     {{nRF_CONFIG, 0x7F}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_MaxReTransmitIRQ(n, nRF_ENABLE); },
     HAL_OK,
     {{0x00, 0x00}, {0x20, 0x6F}}},
    {"DynAckOn",
     {{nRF_FEATURE, 0x00}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_DynACK(n, nRF_ENABLE); },
     HAL_OK,
     {{0x1D, 0x00}, {0x3D, 0x01}}},
    {"AckPayloadOn",
     {{nRF_FEATURE, 0x01}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_ACKPayload(n, nRF_ENABLE); },
     HAL_OK,
     {{0x1D, 0x00}, {0x3D, 0x03}}},
    {"DynPayloadOff",
     {{nRF_FEATURE, 0xFF}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_DynPayload(n, nRF_DISABLE); },
     HAL_OK,
     {{0x1D, 0x00}, {0x3D, 0xFB}}},
    {"AddressWidth3KeepsUpperBits",
     {{nRF_SETUP_AW, 0xFF}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetAddressWidth(n, nRF_ADDR_WIDTH_3); },
     HAL_OK,
     {{0x03, 0x00}, {0x23, 0xFD}}},
    {"AddressWidth0IsNotRangeTested",
     {{nRF_SETUP_AW, 0x03}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetAddressWidth(n, as<nRF_ADDR_WIDTH>(0)); },
     HAL_OK,
     {{0x03, 0x00}, {0x23, 0x00}}},
    {"RetransmitCountKeepsDelay",
     {{nRF_SETUP_RETR, 0x5A}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetRetransmissionCount(n, nRF_RETX_COUNT_3); },
     HAL_OK,
     {{0x04, 0x00}, {0x24, 0x53}}},
    {"RetransmitDelayKeepsCount",
     {{nRF_SETUP_RETR, 0xF5}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetRetransmissionDelay(n, nRF_RETX_DELAY_1000uS); },
     HAL_OK,
     {{0x04, 0x00}, {0x24, 0x35}}},
    {"RetransmitDelayTakesLowFourBits",
     {{nRF_SETUP_RETR, 0x02}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetRetransmissionDelay(n, as<nRF_RETX_DELAY>(0x1C)); },
     HAL_OK,
     {{0x04, 0x00}, {0x24, 0xC2}}},
    {"ClearInterruptsOnNoFlags",
     {},
     [](nRF24L01P* n) { return HAL_nRF24L01P_ClearInterrupts(n); },
     HAL_OK,
     {{0x07, 0x00}, {0x27, 0x7E}}},
    {"ClearInterruptsWritesBackReadOnlyBits",
     {{nRF_STATUS, 0x50}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_ClearInterrupts(n); },
     HAL_OK,
     {{0x07, 0x00}, {0x27, 0x7E}}},
    {"RfChannel85", {}, [](nRF24L01P* n) { return HAL_nRF24L01P_SetRFChannel(n, 85); }, HAL_OK, {{0x25, 0x55}}},
    {"RfChannel200DropsTopBit",
     {},
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetRFChannel(n, 200); },
     HAL_OK,
     {{0x25, 72}}},
    {"PrxWidth8Pipe0",
     {},
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetPRXWidth(n, nRF_RXPW_8BYTES, nRF_DATA_PIPE_0); },
     HAL_OK,
     {{0x31, 0x08}}},
    {"PrxWidthCutToSixBitsPipe5",
     {},
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetPRXWidth(n, as<nRF_PRX_WIDTH>(0xC8), nRF_DATA_PIPE_5); },
     HAL_OK,
     {{0x36, 0x08}}},
    {"PrxWidthPipe6SendsNothing",
     {},
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetPRXWidth(n, nRF_RXPW_8BYTES, as<nRF_DATA_PIPE>(6)); },
     HAL_ERROR,
     {}},
    {"PrxAddressPipe3IsOneByte",
     {},
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetPRXAddress(n, kAddress, nRF_DATA_PIPE_3); },
     HAL_OK,
     {{0x2D, 0xA1}}},
    {"PrxAddressPipe0IsFiveBytesEvenWithThreeByteWidth",
     {},
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetPRXAddress(n, kAddress, nRF_DATA_PIPE_0); },
     HAL_OK,
     {{0x2A, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}},
     std::nullopt,
     [](nRF24L01P& n) { n.ADDR_Width = nRF_ADDR_WIDTH_3; }},
    {"PrxAddressPipe1IsFiveBytes",
     {},
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetPRXAddress(n, kAddress, nRF_DATA_PIPE_1); },
     HAL_OK,
     {{0x2B, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}}},
    {"PrxAddressPipe6SendsNothing",
     {},
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetPRXAddress(n, kAddress, as<nRF_DATA_PIPE>(6)); },
     HAL_ERROR,
     {}},
    {"PtxAddressIsFiveBytesEvenWithFourByteWidth",
     {},
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetPTXAddress(n, kAddress); },
     HAL_OK,
     {{0x30, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}},
     std::nullopt,
     [](nRF24L01P& n) { n.ADDR_Width = nRF_ADDR_WIDTH_4; }},
    {"TxRxToReceiver",
     {{nRF_CONFIG, 0x0E}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_TXRX(n, nRF_STATE_RX); },
     HAL_OK,
     {{0x00, 0x00}, {0x20, 0x0F}},
     nRF_STATE_RX},
    {"TxRxToTransmitter",
     {{nRF_CONFIG, 0x0F}},
     [](nRF24L01P* n) { return HAL_nRF24L01P_TXRX(n, nRF_STATE_TX); },
     HAL_OK,
     {{0x00, 0x00}, {0x20, 0x0E}},
     nRF_STATE_TX,
     [](nRF24L01P& n) { n.State = nRF_STATE_RX; }},
};

// The constructor runs before the test body loads any preset, so the frames a test compares come
// from the setter alone.
class Setters : public RadioTest, public ::testing::WithParamInterface<SetterCase> {
protected:
    // The setters alone: event flags in a preset raise no handler call.
    Setters() { hal.set_handler(nullptr); }
};

// Registers are preset first, then the handle is adjusted, then the setter runs once; everything
// after that compares what it left behind with the row.
TEST_P(Setters, SendTheDescribedFrames)
{
    const SetterCase& c = GetParam();
    for (const auto& [reg, value] : c.preset) hal.radio.set_reg(reg, value);
    // Calling an empty std::function throws, so rows without an adjustment must be skipped here.
    if (c.adjust)
        c.adjust(nrf);
    // Taken after the preparation and compared after the call, so the check holds whichever level
    // the line starts at.
    const bool ce_before = hal.chip_enable_high();

    EXPECT_EQ(c.call(&nrf), c.result);

    // Compares the whole record, so an extra, missing or reordered frame fails. That is how the
    // refused cases are checked: data rate 3 may send its read but no write, and pipe 6 may send
    // nothing.
    EXPECT_EQ(sent(), c.frames);
    // Tests whether the row names a state, not what its value is, so an enumerator equal to zero
    // would still be compared. Only the two TXRX rows name one.
    if (c.state) {
        EXPECT_EQ(nrf.State, *c.state);
    }
    // A row that expects no frames is let off, since its setter has no need to drive the select
    // line at all.
    EXPECT_TRUE(hal.chip_select_high() || c.frames.empty());
    EXPECT_EQ(hal.chip_enable_high(), ce_before);
    EXPECT_EQ(hal.collisions(), 0u);
}

// The row name becomes the last part of the test name, so GoogleTest requires it to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Setters, ::testing::ValuesIn(kSetterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every read-modify-write setter: a failed read is one frame and no write; a failed write
// is reported too.
struct RmwSetter {
    const char* name;
    // The arguments are fixed inside the lambda, so the tests can treat the setters alike and pass
    // only the handle.
    std::function<HAL_StatusTypeDef(nRF24L01P*)> call;
};

// Arguments here must be ones the setter accepts. With data rate 3, for example, SetDataRate would
// stop after its read, and FailedWriteIsReported would find one frame instead of two. Setters that
// write without reading, such as SetRFChannel, do not belong in this table because their first
// frame is already the write.
const RmwSetter kRmwSetters[] = {
    {"PowerUP", [](nRF24L01P* n) { return HAL_nRF24L01P_PowerUP(n, nRF_ENABLE); }},
    {"TXRX", [](nRF24L01P* n) { return HAL_nRF24L01P_TXRX(n, nRF_STATE_RX); }},
    {"CRC", [](nRF24L01P* n) { return HAL_nRF24L01P_CRC(n, nRF_ENABLE); }},
    {"SetCRCWidth", [](nRF24L01P* n) { return HAL_nRF24L01P_SetCRCWidth(n, nRF_CRC_WIDTH_HALFWORD); }},
    {"RXDataReadyIRQ", [](nRF24L01P* n) { return HAL_nRF24L01P_RXDataReadyIRQ(n, nRF_ENABLE); }},
    {"TXDataSentIRQ", [](nRF24L01P* n) { return HAL_nRF24L01P_TXDataSentIRQ(n, nRF_ENABLE); }},
    {"MaxReTransmitIRQ", [](nRF24L01P* n) { return HAL_nRF24L01P_MaxReTransmitIRQ(n, nRF_ENABLE); }},
    {"AutoACK", [](nRF24L01P* n) { return HAL_nRF24L01P_AutoACK(n, nRF_DATA_PIPE_1, nRF_ENABLE); }},
    {"RXPipe", [](nRF24L01P* n) { return HAL_nRF24L01P_RXPipe(n, nRF_DATA_PIPE_1, nRF_ENABLE); }},
    {"DPLPipe", [](nRF24L01P* n) { return HAL_nRF24L01P_DPLPipe(n, nRF_DATA_PIPE_1, nRF_ENABLE); }},
    {"DynACK", [](nRF24L01P* n) { return HAL_nRF24L01P_DynACK(n, nRF_ENABLE); }},
    {"ACKPayload", [](nRF24L01P* n) { return HAL_nRF24L01P_ACKPayload(n, nRF_ENABLE); }},
    {"DynPayload", [](nRF24L01P* n) { return HAL_nRF24L01P_DynPayload(n, nRF_ENABLE); }},
    {"SetAddressWidth", [](nRF24L01P* n) { return HAL_nRF24L01P_SetAddressWidth(n, nRF_ADDR_WIDTH_4); }},
    {"SetRetransmissionCount", [](nRF24L01P* n) { return HAL_nRF24L01P_SetRetransmissionCount(n, nRF_RETX_COUNT_5); }},
    {"SetRetransmissionDelay",
     [](nRF24L01P* n) { return HAL_nRF24L01P_SetRetransmissionDelay(n, nRF_RETX_DELAY_500uS); }},
    {"SetDataRate", [](nRF24L01P* n) { return HAL_nRF24L01P_SetDataRate(n, nRF_DATA_RATE_250KBPS); }},
    {"ClearInterrupts", [](nRF24L01P* n) { return HAL_nRF24L01P_ClearInterrupts(n); }},
};

// Both tests below run for each row: one fails the first frame, the other the second.
class ReadModifyWrite : public RadioTest, public ::testing::WithParamInterface<RmwSetter> {};

TEST_P(ReadModifyWrite, FailedReadIsOneFrameAndNoWrite)
{
    // Starts opposite to the receive direction that the TXRX row asks for, so setting State before
    // the read has succeeded would be noticed.
    nrf.State = nRF_STATE_TX;
    // Frames count from 0, so this fails the register read.
    hal.fail_frame(0);
    EXPECT_EQ(GetParam().call(&nrf), HAL_ERROR);
    // Must stop the test on a mismatch, because the next check indexes the first frame.
    ASSERT_EQ(frame_count(), 1u);
    // Register reads use commands below 0x20 and register writes start there, so this tells the
    // two apart without knowing which register the row uses.
    EXPECT_LT(hal.frames()[0].mosi[0], 0x20) << "the one frame must be the read";
    EXPECT_EQ(nrf.State, nRF_STATE_TX) << "State moved without a read";
    EXPECT_TRUE(hal.chip_select_high());
}

TEST_P(ReadModifyWrite, FailedWriteIsReported)
{
    // The bus reports a timeout here, yet the setter must return HAL_ERROR: bus failures are
    // folded into that one code, not passed on as they came.
    hal.fail_frame(1, HAL_TIMEOUT);
    EXPECT_EQ(GetParam().call(&nrf), HAL_ERROR);
    ASSERT_EQ(frame_count(), 2u);
    // The write must go to the register that was read, as with ClearInterrupts: 0x07, then 0x27.
    EXPECT_EQ(hal.frames()[1].mosi[0], hal.frames()[0].mosi[0] + 0x20);
}

INSTANTIATE_TEST_SUITE_P(RmwSetters, ReadModifyWrite, ::testing::ValuesIn(kRmwSetters),
                         [](const auto& info) { return std::string(info.param.name); });

// With the failed-read test above, this fixes when TXRX updates State: after the read succeeds,
// whatever becomes of the write. After HAL_ERROR, State may therefore name a direction the radio
// never took, and callers must go by the return value.
TEST_F(RadioTest, DirectionIsRecordedEvenWhenTheWriteFails)
{
    nrf.State = nRF_STATE_TX;
    hal.fail_frame(1);
    EXPECT_EQ(HAL_nRF24L01P_TXRX(&nrf, nRF_STATE_RX), HAL_ERROR);
    EXPECT_EQ(nrf.State, nRF_STATE_RX);
}

// The two setters own opposite halves of one register, so together they replace all of it. From
// 0xA5, the count setter clears the low half to give 0xA0, then the delay setter puts 3 in the
// high half to give 0x30.
TEST_F(RadioTest, RetransmitCountThenDelayGive0x30WhateverWasThere)
{
    // The starting values cover an empty register, a count alone, all bits set and a mixed
    // pattern.
    for (uint8_t before : {uint8_t{0x00}, uint8_t{0x03}, uint8_t{0xFF}, uint8_t{0xA5}}) {
        hal.radio.set_reg(nRF_SETUP_RETR, before);
        ASSERT_EQ(HAL_nRF24L01P_SetRetransmissionCount(&nrf, nRF_RETX_DISABLED), HAL_OK);
        ASSERT_EQ(HAL_nRF24L01P_SetRetransmissionDelay(&nrf, nRF_RETX_DELAY_1000uS), HAL_OK);
        // The cast makes the starting value print as a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(hal.radio.reg(nRF_SETUP_RETR), 0x30) << "from 0x" << std::hex << int(before);
    }
}

}  // namespace
}  // namespace nrf24_test
