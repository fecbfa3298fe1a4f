// nRF24L01+ radio driver. Every exchange with the radio is one SPI frame built by
// HAL_nRF24L01P_SendCommand; settings are applied by read-modify-write of one register byte.
#include "nRF24L01P.h"

namespace {

// Largest data part of a frame: a full payload. Scratch frames are fixed stack buffers:
// the transport runs in the radio interrupt as well as in thread mode, where the C
// library's allocator is not safe.
constexpr uint8_t kMaxData = 32;
constexpr uint8_t kMaxFrame = kMaxData + 1;
constexpr uint8_t kAddressBytes = 5;

// CONFIG bits.
constexpr uint8_t kPrimRx = 0x01;
constexpr uint8_t kPwrUp = 0x02;
constexpr uint8_t kCrco = 0x04;
constexpr uint8_t kEnCrc = 0x08;
constexpr uint8_t kMaskMaxRt = 0x10;
constexpr uint8_t kMaskTxDs = 0x20;
constexpr uint8_t kMaskRxDr = 0x40;
constexpr uint8_t kConfigReserved = 0x80;  // reads 0 on a real radio

// STATUS event flags (write 1 to clear).
constexpr uint8_t kMaxRt = 0x10;
constexpr uint8_t kTxDs = 0x20;
constexpr uint8_t kRxDr = 0x40;
constexpr uint8_t kEventFlags = kRxDr | kTxDs | kMaxRt;

// FIFO_STATUS.
constexpr uint8_t kRxEmpty = 0x01;

// FEATURE bits.
constexpr uint8_t kEnDynAck = 0x01;
constexpr uint8_t kEnAckPay = 0x02;
constexpr uint8_t kEnDpl = 0x04;

// RF_SETUP data-rate bits.
constexpr uint8_t kRfDrLow = 0x20;
constexpr uint8_t kRfDrHigh = 0x08;

// PWR_UP reads back as soon as it is written; a few reads cover a slow first answer.
// Counted, not timed: Init runs with interrupts held off, so the tick stands still. Kept
// well below 50 so that even a radio that never shows PWR_UP costs fewer frames than a
// normal Init.
constexpr uint32_t kPowerUpPolls = 16;

// The RX FIFO is three payloads deep and chip enable is low while draining, so a drain
// that goes on longer is a stuck bus.
constexpr uint32_t kMaxDrainPayloads = 3;

// The event handler serves the radio until STATUS shows no flag; a flag that comes back every
// time (a stuck bus or radio) ends it after this many passes.
constexpr uint32_t kMaxEventPasses = 4;

// Transmission time bound: per attempt the 130 us settling, the longest packet at the
// slowest rate (1 + 5 + 32 + 2 bytes and 9 control bits at 250 kbit/s: 1316 us), then the
// retransmit delay; plus a margin for the tick's 1 ms resolution and the handler.
constexpr uint32_t kAttemptAirUs = 130 + 1316;
constexpr uint32_t kTxMarginMs = 2;

// Backstop for a wait entered with interrupts already held off (the tick cannot advance):
// a pass takes at least one cycle of an 80 MHz core.
constexpr uint32_t kWaitPassesPerMs = 80000;

bool filled(const nRF24L01P* nRF)
{
    return nRF != nullptr && nRF->hspi != nullptr && nRF->nRF_nSS_GPIO_PORT != nullptr;
}

HAL_StatusTypeDef worst(HAL_StatusTypeDef a, HAL_StatusTypeDef b)
{
    return (a == HAL_OK && b == HAL_OK) ? HAL_OK : HAL_ERROR;
}

// One frame on the bus, chip select low around exactly that transfer: `frame` goes out and is
// overwritten by the bytes that come back. The handle is already checked (filled), so the lines
// are driven directly. Chip select rises as soon as the bus is done; whatever the caller copies
// out of the frame happens after.
HAL_StatusTypeDef exchange(nRF24L01P* nRF, uint8_t* frame, uint16_t length)
{
    HAL_GPIO_WritePin(nRF->nRF_nSS_GPIO_PORT, nRF->nRF_nSS_GPIO_PIN, GPIO_PIN_RESET);
    const HAL_StatusTypeDef bus = HAL_SPI_TransmitReceive(nRF->hspi, frame, frame, length, nRF_SPI_TIMEOUT);
    HAL_GPIO_WritePin(nRF->nRF_nSS_GPIO_PORT, nRF->nRF_nSS_GPIO_PIN, GPIO_PIN_SET);
    return bus == HAL_OK ? HAL_OK : HAL_ERROR;
}

// Holds interrupts off for a thread-mode sequence on the shared bus. An event that
// arrives meanwhile stays pending and is served when the previous mask is restored.
class IrqHold {
public:
    IrqHold() : saved_(__get_PRIMASK()) { __disable_irq(); }
    ~IrqHold() { __set_PRIMASK(saved_); }
    IrqHold(const IrqHold&) = delete;
    IrqHold& operator=(const IrqHold&) = delete;

private:
    uint32_t saved_;
};

// Read-modify-write of one register byte: set `bits` when `on`, else clear them.
HAL_StatusTypeDef update_bits(nRF24L01P* nRF, uint8_t reg, uint8_t bits, bool on)
{
    uint8_t regValue = 0;
    if (HAL_nRF24L01P_ReadRegister(nRF, reg, &regValue) != HAL_OK) {
        return HAL_ERROR;
    }
    regValue = on ? static_cast<uint8_t>(regValue | bits) : static_cast<uint8_t>(regValue & ~bits);
    return HAL_nRF24L01P_WriteRegister(nRF, reg, &regValue);
}

// Read-modify-write of a field: the bits in `keep` stay as read, `value` is ORed in.
HAL_StatusTypeDef update_field(nRF24L01P* nRF, uint8_t reg, uint8_t keep, uint8_t value)
{
    uint8_t regValue = 0;
    if (HAL_nRF24L01P_ReadRegister(nRF, reg, &regValue) != HAL_OK) {
        return HAL_ERROR;
    }
    regValue = static_cast<uint8_t>((regValue & keep) | value);
    return HAL_nRF24L01P_WriteRegister(nRF, reg, &regValue);
}

// Bit for a pipe number; pipes are not range-tested, and 8 and up match no bit.
uint8_t pipe_bit(nRF_DATA_PIPE Pipe)
{
    return Pipe < 8 ? static_cast<uint8_t>(1u << Pipe) : 0;
}

// Power up, wait for PWR_UP, then the configuration sequence from the handle. Callers hold
// interrupts off.
HAL_StatusTypeDef power_up_and_configure(nRF24L01P* nRF)
{
    if (HAL_nRF24L01P_PowerUP(nRF, nRF_ENABLE) != HAL_OK) {
        return HAL_ERROR;
    }
    bool powered = false;
    for (uint32_t poll = 0; poll < kPowerUpPolls && !powered; ++poll) {
        uint8_t regValue = 0;
        if (HAL_nRF24L01P_ReadRegister(nRF, nRF_CONFIG, &regValue) != HAL_OK) {
            return HAL_ERROR;
        }
        // A bus that reads all ones shows the reserved bit: no radio there.
        if ((regValue & kConfigReserved) != 0) {
            return HAL_ERROR;
        }
        powered = (regValue & kPwrUp) != 0;
    }
    if (!powered) {
        return HAL_ERROR;
    }

    HAL_StatusTypeDef retValue = HAL_OK;
    retValue = worst(retValue, HAL_nRF24L01P_SetPRXWidth(nRF, nRF->PayloadWidth, nRF_DATA_PIPE_0));
    retValue = worst(retValue, HAL_nRF24L01P_SetPRXAddress(nRF, nRF->RX_Address, nRF_DATA_PIPE_0));
    retValue = worst(retValue, HAL_nRF24L01P_SetPTXAddress(nRF, nRF->TX_Address));
    retValue = worst(retValue, HAL_nRF24L01P_RXDataReadyIRQ(nRF, nRF_ENABLE));
    retValue = worst(retValue, HAL_nRF24L01P_TXDataSentIRQ(nRF, nRF_ENABLE));
    retValue = worst(retValue, HAL_nRF24L01P_MaxReTransmitIRQ(nRF, nRF_ENABLE));
    retValue = worst(retValue, HAL_nRF24L01P_CRC(nRF, nRF_ENABLE));
    retValue = worst(retValue, HAL_nRF24L01P_SetCRCWidth(nRF, nRF->CRC_Width));
    retValue = worst(retValue, HAL_nRF24L01P_SetAddressWidth(nRF, nRF->ADDR_Width));
    retValue = worst(retValue, HAL_nRF24L01P_SetRFChannel(nRF, nRF->RF_Channel));
    retValue = worst(retValue, HAL_nRF24L01P_SetDataRate(nRF, nRF->Data_Rate));
    retValue = worst(retValue, HAL_nRF24L01P_SetRetransmissionCount(nRF, nRF->RetransmitCount));
    retValue = worst(retValue, HAL_nRF24L01P_SetRetransmissionDelay(nRF, nRF->RetransmitDelay));
    retValue = worst(retValue, HAL_nRF24L01P_DynACK(nRF, nRF_ENABLE));
    retValue = worst(retValue, HAL_nRF24L01P_ACKPayload(nRF, nRF_ENABLE));
    retValue = worst(retValue, HAL_nRF24L01P_DynPayload(nRF, nRF_ENABLE));
    retValue = worst(retValue, HAL_nRF24L01P_RXPipe(nRF, nRF_DATA_PIPE_0, nRF_ENABLE));
    retValue = worst(retValue, HAL_nRF24L01P_DPLPipe(nRF, nRF_DATA_PIPE_0, nRF_ENABLE));
    retValue = worst(retValue, HAL_nRF24L01P_AutoACK(nRF, nRF_DATA_PIPE_0, nRF_ENABLE));
    for (uint8_t pipe = nRF_DATA_PIPE_1; pipe <= nRF_DATA_PIPE_5; ++pipe) {
        retValue = worst(retValue, HAL_nRF24L01P_AutoACK(nRF, static_cast<nRF_DATA_PIPE>(pipe), nRF_DISABLE));
    }
    retValue = worst(retValue, HAL_nRF24L01P_ClearInterrupts(nRF));
    retValue = worst(retValue, HAL_nRF24L01P_TXRX(nRF, nRF_STATE_RX));
    retValue = worst(retValue, HAL_nRF24L01P_FlushRX(nRF));
    return retValue;
}

// A transmission that never ended: put the radio back to listening, configuring it again if
// it lost its settings (a reset leaves PWR_UP at 0). Callers hold interrupts off.
void recover_after_timeout(nRF24L01P* nRF)
{
    HAL_nRF24L01P_CE_Low(nRF);
    HAL_nRF24L01P_FlushTX(nRF);
    HAL_nRF24L01P_ClearInterrupts(nRF);
    uint8_t config = 0;
    if (HAL_nRF24L01P_ReadRegister(nRF, nRF_CONFIG, &config) == HAL_OK && (config & kPwrUp) == 0) {
        power_up_and_configure(nRF);
    } else {
        HAL_nRF24L01P_TXRX(nRF, nRF_STATE_RX);
    }
    HAL_nRF24L01P_CE_High(nRF);
}

// A packet taken moments ago may still be acknowledged by the radio; changing its registers
// then loses the acknowledgement and the send that follows. Two steps of the tick since the
// packet was taken make sure a full millisecond has passed, far longer than the turnaround.
void wait_out_acknowledgement(const nRF24L01P* nRF)
{
    if (nRF->RX_Seen == 0) {
        return;
    }
    const uint32_t taken = nRF->RX_Tick;
    for (uint32_t passes = 0; (HAL_GetTick() - taken) < 2u && passes < 2u * kWaitPassesPerMs; ++passes) {}
}

// A payload wider than RX_Buffer: R_RX_PAYLOAD of its whole `width` (a shorter read loses the
// rest with the payload), keeping the first `keep` bytes. Its own frame buffer rather than
// SendCommand's copy-out, so no second buffer on the interrupt's stack; not inlined, so that
// the buffer is there only while such a payload is read.
[[gnu::noinline]] HAL_StatusTypeDef read_payload(nRF24L01P* nRF, uint8_t width, uint8_t keep)
{
    uint8_t frame[kMaxFrame] = {nRF_CMD_R_RX_PAYLOAD};
    HAL_nRF24L01P_nSS_Low(nRF);
    const HAL_StatusTypeDef bus =
        HAL_SPI_TransmitReceive(nRF->hspi, frame, frame, static_cast<uint16_t>(width + 1), nRF_SPI_TIMEOUT);
    HAL_nRF24L01P_nSS_High(nRF);
    if (bus != HAL_OK) {
        return HAL_ERROR;
    }
    for (uint8_t i = 0; i < keep; ++i) {
        nRF->RX_Buffer[i] = frame[i + 1];
    }
    return HAL_OK;
}

// Takes the payload at the head of the RX FIFO into RX_Buffer, by the width the radio gives
// (dynamic payload length is on); one wider than PayloadWidth is cut to it, so RX_Buffer never
// takes more. A width of 0 or above 32 is corrupt: the RX FIFO is flushed, as the radio's
// datasheet asks, even if that costs the acknowledgement under way. False when nothing was
// taken; RX_Length is the number of bytes stored, else 0.
bool take_payload(nRF24L01P* nRF)
{
    nRF->RX_Length = 0;
    uint8_t zero = 0;
    uint8_t width = 0;
    if (HAL_nRF24L01P_SendCommand(nRF, nRF_CMD_R_RX_PL_WID, &zero, &width, 1) != HAL_OK) {
        return false;
    }
    if (width == 0 || width > kMaxData) {
        HAL_nRF24L01P_FlushRX(nRF);
        return false;
    }
    if (width > nRF->PayloadWidth) {
        if (read_payload(nRF, width, nRF->PayloadWidth) != HAL_OK) {
            return false;
        }
        nRF->RX_Length = nRF->PayloadWidth;
        return true;
    }
    // The bytes sent after the command are ignored by the radio; zeros from flash, not the stack.
    static constexpr uint8_t kFiller[kMaxData] = {};
    if (HAL_nRF24L01P_SendCommand(nRF, nRF_CMD_R_RX_PAYLOAD, const_cast<uint8_t*>(kFiller), nRF->RX_Buffer, width) !=
        HAL_OK) {
        return false;
    }
    nRF->RX_Length = width;
    return true;
}

// One look at the events in `status`, served in turn.
void serve_events(nRF24L01P* nRF, uint8_t status)
{
    if ((status & kRxDr) != 0) {
        HAL_nRF24L01P_CE_Low(nRF);
        // Writing the whole status back also clears any other flag set in it; the branches
        // below still act on the local copy.
        for (uint32_t n = 0; n < kMaxDrainPayloads; ++n) {
            const bool taken = take_payload(nRF);
            status = static_cast<uint8_t>(status | kRxDr);
            HAL_nRF24L01P_WriteRegister(nRF, nRF_STATUS, &status);
            uint8_t fifo = 0;
            if (!taken || HAL_nRF24L01P_ReadRegister(nRF, nRF_FIFO_STATUS, &fifo) != HAL_OK || (fifo & kRxEmpty) != 0) {
                break;
            }
        }
        HAL_nRF24L01P_CE_High(nRF);
        nRF->RX_Tick = HAL_GetTick();
        nRF->RX_Seen = 1;
    }

    if ((status & kTxDs) != 0) {
        if (nRF->Busy == 0) {
            // No send of ours is under way: a stray flag, cleared and nothing else.
            uint8_t clear = kTxDs;
            HAL_nRF24L01P_WriteRegister(nRF, nRF_STATUS, &clear);
        } else {
            HAL_nRF24L01P_CE_Low(nRF);
            status = static_cast<uint8_t>(status | kTxDs);
            HAL_nRF24L01P_TXRX(nRF, nRF_STATE_RX);
            HAL_nRF24L01P_WriteRegister(nRF, nRF_STATUS, &status);
            HAL_nRF24L01P_CE_High(nRF);
            nRF->TX_Outcome = nRF_TX_SENT;
            nRF->Busy = 0;
        }
    }

    if ((status & kMaxRt) != 0) {
        status = static_cast<uint8_t>(status | kMaxRt);
        HAL_nRF24L01P_FlushTX(nRF);
        HAL_nRF24L01P_PowerUP(nRF, nRF_DISABLE);
        HAL_nRF24L01P_PowerUP(nRF, nRF_ENABLE);
        HAL_nRF24L01P_CE_Low(nRF);
        HAL_nRF24L01P_TXRX(nRF, nRF_STATE_RX);
        HAL_nRF24L01P_WriteRegister(nRF, nRF_STATUS, &status);
        HAL_nRF24L01P_CE_High(nRF);
        nRF->TX_Outcome = nRF_TX_FAILED;
        nRF->Busy = 0;
    }
}

}  // namespace

extern "C" {

// ---- Transport --------------------------------------------------------------------------------

HAL_StatusTypeDef HAL_nRF24L01P_SendCommand(nRF24L01P* nRF, uint8_t Command, uint8_t* TxBuffer, uint8_t* RxBuffer,
                                            uint8_t Size)
{
    if (!filled(nRF) || Size > kMaxData || (Size > 0 && (TxBuffer == nullptr || RxBuffer == nullptr))) {
        return HAL_ERROR;
    }
    // One frame buffer serves both directions: the bus sends byte i before it stores the byte
    // received with it. This keeps the transport's stack small, as it also runs in the radio
    // interrupt on top of whatever thread mode was doing.
    uint8_t frame[kMaxFrame];
    frame[0] = Command;
    for (uint8_t i = 0; i < Size; ++i) {
        frame[i + 1] = TxBuffer[i];
    }
    if (exchange(nRF, frame, static_cast<uint16_t>(Size + 1)) != HAL_OK) {
        return HAL_ERROR;
    }
    // Byte 0 is the radio's status byte; it is not returned.
    for (uint8_t i = 0; i < Size; ++i) {
        RxBuffer[i] = frame[i + 1];
    }
    return HAL_OK;
}

// The register accesses are the bulk of all frames: two bytes each, built in place.
HAL_StatusTypeDef HAL_nRF24L01P_ReadRegister(nRF24L01P* nRF, uint8_t regAddr, uint8_t* pRegData)
{
    if (pRegData == nullptr || !filled(nRF)) {
        return HAL_ERROR;
    }
    uint8_t frame[2] = {static_cast<uint8_t>(nRF_CMD_R_REGISTER | regAddr), 0};
    if (exchange(nRF, frame, 2) != HAL_OK) {
        return HAL_ERROR;
    }
    *pRegData = frame[1];
    return HAL_OK;
}

HAL_StatusTypeDef HAL_nRF24L01P_WriteRegister(nRF24L01P* nRF, uint8_t regAddr, uint8_t* pRegData)
{
    if (pRegData == nullptr || !filled(nRF)) {
        return HAL_ERROR;
    }
    uint8_t frame[2] = {static_cast<uint8_t>(nRF_CMD_W_REGISTER + regAddr), *pRegData};
    return exchange(nRF, frame, 2);
}

HAL_StatusTypeDef HAL_nRF24L01P_ReadRXPayload(nRF24L01P* nRF, uint8_t* pRegData)
{
    if (!filled(nRF)) {
        return HAL_ERROR;
    }
    // The bytes sent after the command are ignored by the radio; zeros from flash, not the stack.
    static constexpr uint8_t kFiller[kMaxData] = {};
    return HAL_nRF24L01P_SendCommand(nRF, nRF_CMD_R_RX_PAYLOAD, const_cast<uint8_t*>(kFiller), pRegData,
                                     nRF->PayloadWidth);
}

HAL_StatusTypeDef HAL_nRF24L01P_WriteTXPayload(nRF24L01P* nRF, uint8_t* pRegData)
{
    if (!filled(nRF)) {
        return HAL_ERROR;
    }
    const uint8_t width = nRF->PayloadWidth;
    if (width > kMaxData || (width > 0 && pRegData == nullptr)) {
        return HAL_ERROR;
    }
    // What comes back is not needed: the frame is sent and dropped, no second buffer.
    uint8_t frame[kMaxFrame];
    frame[0] = nRF_CMD_W_TX_PAYLOAD;
    for (uint8_t i = 0; i < width; ++i) {
        frame[i + 1] = pRegData[i];
    }
    return exchange(nRF, frame, static_cast<uint16_t>(width + 1));
}

HAL_StatusTypeDef HAL_nRF24L01P_FlushTX(nRF24L01P* nRF)
{
    uint8_t zero = 0;
    return HAL_nRF24L01P_SendCommand(nRF, nRF_CMD_FLUSH_TX, &zero, &zero, 0);
}

HAL_StatusTypeDef HAL_nRF24L01P_FlushRX(nRF24L01P* nRF)
{
    uint8_t zero = 0;
    return HAL_nRF24L01P_SendCommand(nRF, nRF_CMD_FLUSH_RX, &zero, &zero, 0);
}

void HAL_nRF24L01P_nSS_High(nRF24L01P* nRF)
{
    if (nRF != nullptr && nRF->nRF_nSS_GPIO_PORT != nullptr) {
        HAL_GPIO_WritePin(nRF->nRF_nSS_GPIO_PORT, nRF->nRF_nSS_GPIO_PIN, GPIO_PIN_SET);
    }
}

void HAL_nRF24L01P_nSS_Low(nRF24L01P* nRF)
{
    if (nRF != nullptr && nRF->nRF_nSS_GPIO_PORT != nullptr) {
        HAL_GPIO_WritePin(nRF->nRF_nSS_GPIO_PORT, nRF->nRF_nSS_GPIO_PIN, GPIO_PIN_RESET);
    }
}

void HAL_nRF24L01P_CE_High(nRF24L01P* nRF)
{
    if (nRF != nullptr && nRF->nRF_CE_GPIO_PORT != nullptr) {
        HAL_GPIO_WritePin(nRF->nRF_CE_GPIO_PORT, nRF->nRF_CE_GPIO_PIN, GPIO_PIN_SET);
    }
}

void HAL_nRF24L01P_CE_Low(nRF24L01P* nRF)
{
    if (nRF != nullptr && nRF->nRF_CE_GPIO_PORT != nullptr) {
        HAL_GPIO_WritePin(nRF->nRF_CE_GPIO_PORT, nRF->nRF_CE_GPIO_PIN, GPIO_PIN_RESET);
    }
}

// ---- Setters ------------------------------------------------------------------------------------

HAL_StatusTypeDef HAL_nRF24L01P_PowerUP(nRF24L01P* nRF, nRF_STATE Power)
{
    return update_bits(nRF, nRF_CONFIG, kPwrUp, Power != 0);
}

HAL_StatusTypeDef HAL_nRF24L01P_TXRX(nRF24L01P* nRF, nRF_TXRX_STATE TxRx_State)
{
    uint8_t regValue = 0;
    if (HAL_nRF24L01P_ReadRegister(nRF, nRF_CONFIG, &regValue) != HAL_OK) {
        return HAL_ERROR;
    }
    // State follows the selection even if the write then fails.
    if (TxRx_State != 0) {
        regValue = static_cast<uint8_t>(regValue | kPrimRx);
        nRF->State = nRF_STATE_RX;
    } else {
        regValue = static_cast<uint8_t>(regValue & ~kPrimRx);
        nRF->State = nRF_STATE_TX;
    }
    return HAL_nRF24L01P_WriteRegister(nRF, nRF_CONFIG, &regValue);
}

HAL_StatusTypeDef HAL_nRF24L01P_CRC(nRF24L01P* nRF, nRF_STATE CRC_State)
{
    return update_bits(nRF, nRF_CONFIG, kEnCrc, CRC_State != 0);
}

HAL_StatusTypeDef HAL_nRF24L01P_SetCRCWidth(nRF24L01P* nRF, nRF_CRC_WIDTH CRC_Width)
{
    return update_bits(nRF, nRF_CONFIG, kCrco, CRC_Width != 0);
}

// The IRQ setters own MASK bits: enabling the event clears its mask.
HAL_StatusTypeDef HAL_nRF24L01P_RXDataReadyIRQ(nRF24L01P* nRF, nRF_STATE IRQ_State)
{
    return update_bits(nRF, nRF_CONFIG, kMaskRxDr, IRQ_State == 0);
}

HAL_StatusTypeDef HAL_nRF24L01P_TXDataSentIRQ(nRF24L01P* nRF, nRF_STATE IRQ_State)
{
    return update_bits(nRF, nRF_CONFIG, kMaskTxDs, IRQ_State == 0);
}

HAL_StatusTypeDef HAL_nRF24L01P_MaxReTransmitIRQ(nRF24L01P* nRF, nRF_STATE IRQ_State)
{
    return update_bits(nRF, nRF_CONFIG, kMaskMaxRt, IRQ_State == 0);
}

HAL_StatusTypeDef HAL_nRF24L01P_AutoACK(nRF24L01P* nRF, nRF_DATA_PIPE Pipe, nRF_STATE ACK_State)
{
    return update_bits(nRF, nRF_EN_AA, pipe_bit(Pipe), ACK_State != 0);
}

HAL_StatusTypeDef HAL_nRF24L01P_RXPipe(nRF24L01P* nRF, nRF_DATA_PIPE Pipe, nRF_STATE Pipe_State)
{
    return update_bits(nRF, nRF_EN_RXADDR, pipe_bit(Pipe), Pipe_State != 0);
}

HAL_StatusTypeDef HAL_nRF24L01P_DPLPipe(nRF24L01P* nRF, nRF_DATA_PIPE Pipe, nRF_STATE DPL_State)
{
    return update_bits(nRF, nRF_DYNPD, pipe_bit(Pipe), DPL_State != 0);
}

HAL_StatusTypeDef HAL_nRF24L01P_DynACK(nRF24L01P* nRF, nRF_STATE ACK_State)
{
    return update_bits(nRF, nRF_FEATURE, kEnDynAck, ACK_State != 0);
}

HAL_StatusTypeDef HAL_nRF24L01P_ACKPayload(nRF24L01P* nRF, nRF_STATE ACK_State)
{
    return update_bits(nRF, nRF_FEATURE, kEnAckPay, ACK_State != 0);
}

HAL_StatusTypeDef HAL_nRF24L01P_DynPayload(nRF24L01P* nRF, nRF_STATE DPL_State)
{
    return update_bits(nRF, nRF_FEATURE, kEnDpl, DPL_State != 0);
}

HAL_StatusTypeDef HAL_nRF24L01P_SetAddressWidth(nRF24L01P* nRF, nRF_ADDR_WIDTH AddrWidth)
{
    return update_field(nRF, nRF_SETUP_AW, 0xFC, static_cast<uint8_t>(AddrWidth & 0x03));
}

HAL_StatusTypeDef HAL_nRF24L01P_SetRetransmissionCount(nRF24L01P* nRF, nRF_RETX_COUNT Count)
{
    return update_field(nRF, nRF_SETUP_RETR, 0xF0, static_cast<uint8_t>(Count & 0x0F));
}

HAL_StatusTypeDef HAL_nRF24L01P_SetRetransmissionDelay(nRF24L01P* nRF, nRF_RETX_DELAY Delay)
{
    return update_field(nRF, nRF_SETUP_RETR, 0x0F, static_cast<uint8_t>(Delay << 4));
}

HAL_StatusTypeDef HAL_nRF24L01P_SetDataRate(nRF24L01P* nRF, nRF_DATA_RATE Rate)
{
    uint8_t regValue = 0;
    if (HAL_nRF24L01P_ReadRegister(nRF, nRF_RF_SETUP, &regValue) != HAL_OK) {
        return HAL_ERROR;
    }
    regValue = static_cast<uint8_t>(regValue & ~(kRfDrLow | kRfDrHigh));
    switch (Rate) {
        case nRF_DATA_RATE_1MBPS: break;
        case nRF_DATA_RATE_250KBPS: regValue = static_cast<uint8_t>(regValue | kRfDrLow); break;
        case nRF_DATA_RATE_2MBPS: regValue = static_cast<uint8_t>(regValue | kRfDrHigh); break;
        default: return HAL_ERROR;
    }
    return HAL_nRF24L01P_WriteRegister(nRF, nRF_RF_SETUP, &regValue);
}

HAL_StatusTypeDef HAL_nRF24L01P_ClearInterrupts(nRF24L01P* nRF)
{
    return update_field(nRF, nRF_STATUS, 0xFF, kEventFlags);
}

HAL_StatusTypeDef HAL_nRF24L01P_SetRFChannel(nRF24L01P* nRF, uint8_t Channel)
{
    uint8_t regValue = static_cast<uint8_t>(Channel & 0x7F);
    return HAL_nRF24L01P_WriteRegister(nRF, nRF_RF_CH, &regValue);
}

HAL_StatusTypeDef HAL_nRF24L01P_SetPRXWidth(nRF24L01P* nRF, nRF_PRX_WIDTH Width, nRF_DATA_PIPE Pipe)
{
    if (Pipe > nRF_DATA_PIPE_5) {
        return HAL_ERROR;
    }
    uint8_t regValue = static_cast<uint8_t>(Width & 0x3F);
    return HAL_nRF24L01P_WriteRegister(nRF, static_cast<uint8_t>(nRF_RX_PW_P0 + Pipe), &regValue);
}

HAL_StatusTypeDef HAL_nRF24L01P_SetPRXAddress(nRF24L01P* nRF, uint8_t* pRegData, nRF_DATA_PIPE Pipe)
{
    if (Pipe > nRF_DATA_PIPE_5) {
        return HAL_ERROR;
    }
    // Pipes 0 and 1 hold a full address, the others only their last byte; ADDR_Width does
    // not change the count.
    const uint8_t bytes = Pipe <= nRF_DATA_PIPE_1 ? kAddressBytes : 1;
    uint8_t Zero[kAddressBytes];
    return HAL_nRF24L01P_SendCommand(nRF, static_cast<uint8_t>(nRF_CMD_W_REGISTER + nRF_RX_ADDR_P0 + Pipe), pRegData,
                                     Zero, bytes);
}

HAL_StatusTypeDef HAL_nRF24L01P_SetPTXAddress(nRF24L01P* nRF, uint8_t* pRegData)
{
    uint8_t Zero[kAddressBytes];
    return HAL_nRF24L01P_SendCommand(nRF, static_cast<uint8_t>(nRF_CMD_W_REGISTER + nRF_TX_ADDR), pRegData, Zero,
                                     kAddressBytes);
}

// ---- Initialisation -------------------------------------------------------------------------

HAL_StatusTypeDef HAL_nRF24L01P_Init(nRF24L01P* nRF)
{
    // A payload is 1 to 32 bytes; no frame could carry more.
    if (!filled(nRF) || nRF->PayloadWidth == 0 || nRF->PayloadWidth > kMaxData) {
        return HAL_ERROR;
    }
    // The radio interrupt shares the bus: keep it out until the whole sequence is done.
    IrqHold hold;
    return power_up_and_configure(nRF);
}

// ---- Transmission and events --------------------------------------------------------------

uint32_t HAL_nRF24L01P_TxTimeoutMs(const nRF24L01P* nRF)
{
    if (nRF == nullptr) {
        return 0;
    }
    const uint32_t attempts = (nRF->RetransmitCount & 0x0Fu) + 1u;
    const uint32_t delayUs = ((nRF->RetransmitDelay & 0x0Fu) + 1u) * 250u;
    const uint32_t totalUs = attempts * (kAttemptAirUs + delayUs);
    return (totalUs + 999u) / 1000u + kTxMarginMs;
}

HAL_StatusTypeDef HAL_nRF24L01P_TransmitPacket(nRF24L01P* nRF, uint8_t* Data)
{
    if (!filled(nRF) || Data == nullptr || nRF->Busy != 0) {
        return HAL_ERROR;
    }
    const uint32_t boundMs = HAL_nRF24L01P_TxTimeoutMs(nRF);
    nRF->TX_Outcome = nRF_TX_PENDING;
    nRF->Busy = 1;
    wait_out_acknowledgement(nRF);

    uint32_t start = 0;
    {
        IrqHold hold;
        HAL_nRF24L01P_CE_Low(nRF);
        HAL_nRF24L01P_TXRX(nRF, nRF_STATE_TX);
        HAL_nRF24L01P_WriteTXPayload(nRF, Data);
        HAL_nRF24L01P_CE_High(nRF);
        start = HAL_GetTick();
    }

    // The event handler ends the wait by clearing Busy. Elapsed time is an unsigned difference
    // (exact across the tick's wrap) and must exceed the bound: the first tick may be partial.
    const uint32_t maxPasses = (boundMs + 1u) * kWaitPassesPerMs;
    uint32_t passes = 0;
    while (nRF->Busy != 0 && (HAL_GetTick() - start) <= boundMs && passes < maxPasses) {
        ++passes;
    }

    if (nRF->Busy != 0) {
        IrqHold hold;
        // The event may have been served between the last test and the hold.
        if (nRF->Busy != 0) {
            recover_after_timeout(nRF);
            nRF->TX_Outcome = nRF_TX_FAILED;
            nRF->Busy = 0;
            return HAL_ERROR;
        }
    }
    return nRF->TX_Outcome == nRF_TX_SENT ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_nRF24L01P_IRQ_Handler(nRF24L01P* nRF)
{
    // The IRQ line is taken on its falling edge: a flag that sets while the handler runs keeps the
    // line low and brings no new edge, so the handler goes on until STATUS shows no flag.
    for (uint32_t pass = 0; pass < kMaxEventPasses; ++pass) {
        uint8_t status = 0;
        if (HAL_nRF24L01P_ReadRegister(nRF, nRF_STATUS, &status) != HAL_OK) {
            return HAL_ERROR;
        }
        if ((status & kEventFlags) == 0) {
            return HAL_OK;
        }
        serve_events(nRF, status);
    }
    return HAL_ERROR;
}

}  // extern "C"
