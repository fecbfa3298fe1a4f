// nRF24L01+ radio driver: one radio on a full-duplex SPI bus, chip select, chip enable and
// the radio's IRQ line (routed by the application to HAL_nRF24L01P_IRQ_Handler).
//
// The driver keeps no state outside the handle. It reaches the hardware only through
// stm32l4xx_hal.h, so the same source builds for the board and for the host tests.
#pragma once

#include <stdint.h>

#include "stm32l4xx_hal.h"

// ---- Enumerations (one byte each) -------------------------------------------------------

enum nRF_DATA_PIPE : uint8_t {
    nRF_DATA_PIPE_0 = 0,
    nRF_DATA_PIPE_1 = 1,
    nRF_DATA_PIPE_2 = 2,
    nRF_DATA_PIPE_3 = 3,
    nRF_DATA_PIPE_4 = 4,
    nRF_DATA_PIPE_5 = 5,
};

// Code n means (n + 1) x 250 us; the name carries the microseconds.
enum nRF_RETX_DELAY : uint8_t {
    nRF_RETX_DELAY_250uS = 0,
    nRF_RETX_DELAY_500uS = 1,
    nRF_RETX_DELAY_750uS = 2,
    nRF_RETX_DELAY_1000uS = 3,
    nRF_RETX_DELAY_1250uS = 4,
    nRF_RETX_DELAY_1500uS = 5,
    nRF_RETX_DELAY_1750uS = 6,
    nRF_RETX_DELAY_2000uS = 7,
    nRF_RETX_DELAY_2250uS = 8,
    nRF_RETX_DELAY_2500uS = 9,
    nRF_RETX_DELAY_2750uS = 10,
    nRF_RETX_DELAY_3000uS = 11,
    nRF_RETX_DELAY_3250uS = 12,
    nRF_RETX_DELAY_3500uS = 13,
    nRF_RETX_DELAY_3750uS = 14,
    nRF_RETX_DELAY_4000uS = 15,
};

enum nRF_RETX_COUNT : uint8_t {
    nRF_RETX_DISABLED = 0,
    nRF_RETX_COUNT_1 = 1,
    nRF_RETX_COUNT_2 = 2,
    nRF_RETX_COUNT_3 = 3,
    nRF_RETX_COUNT_4 = 4,
    nRF_RETX_COUNT_5 = 5,
    nRF_RETX_COUNT_6 = 6,
    nRF_RETX_COUNT_7 = 7,
    nRF_RETX_COUNT_8 = 8,
    nRF_RETX_COUNT_9 = 9,
    nRF_RETX_COUNT_10 = 10,
    nRF_RETX_COUNT_11 = 11,
    nRF_RETX_COUNT_12 = 12,
    nRF_RETX_COUNT_13 = 13,
    nRF_RETX_COUNT_14 = 14,
    nRF_RETX_COUNT_15 = 15,
};

enum nRF_DATA_RATE : uint8_t {
    nRF_DATA_RATE_1MBPS = 0,
    nRF_DATA_RATE_250KBPS = 1,
    nRF_DATA_RATE_2MBPS = 2,
};

enum nRF_TX_PWR : uint8_t {
    nRF_TX_PWR_M18dBm = 0,
    nRF_TX_PWR_M12dBm = 1,
    nRF_TX_PWR_M6dBm = 2,
    nRF_TX_PWR_0dBm = 3,
};

// The value is the radio's AW field; there is no 0.
enum nRF_ADDR_WIDTH : uint8_t {
    nRF_ADDR_WIDTH_3 = 1,
    nRF_ADDR_WIDTH_4 = 2,
    nRF_ADDR_WIDTH_5 = 3,
};

enum nRF_CRC_WIDTH : uint8_t {
    nRF_CRC_WIDTH_BYTE = 0,
    nRF_CRC_WIDTH_HALFWORD = 1,
};

enum nRF_TXRX_STATE : uint8_t {
    nRF_STATE_TX = 0,
    nRF_STATE_RX = 1,
};

// The on/off argument of every enable-style setter; any nonzero value means on.
enum nRF_STATE : uint8_t {
    nRF_DISABLE = 0,
    nRF_ENABLE = 1,
};

// Payload width in bytes; there is no 0.
enum nRF_PRX_WIDTH : uint8_t {
    nRF_RXPW_1BYTE = 1,
    nRF_RXPW_2BYTES = 2,
    nRF_RXPW_3BYTES = 3,
    nRF_RXPW_4BYTES = 4,
    nRF_RXPW_5BYTES = 5,
    nRF_RXPW_6BYTES = 6,
    nRF_RXPW_7BYTES = 7,
    nRF_RXPW_8BYTES = 8,
    nRF_RXPW_9BYTES = 9,
    nRF_RXPW_10BYTES = 10,
    nRF_RXPW_11BYTES = 11,
    nRF_RXPW_12BYTES = 12,
    nRF_RXPW_13BYTES = 13,
    nRF_RXPW_14BYTES = 14,
    nRF_RXPW_15BYTES = 15,
    nRF_RXPW_16BYTES = 16,
    nRF_RXPW_17BYTES = 17,
    nRF_RXPW_18BYTES = 18,
    nRF_RXPW_19BYTES = 19,
    nRF_RXPW_20BYTES = 20,
    nRF_RXPW_21BYTES = 21,
    nRF_RXPW_22BYTES = 22,
    nRF_RXPW_23BYTES = 23,
    nRF_RXPW_24BYTES = 24,
    nRF_RXPW_25BYTES = 25,
    nRF_RXPW_26BYTES = 26,
    nRF_RXPW_27BYTES = 27,
    nRF_RXPW_28BYTES = 28,
    nRF_RXPW_29BYTES = 29,
    nRF_RXPW_30BYTES = 30,
    nRF_RXPW_31BYTES = 31,
    nRF_RXPW_32BYTES = 32,
};

// How the last transmission ended, handed from the event handler to the sender.
enum nRF_TX_OUTCOME : uint8_t {
    nRF_TX_PENDING = 0,  // no end-of-transmission event seen yet
    nRF_TX_SENT = 1,     // TX_DS: acknowledged (or sent without acknowledgement)
    nRF_TX_FAILED = 2,   // MAX_RT: not acknowledged
};

// ---- SPI commands (first byte of every frame) -------------------------------------------

inline constexpr uint8_t nRF_CMD_R_REGISTER = 0x00;  // ORed with the register number
inline constexpr uint8_t nRF_CMD_W_REGISTER = 0x20;  // added to the register number
inline constexpr uint8_t nRF_CMD_R_RX_PAYLOAD = 0x61;
inline constexpr uint8_t nRF_CMD_W_TX_PAYLOAD = 0xA0;
inline constexpr uint8_t nRF_CMD_FLUSH_TX = 0xE1;
inline constexpr uint8_t nRF_CMD_FLUSH_RX = 0xE2;
inline constexpr uint8_t nRF_CMD_REUSE_TX_PL = 0xE3;
inline constexpr uint8_t nRF_CMD_R_RX_PL_WID = 0x60;
inline constexpr uint8_t nRF_CMD_W_ACK_PAYLOAD = 0xA8;
inline constexpr uint8_t nRF_CMD_W_TX_PAYLOAD_NOACK = 0xB0;
inline constexpr uint8_t NOP = 0xFF;

// Time-out of every SPI transfer, ms.
inline constexpr uint32_t nRF_SPI_TIMEOUT = 1000;

// ---- Registers ----------------------------------------------------------------------------

inline constexpr uint8_t nRF_CONFIG = 0x00;      // 0 PRIM_RX, 1 PWR_UP, 2 CRCO, 3 EN_CRC,
                                                 // 4 MASK_MAX_RT, 5 MASK_TX_DS, 6 MASK_RX_DR
inline constexpr uint8_t nRF_EN_AA = 0x01;       // bit n: auto-acknowledge on pipe n
inline constexpr uint8_t nRF_EN_RXADDR = 0x02;   // bit n: pipe n enabled
inline constexpr uint8_t nRF_SETUP_AW = 0x03;    // [1:0] AW
inline constexpr uint8_t nRF_SETUP_RETR = 0x04;  // [7:4] ARD, [3:0] ARC
inline constexpr uint8_t nRF_RF_CH = 0x05;       // [6:0] channel
inline constexpr uint8_t nRF_RF_SETUP = 0x06;    // 3 RF_DR_HIGH, 5 RF_DR_LOW
inline constexpr uint8_t nRF_STATUS = 0x07;      // 4 MAX_RT, 5 TX_DS, 6 RX_DR (write 1 to clear)
inline constexpr uint8_t nRF_OBSERVE_TX = 0x08;
inline constexpr uint8_t nRF_CD = 0x09;
inline constexpr uint8_t nRF_RX_ADDR_P0 = 0x0A;  // 5 bytes
inline constexpr uint8_t nRF_RX_ADDR_P1 = 0x0B;  // 5 bytes
inline constexpr uint8_t nRF_RX_ADDR_P2 = 0x0C;  // 1 byte from here on
inline constexpr uint8_t nRF_RX_ADDR_P3 = 0x0D;
inline constexpr uint8_t nRF_RX_ADDR_P4 = 0x0E;
inline constexpr uint8_t nRF_RX_ADDR_P5 = 0x0F;
inline constexpr uint8_t nRF_TX_ADDR = 0x10;   // 5 bytes
inline constexpr uint8_t nRF_RX_PW_P0 = 0x11;  // [5:0] payload width of pipe n
inline constexpr uint8_t nRF_RX_PW_P1 = 0x12;
inline constexpr uint8_t nRF_RX_PW_P2 = 0x13;
inline constexpr uint8_t nRF_RX_PW_P3 = 0x14;
inline constexpr uint8_t nRF_RX_PW_P4 = 0x15;
inline constexpr uint8_t nRF_RX_PW_P5 = 0x16;
inline constexpr uint8_t nRF_FIFO_STATUS = 0x17;  // 0 RX_EMPTY
inline constexpr uint8_t nRF_DYNPD = 0x1C;        // bit n: dynamic payload length on pipe n
inline constexpr uint8_t nRF_FEATURE = 0x1D;      // 0 EN_DYN_ACK, 1 EN_ACK_PAY, 2 EN_DPL

// ---- The handle -----------------------------------------------------------------------------

// One per radio, owned by the caller. Wiring and settings are written by the application
// before HAL_nRF24L01P_Init; Busy, State and TX_Outcome change at run time.
struct nRF24L01P {
    // Wiring and link settings.
    SPI_HandleTypeDef* hspi;
    nRF_CRC_WIDTH CRC_Width;
    nRF_ADDR_WIDTH ADDR_Width;
    nRF_DATA_RATE Data_Rate;
    nRF_TX_PWR TX_Power;   // carried, never written to the radio
    nRF_TXRX_STATE State;  // direction last selected (run-time)
    uint8_t RF_Channel;
    nRF_PRX_WIDTH PayloadWidth;  // length of every payload written, and the longest taken (1 to 32)
    nRF_RETX_COUNT RetransmitCount;
    nRF_RETX_DELAY RetransmitDelay;
    uint8_t* RX_Address;  // 5 bytes, index 0 sent first
    uint8_t* TX_Address;  // 5 bytes, index 0 sent first
    // Shared with the radio interrupt: 1 while a transmission is under way. Volatile so that
    // every read fetches memory; it is only ever written by single byte stores.
    volatile uint8_t Busy;
    uint8_t* RX_Buffer;               // at least PayloadWidth bytes
    uint8_t* TX_Buffer;               // unused by the driver
    GPIO_TypeDef* nRF_nSS_GPIO_PORT;  // chip select, active low
    uint16_t nRF_nSS_GPIO_PIN;
    GPIO_TypeDef* nRF_CE_GPIO_PORT;  // chip enable, active high
    uint16_t nRF_CE_GPIO_PIN;
    // Run-time, shared with the radio interrupt: how the transmission under way ended
    // (an nRF_TX_OUTCOME), written by the event handler before it clears Busy.
    volatile uint8_t TX_Outcome;
    // Run-time, written by the event handler: the tick at which it last took a received payload,
    // and whether it has taken one yet. The radio still acknowledges that packet (130 us after it,
    // then the acknowledgement itself), and a send must not reconfigure it meanwhile.
    volatile uint32_t RX_Tick;
    volatile uint8_t RX_Seen;
    // Run-time, written by the event handler: the bytes of the payload last put in RX_Buffer (its
    // width, cut to PayloadWidth), or 0 when the last one was refused (a corrupt width) or not read.
    volatile uint8_t RX_Length;
};

// ---- Operations -------------------------------------------------------------------------------
// Every status-returning operation gives HAL_OK or HAL_ERROR only, and HAL_ERROR without
// touching anything when the handle is null or has no SPI handle or chip-select port.

extern "C" {

// Transport: one frame of Size + 1 bytes, chip select low for exactly that frame.
// Size above 32 is refused (HAL_ERROR, nothing sent).
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_SendCommand(nRF24L01P* nRF, uint8_t Command, uint8_t* TxBuffer,
                                                            uint8_t* RxBuffer, uint8_t Size);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_ReadRegister(nRF24L01P* nRF, uint8_t regAddr, uint8_t* pRegData);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_WriteRegister(nRF24L01P* nRF, uint8_t regAddr, uint8_t* pRegData);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_ReadRXPayload(nRF24L01P* nRF, uint8_t* pRegData);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_WriteTXPayload(nRF24L01P* nRF, uint8_t* pRegData);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_FlushTX(nRF24L01P* nRF);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_FlushRX(nRF24L01P* nRF);

HAL_KEEP_SYMBOL void HAL_nRF24L01P_nSS_High(nRF24L01P* nRF);
HAL_KEEP_SYMBOL void HAL_nRF24L01P_nSS_Low(nRF24L01P* nRF);
HAL_KEEP_SYMBOL void HAL_nRF24L01P_CE_High(nRF24L01P* nRF);
HAL_KEEP_SYMBOL void HAL_nRF24L01P_CE_Low(nRF24L01P* nRF);

// Configuration setters: read-modify-write of one register byte unless noted.
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_PowerUP(nRF24L01P* nRF, nRF_STATE Power);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_TXRX(nRF24L01P* nRF, nRF_TXRX_STATE TxRx_State);  // also sets State
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_CRC(nRF24L01P* nRF, nRF_STATE CRC_State);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_SetCRCWidth(nRF24L01P* nRF, nRF_CRC_WIDTH CRC_Width);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_RXDataReadyIRQ(nRF24L01P* nRF, nRF_STATE IRQ_State);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_TXDataSentIRQ(nRF24L01P* nRF, nRF_STATE IRQ_State);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_MaxReTransmitIRQ(nRF24L01P* nRF, nRF_STATE IRQ_State);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_AutoACK(nRF24L01P* nRF, nRF_DATA_PIPE Pipe, nRF_STATE ACK_State);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_RXPipe(nRF24L01P* nRF, nRF_DATA_PIPE Pipe, nRF_STATE Pipe_State);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_DPLPipe(nRF24L01P* nRF, nRF_DATA_PIPE Pipe, nRF_STATE DPL_State);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_DynACK(nRF24L01P* nRF, nRF_STATE ACK_State);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_ACKPayload(nRF24L01P* nRF, nRF_STATE ACK_State);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_DynPayload(nRF24L01P* nRF, nRF_STATE DPL_State);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_SetAddressWidth(nRF24L01P* nRF, nRF_ADDR_WIDTH AddrWidth);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_SetRetransmissionCount(nRF24L01P* nRF, nRF_RETX_COUNT Count);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_SetRetransmissionDelay(nRF24L01P* nRF, nRF_RETX_DELAY Delay);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_SetDataRate(nRF24L01P* nRF, nRF_DATA_RATE Rate);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_ClearInterrupts(nRF24L01P* nRF);
// Whole-byte and address writers: one frame, no read.
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_SetRFChannel(nRF24L01P* nRF, uint8_t Channel);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_SetPRXWidth(nRF24L01P* nRF, nRF_PRX_WIDTH Width, nRF_DATA_PIPE Pipe);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_SetPRXAddress(nRF24L01P* nRF, uint8_t* pRegData, nRF_DATA_PIPE Pipe);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_SetPTXAddress(nRF24L01P* nRF, uint8_t* pRegData);

// Powers the radio up and configures it from the handle, ending as receiver on pipe 0.
// Runs with interrupts held off. HAL_ERROR, with nothing sent, for a PayloadWidth of 0 or above 32.
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_Init(nRF24L01P* nRF);

// Sends PayloadWidth bytes of Data as one packet and waits (bounded) for its end.
// HAL_OK only when the radio reported the packet sent (TX_DS). Thread mode only.
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_TransmitPacket(nRF24L01P* nRF, uint8_t* Data);

// Serves the radio's events until STATUS shows none (at most a few passes; HAL_ERROR when the
// flags do not clear or the bus fails); called from the radio's EXTI interrupt. A payload is
// taken by the width the radio reports, and TX_DS with no send under way is only cleared.
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_nRF24L01P_IRQ_Handler(nRF24L01P* nRF);

// Upper bound, in ms, on the end of one transmission with the handle's retransmission
// settings: every attempt at the slowest air time plus a margin.
HAL_KEEP_SYMBOL uint32_t HAL_nRF24L01P_TxTimeoutMs(const nRF24L01P* nRF);

}  // extern "C"
