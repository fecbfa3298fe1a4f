// Our own implementation of the vendor layer's SPI operations: init and blocking full-duplex transfer with time-out.
#pragma once

#include "stm32l4xx_hal_def.h"

inline constexpr uint32_t SPI_MODE_SLAVE = 0u;
inline constexpr uint32_t SPI_MODE_MASTER = SPI_CR1_MSTR | SPI_CR1_SSI;
inline constexpr uint32_t SPI_DIRECTION_2LINES = 0u;
inline constexpr uint32_t SPI_DATASIZE_8BIT = 7u << SPI_CR2_DS_Pos;
inline constexpr uint32_t SPI_DATASIZE_16BIT = 15u << SPI_CR2_DS_Pos;
inline constexpr uint32_t SPI_POLARITY_LOW = 0u;
inline constexpr uint32_t SPI_POLARITY_HIGH = SPI_CR1_CPOL;
inline constexpr uint32_t SPI_PHASE_1EDGE = 0u;
inline constexpr uint32_t SPI_PHASE_2EDGE = SPI_CR1_CPHA;
inline constexpr uint32_t SPI_NSS_SOFT = SPI_CR1_SSM;
inline constexpr uint32_t SPI_BAUDRATEPRESCALER_2 = 0u << SPI_CR1_BR_Pos;
inline constexpr uint32_t SPI_BAUDRATEPRESCALER_4 = 1u << SPI_CR1_BR_Pos;
inline constexpr uint32_t SPI_BAUDRATEPRESCALER_8 = 2u << SPI_CR1_BR_Pos;
inline constexpr uint32_t SPI_BAUDRATEPRESCALER_16 = 3u << SPI_CR1_BR_Pos;
inline constexpr uint32_t SPI_FIRSTBIT_MSB = 0u;
inline constexpr uint32_t SPI_FIRSTBIT_LSB = SPI_CR1_LSBFIRST;
inline constexpr uint32_t SPI_TIMODE_DISABLE = 0u;
inline constexpr uint32_t SPI_CRCCALCULATION_DISABLE = 0u;
inline constexpr uint32_t SPI_CRC_LENGTH_DATASIZE = 0u;
inline constexpr uint32_t SPI_NSS_PULSE_DISABLE = 0u;
inline constexpr uint32_t SPI_NSS_PULSE_ENABLE = SPI_CR2_NSSP;

struct SPI_InitTypeDef {
    uint32_t Mode;
    uint32_t Direction;
    uint32_t DataSize;
    uint32_t CLKPolarity;
    uint32_t CLKPhase;
    uint32_t NSS;
    uint32_t BaudRatePrescaler;
    uint32_t FirstBit;
    uint32_t TIMode;
    uint32_t CRCCalculation;
    uint32_t CRCPolynomial;
    uint32_t CRCLength;
    uint32_t NSSPMode;
};

enum HAL_SPI_StateTypeDef : uint8_t {
    HAL_SPI_STATE_RESET = 0x00,  // a zero-filled handle
    HAL_SPI_STATE_READY = 0x01,
    HAL_SPI_STATE_BUSY = 0x02,
    HAL_SPI_STATE_BUSY_TX_RX = 0x05,
    HAL_SPI_STATE_ERROR = 0x06,
};

// What a transfer and its callers read: the block, its settings and whether it is free. A transfer
// keeps its buffers and counts in locals; nothing here is written that nothing reads.
struct SPI_HandleTypeDef {
    SPI_TypeDef* Instance;
    SPI_InitTypeDef Init;
    volatile HAL_SPI_StateTypeDef State;
};

extern "C" {
HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi);
// Master full duplex, 8-bit frames: Size bytes out of pTxData and into pRxData, in order; pTxData may
// be pRxData. Keeps up to four frames queued in the FIFO, so the bytes follow each other on the bus.
// Never waits longer than Timeout ms; returns with the bus idle and both FIFOs empty (on HAL_OK).
// Chip select is the caller's.
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* hspi, uint8_t* pTxData, uint8_t* pRxData,
                                                          uint16_t Size, uint32_t Timeout);
void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi);
}
