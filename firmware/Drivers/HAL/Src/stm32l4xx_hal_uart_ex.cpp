// UART transmit by interrupt: the handler moves one byte a TXE, then waits for TC.
#include "stm32l4xx_hal.h"

extern "C" {

__attribute__((weak)) void HAL_UART_TxCpltCallback(UART_HandleTypeDef* huart)
{
    (void)huart;
}

HAL_StatusTypeDef HAL_UART_Transmit_IT(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size)
{
    if (huart == nullptr || pData == nullptr || Size == 0u) {
        return HAL_ERROR;
    }
    if (huart->gState != HAL_UART_STATE_READY) {
        return HAL_BUSY;
    }
    huart->pTxBuffPtr = pData;
    huart->TxXferCount = Size;
    huart->gState = HAL_UART_STATE_BUSY_TX;
    huart->Instance->CR1 = huart->Instance->CR1 | USART_CR1_TXEIE;
    return HAL_OK;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef* huart)
{
    USART_TypeDef* usart = huart->Instance;
    const uint32_t isr = usart->ISR;
    const uint32_t cr1 = usart->CR1;
    if ((cr1 & USART_CR1_TXEIE) != 0u && (isr & USART_ISR_TXE) != 0u) {
        if (huart->TxXferCount == 0u) {
            // Everything is in the shift register: wait for it to leave the line.
            usart->CR1 = (usart->CR1 & ~USART_CR1_TXEIE) | USART_CR1_TCIE;
        } else {
            usart->TDR = *huart->pTxBuffPtr;
            huart->pTxBuffPtr = huart->pTxBuffPtr + 1;
            huart->TxXferCount = static_cast<uint16_t>(huart->TxXferCount - 1u);
        }
        return;
    }
    if ((cr1 & USART_CR1_TCIE) != 0u && (isr & USART_ISR_TC) != 0u) {
        usart->CR1 = usart->CR1 & ~USART_CR1_TCIE;
        huart->gState = HAL_UART_STATE_READY;
        HAL_UART_TxCpltCallback(huart);
    }
}

}  // extern "C"
