// Our own implementation of the vendor layer's UART operations: init and blocking transmit with time-out.
#pragma once

#include "stm32l4xx_hal_def.h"

inline constexpr uint32_t UART_WORDLENGTH_8B = 0u;
inline constexpr uint32_t UART_STOPBITS_1 = 0u;
inline constexpr uint32_t UART_STOPBITS_2 = 2u << USART_CR2_STOP_Pos;
inline constexpr uint32_t UART_PARITY_NONE = 0u;
inline constexpr uint32_t UART_PARITY_EVEN = USART_CR1_PCE;
inline constexpr uint32_t UART_PARITY_ODD = USART_CR1_PCE | USART_CR1_PS;
inline constexpr uint32_t UART_MODE_TX = USART_CR1_TE;
inline constexpr uint32_t UART_MODE_RX = USART_CR1_RE;
inline constexpr uint32_t UART_MODE_TX_RX = USART_CR1_TE | USART_CR1_RE;
inline constexpr uint32_t UART_HWCONTROL_NONE = 0u;
inline constexpr uint32_t UART_OVERSAMPLING_16 = 0u;
inline constexpr uint32_t UART_OVERSAMPLING_8 = USART_CR1_OVER8;
inline constexpr uint32_t UART_ONE_BIT_SAMPLE_DISABLE = 0u;
inline constexpr uint32_t UART_ONE_BIT_SAMPLE_ENABLE = USART_CR3_ONEBIT;
inline constexpr uint32_t UART_ADVFEATURE_NO_INIT = 0u;

struct UART_InitTypeDef {
    uint32_t BaudRate;
    uint32_t WordLength;
    uint32_t StopBits;
    uint32_t Parity;
    uint32_t Mode;
    uint32_t HwFlowCtl;
    uint32_t OverSampling;
    uint32_t OneBitSampling;
};

struct UART_AdvFeatureInitTypeDef {
    uint32_t AdvFeatureInit;  // only UART_ADVFEATURE_NO_INIT is supported
    uint32_t TxPinLevelInvert;
    uint32_t RxPinLevelInvert;
    uint32_t DataInvert;
    uint32_t Swap;
    uint32_t OverrunDisable;
    uint32_t DMADisableonRxError;
    uint32_t AutoBaudRateEnable;
    uint32_t AutoBaudRateMode;
    uint32_t MSBFirst;
};

enum HAL_UART_StateTypeDef : uint8_t {
    HAL_UART_STATE_RESET = 0x00,  // a zero-filled handle: not set up, transmits are refused
    HAL_UART_STATE_READY = 0x20,
    HAL_UART_STATE_BUSY = 0x24,
    HAL_UART_STATE_BUSY_TX = 0x21,
    HAL_UART_STATE_ERROR = 0xE0,
};

struct UART_HandleTypeDef {
    USART_TypeDef* Instance;
    UART_InitTypeDef Init;
    UART_AdvFeatureInitTypeDef AdvancedInit;
    const uint8_t* pTxBuffPtr;
    volatile uint16_t TxXferCount;
    volatile HAL_UART_StateTypeDef gState;
};

extern "C" {
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
// Sends Size bytes; returns once the last has left the line. HAL_BUSY at once when the port is not
// ready, HAL_TIMEOUT when more than Timeout ms pass (the port is ready again afterwards).
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                                    uint32_t Timeout);
// Sends Size bytes by interrupt (TXE, then TC): returns at once; HAL_UART_TxCpltCallback when the
// last has left the line. HAL_BUSY while a transmit is under way.
HAL_StatusTypeDef HAL_UART_Transmit_IT(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size);
void HAL_UART_IRQHandler(UART_HandleTypeDef* huart);
void HAL_UART_TxCpltCallback(UART_HandleTypeDef* huart);
void HAL_UART_MspInit(UART_HandleTypeDef* huart);
}
