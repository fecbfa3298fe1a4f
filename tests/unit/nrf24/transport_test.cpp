// Command transport: one frame per command, chip select low for exactly that frame, the
// radio's status byte dropped, nothing written back on a failed transfer.
#include <functional>

#include "radio_fixture.h"

namespace nrf24_test {
namespace {

// None of the expected result bytes in the tables below equals this value, so a byte the driver
// failed to store cannot pass for a received one.
constexpr uint8_t kUntouched = 0xA5;

// The transport alone: packets the fake radio is handed raise no handler call.
class TransportTest : public RadioTest {
protected:
    TransportTest() { hal.set_handler(nullptr); }
};

// One row of the table. The fields are filled by position, so their order must match the
// initialisers in kTransportCases.
struct TransportCase {
    const char* name;
    // May be empty: a nullptr in the table gives an empty std::function, and calling that would
    // throw, so the test checks it first.
    std::function<void(fake::FakeRadio&)> prepare;
    // Runs the operation with `out` as its receive area (32 bytes preset to kUntouched).
    std::function<HAL_StatusTypeDef(nRF24L01P*, uint8_t* out)> call;
    Bytes frame;   // bytes sent
    Bytes result;  // bytes expected at the start of `out`; the rest stays untouched
};

// Makes n consecutive values starting at first, so a lost, repeated or shifted byte shows up in a
// comparison. counting(0x10, 8) gives 0x10 to 0x17; values past 0xFF wrap to 0.
Bytes counting(uint8_t first, std::size_t n)
{
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

Bytes with_command(uint8_t command, const Bytes& data)
{
    // The braces make a one-element list holding the command; parentheses would ask for that many
    // zero bytes instead.
    Bytes frame{command};
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

// In each row the frame is the command byte followed by its data, and reads send zeros to clock
// the answer in. Reading nRF_RF_CH sends 0x05 0x00 and gets two bytes back; the first is the
// status, so only the second, 0x4C, may reach out.
const TransportCase kTransportCases[] = {
    {"ReadRegisterKeepsSecondByteNotStatus",
     [](auto& r) { r.set_reg(nRF_RF_CH, 0x4C); },
     [](nRF24L01P* n, uint8_t* out) { return HAL_nRF24L01P_ReadRegister(n, nRF_RF_CH, out); },
     {0x05, 0x00},
     {0x4C}},
    {"ReadRegisterOfFifoStatus",
     nullptr,
     [](nRF24L01P* n, uint8_t* out) { return HAL_nRF24L01P_ReadRegister(n, nRF_FIFO_STATUS, out); },
     {0x17, 0x00},
     {0x11}},
    {"WriteRegisterAdds0x20",
     nullptr,
     [](nRF24L01P* n, uint8_t*) {
         // The register number is 0x06, and 0x06 + 0x20 gives the 0x26 expected as the command
         // byte.
         uint8_t value = 0x0F;
         return HAL_nRF24L01P_WriteRegister(n, nRF_RF_SETUP, &value);
     },
     {0x26, 0x0F},
     {}},
    {"WriteRegisterCommandCutTo8Bits",
     nullptr,
     [](nRF24L01P* n, uint8_t*) {
         // 0xE5 + 0x20 is 0x105, which does not fit in a byte, so 0x05 is what goes out. This row
         // pins the wrap for register numbers that large.
         uint8_t value = 0x11;
         return HAL_nRF24L01P_WriteRegister(n, 0xE5, &value);
     },
     {0x05, 0x11},
     {}},
    {"FlushTXIsOneByte", nullptr, [](nRF24L01P* n, uint8_t*) { return HAL_nRF24L01P_FlushTX(n); }, {0xE1}, {}},
    {"FlushRXIsOneByte", nullptr, [](nRF24L01P* n, uint8_t*) { return HAL_nRF24L01P_FlushRX(n); }, {0xE2}, {}},
    {"WritePayloadOfWidth8IsNineBytes",
     nullptr,
     [](nRF24L01P* n, uint8_t*) {
         // The call takes no length: the eight bytes come from the width held in the handle, and
         // the command makes nine.
         Bytes data = counting(1, 8);
         return HAL_nRF24L01P_WriteTXPayload(n, data.data());
     },
     with_command(0xA0, counting(1, 8)),
     {}},
    {"ReadPayloadOfWidth8IsNineBytesAndStoresEight", [](auto& r) { r.receive(counting(0x10, 8)); },
     [](nRF24L01P* n, uint8_t* out) { return HAL_nRF24L01P_ReadRXPayload(n, out); }, with_command(0x61, Bytes(8, 0)),
     counting(0x10, 8)},
    {"SendCommandCarriesEveryByte", nullptr,
     [](nRF24L01P* n, uint8_t* out) {
         // SendCommand puts the command on the bus as given, without adding 0x20. The bytes
         // clocked in are stored even for a write command, so five zeros must replace the preset
         // in out.
         Bytes data = counting(0xC0, 5);
         return HAL_nRF24L01P_SendCommand(n, 0x2B, data.data(), out, 5);
     },
     with_command(0x2B, counting(0xC0, 5)), Bytes(5, 0)},
    {"SendCommandOf32DataBytes", nullptr,
     [](nRF24L01P* n, uint8_t* out) {
         // The largest accepted size: 32 data bytes make a 33-byte frame and fill out completely.
         // TransportLimits covers the sizes above it.
         Bytes data = counting(0, 32);
         return HAL_nRF24L01P_SendCommand(n, 0xA0, data.data(), out, 32);
     },
     with_command(0xA0, counting(0, 32)), Bytes(32, 0)},
    {"SendCommandReadsAnAddress", nullptr,
     [](nRF24L01P* n, uint8_t* out) {
         // Nothing is prepared here, so the five 0xC2 bytes are what the fake radio already holds
         // for this address when the test starts.
         Bytes zeros(5, 0);
         return HAL_nRF24L01P_SendCommand(n, nRF_RX_ADDR_P1, zeros.data(), out, 5);
     },
     with_command(0x0B, Bytes(5, 0)), Bytes(5, 0xC2)},
};

class TransportFrames : public TransportTest, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(TransportFrames, OneSelectedFramePerCommand)
{
    const TransportCase& c = GetParam();
    // Preparation goes straight to the fake radio and not over the bus, so it adds neither frames
    // nor pin changes to the counts below.
    if (c.prepare)
        c.prepare(hal.radio);
    std::array<uint8_t, 32> out;
    out.fill(kUntouched);

    ASSERT_EQ(c.call(&nrf, out.data()), HAL_OK);

    // Must stop the test on failure, because the next line indexes the first frame.
    ASSERT_EQ(frame_count(), 1u);
    const fake::Frame& frame = hal.frames()[0];
    EXPECT_EQ(frame.mosi, c.frame);
    EXPECT_EQ(frame.timeout, nRF_SPI_TIMEOUT);
    EXPECT_EQ(frame.hspi, &hal.spi);
    EXPECT_TRUE(frame.selected);
    EXPECT_TRUE(frame.fresh_select);
    // Checks all 32 bytes, not just the result. For the result {0x4C}, out[0] must be 0x4C and
    // out[1] to out[31] still 0xA5, which catches both a stored status byte and a write past the
    // end.
    for (std::size_t i = 0; i < out.size(); ++i) {
        const uint8_t expected = i < c.result.size() ? c.result[i] : kUntouched;
        EXPECT_EQ(out[i], expected) << "receive byte " << i;
    }
    // Chip select: one fall before the frame, one rise after it, nothing else.
    ASSERT_EQ(hal.pins().size(), 2u);
    EXPECT_EQ(hal.pins()[0].line, fake::Line::ChipSelect);
    EXPECT_FALSE(hal.pins()[0].high);
    // Zero frames before the fall and one before the rise place the single frame between the two
    // edges.
    EXPECT_EQ(hal.pins()[0].frames_before, 0u);
    EXPECT_EQ(hal.pins()[1].line, fake::Line::ChipSelect);
    EXPECT_TRUE(hal.pins()[1].high);
    EXPECT_EQ(hal.pins()[1].frames_before, 1u);
    EXPECT_EQ(hal.collisions(), 0u);
}

// The row name becomes the end of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Commands, TransportFrames, ::testing::ValuesIn(kTransportCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed transfer of any kind reads as HAL_ERROR, leaves the receive area as it was
// (the fake scribbles into the frame it was handed) and releases chip select.
struct FailedTransfer {
    const char* name;
    // The status the fake bus returns for the transfer. The rows use HAL_ERROR, HAL_TIMEOUT and
    // HAL_BUSY, yet the driver must answer HAL_ERROR to each.
    HAL_StatusTypeDef bus;
    std::function<HAL_StatusTypeDef(nRF24L01P*, uint8_t* out)> call;
};

const FailedTransfer kFailedTransfers[] = {
    {"RegisterReadBusError", HAL_ERROR,
     [](nRF24L01P* n, uint8_t* out) { return HAL_nRF24L01P_ReadRegister(n, nRF_CONFIG, out); }},
    {"RegisterReadTimeout", HAL_TIMEOUT,
     [](nRF24L01P* n, uint8_t* out) { return HAL_nRF24L01P_ReadRegister(n, nRF_CONFIG, out); }},
    {"PayloadReadBusy", HAL_BUSY, [](nRF24L01P* n, uint8_t* out) { return HAL_nRF24L01P_ReadRXPayload(n, out); }},
    {"CommandTimeout", HAL_TIMEOUT,
     [](nRF24L01P* n, uint8_t* out) {
         Bytes zeros(5, 0);
         return HAL_nRF24L01P_SendCommand(n, nRF_TX_ADDR, zeros.data(), out, 5);
     }},
    {"FlushBusy", HAL_BUSY, [](nRF24L01P* n, uint8_t*) { return HAL_nRF24L01P_FlushRX(n); }},
};

class TransportFailure : public TransportTest, public ::testing::WithParamInterface<FailedTransfer> {};

TEST_P(TransportFailure, ReportsErrorAndLeavesReceiveAreaAndChipSelectClean)
{
    const FailedTransfer& c = GetParam();
    // Gives the payload read real data to leak: 0x10 to 0x17 would stand out against the preset.
    hal.radio.receive(counting(0x10, 8));
    hal.fail_all(c.bus);
    std::array<uint8_t, 32> out;
    out.fill(kUntouched);

    EXPECT_EQ(c.call(&nrf, out.data()), HAL_ERROR);

    // Exactly one frame also means that a failed transfer is not retried.
    EXPECT_EQ(frame_count(), 1u);
    for (uint8_t byte : out) EXPECT_EQ(byte, kUntouched);
    EXPECT_TRUE(hal.chip_select_high());
}

INSTANTIATE_TEST_SUITE_P(Failures, TransportFailure, ::testing::ValuesIn(kFailedTransfers),
                         [](const auto& info) { return std::string(info.param.name); });

class TransportLimits : public TransportTest {};

TEST_F(TransportLimits, MoreThan32DataBytesIsRefusedWithoutTouchingTheBus)
{
    std::array<uint8_t, 64> tx{};
    std::array<uint8_t, 64> rx{};
    // 33 is the first size over the limit and 255 the largest a uint8_t holds. 255 is also longer
    // than both buffers, so the refusal has to come before any data is copied.
    for (uint8_t size : {uint8_t{33}, uint8_t{64}, uint8_t{255}}) {
        // The cast makes a failure message print the size as a number and not as a character.
        EXPECT_EQ(HAL_nRF24L01P_SendCommand(&nrf, 0xA0, tx.data(), rx.data(), size), HAL_ERROR) << int(size);
    }
    EXPECT_EQ(frame_count(), 0u);
    EXPECT_TRUE(hal.pins().empty());
}

TEST_F(TransportLimits, PayloadWidthAbove32IsRefusedWithoutTouchingTheBus)
{
    // The payload calls take no size, so the width in the handle is the only way to exceed the
    // limit. The cast is needed because the field has an enum type.
    nrf.PayloadWidth = static_cast<nRF_PRX_WIDTH>(33);
    std::array<uint8_t, 64> data{};
    EXPECT_EQ(HAL_nRF24L01P_WriteTXPayload(&nrf, data.data()), HAL_ERROR);
    EXPECT_EQ(HAL_nRF24L01P_ReadRXPayload(&nrf, data.data()), HAL_ERROR);
    EXPECT_EQ(frame_count(), 0u);
    EXPECT_TRUE(hal.pins().empty());
}

TEST_F(TransportLimits, LineOperationsDriveTheirOwnPin)
{
    // The calls alternate between the two pins and drive each one both ways, so a swapped pin or
    // an inverted level changes the recorded sequence.
    HAL_nRF24L01P_CE_Low(&nrf);
    HAL_nRF24L01P_nSS_High(&nrf);
    HAL_nRF24L01P_CE_High(&nrf);
    HAL_nRF24L01P_nSS_Low(&nrf);
    const std::vector<std::pair<fake::Line, bool>> expected{{fake::Line::ChipEnable, false},
                                                            {fake::Line::ChipSelect, true},
                                                            {fake::Line::ChipEnable, true},
                                                            {fake::Line::ChipSelect, false}};
    std::vector<std::pair<fake::Line, bool>> seen;
    for (const auto& pin : hal.pins()) seen.emplace_back(pin.line, pin.high);
    EXPECT_EQ(seen, expected);
}

// A handle that is not filled in is refused by every operation before anything moves.
struct Unfilled {
    const char* name;
    // Damages the fixture's own handle just before the calls; empty for the null handle row, which
    // has nothing to damage.
    std::function<void(nRF24L01P&)> spoil;
    bool null_handle;
};

const Unfilled kUnfilled[] = {
    {"NullHandle", nullptr, true},
    {"NoSpiHandle", [](nRF24L01P& n) { n.hspi = nullptr; }, false},
    {"NoChipSelectPort", [](nRF24L01P& n) { n.nRF_nSS_GPIO_PORT = nullptr; }, false},
};

class UnfilledHandle : public TransportTest, public ::testing::WithParamInterface<Unfilled> {};

TEST_P(UnfilledHandle, EveryOperationRefusesAndTouchesNothing)
{
    const Unfilled& c = GetParam();
    if (c.spoil)
        c.spoil(nrf);
    // In the null row nrf itself stays intact, so the field checks at the end can still read it.
    nRF24L01P* handle = c.null_handle ? nullptr : &nrf;
    uint8_t byte = 0;
    std::array<uint8_t, 32> data{};
    // A waiting packet gives the payload read and the interrupt handler something to act on if
    // they failed to refuse.
    hal.radio.receive(Bytes(8, 1));

    EXPECT_EQ(HAL_nRF24L01P_SendCommand(handle, 0x00, data.data(), data.data(), 1), HAL_ERROR);
    EXPECT_EQ(HAL_nRF24L01P_ReadRegister(handle, nRF_CONFIG, &byte), HAL_ERROR);
    EXPECT_EQ(HAL_nRF24L01P_WriteRegister(handle, nRF_CONFIG, &byte), HAL_ERROR);
    EXPECT_EQ(HAL_nRF24L01P_ReadRXPayload(handle, data.data()), HAL_ERROR);
    EXPECT_EQ(HAL_nRF24L01P_WriteTXPayload(handle, data.data()), HAL_ERROR);
    EXPECT_EQ(HAL_nRF24L01P_FlushTX(handle), HAL_ERROR);
    // Asks for a state other than the handle's current one, so a change made before the refusal
    // would show in the State check below.
    EXPECT_EQ(HAL_nRF24L01P_TXRX(handle, nRF_STATE_RX), HAL_ERROR);
    EXPECT_EQ(HAL_nRF24L01P_SetRFChannel(handle, 10), HAL_ERROR);
    EXPECT_EQ(HAL_nRF24L01P_SetPTXAddress(handle, tx_addr.data()), HAL_ERROR);
    EXPECT_EQ(HAL_nRF24L01P_Init(handle), HAL_ERROR);
    EXPECT_EQ(HAL_nRF24L01P_TransmitPacket(handle, data.data()), HAL_ERROR);
    EXPECT_EQ(HAL_nRF24L01P_IRQ_Handler(handle), HAL_ERROR);

    // These counters cover the whole run of calls, so a single operation that got as far as the
    // bus, a pin or the tick counter fails the test.
    EXPECT_EQ(frame_count(), 0u);
    EXPECT_TRUE(hal.pins().empty());
    EXPECT_EQ(hal.mask_count(), 0u);
    EXPECT_EQ(hal.tick_reads(), 0u);
    EXPECT_EQ(nrf.Busy, 0);
    EXPECT_EQ(nrf.State, nRF_STATE_TX);
}

INSTANTIATE_TEST_SUITE_P(Handles, UnfilledHandle, ::testing::ValuesIn(kUnfilled),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nrf24_test
