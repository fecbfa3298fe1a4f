// UART: 8N1-style set-up with the baud divider from the kernel clock, and a blocking transmit bounded
// by its time-out.
#include "hal_wait.h"
#include "stm32l4xx_hal.h"

namespace {

constexpr uint32_t kEnableAckTimeoutMs = 10u;  // TEACK/REACK follow UE within a few bit times

uint32_t usart2_kernel_hz()
{
    switch ((RCC->CCIPR & RCC_CCIPR_USART2SEL_Msk) >> RCC_CCIPR_USART2SEL_Pos) {
        case RCC_USART2CLKSOURCE_PCLK1: return HAL_RCC_GetPCLK1Freq();
        case RCC_USART2CLKSOURCE_SYSCLK: return HAL_RCC_GetSysClockFreq();
        case RCC_USART2CLKSOURCE_HSI: return 16000000u;
        default: return 32768u;
    }
}

// BRR for 16-times oversampling: kernel clock / baud, rounded to the nearest integer.
constexpr uint32_t brr_for(uint32_t kernel_hz, uint32_t baud)
{
    return baud == 0u ? 0u : (kernel_hz + baud / 2u) / baud;
}
static_assert(brr_for(80000000u, 115200u) == 694u);

}  // namespace

extern "C" {

__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef* huart)
{
    (void)huart;
}

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart)
{
    if (huart == nullptr) {
        return HAL_ERROR;
    }
    if (huart->gState == HAL_UART_STATE_RESET) {
        HAL_UART_MspInit(huart);
    }
    USART_TypeDef* usart = huart->Instance;
    const UART_InitTypeDef& init = huart->Init;
    // USART2 is the one port whose kernel clock this layer knows; 16-times oversampling, no flow control.
    if (usart != USART2 || init.OverSampling != UART_OVERSAMPLING_16 || init.HwFlowCtl != UART_HWCONTROL_NONE ||
        huart->AdvancedInit.AdvFeatureInit != UART_ADVFEATURE_NO_INIT) {
        huart->gState = HAL_UART_STATE_ERROR;
        return HAL_ERROR;
    }
    const uint32_t brr = brr_for(usart2_kernel_hz(), init.BaudRate);
    if (brr < 16u || brr > 0xFFFFu) {
        huart->gState = HAL_UART_STATE_ERROR;
        return HAL_ERROR;
    }

    huart->gState = HAL_UART_STATE_BUSY;
    usart->CR1 = usart->CR1 & ~USART_CR1_UE;
    usart->CR1 = (init.WordLength & (USART_CR1_M0 | USART_CR1_M1)) | (init.Parity & (USART_CR1_PCE | USART_CR1_PS)) |
                 (init.Mode & (USART_CR1_TE | USART_CR1_RE));
    usart->CR2 = init.StopBits & USART_CR2_STOP_Msk;      // also clears LINEN and CLKEN: asynchronous mode
    usart->CR3 = init.OneBitSampling & USART_CR3_ONEBIT;  // no smartcard, half-duplex or IrDA
    usart->BRR = brr;
    usart->CR1 = usart->CR1 | USART_CR1_UE;

    auto deadline = hal_wait::Deadline::after(kEnableAckTimeoutMs);
    if ((init.Mode & UART_MODE_TX) != 0u && !hal_wait::until_set(usart->ISR, USART_ISR_TEACK, deadline)) {
        huart->gState = HAL_UART_STATE_ERROR;
        return HAL_TIMEOUT;
    }
    if ((init.Mode & UART_MODE_RX) != 0u && !hal_wait::until_set(usart->ISR, USART_ISR_REACK, deadline)) {
        huart->gState = HAL_UART_STATE_ERROR;
        return HAL_TIMEOUT;
    }
    huart->gState = HAL_UART_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size, uint32_t Timeout)
{
    if (huart == nullptr || huart->gState != HAL_UART_STATE_READY) {
        return HAL_BUSY;
    }
    if (pData == nullptr || Size == 0u) {
        return HAL_ERROR;
    }
    USART_TypeDef* usart = huart->Instance;
    huart->gState = HAL_UART_STATE_BUSY_TX;
    huart->pTxBuffPtr = pData;
    huart->TxXferCount = Size;
    auto deadline = hal_wait::Deadline::after(Timeout);

    HAL_StatusTypeDef status = HAL_OK;
    while (huart->TxXferCount > 0u) {
        if (!hal_wait::until_set(usart->ISR, USART_ISR_TXE, deadline)) {
            status = HAL_TIMEOUT;
            break;
        }
        usart->TDR = *huart->pTxBuffPtr;
        huart->pTxBuffPtr = huart->pTxBuffPtr + 1;
        huart->TxXferCount = huart->TxXferCount - 1u;
    }
    // The last character has left the line only when TC is set.
    if (status == HAL_OK && !hal_wait::until_set(usart->ISR, USART_ISR_TC, deadline)) {
        status = HAL_TIMEOUT;
    }
    huart->gState = HAL_UART_STATE_READY;
    return status;
}

}  // extern "C"
